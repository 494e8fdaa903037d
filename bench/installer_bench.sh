#!/usr/bin/env bash
# Pages per second and latency of one installer screen (system.cgi, the form
# with every kind of field) served two ways by the same lighttpd in the same
# run, measured with wrk over 127.0.0.1:
#   engine: /install -> html-gateway -> engine, which runs the screen, parses
#           its page and fills the form from its variables;
#   direct: /direct/system.cgi, the same screen program run by lighttpd as a
#           plain CGI program.
# One connection at a time: the engine serves one page flow at a time (a
# second browser would get its "Please Wait" page).
#
#   bench/installer_bench.sh [BUILD_DIR [SECONDS [ROUNDS]]]   (default: build 3 5)
#
# Goal: the engine path costs at most 1.5 times the direct one per page.
# With KDL_BENCH_ROUNDS_OUT set, each round's pages/s (engine, direct) are
# also written to that file, one round a line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-3}
rounds=${3:-5}
for tool in wrk curl lighttpd; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (packages/installer.txt)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kdl-installer-bench.XXXXXX")
installer_pid=
cleanup() {
  if [ -n "$installer_pid" ]; then
    kill -TERM "$installer_pid" 2>/dev/null || true
    wait "$installer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The installer's configuration plus the screens as plain CGI programs under
# /direct/, with the PATH the engine gives them.
cat >"$work/lighttpd.conf" <<CONF
include "$root/installer/lighttpd.conf"
alias.url += ( "/direct/" => env.KDL_RUN_DIR + "/screens/" )
\$HTTP["url"] =~ "^/direct/" {
  url.access-deny = ()
  cgi.assign = ( ".cgi" => "" )
}
setenv.add-environment += ( "PATH" => "$build/bin:/usr/bin:/bin" )
CONF

port=$((20000 + RANDOM % 20000))
KDL_BIN_DIR=$build/bin KDL_LIGHTTPD_CONF=$work/lighttpd.conf \
  "$root/run-installer.sh" "$port" >"$work/run.log" 2>&1 &
installer_pid=$!
for _ in $(seq 600); do
  grep -q "open http://" "$work/run.log" && break
  kill -0 "$installer_pid" 2>/dev/null || { cat "$work/run.log" >&2; exit 1; }
  sleep 0.1
done
base=http://127.0.0.1:$port

# The engine's current screen becomes the form.
curl -fsS "$base/install" >/dev/null
curl -fsS -d Next=Start "$base/install" | grep -q '<h1>Target system</h1>'
curl -fsS "$base/direct/system.cgi" | grep -q '<h1>Target system</h1>'

# wrk's figures for $1 over $seconds: requests/s, mean and 99% latency in
# milliseconds, and the count of error replies.
measure() {
  wrk -t1 -c1 -d"${seconds}s" --latency "$1" | awk '
    function ms(t) {
      if (t ~ /us$/) return t / 1000
      if (t ~ /ms$/) return t + 0
      if (t ~ /s$/) return t * 1000
      return t
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "Latency" && mean == "" { mean = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %.2f %.2f %d\n", rps, mean, p99, bad }'
  # wrk ends by dropping its connection, possibly in the middle of a page;
  # the engine finishes that page flow on its own before the next round.
  sleep 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure "$base/install" >/dev/null
# The two paths take turns, so that a busy machine slows both alike.
: >"$work/engine" && : >"$work/direct"
for _ in $(seq "$rounds"); do
  measure "$base/install" >>"$work/engine"
  measure "$base/direct/system.cgi" >>"$work/direct"
done
if [ -n "${KDL_BENCH_ROUNDS_OUT:-}" ]; then
  paste -d' ' <(cut -d' ' -f1 "$work/engine") <(cut -d' ' -f1 "$work/direct") >"$KDL_BENCH_ROUNDS_OUT"
fi
# The engine path must still be showing the form, not a "Please Wait" page.
curl -fsS "$base/install" | grep -q '<h1>Target system</h1>'

# One line per path: median pages/s, median mean latency, worst p99, errors.
summary() {
  printf '%s %s %s %s\n' "$(cut -d' ' -f1 "$1" | median)" "$(cut -d' ' -f2 "$1" | median)" \
    "$(cut -d' ' -f3 "$1" | sort -g | tail -n 1)" "$(awk '{ n += $4 } END { print n + 0 }' "$1")"
}
read -r e_rps e_mean e_p99 e_bad < <(summary "$work/engine")
read -r d_rps d_mean d_p99 d_bad < <(summary "$work/direct")

echo "system.cgi, one connection, $rounds rounds of ${seconds} s per path taking turns (medians; p99: worst round)"
printf '%-36s %10s %12s %12s %8s\n' "path" "pages/s" "mean ms" "p99 ms" "errors"
printf '%-36s %10s %12s %12s %8s\n' "engine: gateway + engine + screen" "$e_rps" "$e_mean" "$e_p99" "$e_bad"
printf '%-36s %10s %12s %12s %8s\n' "direct: screen as plain CGI" "$d_rps" "$d_mean" "$d_p99" "$d_bad"
awk -v e="$e_rps" -v d="$d_rps" 'BEGIN {
  r = d / e
  printf "cost per page, engine / direct: %.2f (goal: at most 1.5) %s\n", r, (r <= 1.5 ? "met" : "NOT met")
}'
