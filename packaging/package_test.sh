#!/usr/bin/env bash
# The Debian packages as a user gets them: builds them from BUILD_DIR with
# CPack, has lintian judge them (no errors allowed), unpacks them into a
# scratch root with dpkg -x, runs every program from there, compiles and
# links a small C program against every library through pkg-config (and
# through find_package(KDL)) and runs it, and verifies the engine's service
# unit and the web server's snippet. Every program must start without
# LD_LIBRARY_PATH, from the scratch root and from a `cmake --install` prefix,
# and every package must depend on the packages that hold the libraries its
# programs and libraries need.
#
#   packaging/package_test.sh BUILD_DIR
set -euo pipefail
# The installed programs find their libraries by themselves, or not at all.
unset LD_LIBRARY_PATH

# The trace samples write into the fixed trace directory, where this test
# tells their files by being new: another test run on the machine would add
# files of its own there. As root, the test takes an empty trace directory of
# its own, in a mount namespace that nobody else sees.
if [ -z "${KDL_PACKAGE_TEST_OWN_TRACES:-}" ] && [ "$(id -u)" -eq 0 ] &&
  unshare --mount --propagation private true 2>/dev/null; then
  mkdir -p -m 1777 /tmp/ltt-usertrace
  export KDL_PACKAGE_TEST_OWN_TRACES=1
  exec unshare --mount --propagation private bash -c \
    'mount -t tmpfs -o mode=1777 kdl-package-traces /tmp/ltt-usertrace && exec bash "$0" "$@"' \
    "$0" "$@"
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kdl-package-test.XXXXXX")
trace_files=()
children=() # the engine and lighttpd, once started
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  ((${#trace_files[@]})) && rm -f "${trace_files[@]}"
  return 0
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

packages=(kdl-engine kdl-host-utils kdl-target-utils libmd5-digest0 libmd5-digest-dev
  libaccount-manager-dev libfast-trace libfast-trace-dev libfunction-trace libfunction-trace-dev
  libtrace-control-dev kdl-dev)

echo "== building the packages"
if ! (cd "$build" && cpack -G DEB -B "$work/debs") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
for p in "${packages[@]}"; do
  debs=("$work"/debs/"${p}"_*.deb)
  [ -e "${debs[0]}" ] || fail "no package $p"
done

echo "== lintian"
if ! lintian --fail-on error "$work"/debs/*.deb >"$work/lintian.log" 2>&1; then
  fail "lintian reports errors"
fi
cat "$work/lintian.log"
grep -q '^E: ' "$work/lintian.log" && fail "lintian errors above"

echo "== unpacking into a scratch root"
# All packages into one root, as a system that installed them all; and each
# alone, to tell which package holds what.
root=$work/root
mkdir -p "$work/alone"
for deb in "$work"/debs/*.deb; do
  dpkg -x "$deb" "$root"
  dpkg -x "$deb" "$work/alone/$(dpkg-deb -f "$deb" Package)"
done
bin=$root/usr/bin
libexec=$root/usr/libexec/kdl
pcdir=$(dirname "$(find "$root/usr/lib" -name md5-digest.pc)")
libdir=$(dirname "$pcdir")

echo "== installing with cmake --install into a prefix"
prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  fail "cmake --install --prefix $prefix: $(cat "$work/install.log")"
fi

is_elf() { cmp -s -n 4 "$1" <(printf '\177ELF'); }

# The libraries (SONAMEs) that ELF file $1 names as needed.
needed_libraries() {
  readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# Our shared libraries: SONAME -> the package that holds it.
declare -A soname_package=()
for alone in "$work"/alone/*; do
  while IFS= read -r -d '' file; do
    is_elf "$file" || continue
    soname=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
    if [ -n "$soname" ]; then soname_package[$soname]=${alone##*/}; fi
  done < <(find "$alone" -type f -print0)
done
((${#soname_package[@]} >= 3)) || fail "only ${#soname_package[@]} shared libraries in the packages"

# The dynamic loader's answer for ELF file $1: "NAME PATH" a line, PATH
# "not found" when it finds none.
resolved_libraries() {
  ldd "$1" 2>/dev/null | sed -n -e 's/^\t\([^ ]*\) => not found$/\1 not found/p' \
    -e 's/^\t\([^ ]*\) => \([^ ]*\) (0x.*$/\1 \2/p' -e 's|^\t\(/[^ ]*/\)\([^ /]*\) (0x.*$|\2 \1\2|p'
}

# Every program below $1 loads without LD_LIBRARY_PATH: the loader finds
# every library it needs, and ours inside $1 (not a copy elsewhere on the
# machine).
check_programs_load() {
  local top=$1 program name path
  while IFS= read -r -d '' program; do
    is_elf "$program" || continue
    while read -r name path; do
      if [ "$path" = "not found" ]; then
        fail "${program#"$top"/}: $name not found (no LD_LIBRARY_PATH)"
      elif [ -n "${soname_package[$name]:-}" ] && [[ "$path" != "$top"/* ]]; then
        fail "${program#"$top"/}: $name is loaded from $path, not from $top"
      fi
    done < <(resolved_libraries "$program")
  done < <(find "$top"/bin "$top"/libexec -type f -perm -u+x -print0)
}

# What each program answers with from the packages: its version or help
# where it has one that exits 0, else its usage text on a bad or missing
# argument, or (launchers) the error of a tree without the tool. $1 is the
# folder of the programs, $2 that of html-gateway.
#   program | arguments | exit status | text expected in its output
run_programs() {
  local bin=$1 libexec=$2 check program arguments status text output got
  local checks=(
    "engine|-v|0|KDL install engine 1.0"
    "var-client||255|--save filename"
    "screen-client||255|option screen1"
    "daemon-client||255|--start <path>"
    "automate-client||255|--start | --go"
    "serial-debug-mux|-h|0|-p port"
    "byte-locator||1|usage:"
    "s-record-writer||2|Usage:"
    "account-admin||2|usage: account-admin"
    "cross-brixtonutils||1|bin/target-initdconfig"
    "locate-self||0|$bin/"
    "board-info|-v|0|1.1.8"
    "fabric-lister|--version|0|fabric-lister version 0.10"
    "sleep-jitter|-h|1|Usage: sleep-jitter"
    "mark-filter||0|"
    "web-cli|-version|0|KDL web command-line client"
    "trace-dump||2|usage: trace-dump"
  )
  local launcher
  for launcher in forward-countpkglist forward-gensrclist forward-apt-cache forward-apt-get \
    forward-rpm forward-rpmb forward-rpm-common forward-rpmb-common; do
    checks+=("$launcher||1|$launcher: ")
  done
  local -A covered=([thread-fast-sample]=1 [thread-slow-sample]=1 [highspeed-sample]=1)
  for check in "${checks[@]}"; do
    IFS='|' read -r program arguments status text <<<"$check"
    covered[$program]=1
    [ -x "$bin/$program" ] || { fail "$program is not installed in $bin"; continue; }
    # shellcheck disable=SC2086  # the arguments are separate words
    output=$(cd "$work" && timeout 20 "$bin/$program" $arguments </dev/null 2>&1) && got=0 || got=$?
    if [ "$got" != "$status" ] || [[ "$output" != *"$text"* ]]; then
      fail "$bin/$program $arguments: exit $got (want $status), output: $output"
    else
      printf '  %-22s %-10s exit %3s  %s\n' "$program" "$arguments" "$got" "${output%%$'\n'*}"
    fi
  done
  for program in "$bin"/*; do
    [ -n "${covered[${program##*/}]:-}" ] || fail "$program is installed but not run here"
  done

  # The gateway as a web server runs it, without a CGI request.
  output=$(env -i "$libexec/html-gateway" 2>&1) && got=0 || got=$?
  if [ "$got" != 255 ] || [[ "$output" != *"No REQUEST_METHOD specified"* ]]; then
    fail "$libexec/html-gateway: exit $got, output: $output"
  fi

  # The trace samples: thread-fast-sample runs to its end and its files pass
  # trace-dump; the endless ones are started (thread-slow-sample logs through
  # the kernel tracer's stand-in) or, for highspeed-sample, which would fill
  # the disk, loaded without running.
  before=$(ls /tmp/ltt-usertrace 2>/dev/null || true)
  "$bin/thread-fast-sample" >"$work/sample.out" 2>&1 ||
    fail "$bin/thread-fast-sample: $(cat "$work/sample.out")"
  mapfile -t files < <(new_trace_files)
  trace_files+=("${files[@]}")
  [ "${#files[@]}" = 2 ] || fail "$bin/thread-fast-sample left ${#files[@]} trace files, not 2"
  for f in "${files[@]}"; do
    "$bin/trace-dump" "$f" >/dev/null || fail "trace-dump of the sample's $f"
  done
  output=$(KDL_KERNEL_TRACER_LOG=$work/kernel.log timeout 1 "$bin/thread-slow-sample" 2>&1) || true
  [[ "$output" == *"No file is created with this example"* ]] || fail "$bin/thread-slow-sample: $output"
  output=$(LD_TRACE_LOADED_OBJECTS=1 "$bin/highspeed-sample" 2>&1) ||
    fail "$bin/highspeed-sample does not load"
  if [[ "$output" == *"not found"* || "$output" != *"${bin%/bin}/"*libfast-trace.so* ]]; then
    fail "$bin/highspeed-sample's libraries: $output"
  fi
  echo "  trace samples: thread-fast-sample ran and its files are valid; the others start"
}
new_trace_files() {
  comm -13 <(echo "$before" | sort) <(ls /tmp/ltt-usertrace 2>/dev/null | sort) | sed 's|^|/tmp/ltt-usertrace/|'
}

echo "== running every program from the scratch root, without LD_LIBRARY_PATH"
check_programs_load "$root/usr"
run_programs "$bin" "$libexec"
echo "== running every program from the cmake --install prefix, without LD_LIBRARY_PATH"
check_programs_load "$prefix"
run_programs "$prefix/bin" "$prefix/libexec/kdl"

echo "== each package depends on the packages that hold the libraries it needs"
# Names the packages package $1 depends on, versions and alternatives left
# out.
depends_of() {
  dpkg-deb -f "$work/debs/$1"_*.deb Depends | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g' |
    grep -v '^$' || true
}
# Package $1 and every package it depends on, directly or through ours.
dependency_closure() {
  local -A seen=([$1]=1)
  local queue=("$1") package dependency
  while ((${#queue[@]})); do
    package=${queue[0]}
    queue=("${queue[@]:1}")
    for dependency in $(depends_of "$package"); do
      [ -n "${seen[$dependency]:-}" ] && continue
      seen[$dependency]=1
      if [ -d "$work/alone/$dependency" ]; then queue+=("$dependency"); fi
    done
  done
  printf '%s\n' "${!seen[@]}"
}
# The Debian package that holds system file $1 (dpkg may know it by the
# other side of the /usr merge).
system_package_of() {
  local path candidates=("$1" "$(realpath "$1")" "${1#/usr}" "/usr$1")
  for path in "${candidates[@]}"; do
    dpkg -S "$path" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return 0
  done
  return 1
}
for alone in "$work"/alone/*; do
  package=${alone##*/}
  mapfile -t closure < <(dependency_closure "$package")
  while IFS= read -r -d '' file; do
    is_elf "$file" || continue
    declare -A where=()
    while read -r name path; do where[$name]=$path; done < <(resolved_libraries "$file")
    for library in $(needed_libraries "$file"); do
      owner=${soname_package[$library]:-}
      if [ -z "$owner" ]; then
        path=${where[$library]:-not found}
        if [ "$path" = "not found" ] || ! owner=$(system_package_of "$path"); then
          fail "$package: ${file#"$alone"/} needs $library, which no package holds"
          continue
        fi
      fi
      [[ " ${closure[*]} " == *" $owner "* ]] ||
        fail "$package: ${file#"$alone"/} needs $library from $owner, which it does not depend on"
    done
    unset where
  done < <(find "$alone" -type f -print0)
  echo "  $package: depends on $(depends_of "$package" | paste -sd ' ')"
done

echo "== linking every library through pkg-config from the scratch root"
export PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_PATH=
cc_check() { # NAME SOURCE EXTRA_FLAGS...: compiles, links and runs
  local name=$1 source=$2
  shift 2
  # shellcheck disable=SC2046  # pkg-config prints separate words
  if ! cc -std=gnu17 -Wall -o "$work/$name" "$here/link_tests/$source" "$@" 2>"$work/$name.log"; then
    fail "$name does not build: $(cat "$work/$name.log")"
    return
  fi
  # Built against the scratch root's libraries, which no system search path names.
  output=$(LD_LIBRARY_PATH=$libdir "$work/$name" 2>&1) || fail "$name: $output"
  printf '  %-26s %s\n' "$name" "$output"
}
# shellcheck disable=SC2046
{
  cc_check md5-digest md5_digest_check.c $(pkg-config --cflags --libs md5-digest)
  cc_check md5-digest-object md5_digest_check.c $(pkg-config --cflags md5-digest) \
    "$(pkg-config --variable=object md5-digest)"
  cc_check account-manager account_manager_check.c $(pkg-config --cflags --libs account-manager)
  before=$(ls /tmp/ltt-usertrace 2>/dev/null || true)
  cc_check fast-trace fast_trace_check.c $(pkg-config --cflags --libs fast-trace)
  cc_check function-trace function_trace_check.c -finstrument-functions \
    $(pkg-config --cflags --libs function-trace)
  mapfile -t files < <(new_trace_files)
  trace_files+=("${files[@]}")
  [ "${#files[@]}" -ge 2 ] || fail "fast-trace and function-trace left ${#files[@]} trace files"
  for f in "${files[@]}"; do
    "$bin/trace-dump" "$f" >/dev/null || fail "trace-dump of $f"
  done
  cc_check trace-control trace_control_check.c $(pkg-config --cflags --libs trace-control)
}

echo "== find_package(KDL) from the scratch root"
if cmake -S "$here/link_tests" -B "$work/cmake-check" -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake-check" >>"$work/cmake.log" 2>&1; then
  before=$(ls /tmp/ltt-usertrace 2>/dev/null || true)
  for program in md5_digest_check md5_digest_object_check account_manager_check fast_trace_check \
    function_trace_check trace_control_check; do
    "$work/cmake-check/$program" >/dev/null 2>&1 || fail "find_package(KDL): $program"
  done
  mapfile -t files < <(new_trace_files)
  trace_files+=("${files[@]}")
  echo "  md5-digest, md5-digest-object, account-manager, fast-trace, function-trace and"
  echo "  trace-control built and ran"
else
  fail "find_package(KDL): $(cat "$work/cmake.log")"
fi

echo "== the engine's service unit"
# systemd-analyze checks that the programs and manual pages the unit names
# exist: a copy of the packaged unit names them in the scratch root.
unit=$work/kdl-engine.service
sed "s|/usr/|$root/usr/|g" "$root/lib/systemd/system/kdl-engine.service" >"$unit"
if ! MANPATH=$root/usr/share/man: systemd-analyze verify "$unit" >"$work/unit.log" 2>&1 ||
  [ -s "$work/unit.log" ]; then
  fail "systemd-analyze verify: $(cat "$work/unit.log")"
fi

echo "== the sample installer through lighttpd, as the packages set it up"
# The packaged engine runs the packaged sample installer's screens, as the
# service does, and lighttpd serves it through a copy of the packaged
# snippet that names the scratch root's gateway and installer and this
# run's socket.
socket=$work/engine.sock
installer=$root/usr/share/kdl/installer
(cd "$installer/screens" &&
  PATH=$bin:$PATH KDL_INSTALLER_SOCKET=$socket exec "$bin/engine" -l "$work/engine.log") &
children+=($!)
export KDL_INSTALLER_SOCKET=$socket
for _ in $(seq 100); do
  "$bin/var-client" version >"$work/version" 2>/dev/null && break
  sleep 0.1
done
grep -q 'KDL 1.0' "$work/version" || fail "the packaged engine and var-client: $(cat "$work/version")"
PATH=$bin:$PATH "$installer/setup-screens.sh" || fail "setup-screens.sh"

sed -e "s|/usr/|$root/usr/|g" -e "s|/run/kdl-installer/engine.sock|$socket|" \
  "$root/etc/lighttpd/conf-available/50-kdl-installer.conf" >"$work/snippet.conf"
port=$((20000 + RANDOM % 20000))
mkdir "$work/htdocs"
cat >"$work/lighttpd.conf" <<CONF
server.modules = ( "mod_access", "mod_alias", "mod_redirect" )
server.document-root = "$work/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd-error.log"
include "$work/snippet.conf"
CONF
if lighttpd -tt -f "$work/lighttpd.conf" >"$work/lighttpd.log" 2>&1; then
  lighttpd -D -f "$work/lighttpd.conf" &
  children+=($!)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  site=http://127.0.0.1:$port/kdl-installer
  page=$(curl -s --max-time 30 "$site/install")
  [[ "$page" == *"<title>Welcome"* ]] || fail "the installer's first page: $page"
  # url | status | where it leads
  for check in "/|301|$site/install" "/style/installer.css|200|" "/images/favicon.ico|200|" \
    "/screens/welcome.cgi|403|" "/install-job.sh|403|"; do
    IFS='|' read -r path status location <<<"$check"
    got=$(curl -s -o /dev/null --max-time 30 -w '%{http_code}|%{redirect_url}' "$site$path")
    [ "$got" = "$status|$location" ] || fail "$site$path: $got, want $status|$location"
  done
  echo "  the first page, the redirect, the style sheet, the icon and the refusals as expected"
else
  fail "lighttpd rejects the snippet: $(cat "$work/lighttpd.log")"
fi
unset KDL_INSTALLER_SOCKET

if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: all ${#packages[@]} packages pass"
