#!/usr/bin/env bash
# run-installer.sh as a user meets it at a shell: ports it cannot serve, an
# engine that stops answering (Ctrl-C once and twice), one that dies, and the
# README's replay recipe as written (walk, save, a fresh run's load, check
# and go).
#   run_installer_test.sh BIN_DIR
# Every wait is bounded; whatever a case started is ended by its id.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../run-installer.sh
KDL_BIN_DIR=$(cd "$1" && pwd)
export KDL_BIN_DIR
export KDL_INSTALL_STEP_SECONDS=0.1
unset KDL_HTTP_PORT KDL_LIGHTTPD_CONF KDL_WEB_USER KDL_INSTALLER_SOCKET
work=$(mktemp -d "${TMPDIR:-/tmp}/kdl-run-installer-test.XXXXXX")
failures=0
holder_pid=
script_pid=

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  [ -n "$script_pid" ] && kill -KILL -- "-$script_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A port nothing listens on (the kernel's choice, released at once).
free_port() {
  perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}

# True while process $1 exists and is no zombie.
alive() {
  local state
  [ -r "/proc/$1/stat" ] && read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" && [ "$state" != Z ]
}

# The processes descended from $1.
descendants() {
  local pid ppid stat
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ _ ppid _ 2>/dev/null <"$stat" || continue
    [ "$ppid" = "$1" ] && { echo "$pid"; descendants "$pid"; }
  done
}

# Starts run-installer.sh on port $1 in a process group of its own (as a
# terminal runs it), output in $work/out; waits up to 120 s until it prints
# the socket line to copy. Sets script_pid, run_dir and engine_pid. With $2
# "background-job" it starts as a script's background job does, with SIGINT
# ignored.
start_installer() {
  : >"$work/out"
  if [ "${2:-}" = background-job ]; then
    setsid "$script" "$1" >"$work/out" 2>&1 </dev/null &
  else
    # A background job of a script starts with SIGINT ignored, which a shell
    # cannot undo: perl puts the default back before the script starts.
    setsid perl -e '$SIG{INT} = $SIG{TERM} = "DEFAULT"; exec @ARGV or die' "$script" "$1" \
      >"$work/out" 2>&1 </dev/null &
  fi
  script_pid=$!
  local tries=0
  until grep -q "^export KDL_INSTALLER_SOCKET=" "$work/out"; do
    alive "$script_pid" && [ $tries -lt 1200 ] || { cat "$work/out" >&2; return 1; }
    sleep 0.1
    tries=$((tries + 1))
  done
  run_dir=$(sed -n 's/.*are in \(\/.*\)$/\1/p' "$work/out")
  engine_pid=$(cat "$run_dir/engine.pid")
}

# Waits up to $1 seconds for the script to end; its exit status in $status.
wait_script() {
  local tries=0
  while alive "$script_pid" && [ $tries -lt $(($1 * 10)) ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if alive "$script_pid"; then
    status=timeout
    return 1
  fi
  wait "$script_pid"
  status=$?
  script_pid=
}

# Nothing the run started is left: no process in $@, no run folder, and the
# port is free.
check_all_gone() {
  local what=$1 port=$2 pid
  shift 2
  for pid; do alive "$pid" && fail "$what: process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline")) is left"; done
  [ -e "$run_dir" ] && fail "$what: the run folder $run_dir is left"
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "$what: port $port still answers"
}

# --- Ports that cannot be served: told before anything starts. ---
holder_port=$(free_port)
perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(Listen => 5, LocalAddr => "127.0.0.1:$ARGV[0]", ReuseAddr => 1) or die; sleep 600' "$holder_port" &
holder_pid=$!
for _ in $(seq 3000); do (exec 3<>"/dev/tcp/127.0.0.1/$holder_port") 2>/dev/null && break; sleep 0.1; done
while IFS='|' read -r port expected; do
  out=$(timeout 300 "$script" "$port" 2>&1)
  rc=$?
  [ $rc -ne 0 ] && [ $rc -ne 124 ] || fail "port '$port': exit status $rc"
  [[ $out == *"$expected"* ]] || fail "port '$port': expected '$expected', got: $out"
  [[ $out == *"open http"* ]] && fail "port '$port': an address to open was printed: $out"
done <<EOF
0|port 0 is out of range: name a port from 1 to 65535
99999|port 99999 is out of range: name a port from 1 to 65535
65536|port 65536 is out of range
x80|usage:
$holder_port|port $holder_port on 127.0.0.1 is already in use
EOF
kill "$holder_pid"
wait "$holder_pid" 2>/dev/null
holder_pid=

# --- A wedged engine: Ctrl-C still ends everything, within the bounds. ---
port=$(free_port)
if start_installer "$port"; then
  KDL_INSTALLER_SOCKET=$run_dir/engine.sock "$KDL_BIN_DIR/daemon-client" --start /bin/sleep 300 >/dev/null
  mapfile -t started < <(descendants "$engine_pid")
  [ ${#started[@]} -gt 0 ] || fail "wedged engine: the background program did not start"
  kill -STOP "$engine_pid"
  kill -INT -- "-$script_pid"
  wait_script 300 || fail "wedged engine: Ctrl-C did not end the script within 300 s"
  [ "$status" = 0 ] || fail "wedged engine: exit status $status"
  check_all_gone "wedged engine" "$port" "$engine_pid" "${started[@]}"
else
  fail "wedged engine: the installer did not start"
fi

# --- A second Ctrl-C ends everything at once. ---
port=$(free_port)
if start_installer "$port"; then
  KDL_INSTALLER_SOCKET=$run_dir/engine.sock "$KDL_BIN_DIR/daemon-client" --start /bin/sleep 300 >/dev/null
  mapfile -t started < <(descendants "$engine_pid")
  kill -STOP "$engine_pid"
  kill -INT -- "-$script_pid"
  sleep 0.5
  kill -INT -- "-$script_pid"
  wait_script 10 || fail "second Ctrl-C: the script did not end within 10 s"
  check_all_gone "second Ctrl-C" "$port" "$engine_pid" "${started[@]}"
else
  fail "second Ctrl-C: the installer did not start"
fi

# --- The engine dies: the script says so; Ctrl-C still ends the rest. ---
port=$(free_port)
if start_installer "$port"; then
  kill -KILL "$engine_pid"
  tries=0
  until grep -q "the engine stopped (exit status 137)" "$work/out" || [ $tries -ge 3000 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  grep -q "the engine stopped (exit status 137)" "$work/out" ||
    fail "dead engine: not reported within 300 s: $(cat "$work/out")"
  kill -INT -- "-$script_pid"
  wait_script 300 || fail "dead engine: Ctrl-C did not end the script within 300 s"
  check_all_gone "dead engine" "$port" "$engine_pid"
else
  fail "dead engine: the installer did not start"
fi

# --- Started in the background from a script, where SIGINT starts ignored:
# SIGINT and SIGTERM sent to the script alone each end everything. ---
# A background job ignored SIGINT, so `kill -INT` left the installer running.
for signal in INT TERM; do
  port=$(free_port)
  if start_installer "$port" background-job; then
    kill -"$signal" "$script_pid"
    wait_script 300 || fail "SIG$signal to a background job: the script did not end within 300 s"
    [ "$status" = 0 ] || fail "SIG$signal to a background job: exit status $status"
    grep -q "^installer stopped$" "$work/out" ||
      fail "SIG$signal to a background job: no 'installer stopped': $(cat "$work/out")"
    check_all_gone "SIG$signal to a background job" "$port" "$engine_pid"
  else
    fail "SIG$signal to a background job: the installer did not start"
  fi
done

# --- The README's replay recipe, word for word. ---
# One request to the installer through the web server ($1: a post body, or
# nothing for a GET); the page on standard output.
page() {
  if [ -n "${1:-}" ]; then
    curl -sS --max-time 300 -d "$1" "http://127.0.0.1:$port/install"
  else
    curl -sS --max-time 300 "http://127.0.0.1:$port/install"
  fi
}
# The socket line run-installer.sh printed, run as a user pastes it.
export_socket() {
  local line
  line=$(grep "^export KDL_INSTALLER_SOCKET=" "$work/out")
  eval "$line"
}
mkdir "$work/user"
port=$(free_port)
if start_installer "$port"; then
  (
    cd "$work/user" || exit 1
    export_socket
    page >/dev/null
    page "Next=Start" | grep -q "<h1>Target system</h1>" || echo "walk: no system screen"
    page "hostname=gate-9&rootpw=pw&board=ppc&timezone=UTC&packages=busybox&motd=hi&Next=Next" |
      grep -q "<h1>Network settings</h1>" || echo "walk: no network screen"
    page "mode=static&address=10.0.0.9&netmask=255.255.255.0&gateway=10.0.0.1&dns=10.0.0.2&Next=Next" |
      grep -q "<h1>Installing</h1>" || echo "walk: no install screen"
    for _ in $(seq 3000); do page | grep -q 'id="job-state">Finished<' && break; sleep 0.1; done
    page "Next=Next" | grep -q "<h1>Summary</h1>" || echo "walk: no summary screen"
    "$KDL_BIN_DIR/var-client" --save answers
  ) >"$work/walk" 2>&1
  [ -s "$work/walk" ] && fail "replay: the walk or the save went wrong: $(cat "$work/walk")"
  [ -f "$work/user/answers" ] || fail "replay: --save answers did not write answers in the caller's folder"
  kill -INT -- "-$script_pid"
  wait_script 300 || fail "replay: Ctrl-C did not end the first run within 300 s"
  # A fresh run, with the same shell: a new socket line to paste.
  port=$(free_port)
  if start_installer "$port"; then
    (
      cd "$work/user" || exit 1
      export_socket
      "$KDL_BIN_DIR/var-client" --load answers || echo "load failed"
      "$KDL_BIN_DIR/automate-client" --check answers >check.out || { echo "check not clean:"; cat check.out; }
      "$KDL_BIN_DIR/automate-client" --go || echo "go failed"
      for _ in $(seq 3000); do
        "$KDL_BIN_DIR/automate-client" --status | head -n 1 | grep -q "^Result: finished$" && break
        sleep 0.1
      done
      status=$("$KDL_BIN_DIR/automate-client" --status)
      [ "$(printf '%s\n' "$status" | head -n 1)" = "Result: finished" ] ||
        echo "the replay did not finish: $status"
      [ "$("$KDL_BIN_DIR/var-client" system:hostname)" = gate-9 ] || echo "the replay lost the answers"
    ) >"$work/replay" 2>&1
    [ -s "$work/replay" ] && fail "replay: $(cat "$work/replay")"
    grep -q "SET BY A SCREEN, NOT CHECKED" "$work/user/check.out" ||
      fail "replay: the check did not list the screens' own variables apart: $(cat "$work/user/check.out")"
    kill -INT -- "-$script_pid"
    wait_script 300 || fail "replay: Ctrl-C did not end the second run within 300 s"
  else
    fail "replay: the second run did not start"
  fi
else
  fail "replay: the installer did not start"
fi

[ $failures -eq 0 ] && echo "run-installer.sh: all cases passed"
exit $((failures != 0))
