#!/usr/bin/env bash
# Runs velkora's help, usage errors and service-less commands and fails when
# anything it prints names the Mac, macOS, Apple, Keychain or the
# Applications folder. No service runs here: the commands that need one show
# their failure texts, which is what a fresh Linux machine shows too.
#   wording_test.sh PATH_TO_VELKORA
set -uo pipefail
velkora=$(realpath "${1:?"usage: wording_test.sh PATH_TO_VELKORA"}")
[[ -x $velkora ]] || { echo "FAIL: no program at $velkora"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/run" "$scratch/home"
printf 'not a profile\n' >"$scratch/bad.conf"

status=0
ran=0
check() {
    local out rc
    out=$(cd "$scratch" && HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" \
        ZAVO_RUNTIME_DIR="$scratch/run" ZAVO_SERVICE_BACKEND=direct \
        timeout 30 "$velkora" "$@" </dev/null 2>&1)
    rc=$?
    ran=$((ran + 1))
    # 0 success, 1 failed operation, 2 usage error; anything else means the
    # program did not run or did not finish.
    if ((rc > 2)); then
        echo "FAIL: velkora $* ended with $rc: $out"
        status=1
    fi
    if [[ -z $out ]]; then
        echo "FAIL: velkora $* printed nothing"
        status=1
    fi
    local found
    found=$(grep -noP '(?<![A-Za-z0-9_])(Mac|macOS|Apple|Keychain)(?![A-Za-z0-9_])|Программ|\x{F8FF}|⌘' <<<"$out")
    if [[ -n $found ]]; then
        echo "FAIL: velkora $* says: $found"
        echo "$out" | sed 's/^/    /'
        status=1
    fi
}

check help
check
check frobnicate
check import
check import "$scratch/missing.conf"
check import "$scratch/bad.conf"
check status
check status --json
check routing show
check routing show --json
check routing set nowhere
check remove
check explain example.com --no-resolve
check explain 192.0.2.1 --json
check doctor
check doctor --json
check diagnostics
check diagnostics "$scratch/support.txt"
check diagnostics "$scratch/support.txt"

[[ $status == 0 ]] && echo "velkora: $ran runs, no Mac wording"
exit $status
