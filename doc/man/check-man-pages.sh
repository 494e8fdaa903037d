#!/usr/bin/env bash
# Renders each manual page given with man -l and fails on any warning or
# error that man, groff or the page's macros print.
set -uo pipefail
status=0
for page in "$@"; do
  if [ ! -s "$page" ]; then
    echo "missing or empty: $page" >&2
    status=1
    continue
  fi
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
echo "checked $# manual pages"
exit $status
