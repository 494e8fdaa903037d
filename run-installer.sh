#!/usr/bin/env bash
# Runs the sample installer: the install engine with the screens of
# installer/, and lighttpd serving it on 127.0.0.1. Prints the address to
# open in a web browser; Ctrl-C (or SIGTERM) stops both and removes the
# run's files.
#
#   ./run-installer.sh [PORT]        (default: KDL_HTTP_PORT, else 8080)
#
# Builds the project first when needed. KDL_BIN_DIR names a folder of
# already built programs instead (the tests use their own build).
# KDL_LIGHTTPD_CONF names another lighttpd configuration (the benchmark's).
# KDL_WEB_USER names the account the web server runs as, when that is not
# the invoking user: the engine then lets it connect (-a).
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
installer=$root/installer
port=${1:-${KDL_HTTP_PORT:-8080}}
case $port in
  '' | *[!0-9]*)
    echo "usage: $0 [PORT]" >&2
    exit 2
    ;;
esac

if [ -n "${KDL_BIN_DIR:-}" ]; then
  bin=$(cd "$KDL_BIN_DIR" && pwd)
else
  ./setup.sh build >/dev/null
  bin=$root/build/bin
fi
for prog in engine html-gateway var-client screen-client daemon-client; do
  [ -x "$bin/$prog" ] || { echo "$0: $bin/$prog is missing" >&2; exit 1; }
done
command -v lighttpd >/dev/null || { echo "$0: lighttpd is not installed (apt-get install lighttpd)" >&2; exit 1; }

# The run's private folder: the engine's socket and log, and its working
# directory "screens" (links to the screen programs), beside "webpages", so
# that the engine finds ../webpages/badpost.html.
run=$(mktemp -d "${TMPDIR:-/tmp}/kdl-installer-run.XXXXXX")
chmod 0755 "$run"
mkdir "$run/screens"
ln -s "$installer"/screens/* "$run/screens/"
ln -s "$installer/webpages" "$run/webpages"
socket=$run/engine.sock

engine_pid=
lighttpd_pid=

# True while process $1, a child of this script, has not ended.
alive() {
  local state
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
  read -r _ _ state _ <"/proc/$1/stat" || return 1
  [ "$state" != Z ]
}

# Stops process $1 (a child of this script) with the quit request when $2 is
# "engine", else with SIGTERM; after 20 s it is killed.
stop_child() {
  local pid=$1 tries=0
  alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  if [ "$2" = engine ]; then
    # No client sends the quit request; perl is part of every Debian system.
    perl -MIO::Socket::UNIX -e '
      my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or exit 1;
      print $s "<PPID>$$</PPID>\n<client>\n<quit/>\n</client>\n";
      1 while <$s>;' "$socket" || kill -TERM "$pid" 2>/dev/null || true
  else
    kill -TERM "$pid" 2>/dev/null || true
  fi
  while alive "$pid" && [ $tries -lt 200 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

stop_all() {
  trap - INT TERM EXIT
  [ -n "$lighttpd_pid" ] && stop_child "$lighttpd_pid" lighttpd
  [ -n "$engine_pid" ] && stop_child "$engine_pid" engine
  rm -rf "$run"
}
trap 'stop_all; echo "installer stopped"; exit 0' INT TERM
trap 'stop_all' EXIT

# The engine serves its own user and root; the web server's account needs
# -a only when it is another one.
engine_user=$(id -un)
web_user=${KDL_WEB_USER:-$engine_user}
access=()
[ "$web_user" = "$engine_user" ] || access=(-a "$web_user")

# The engine keeps a checkpoint in the run folder: started again after it
# died, it goes on where the browser stood, answers included (background
# programs, such as the install job, are started afresh by their screens).
checkpoint=$run/engine.checkpoint
engine_starts=0
export KDL_INSTALLER_SOCKET=$socket

# Starts the engine and waits until it answers; a fresh engine (no screens,
# as on the first start or after a refused checkpoint) is given the sample's
# screens. The log of an earlier engine is kept as engine.log.N.
start_engine() {
  engine_starts=$((engine_starts + 1))
  [ -e "$run/engine.log" ] && mv "$run/engine.log" "$run/engine.log.$((engine_starts - 1))"
  (
    cd "$run/screens"
    export PATH=$bin:$PATH
    exec "$bin/engine" -l "$run/engine.log" -c "$checkpoint" "${access[@]}"
  ) &
  engine_pid=$!
  engine_started=$SECONDS
  for _ in $(seq 100); do
    [ -S "$socket" ] && "$bin/var-client" version >/dev/null 2>&1 && break
    alive "$engine_pid" || { echo "$0: the engine stopped; see its log:" >&2; cat "$run/engine.log" >&2; return 1; }
    sleep 0.1
  done
  if [ "$("$bin/screen-client" -l 2>/dev/null)" = "(none)" ]; then
    PATH=$bin:$PATH "$installer/setup-screens.sh"
  fi
}
start_engine || exit 1

export KDL_HTTP_PORT=$port KDL_INSTALLER_DIR=$installer KDL_GATEWAY=$bin/html-gateway \
  KDL_RUN_DIR=$run
conf=${KDL_LIGHTTPD_CONF:-$installer/lighttpd.conf}
lighttpd -tt -f "$conf" >/dev/null
# In a session of its own: Ctrl-C reaches only this script, whose trap then
# stops the web server and the engine in order (the web server dying of the
# same signal while the script waits for it raced with the trap).
setsid lighttpd -D -f "$conf" &
lighttpd_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  alive "$lighttpd_pid" || {
    echo "$0: lighttpd stopped (is port $port in use?)" >&2
    cat "$run/lighttpd-error.log" >&2 2>/dev/null || true
    exit 1
  }
  sleep 0.1
done

echo "KDL installer: open http://127.0.0.1:$port/ in a web browser (Ctrl-C stops it)"
echo "this run's engine log and web server log are in $run"
# Watches both: an engine that dies (killed, or failing) is started again
# from its checkpoint, unless it keeps dying within seconds of its start; one
# that quits when asked to stays stopped.
quick_deaths=0
while alive "$lighttpd_pid"; do
  if [ -n "$engine_pid" ] && ! alive "$engine_pid"; then
    engine_status=0
    wait "$engine_pid" 2>/dev/null || engine_status=$?
    if [ $engine_status -eq 0 ]; then
      echo "$0: the engine quit; it is not started again" >&2
      engine_pid=
      continue
    fi
    if [ $((SECONDS - engine_started)) -lt 10 ]; then
      quick_deaths=$((quick_deaths + 1))
    else
      quick_deaths=0
    fi
    if [ $quick_deaths -ge 5 ]; then
      echo "$0: the engine keeps stopping (exit status $engine_status); giving up" >&2
      engine_pid=
      exit 1
    fi
    echo "$0: the engine stopped (exit status $engine_status); starting it again from its checkpoint" >&2
    start_engine || { engine_pid=; exit 1; }
  fi
  sleep 0.5
done
wait "$lighttpd_pid" || true
lighttpd_pid=
echo "$0: lighttpd stopped" >&2
exit 1
