#!/usr/bin/env bash
# Runs a window test on a private virtual display; skips (77) without Xvfb.
set -euo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIP: xvfb-run not installed"
  exit 77
fi
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$@"
