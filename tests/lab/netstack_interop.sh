#!/usr/bin/env bash
# Our user-space stack (netstack_peer behind a TUN) against the kernel's TCP/IP
# in one namespace: the kernel dials through the TUN into our forwarders (any
# destination), and our stack dials kernel servers; IPv4 and IPv6; data both
# ways checked by SHA-256; with and without impairment (delay, loss,
# reordering, duplication, injected by netstack_peer on the TUN link); many
# concurrent connections opened, used and closed with no endpoint left; UDP
# echo both ways.
#
#   netstack_interop.sh NETSTACK_PEER [--size MiB] [--impaired-size MiB] [--many K]
# Environment equivalents: ZAVO_NETSTACK_MIB (default 256, per direction, unimpaired),
# ZAVO_NETSTACK_IMPAIRED_MIB (default 8), ZAVO_NETSTACK_MANY (default 2048).
# For the full impaired run by hand: --impaired-size 256 (loss-limited: minutes).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
PEER=$1
shift
MIB=${ZAVO_NETSTACK_MIB:-256}
IMPAIRED_MIB=${ZAVO_NETSTACK_IMPAIRED_MIB:-8}
MANY=${ZAVO_NETSTACK_MANY:-2048}
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) MIB=$2; shift 2 ;;
    --impaired-size) IMPAIRED_MIB=$2; shift 2 ;;
    --many) MANY=$2; shift 2 ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
KERNEL="python3 $here/netstack_kernel.py"
IMPAIR=(--delay-ms 20 --loss 1 --reorder 5 --duplicate 1)
COMMON=(--tun nst0 --mtu 1280 --time-wait-ms 500)

lab_init nsi
ulimit -n "$(ulimit -Hn)"  # thousands of sockets on the kernel side
lab_ns nsik
# A persistent TUN keeps its addresses and routes while netstack_peer runs
# attach to it one after another.
ip -n nsik tuntap add dev nst0 mode tun
ip -n nsik link set nst0 mtu 1280 up
ip -n nsik addr add 192.0.2.1/24 dev nst0
ip -n nsik addr add 2001:db8:5::1/64 dev nst0 nodad
# Our forwarder answers as any destination: these ranges lead into it.
ip -n nsik route add 198.51.100.0/24 dev nst0
ip -n nsik route add 2001:db8:6::/64 dev nst0

PEER_PID=
start_serve() {  # extra peer options...
  lab_bg nsik serve.log "$PEER" serve "${COMMON[@]}" --udp-idle-ms 1000 --seed 11 "$@"
  PEER_PID=${LAB_PIDS[-1]}
  lab_wait 10 grep -q ready "$LAB_DIR/serve.log"
}

# True once our stack reports no TCP or UDP endpoint (after TIME_WAIT).
serve_drained() {
  for _ in $(seq 1 60); do
    kill -USR1 "$PEER_PID"
    sleep 0.25
    local line
    line=$(grep '^status' "$LAB_DIR/serve.log" | tail -n 1)
    if [[ $line == *" tcp_endpoints=0 udp_endpoints=0 "* ]]; then
      echo "     $line" | cut -c1-200
      return 0
    fi
  done
  echo "     $line"
  return 1
}

# Stops the serving peer; true when it exited cleanly (also no sanitizer report).
stop_serve() {
  kill -TERM "$PEER_PID"
  local rc=0
  wait "$PEER_PID" || rc=$?
  grep '^final' "$LAB_DIR/serve.log" | sed 's/^/     /' | cut -c1-400
  [[ $rc -eq 0 ]] || tail -n 20 "$LAB_DIR/serve.log"
  return $rc
}

kernel_xfer() {  # host port bytes-each-way [count]
  local out
  out=$(ip netns exec nsik $KERNEL xfer-client "$1" "$2" "$3" "$3" "${4:-1}" 2>&1) || { echo "$out" | tail -n 5; return 1; }
  echo "$out" | sed 's/^/     /'
}

kernel_udp() {  # host port count
  ip netns exec nsik $KERNEL udp-client "$1" "$2" "$3" | sed 's/^/     /'
  return "${PIPESTATUS[0]}"
}

peer_dial() {  # log-name peer-options...
  local log=$1
  shift
  local rc=0
  ip netns exec nsik "$PEER" dial "${COMMON[@]}" --local 192.0.2.2,2001:db8:5::2 "$@" >"$LAB_DIR/$log" 2>&1 || rc=$?
  grep -E '^(transfer|connected|udp|exchange)' "$LAB_DIR/$log" | sed 's/^/     /' | cut -c1-200
  grep -oE 'malformed=[1-9][0-9]*' "$LAB_DIR/$log" | sed 's/^/     refused by our checks: /' 
  [[ $rc -eq 0 ]] || tail -n 5 "$LAB_DIR/$log"
  return $rc
}

B=$((MIB << 20))
IB=$((IMPAIRED_MIB << 20))

echo "== kernel dials into our forwarders (TUN, MTU 1280)"
start_serve
lab_check "IPv4: $MIB MiB each way, hashes match" kernel_xfer 198.51.100.7 5001 $B
lab_check "IPv6: $MIB MiB each way, hashes match" kernel_xfer 2001:db8:6::7 5001 $B
lab_check "UDP echo IPv4, 200 datagrams" kernel_udp 198.51.100.53 53 200
lab_check "UDP echo IPv6, 200 datagrams" kernel_udp 2001:db8:6::53 53 200
lab_check "$MANY concurrent connections, 4 KiB each way" kernel_xfer 198.51.100.9 5002 4096 "$MANY"
lab_check "nothing left in our stack" serve_drained
lab_check "peer exits cleanly" stop_serve

echo "== kernel dials in, impaired (${IMPAIR[*]})"
start_serve "${IMPAIR[@]}"
lab_check "IPv4: $IMPAIRED_MIB MiB each way, hashes match" kernel_xfer 198.51.100.7 5001 $IB
lab_check "IPv6: $IMPAIRED_MIB MiB each way, hashes match" kernel_xfer 2001:db8:6::7 5001 $IB
lab_check "UDP echo IPv6 with retries, 100 datagrams" kernel_udp 2001:db8:6::53 53 100
lab_check "64 concurrent connections, 64 KiB each way" kernel_xfer 198.51.100.9 5002 65536 64
lab_check "nothing left in our stack" serve_drained
lab_check "peer exits cleanly" stop_serve

echo "== our stack dials kernel servers"
lab_bg nsik xfer-server.log $KERNEL xfer-server 6001
lab_bg nsik udp-echo.log $KERNEL udp-echo 6002
lab_wait 10 grep -q listening "$LAB_DIR/xfer-server.log"
lab_wait 10 grep -q listening "$LAB_DIR/udp-echo.log"
lab_check "IPv4: $MIB MiB each way, hashes match, no endpoint left" peer_dial d4.log --remote 192.0.2.1:6001 --send $B --recv $B
lab_check "IPv6: $MIB MiB each way, hashes match, no endpoint left" peer_dial d6.log --remote "[2001:db8:5::1]:6001" --send $B --recv $B
lab_check "UDP echo IPv4, 200 datagrams" peer_dial u4.log --remote 192.0.2.1:6002 --udp 200
lab_check "UDP echo IPv6, 200 datagrams" peer_dial u6.log --remote "[2001:db8:5::1]:6002" --udp 200
lab_check "$MANY concurrent connections opened, used, closed; none left" \
  peer_dial many.log --remote 192.0.2.1:6001 --count "$MANY" --send 4096 --recv 4096

echo "== our stack dials, impaired (${IMPAIR[*]})"
lab_check "IPv4: $IMPAIRED_MIB MiB each way, hashes match" peer_dial di4.log "${IMPAIR[@]}" --remote 192.0.2.1:6001 --send $IB --recv $IB
lab_check "IPv6: $IMPAIRED_MIB MiB each way, hashes match" peer_dial di6.log "${IMPAIR[@]}" --remote "[2001:db8:5::1]:6001" --send $IB --recv $IB
lab_check "UDP echo IPv4 with retries, 100 datagrams" peer_dial ui4.log "${IMPAIR[@]}" --remote 192.0.2.1:6002 --udp 100
lab_check "64 concurrent connections, 64 KiB each way" \
  peer_dial manyi.log "${IMPAIR[@]}" --remote 192.0.2.1:6001 --count 64 --send 65536 --recv 65536
# Corrupted packets must have reached our checks (and been refused there), and
# the data still arrives intact.
corrupt_dial() {  # log-name peer-options...
  peer_dial "$@" && grep -qE 'malformed=[1-9]' "$LAB_DIR/$1"
}
lab_check "IPv4 with 1 % of packets corrupted both ways: checksums catch it, hashes match" \
  corrupt_dial dc4.log --corrupt 1 --remote 192.0.2.1:6001 --send $((4 << 20)) --recv $((4 << 20))
lab_check "IPv6 with 1 % of packets corrupted both ways: checksums catch it, hashes match" \
  corrupt_dial dc6.log --corrupt 1 --remote "[2001:db8:5::1]:6001" --send $((4 << 20)) --recv $((4 << 20))
