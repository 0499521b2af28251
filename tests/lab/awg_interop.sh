#!/usr/bin/env bash
# Our tunnel device (awg-peer) against a real WireGuard peer (wireguard-go,
# configured with wg): handshakes from either side, IPv4 and IPv6 inside and
# outside, bulk TCP both ways checked by hash, re-handshake after the peer
# restarts, and a cookie exchange with our responder under load.
#   awg_interop.sh AWG_PEER [MiB per transfer, default 256]
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
AWG=$1
MIB=${2:-${ZAVO_LAB_TRANSFER_MIB:-256}}
lab_init zi
command -v wireguard-go >/dev/null || lab_skip "wireguard-go is not installed"
command -v wg >/dev/null || lab_skip "wireguard-tools is not installed"

lab_ns zia
lab_ns zib
lab_link zia zia0 192.0.2.1/24 zib zib0 192.0.2.2/24 2001:db8:1::1/64 2001:db8:1::2/64

ka=$(wg genkey); kb=$(wg genkey)
pa=$(echo "$ka" | wg pubkey); pb=$(echo "$kb" | wg pubkey)
echo "$ka" >"$LAB_DIR/a.key"; echo "$kb" >"$LAB_DIR/b.key"

start_ours() {
  ip netns exec zia "$AWG" "$@" ziawg
  ip netns exec zia wg set ziawg private-key "$LAB_DIR/a.key" listen-port 51820 \
    peer "$pb" endpoint "${ENDPOINT_B:-192.0.2.2:51821}" allowed-ips 198.51.100.2/32,2001:db8:2::2/128
  ip -n zia addr add 198.51.100.1/24 dev ziawg
  ip -n zia addr add 2001:db8:2::1/64 dev ziawg nodad
  ip -n zia link set ziawg mtu 1420 up
}

start_theirs() {
  ip netns exec zib wireguard-go zibwg >"$LAB_DIR/wireguard-go.log" 2>&1
  ip netns exec zib wg set zibwg private-key "$LAB_DIR/b.key" listen-port 51821 \
    peer "$pa" endpoint "${ENDPOINT_A:-192.0.2.1:51820}" allowed-ips 198.51.100.1/32,2001:db8:2::1/128
  ip -n zib addr add 198.51.100.2/24 dev zibwg
  ip -n zib addr add 2001:db8:2::2/64 dev zibwg nodad
  ip -n zib link set zibwg mtu 1420 up
}

stop_in() {
  for pid in $(ip netns pids "$1"); do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
}

handshake_of() { ip netns exec "$1" wg show "$2" latest-handshakes | awk '{print $2}'; }

transfer() {  # from-ns to-ns to-address
  local port=$((5000 + RANDOM % 1000))
  ip netns exec "$2" python3 "$here/transfer.py" serve "$port" >"$LAB_DIR/serve.out" 2>&1 &
  local server=$!
  LAB_PIDS+=("$server")
  lab_wait 5 ip netns exec "$2" ss -ltn "sport = :$port" | grep -q LISTEN || true
  sleep 0.3
  local sent
  sent=$(ip netns exec "$1" python3 "$here/transfer.py" send "$3" "$port" "$MIB")
  wait "$server"
  local got
  got=$(cat "$LAB_DIR/serve.out")
  echo "     sent $sent"
  echo "     got  $got"
  [[ "$sent" == "$got" ]]
}

start_ours
start_theirs

lab_check "we initiate: IPv4 ping through the tunnel" ip netns exec zia ping -c 3 -W 3 198.51.100.2
lab_check "handshake recorded on both ends" test "$(handshake_of zia ziawg)" -gt 0 -a "$(handshake_of zib zibwg)" -gt 0
lab_check "IPv6 inner traffic" ip netns exec zia ping -6 -c 2 -W 3 2001:db8:2::2
lab_check "$MIB MiB from us to them, same hash" transfer zia zib 198.51.100.2
lab_check "$MIB MiB from them to us, same hash" transfer zib zia 2001:db8:2::1

stop_in zib
start_theirs
lab_check "peer restarted: they initiate, we re-handshake" ip netns exec zib ping -c 3 -W 3 198.51.100.1

stop_in zia
ENDPOINT_B="[2001:db8:1::2]:51821" start_ours
lab_check "IPv6 outer endpoint" ip netns exec zia ping -c 2 -W 3 198.51.100.2

# Cookie exchange: our responder under load answers the first initiation
# with a cookie reply; wireguard-go retries with mac2 and gets through.
# Both restart, so that the fresh wireguard-go initiates at once.
stop_in zia
stop_in zib
ip netns exec zia tcpdump -i zia0 -U -n -w "$LAB_DIR/cookie.pcap" udp port 51820 >"$LAB_DIR/tcpdump.log" 2>&1 &
LAB_PIDS+=($!)
sleep 1
start_ours --under-load
start_theirs
lab_check "they initiate to a loaded responder and still connect" ip netns exec zib ping -c 1 -W 15 198.51.100.1
sleep 0.5
kill "${LAB_PIDS[-1]}" 2>/dev/null || true
sleep 0.5
cookies=$(tcpdump -r "$LAB_DIR/cookie.pcap" -n 'src port 51820 and udp[4:2] = 72 and udp[8] = 3' 2>/dev/null | wc -l)
lab_check "a cookie reply went out ($cookies)" test "$cookies" -ge 1
echo "interop: all checks passed"
