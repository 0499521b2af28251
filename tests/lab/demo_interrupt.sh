#!/usr/bin/env bash
# scripts/demo interrupted part-way (Ctrl-C or a TERM from outside) tears its
# lab down anyway: it says it failed, exits non-zero, and leaves no
# namespace, no service or server process, no resolver file and no lab
# directory behind. One run per row of the table: the signal, and the step
# whose header it waits for before sending it.
#   demo_interrupt.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=$(cd "$1" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "SKIP: the demo needs root"; exit 77; }
failures=0
expect() {  # expect WHAT GOT WANT
  if [[ "$2" == "$3" ]]; then echo "ok   $1 ($2)"; else echo "FAIL $1: got '$2', expected '$3'"; failures=$((failures + 1)); fi
}

while read -r signal header; do
  out=$(mktemp /tmp/demo-interrupt.XXXXXX)
  # A shell started in the background ignores SIGINT and cannot trap it;
  # the demo must be started with the default action, as a terminal would.
  ZAVO_DEMO_BOOTSTRAP=0 ZAVO_DEMO_BUILD_DIR=$BUILD python3 -c \
    'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    "$root/scripts/demo" >"$out" 2>&1 &
  demo=$!
  deadline=$((SECONDS + 300))
  until grep -qE "^==> [0-9]+\. $header" "$out" || ! kill -0 $demo 2>/dev/null || ((SECONDS > deadline)); do sleep 0.2; done
  sleep 1
  echo "--- SIG$signal during \"$header\""
  reached=$(grep -cE "^==> [0-9]+\. $header" "$out" || true)
  kill -"$signal" $demo 2>/dev/null || true
  rc=0
  wait $demo || rc=$?
  expect "the demo reached the step" "$reached" 1
  expect "exit code" "$rc" 130
  expect "the summary says it failed and why" "$(grep -c '^Demo FAILED' "$out"):$(grep -c '^    step .*interrupted\|^    interrupted' "$out")" "1:1"
  expect "no namespace left" "$(ip netns list | grep -c "^vdm${demo}[cvi]\b" || true)" 0
  expect "no resolver file left" "$(test -e "/etc/netns/vdm${demo}c" && echo yes || echo no)" no
  expect "no lab process left" "$(pgrep -fc "/tmp/vdm\.[A-Za-z0-9]{6}/" || true)" 0
  expect "no lab directory left" "$(find /tmp -maxdepth 1 -name 'vdm.*' -newer "$out" | wc -l)" 0
  if ((failures)); then echo "--- the demo's output"; cat "$out"; fi
  rm -f "$out"
done <<'EOF'
INT Starting the service
INT Connecting
TERM Handover
EOF

if ((failures)); then echo "demo interrupt: $failures checks failed"; exit 1; fi
echo "demo interrupt: all checks passed"
