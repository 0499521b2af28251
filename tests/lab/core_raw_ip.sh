#!/usr/bin/env bash
# The routing core in raw IP mode (policy "full") through its C interface:
# a client namespace with the TUN and two physical links, a VPN namespace
# with awg-peer as the server. Traffic flows, statistics count it, a handover
# to the second link keeps the tunnel, suspension stops it until the next
# handover, and the core's sockets stay on the published interface.
#   core_raw_ip.sh CORE_DRIVER AWG_PEER
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
DRIVER=$1
AWG=$2
lab_init zr
command -v wg >/dev/null || lab_skip "wireguard-tools is not installed"

lab_ns zrc   # client: TUN + physical links
lab_ns zrv   # VPN server
lab_link zrc zrc0 192.0.2.1/24 zrv zrv0 192.0.2.2/24
lab_link zrc zrc1 203.0.113.1/24 zrv zrv1 203.0.113.2/24

kc=$(wg genkey); ks=$(wg genkey)
pc=$(echo "$kc" | wg pubkey); ps=$(echo "$ks" | wg pubkey)
hexkey() { echo "$1" | base64 -d | od -An -tx1 | tr -d ' \n'; }
echo "$ks" >"$LAB_DIR/server.key"

ip netns exec zrv "$AWG" zrvwg
ip netns exec zrv wg set zrvwg private-key "$LAB_DIR/server.key" listen-port 51821 peer "$pc" allowed-ips 198.51.100.1/32
ip -n zrv addr add 198.51.100.2/24 dev zrvwg && ip -n zrv link set zrvwg up

# The endpoint is a name: the core looks it up itself, through the physical
# link, at the lab's resolver.
if command -v dnsmasq >/dev/null; then
  ip netns exec zrv dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=192.0.2.2 --bind-interfaces \
    --address=/vpn.lab.test/192.0.2.2 --pid-file="$LAB_DIR/dnsmasq.pid" >"$LAB_DIR/dnsmasq.log" 2>&1 &
  LAB_PIDS+=($!)
  export ZAVO_ENDPOINT_RESOLVERS=192.0.2.2
  endpoint=vpn.lab.test:51821
  sleep 0.5
else
  echo "note: dnsmasq not installed; using a literal endpoint"
  endpoint=192.0.2.2:51821
fi

cat >"$LAB_DIR/client.conf" <<CONF
private_key=$(hexkey "$kc")
public_key=$(hexkey "$ps")
endpoint=$endpoint
allowed_ip=0.0.0.0/0
persistent_keepalive_interval=25
CONF
echo '{"mode":"full","directIPv6":false}' >"$LAB_DIR/policy.json"

mkfifo "$LAB_DIR/in"
ip netns exec zrc "$DRIVER" zrctun "$LAB_DIR/client.conf" 198.51.100.1 198.51.100.2 - "$LAB_DIR/policy.json" zrc0 \
  <"$LAB_DIR/in" >"$LAB_DIR/driver.out" 2>"$LAB_DIR/driver.log" &
LAB_PIDS+=($!)
exec 7>"$LAB_DIR/in"
lab_wait 5 grep -q "tun ready" "$LAB_DIR/driver.out"
ip -n zrc addr add 198.51.100.1/24 dev zrctun && ip -n zrc link set zrctun mtu 1420 up

command() {  # sends a command, waits for its one-line answer
  local before
  before=$(wc -l <"$LAB_DIR/driver.out")
  echo "$*" >&7
  lab_wait 15 sh -c "test \$(wc -l <'$LAB_DIR/driver.out') -gt $before"
  tail -n 1 "$LAB_DIR/driver.out"
}

answer=$(command start)
lab_check "core starts in raw IP mode ($answer)" test "$answer" = ok
lab_check "ping through the core's tunnel" ip netns exec zrc ping -c 3 -W 3 198.51.100.2
stats=$(command stats)
read -r handshake rx tx _ _ _ _ alive <<<"$stats"
lab_check "statistics: handshake $handshake, rx $rx, tx $tx, alive $alive" test "$handshake" -gt 0 -a "$rx" -gt 0 -a "$tx" -gt 0 -a "$alive" = 1
lab_check "the tunnel's UDP socket is bound to zrc0" sh -c "ip netns exec zrc ss -uanp | grep -q '%zrc0'"

update="public_key=$(hexkey "$ps")\\nendpoint=203.0.113.2:51821"
ip -n zrc link set zrc0 down
answer=$(command rebind zrc1 0 - "$update")
lab_check "handover to the second link ($answer)" test "$answer" = ok
lab_check "ping after the handover" ip netns exec zrc ping -c 3 -W 3 198.51.100.2
lab_check "the socket moved to zrc1" sh -c "ip netns exec zrc ss -uanp | grep -q '%zrc1'"

answer=$(command rebind zrc1 0 - "endpoint=203.0.113.2:51821")
lab_check "handover without a peer is refused ($answer)" test "$answer" = "error: handover requires an existing peer"
answer=$(command rebind zrc1 0 - "public_key=$(hexkey "$ps")\\npersistent_keepalive_interval=5")
lab_check "handover may only change endpoints ($answer)" test "$answer" = "error: handover may only update peer endpoints"

answer=$(command suspend)
lab_check "suspended" test "$answer" = ok
lab_check "no traffic while suspended" sh -c "! ip netns exec zrc ping -c 2 -W 1 198.51.100.2 >/dev/null"
answer=$(command rebind zrc1 0 - "$update")
lab_check "handover after suspension ($answer)" test "$answer" = ok
lab_check "traffic again" ip netns exec zrc ping -c 3 -W 3 198.51.100.2

answer=$(command stop)
lab_check "stop" test "$answer" = ok
echo "core raw IP: all checks passed"
