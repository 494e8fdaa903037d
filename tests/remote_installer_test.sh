#!/usr/bin/env bash
# run-installer.sh --remote against the real lighttpd over TLS on a loopback
# address, with curl and openssl as the other machine: the certificate
# printed is the one served, nothing but the pairing page without pairing,
# wrong and spent codes, the pause after five wrong codes, posts that are
# forged (no token, another session's token, another origin, another host),
# and no secret in any log.
#   remote_installer_test.sh BIN_DIR
# Every wait is bounded; whatever the test started is ended by its id.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../run-installer.sh
KDL_BIN_DIR=$(cd "$1" && pwd)
export KDL_BIN_DIR
export KDL_INSTALL_STEP_SECONDS=0.1
unset KDL_HTTP_PORT KDL_LIGHTTPD_CONF KDL_WEB_USER KDL_INSTALLER_SOCKET
address=127.0.0.2
work=$(mktemp -d "${TMPDIR:-/tmp}/kdl-remote-installer-test.XXXXXX")
failures=0
script_pid=

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  [ -n "$script_pid" ] && kill -KILL -- "-$script_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "'$address':0")->sockport')
origin=https://$address:$port

# Waits up to 300 s for the console to show $1 (an extended regex) $2 times.
await_console() {
  local tries=0
  until [ "$(grep -cE "$1" "$work/out")" -ge "${2:-1}" ]; do
    kill -0 "$script_pid" 2>/dev/null && [ $tries -lt 3000 ] || return 1
    sleep 0.1
    tries=$((tries + 1))
  done
}

# The latest pairing code on the console.
latest_code() { sed -n 's/^Pairing code: //p' "$work/out" | tail -n 1; }

# curl as the other machine's browser: $1 names the cookie jar (one per
# session), the rest are curl's arguments. Headers to $work/headers, the
# page to $work/page; prints the status.
browser() {
  local jar=$work/$1.jar
  shift
  curl -sk --max-time 120 -b "$jar" -c "$jar" -D "$work/headers" -o "$work/page" \
    -w '%{http_code}' "$@"
}

# Posts the form body $2 to /install in session $1 with the given extra
# curl arguments (headers).
post() {
  local jar=$1 body=$2
  shift 2
  browser "$jar" --data-raw "$body" "$@" "$origin/install"
}

# The form token in the page last fetched.
page_token() { sed -n 's/.*name="kdl_token" value="\([0-9a-f]*\)".*/\1/p' "$work/page" | head -n 1; }
heading() { sed -n 's:.*<h1>\(.*\)</h1>.*:\1:p' "$work/page" | head -n 1; }
installer_var() { KDL_INSTALLER_SOCKET=$run_dir/engine.sock "$KDL_BIN_DIR/var-client" "$1"; }

setsid perl -e '$SIG{INT} = $SIG{TERM} = "DEFAULT"; exec @ARGV or die' "$script" --remote "$address:$port" \
  >"$work/out" 2>&1 </dev/null &
script_pid=$!
if ! await_console "are in "; then
  cat "$work/out" >&2
  echo "FAIL: the installer did not start" >&2
  exit 1
fi
run_dir=$(sed -n 's/.*are in \(\/.*\)$/\1/p' "$work/out")

# --- What the console shows, and the certificate served. ---
grep -qxF "KDL installer: open $origin/ in a web browser" "$work/out" || fail "no address line: $(cat "$work/out")"
code1=$(latest_code)
[[ $code1 =~ ^[0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}$ ]] || fail "pairing code '$code1' is not ten letters of the alphabet"
printed=$(sed -n 's/^Certificate SHA-256 fingerprint: //p' "$work/out")
served=$(openssl s_client -connect "$address:$port" -servername "$address" </dev/null 2>/dev/null |
  openssl x509 -noout -fingerprint -sha256 | sed 's/.*=//')
[ -n "$printed" ] && [ "$printed" = "$served" ] || fail "fingerprint printed '$printed', served '$served'"
qrencode -t UTF8 "$origin/" >"$work/qr"
grep -qF "$(sed -n 3p "$work/qr")" "$work/out" || fail "no QR code of the address on the console"
[ "$(stat -c %a "$run_dir/tls-key.pem")" = 600 ] || fail "the private key is not mode 0600"
[ "$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' "http://$address:$port/")" = 000 ] ||
  fail "plain HTTP answered on $address:$port"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "it also listens on 127.0.0.1:$port"

# --- Without pairing, every path is the pairing page, and no screen runs. ---
: >"$run_dir/engine.log.before"
cp "$run_dir/engine.log" "$run_dir/engine.log.before"
for path in / /install "/install?screen=2" /anything/else /screens/welcome.cgi /install/more; do
  status=$(browser nobody "$origin$path" -L)
  [ "$status" = 200 ] && grep -q 'name="code"' "$work/page" && ! grep -q kdl_token "$work/page" ||
    fail "GET $path without pairing: status $status, page: $(head -c 300 "$work/page")"
done
status=$(post nobody 'hostname=evil&Next=Next' -H "Origin: $origin")
[ "$status" = 200 ] && grep -q 'name="code"' "$work/page" || fail "POST without pairing: status $status"
cmp -s "$run_dir/engine.log" "$run_dir/engine.log.before" ||
  fail "the engine was asked without pairing: $(diff "$run_dir/engine.log.before" "$run_dir/engine.log")"
rm -f "$run_dir/engine.log.before"
for path in / /install /style/installer.css; do
  browser nobody "$origin$path" >/dev/null
  for header in "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'" \
                "X-Content-Type-Options: nosniff" "Referrer-Policy: same-origin"; do
    tr -d '\r' <"$work/headers" | grep -qixF "$header" || fail "GET $path: no '$header'"
  done
done
status=$(browser nobody -H "Host: installer.example:$port" "$origin/install")
[ "$status" = 403 ] || fail "a request naming another host: status $status"

# --- Wrong code, right code, spent code. ---
status=$(post first "code=AAAAA-AAAAA" -H "Origin: $origin")
[ "$status" = 403 ] && grep -q "not the pairing code" "$work/page" || fail "wrong code: status $status"
status=$(post first "code=$code1" -H "Origin: https://127.0.0.1:$port")
[ "$status" = 403 ] && ! grep -q kdl_session "$work/first.jar" || fail "pairing posted from another origin: status $status"
status=$(post first "code=$(tr 'A-Z' 'a-z' <<<"$code1")" -H "Origin: $origin")
cookie_line=$(tr -d '\r' <"$work/headers" | grep -i '^Set-Cookie: ')
[ "$status" = 303 ] && tr -d '\r' <"$work/headers" | grep -qix 'Location: /install' ||
  fail "right code: status $status, headers: $(cat "$work/headers")"
[[ ${cookie_line#*: } =~ ^kdl_session=([0-9a-f]{64})\;\ HttpOnly\;\ Secure\;\ SameSite=Strict\;\ Path=/$ ]] ||
  fail "the session cookie: '$cookie_line'"
cookie1=${BASH_REMATCH[1]:-}
status=$(browser first "$origin/install")
[ "$status" = 200 ] && [ "$(heading)" = Welcome ] || fail "after pairing: status $status, heading '$(heading)'"
token1=$(page_token)
[ ${#token1} = 64 ] || fail "no form token in the paired page"
status=$(post second "code=$code1" -H "Origin: $origin")
[ "$status" = 403 ] && ! grep -q kdl_session "$work/second.jar" || fail "the code used twice: status $status"

# --- Forged posts change nothing. ---
status=$(post first "kdl_token=$token1&Next=Next" -H "Referer: $origin/install")
[ "$status" = 200 ] && [ "$(heading)" = "Target system" ] || fail "Next with the token and a Referer: status $status"
token=$(page_token)
[ "$token" = "$token1" ] || fail "the token changed within the session"
hostname=$(installer_var system:hostname)
while IFS='|' read -r what body origin_header; do
  status=$(post first "$body" ${origin_header:+-H "Origin: $origin_header"})
  [ "$status" = 403 ] && grep -q "Request refused" "$work/page" || fail "$what: status $status"
  [ "$(installer_var system:hostname)" = "$hostname" ] || fail "$what: the host name changed"
done <<EOF
no token|hostname=forged&Next=Next|$origin
a wrong token|kdl_token=${token1/?/0}&hostname=forged&Next=Next|$origin
another origin|kdl_token=$token1&hostname=forged&Next=Next|https://127.0.0.1:$port
no origin, no referer|kdl_token=$token1&hostname=forged&Next=Next|
EOF
status=$(browser first "$origin/install")
[ "$(heading)" = "Target system" ] || fail "a forged post moved the installer to '$(heading)'"

# --- A new code ends the session; another session's token is refused. ---
kill -USR1 "$script_pid"
await_console '^Pairing code: ' 2 || fail "no new code after SIGUSR1"
code2=$(latest_code)
status=$(browser first "$origin/install")
[ "$status" = 200 ] && grep -q 'name="code"' "$work/page" || fail "the old session lives on after a new code"
status=$(post second "code=$code2" -H "Origin: $origin")
[ "$status" = 303 ] || fail "pairing with the new code: status $status"
cookie2=$(sed -n 's/.*kdl_session\t//p' "$work/second.jar")
status=$(post second "kdl_token=$token1&hostname=forged&Next=Next" -H "Origin: $origin")
[ "$status" = 403 ] || fail "another session's token: status $status"
status=$(browser second "$origin/install")
token2=$(page_token)
[ "$(heading)" = "Target system" ] && [ -n "$token2" ] && [ "$token2" != "$token1" ] || fail "the second session's page"

# --- Five wrong codes within a minute pause pairing, the right code too. ---
kill -USR1 "$script_pid"
await_console '^Pairing code: ' 3 || fail "no third code after SIGUSR1"
code3=$(latest_code)
for i in 1 2 3 4 5 6; do
  post third "code=WRONG-$i" -H "Origin: $origin" >/dev/null
done
grep -q "paused for a minute" "$work/page" || fail "the sixth wrong code: no pause"
status=$(post third "code=$code3" -H "Origin: $origin")
[ "$status" = 403 ] && grep -q "paused for a minute" "$work/page" || fail "the right code during the pause: status $status"
await_console "pairing is paused for a minute" || fail "the console did not say that pairing is paused"
tries=0
until [ "$(post third "code=$code3" -H "Origin: $origin")" = 303 ]; do
  [ $tries -lt 60 ] || { fail "the right code still refused 5 minutes after the pause"; break; }
  sleep 5
  tries=$((tries + 1))
done

# --- No code, cookie or token in any log of the run. ---
# The web server passes the gateway's log lines to the console.
grep -q "^html-gateway: wrong pairing code from 127.0.0.1$" "$work/out" ||
  fail "wrong codes not logged: $(cat "$work/out")"
grep -v '^Pairing code: ' "$work/out" >"$work/console.log"
for secret in "$code1" "${code1/-/}" "$code2" "${code2/-/}" "$code3" "${code3/-/}" "$cookie1" \
              "$cookie2" "$token1" "$token2"; do
  [ -n "$secret" ] || continue
  if grep -rqiF -e "$secret" "$run_dir"/*.log* "$run_dir/pairing" "$work/console.log"; then
    fail "a secret is in $(grep -rliF -e "$secret" "$run_dir"/*.log* "$run_dir/pairing" "$work/console.log")"
  fi
done

kill -INT -- "-$script_pid"
for _ in $(seq 3000); do kill -0 "$script_pid" 2>/dev/null || break; sleep 0.1; done
wait "$script_pid" || fail "Ctrl-C: exit status $?"
script_pid=
[ -e "$run_dir" ] && fail "the run folder $run_dir is left"

[ $failures -eq 0 ] && echo "run-installer.sh --remote: all cases passed"
exit $((failures != 0))
