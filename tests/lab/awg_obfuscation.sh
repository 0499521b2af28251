#!/usr/bin/env bash
# Two awg-peers with every obfuscation setting on: traffic flows, the wire
# shows the obfuscation rules (checked from a capture), and a flood of
# garbage, truncated, replayed and misclassified datagrams during a transfer
# neither crashes the device nor stops the transfer or a new handshake.
#   awg_obfuscation.sh AWG_PEER [MiB per transfer, default 64]
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
AWG=$1
MIB=${2:-${ZAVO_LAB_TRANSFER_MIB:-64}}
lab_init zo
command -v wg >/dev/null || lab_skip "wireguard-tools is not installed"
command -v tcpdump >/dev/null || lab_skip "tcpdump is not installed"

lab_ns zoa
lab_ns zob
lab_link zoa zoa0 192.0.2.1/24 zob zob0 192.0.2.2/24

ka=$(wg genkey); kb=$(wg genkey); hp=$(wg genkey)
pa=$(echo "$ka" | wg pubkey); pb=$(echo "$kb" | wg pubkey)
hp_hex=$(echo "$hp" | base64 -d | od -An -tx1 | tr -d ' \n')

obfuscation="Jc = 4
Jmin = 40
Jmax = 90
S1 = 15
S2 = 18
S3 = 20
S4 = 25
H1 = 123456-123500
H2 = 67543-67550
H3 = 123123-123200
H4 = 32345-32350
I1 = <b 0xc0ffee><r 8><t>
I2 = <rc 6><d><rd 4><ds>
I3 = <dz 3><b 0x0102>
I5 = <r 200>
HeaderProtectionKey = $hp
ContentPaddingAddition = 3-9
RandomTrailers = true"
cat >"$LAB_DIR/wire.json" <<JSON
{"s1": 15, "s2": 18, "s3": 20, "s4": 25, "h1": [123456, 123500], "h2": [67543, 67550],
 "h3": [123123, 123200], "h4": [32345, 32350], "jc": 4, "jmin": 40, "jmax": 90,
 "i_sizes": [15, 10, 5, 200], "header_protection_key": "$hp_hex"}
JSON

cat >"$LAB_DIR/a.conf" <<CONF
[Interface]
PrivateKey = $ka
ListenPort = 51820
$obfuscation
[Peer]
PublicKey = $pb
Endpoint = 192.0.2.2:51821
AllowedIPs = 198.51.100.2/32
CONF
cat >"$LAB_DIR/b.conf" <<CONF
[Interface]
PrivateKey = $kb
ListenPort = 51821
$obfuscation
[Peer]
PublicKey = $pa
AllowedIPs = 198.51.100.1/32
CONF

ip netns exec zoa tcpdump -i zoa0 -U -n -w "$LAB_DIR/wire.pcap" udp >"$LAB_DIR/tcpdump.log" 2>&1 &
capture=$!
LAB_PIDS+=("$capture")
sleep 1
ip netns exec zoa "$AWG" --config "$LAB_DIR/a.conf" zoawg
ip netns exec zob "$AWG" --config "$LAB_DIR/b.conf" zobwg
ip -n zoa addr add 198.51.100.1/24 dev zoawg && ip -n zoa link set zoawg mtu 1380 up
ip -n zob addr add 198.51.100.2/24 dev zobwg && ip -n zob link set zobwg mtu 1380 up

transfer() {
  local port=$((6000 + RANDOM % 1000))
  ip netns exec zob python3 "$here/transfer.py" serve "$port" >"$LAB_DIR/serve.out" 2>&1 &
  local server=$!
  LAB_PIDS+=("$server")
  sleep 0.5
  local sent got
  sent=$(ip netns exec zoa python3 "$here/transfer.py" send 198.51.100.2 "$port" "$MIB")
  wait "$server"
  got=$(cat "$LAB_DIR/serve.out")
  echo "     sent $sent"
  echo "     got  $got"
  [[ "$sent" == "$got" ]]
}

lab_check "ping through the obfuscated tunnel" ip netns exec zoa ping -c 3 -W 3 198.51.100.2
lab_check "$MIB MiB through it, same hash" transfer
sleep 0.5
kill "$capture"; wait "$capture" 2>/dev/null || true
lab_check "capture matches the wire rules" python3 "$here/awg_wire_check.py" "$LAB_DIR/wire.pcap" 51820 "$LAB_DIR/wire.json"

# Flood both devices while a transfer and a fresh handshake run.
ip netns exec zob python3 "$here/flood.py" 192.0.2.1 51820 20 "$LAB_DIR/wire.pcap" >"$LAB_DIR/flood-a.log" 2>&1 &
LAB_PIDS+=($!)
ip netns exec zoa python3 "$here/flood.py" 192.0.2.2 51821 20 "$LAB_DIR/wire.pcap" >"$LAB_DIR/flood-b.log" 2>&1 &
LAB_PIDS+=($!)
lab_check "transfer under a flood, same hash" transfer
ip netns exec zoa wg set zoawg peer "$pb" remove
ip netns exec zoa wg set zoawg peer "$pb" endpoint 192.0.2.2:51821 allowed-ips 198.51.100.2/32
lab_check "new handshake under a flood" ip netns exec zoa ping -c 2 -W 5 198.51.100.2
lab_check "both devices still running" test -S /var/run/wireguard/zoawg.sock -a -S /var/run/wireguard/zobwg.sock
wait
echo "obfuscation: all checks passed"
