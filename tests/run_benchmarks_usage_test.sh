#!/usr/bin/env bash
# run-benchmarks.sh answers --help and a bad command line at once with its
# own usage. The script runs from a copy in an empty folder: had it gone on
# to set up or build anything, it could not have, and would have said so.
#   run_benchmarks_usage_test.sh SOURCE_DIR
set -uo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/kdl-run-benchmarks-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$1/run-benchmarks.sh" "$work/"
script=$work/run-benchmarks.sh
usage="usage: $script [--quick] [--pairs N]"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# arguments | exit status | first line of standard output | first line of standard error
while IFS='|' read -r arguments status out err; do
  # shellcheck disable=SC2086  # the arguments are separate words
  timeout 60 "$script" $arguments >"$work/out" 2>"$work/err" </dev/null
  got=$?
  got_out=$(head -n 1 "$work/out")
  got_err=$(head -n 1 "$work/err")
  if [ "$got" != "$status" ] || [ "$got_out" != "$out" ] || [ "$got_err" != "$err" ]; then
    fail "'$arguments': exit $got (want $status), out '$got_out' (want '$out'), err '$got_err' (want '$err')"
  fi
  if [ "$status" = 2 ] && ! grep -qxF "$usage" "$work/err"; then
    fail "'$arguments': no usage on standard error: $(cat "$work/err")"
  fi
  leftover=$(cd "$work" && ls -A | grep -vxE 'run-benchmarks.sh|out|err')
  [ -z "$leftover" ] || fail "'$arguments': made $leftover"
done <<CASES
--help|0|$usage|
-h|0|$usage|
--quick --help|0|$usage|
--bogus|2||$script: unknown option --bogus
--quick --pairs|2||$script: --pairs wants a number of pairs
--pairs many|2||$script: --pairs wants a number of pairs
CASES

[ $failures -eq 0 ] && echo "run-benchmarks.sh: all cases passed"
exit $((failures != 0))
