#!/usr/bin/env bash
# Builds the benchmarks in Release (build-release/) and runs each against its
# peer, printing one table; the same rows go to build/bench-results.jsonl.
#
#   ./run-benchmarks.sh [--quick] [--pairs N]
#
# --quick runs five pairs of shorter runs (a few minutes); without it, seven
# pairs. The programs' own output is kept in build-release/bench-log.txt.
set -euo pipefail

usage() {
  cat <<EOF
usage: $0 [--quick] [--pairs N]
Builds the benchmarks in Release (build-release/) and runs each against its
peer, printing one table; the rows also go to build/bench-results.jsonl as JSON
lines and the programs' own output to build-release/bench-log.txt.
  --quick     five pairs of shorter runs (a few minutes)
  --pairs N   pairs per row (default 7, 5 with --quick; fewer than 5 count as 5)
EOF
}

# The command line is checked before anything is built.
args=("$@")
while (($#)); do
  case $1 in
    -h | --help)
      usage
      exit 0
      ;;
    --quick) shift ;;
    --pairs)
      if [[ ! ${2:-} =~ ^[0-9]+$ ]]; then
        echo "$0: --pairs wants a number of pairs" >&2
        usage >&2
        exit 2
      fi
      shift 2
      ;;
    *)
      echo "$0: unknown option $1" >&2
      usage >&2
      exit 2
      ;;
  esac
done
set -- "${args[@]}"
cd "$(dirname "$0")"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3}

# A fresh clone first gets the packages and a normal configure from setup.sh.
if [ ! -f build-release/build.ninja ]; then
  ./setup.sh build-release -DCMAKE_BUILD_TYPE=Release -DKDL_BENCHMARKS=ON >/dev/null
fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(page_flow_bench exchange_bench request_size_bench engine_load_bench tracing_bench hostutils_bench targetutils_bench
  accounts_bench webcli_bench forms_bench engine html-gateway var-client screen-client daemon-client)
available=$(cmake --build build-release --target help | sed -n 's/:.*//p')
wanted=()
for t in "${targets[@]}"; do
  grep -qx "$t" <<<"$available" && wanted+=("$t")
done
echo "building ${wanted[*]} in build-release/" >&2
cmake --build build-release --target "${wanted[@]}" >/dev/null

exec python3 bench/run_benchmarks.py build-release build/bench-results.jsonl "$@"
