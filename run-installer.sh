#!/usr/bin/env bash
# Runs the sample installer: the install engine with the screens of
# installer/, and lighttpd serving it on 127.0.0.1. Prints the address to
# open in a web browser; Ctrl-C (or SIGINT or SIGTERM sent to the script, as
# when it runs in the background) stops both, with whatever the engine
# started, and removes the run's files; a second Ctrl-C stops them at once.
# Every wait is bounded. When the engine dies, the script says so and starts
# it again from its checkpoint.
#
#   ./run-installer.sh [PORT]        (default: KDL_HTTP_PORT, else 8080)
#   ./run-installer.sh --remote ADDRESS:PORT [--cert FILE --key FILE]
#
# --remote serves it to other machines: HTTPS only, on that address alone,
# with a self-signed certificate made in the run folder (or the one named),
# and one browser paired with the code printed on the console (SIGUSR1 prints
# a new code and ends the paired session).
#
# Builds the project first when needed. KDL_BIN_DIR names a folder of
# already built programs instead (the tests use their own build).
# KDL_LIGHTTPD_CONF names another lighttpd configuration (the benchmark's).
# KDL_WEB_USER names the account the web server runs as, when that is not
# the invoking user: the engine then lets it connect (-a).
set -euo pipefail
# A background job of a script starts with SIGINT ignored, which no trap can
# undo: the script starts itself again with SIGINT's default put back, so
# that `kill -INT` stops it as Ctrl-C does.
if [ -n "${KDL_RUN_INSTALLER_SIGINT_RESTORED:-}" ]; then
  unset KDL_RUN_INSTALLER_SIGINT_RESTORED
elif (((0x$(sed -n 's/^SigIgn:\t*//p' "/proc/$$/status") & 2) != 0)); then
  export KDL_RUN_INSTALLER_SIGINT_RESTORED=1
  exec perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "$ARGV[0]: $!\n"' "$0" "$@"
fi
cd "$(dirname "$0")"
root=$PWD
installer=$root/installer
usage="usage: $0 [PORT]   (PORT: a number from 1 to 65535)
       $0 --remote ADDRESS:PORT [--cert FILE --key FILE]   (ADDRESS: an IPv4 address of this machine)"
remote= cert= key= port=
while [ $# -gt 0 ]; do
  case $1 in
    --remote | --cert | --key)
      [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      declare "${1#--}=$2"
      shift 2
      ;;
    *)
      [ -z "$port" ] || { echo "$usage" >&2; exit 2; }
      port=$1
      shift
      ;;
  esac
done
listen_address=127.0.0.1
if [ -n "$remote" ]; then
  . "$installer/remote.sh"
  [ -z "$port" ] && remote_parse "$remote" ||
    { echo "$0: --remote needs ADDRESS:PORT, such as 192.168.1.20:8443" >&2; echo "$usage" >&2; exit 2; }
  if [ -n "$cert$key" ] && ! { [ -r "$cert" ] && [ -r "$key" ]; }; then
    echo "$0: --cert and --key name a readable certificate and its key, both or neither" >&2
    exit 2
  fi
  listen_address=$remote_address
  for tool in openssl curl; do
    command -v $tool >/dev/null || { echo "$0: $tool is not installed (apt-get install $tool)" >&2; exit 1; }
  done
elif [ -n "$cert$key" ]; then
  echo "$0: --cert and --key go with --remote" >&2
  exit 2
fi
port=${port:-${KDL_HTTP_PORT:-8080}}
case $port in
  '' | *[!0-9]*)
    echo "$usage" >&2
    exit 2
    ;;
esac
if [ ${#port} -gt 5 ] || [ $((10#$port)) -lt 1 ] || [ $((10#$port)) -gt 65535 ]; then
  echo "$0: port $port is out of range: name a port from 1 to 65535 (default 8080)" >&2
  exit 2
fi
port=$((10#$port))
# Another server on the port would answer in lighttpd's place.
if timeout 5 bash -c "exec 3<>/dev/tcp/$listen_address/$port" 2>/dev/null; then
  echo "$0: port $port on $listen_address is already in use; stop what serves it or name another port: $0 PORT" >&2
  exit 1
fi

if [ -n "${KDL_BIN_DIR:-}" ]; then
  bin=$(cd "$KDL_BIN_DIR" && pwd)
elif [ -f build/build.ninja ]; then
  # Ninja itself re-runs CMake when a CMakeLists.txt changed, and only then.
  cmake --build build --target engine html-gateway var-client screen-client daemon-client \
    automate-client >/dev/null
  bin=$root/build/bin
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
# Set by a second Ctrl-C while stopping: no more waiting, kill at once.
hurry=

# True while process $1 has not ended (a child of this script that ended
# stays a zombie until it is waited for).
alive() {
  local state
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 1
  [ "$state" != Z ]
}

# The processes descended from process $1, children first: the engine's
# screens and background programs run in sessions of their own, so no
# signal to a group reaches them all.
descendants() {
  local pid ppid rest stat children=()
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ _ ppid rest 2>/dev/null <"$stat" || continue
    [ "$ppid" = "$1" ] && children+=("$pid")
  done
  for pid in "${children[@]}"; do
    descendants "$pid"
    echo "$pid"
  done
}

# Waits up to $2 tenths of a second (less after a second Ctrl-C) for the
# processes $3... to end. True when they all ended.
wait_gone() {
  local tries=0 limit=$1 pid
  shift
  while [ $tries -lt "$limit" ] && [ -z "$hurry" ]; do
    for pid; do alive "$pid" && break; pid=; done
    [ -z "$pid" ] && return 0
    sleep 0.1
    tries=$((tries + 1))
  done
  for pid; do alive "$pid" && return 1; done
  return 0
}

# Stops process $1 (a child of this script) with the quit request when $2 is
# "engine", else with SIGTERM; after 5 s more it is killed. What it started is
# ended with it.
stop_child() {
  local pid=$1 left
  alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  local started p
  mapfile -t started < <(descendants "$pid")
  if [ "$2" = engine ] && [ -z "$hurry" ]; then
    # No client sends the quit request; perl is part of every Debian system.
    # An engine that does not answer within 3 s gets SIGTERM.
    perl -MIO::Socket::UNIX -e '
      $SIG{ALRM} = sub { exit 1 }; alarm 3;
      my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or exit 1;
      print $s "<PPID>$$</PPID>\n<client>\n<quit/>\n</client>\n";
      1 while <$s>;' "$socket" || kill -TERM "$pid" 2>/dev/null || true
  else
    kill -TERM "$pid" 2>/dev/null || true
  fi
  wait_gone 50 "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # What it started and left running (a stopped engine leaves its
  # background programs; a killed one, its screens too).
  left=()
  for p in "${started[@]}"; do alive "$p" && left+=("$p"); done
  if ((${#left[@]})); then
    kill -TERM "${left[@]}" 2>/dev/null || true
    wait_gone 30 "${left[@]}" || kill -KILL "${left[@]}" 2>/dev/null || true
  fi
}

stopping=
stop_all() {
  # A second Ctrl-C while stopping cuts every wait short; it never leaves
  # anything behind.
  trap 'hurry=1' INT TERM
  [ -n "$stopping" ] && return 0
  stopping=1
  [ -n "$lighttpd_pid" ] && stop_child "$lighttpd_pid" lighttpd
  [ -n "$engine_pid" ] && stop_child "$engine_pid" engine
  rm -rf "$run"
  trap - EXIT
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
engine_status=0
export KDL_INSTALLER_SOCKET=$socket

# Collects the ended engine's exit status in engine_status and says so
# ($1: what happens next), with the end of its log.
engine_died() {
  engine_status=0
  wait "$engine_pid" 2>/dev/null || engine_status=$?
  engine_pid=
  echo "$0: the engine stopped (exit status $engine_status); $1; the end of its log:" >&2
  tail -n 20 "$run/engine.log" >&2 2>/dev/null || true
}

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
  echo "$engine_pid" >"$run/engine.pid"
  local ready=
  for _ in $(seq 100); do
    [ -S "$socket" ] && timeout 5 "$bin/var-client" version >/dev/null 2>&1 && { ready=1; break; }
    alive "$engine_pid" || { engine_died "it did not start"; return 1; }
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "$0: the engine does not answer on $socket" >&2; return 1; }
  if [ "$(timeout 5 "$bin/screen-client" -l 2>/dev/null)" = "(none)" ]; then
    PATH=$bin:$PATH timeout 30 "$installer/setup-screens.sh" ||
      { echo "$0: the engine did not take the screen list" >&2; return 1; }
  fi
}
start_engine || exit 1

export KDL_HTTP_PORT=$port KDL_INSTALLER_DIR=$installer KDL_GATEWAY=$bin/html-gateway \
  KDL_RUN_DIR=$run
conf=${KDL_LIGHTTPD_CONF:-$installer/lighttpd.conf}
if [ -n "$remote" ]; then
  remote_prepare || exit 1
  conf=$installer/lighttpd-remote.conf
fi
timeout 30 lighttpd -tt -f "$conf" >/dev/null
# In a session of its own: Ctrl-C reaches only this script, whose trap then
# stops the web server and the engine in order (the web server dying of the
# same signal while the script waits for it raced with the trap).
setsid lighttpd -D -f "$conf" &
lighttpd_pid=$!

# True when process $1 holds the socket listening on 127.0.0.1:$2: the
# server that answers there is the one this script started.
listens_on() {
  local address inode
  address=$(printf '0100007F:%04X' "$2")
  [ -z "$remote" ] || address=$(printf '%s:%04X' "$(remote_address_hex)" "$2")
  inode=$(awk -v a="$address" '$2 == a && $4 == "0A" { print $10; exit }' /proc/net/tcp)
  [ -n "$inode" ] && [ -n "$(find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null)" ]
}

# One request to the server: true when it answers with an HTTP status line.
answers_http() {
  if [ -n "$remote" ]; then
    curl -sk --max-time 5 -o /dev/null "https://$remote_address:$1/"
    return
  fi
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "GET / HTTP/1.0\r\n\r\n" >&3 &&
    IFS= read -r line <&3 && [[ $line == HTTP/1.?" "* ]]' _ "$1" 2>/dev/null
}

served=
for _ in $(seq 100); do
  alive "$lighttpd_pid" || break
  listens_on "$lighttpd_pid" "$port" && answers_http "$port" && { served=1; break; }
  sleep 0.1
done
if [ -z "$served" ]; then
  if alive "$lighttpd_pid"; then
    echo "$0: lighttpd does not answer on port $port" >&2
  else
    echo "$0: lighttpd could not serve port $port:" >&2
    cat "$run/lighttpd-error.log" >&2 2>/dev/null || true
  fi
  exit 1
fi

if [ -n "$remote" ]; then
  remote_announce
  trap 'remote_new_code' USR1
else
  echo "KDL installer: open http://127.0.0.1:$port/ in a web browser (Ctrl-C stops it)"
fi
echo "this run's engine log and web server log are in $run"
# The clients find this run's engine only through its socket: the line to
# paste into another shell before using them.
echo "to reach this run's engine with the clients (var-client, automate-client), first run:"
printf 'export KDL_INSTALLER_SOCKET=%q\n' "$socket"
# Watches both servers; the sleep runs in the background so that Ctrl-C is
# handled at once. An engine that dies (killed, or failing) is started again
# from its checkpoint, unless it keeps dying within seconds of its start; one
# that quits when asked to stays stopped. Without an engine the browser gets
# the gateway's advice that the installation may have finished.
quick_deaths=0
while alive "$lighttpd_pid"; do
  if [ -n "$engine_pid" ] && ! alive "$engine_pid"; then
    if [ $((SECONDS - engine_started)) -lt 10 ]; then
      quick_deaths=$((quick_deaths + 1))
    else
      quick_deaths=0
    fi
    wait "$engine_pid" 2>/dev/null && engine_status=0 || engine_status=$?
    if [ "$engine_status" -eq 0 ]; then
      engine_pid=
      echo "$0: the engine quit; it is not started again (the web server goes on; Ctrl-C stops it)" >&2
    elif [ $quick_deaths -ge 5 ]; then
      engine_pid=
      echo "$0: the engine stopped (exit status $engine_status) five times within seconds of its start; giving up (the web server goes on; Ctrl-C stops it)" >&2
      tail -n 20 "$run/engine.log" >&2 2>/dev/null || true
    else
      engine_pid=
      echo "$0: the engine stopped (exit status $engine_status); starting it again from its checkpoint" >&2
      start_engine || echo "$0: the engine could not be started again (Ctrl-C stops the web server)" >&2
    fi
  fi
  [ -z "$remote" ] || remote_watch
  sleep 1 &
  wait $! || true
done
wait "$lighttpd_pid" || true
lighttpd_pid=
echo "$0: lighttpd stopped" >&2
exit 1
