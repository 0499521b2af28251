# Shared helpers for lab tests: private network namespaces on documentation
# ranges, cleaned up on every exit. Source it; then call lab_init NAME.
# Exit code 77 means "skipped" to CTest.

set -euo pipefail

lab_skip() {
  echo "SKIP: $*"
  exit 77
}

# The core's public resolvers are never used in a lab: point them at a
# documentation address unless a test sets its own.
export ZAVO_ENDPOINT_RESOLVERS=${ZAVO_ENDPOINT_RESOLVERS:-192.0.2.53}
export ZAVO_PUBLIC_RESOLVERS=${ZAVO_PUBLIC_RESOLVERS:-192.0.2.53}

# The sanitizer settings a run gave the lab, for programs started with a
# cleaned environment (env -i as another user): their reports must still go
# where the run looks for them.
lab_sanitizer_env() {
  local v
  for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    [[ -n ${!v:-} ]] && printf '%s=%s\n' "$v" "${!v}"
  done
  return 0
}

lab_init() {
  LAB=$1
  [[ $(id -u) -eq 0 ]] || lab_skip "lab tests need root (network namespaces)"
  command -v ip >/dev/null || lab_skip "iproute2 is not installed"
  # Labs use fixed namespace names, so two runs on one machine (a developer's
  # and CI's) take turns; the lock dies with the process holding it. A run
  # whose names cannot clash (the soak names its namespaces by its PID) may
  # take another lock file with ZAVO_LAB_LOCK and run beside the labs.
  exec {LAB_LOCK_FD}>"${ZAVO_LAB_LOCK:-/run/zavo-lab.lock}"
  flock -w 3600 "$LAB_LOCK_FD" || lab_skip "another lab run has held the lab lock for an hour"
  ip netns add "${LAB}probe" 2>/dev/null || lab_skip "network namespaces are unavailable"
  ip netns del "${LAB}probe"
  LAB_DIR=$(mktemp -d "/tmp/${LAB}.XXXXXX")
  LAB_NAMESPACES=()
  LAB_PIDS=()
  trap lab_cleanup EXIT
  trap 'exit 1' INT TERM
}

lab_cleanup() {
  local rc=$?
  set +e
  for pid in "${LAB_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for ns in "${LAB_NAMESPACES[@]}"; do
    # Anything still running inside a namespace we made is ours.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  sleep 0.3
  for ns in "${LAB_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  [[ $rc -ne 0 && -n "${LAB_DIR:-}" ]] && { echo "--- lab logs ($LAB_DIR)"; tail -n 20 "$LAB_DIR"/*.log 2>/dev/null; }
  rm -rf "${LAB_DIR:-/nonexistent}"
  # A stray child may still hold the descriptor; unlocking frees the lock anyway.
  [[ -n "${LAB_LOCK_FD:-}" ]] && flock -u "$LAB_LOCK_FD"
  exit $rc
}

# lab_ns NAME: a namespace with loopback up, removed at exit.
lab_ns() {
  # Under the lab lock a namespace of the same name can only be left over from
  # a run that was killed before it could clean up.
  if ip netns list | grep -qx "$1\( (id: [0-9]*)\)\?"; then
    echo "note: removing namespace $1 left by an earlier run"
    for pid in $(ip netns pids "$1" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$1"
  fi
  ip netns add "$1"
  LAB_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

# lab_link NS1 IF1 ADDR1 NS2 IF2 ADDR2 [ADDR6_1 ADDR6_2]: a veth pair between two namespaces.
lab_link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  if [[ $# -ge 8 ]]; then
    ip -n "$1" addr add "$7" dev "$2" nodad
    ip -n "$4" addr add "$8" dev "$5" nodad
  fi
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# lab_bg NS LOG CMD...: runs a command in a namespace in the background.
lab_bg() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" >"$LAB_DIR/$log" 2>&1 &
  LAB_PIDS+=($!)
}

lab_check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    exit 1
  fi
}

# lab_wait SECONDS CMD...: retries a command until it succeeds.
lab_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# lab_udp_send NAMESPACE ADDRESS: one datagram to ADDRESS (port 9) from an
# ordinary socket; prints "sent" or the error (a firewall refusal shows as
# "Operation not permitted" at once, where TCP would only time out).
lab_udp_send() {
  ip netns exec "$1" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.sendto(b"x", (sys.argv[1], 9)); print("sent")
except OSError as e:
    print(e.strerror)' "$2"
}
