#!/usr/bin/env bash
# Nothing meant for the tunnel leaves in clear: the real service in mode
# smart with captures on both physical links (wl0, en0) of the client
# namespace through every state a tunnel goes through: connecting to a
# server that does not answer, connected, a handover, the server gone
# silent, the service killed with -9 and started again (the profile names
# its server, whose name the guard then keeps from resolving), and a network
# manager rewriting the resolver file. Applications keep reaching for the
# lab's foreign servers by name, by their real addresses and by synthetic
# addresses handed out earlier, over TCP and UDP, IPv4 and IPv6, all along.
# At the end the captures must hold no packet to a foreign server (or the
# profile's DNS server) and no query for a foreign name at the ISP resolvers,
# while direct destinations kept working whenever the tunnel was up.
#   leak_guard.sh SERVICE NETEXT_CLIENT TUNNEL_LAB_CLIENT VAULT_CLIENT AWG_PEER
here=$(cd "$(dirname "$0")" && pwd)
SERVICE=$1
NETEXT=$2
TLC=$3
VAULT=$4
AWG=$5
source "$here/lib.sh"
source "$here/router_lib.sh"
source "$here/service_lib.sh"
service_lab_init lkg
command -v tcpdump >/dev/null || lab_skip "tcpdump is not installed"
command -v nft >/dev/null || lab_skip "nftables is not installed"

P=lkg$$
C=${P}c
# The profile names its server: after a kill -9 the guard refuses DNS, and
# the restarted service reaches the server by the address it had last.
ROUTER_DNS_EXTRA+=(--host-record=vpn.lab.example,${VPN_ENDPOINT%:*})
service_lab_topology en0
service_lab_vpn_server
ALICE=64001
service_lab_files "$VAULT" "$SERVICE"
printf 'nameserver %s\n' "$DIRECT_DNS_A" >"$LAB_ETC/resolv.conf"
service_lab_start_service "$SERVICE"
export -f as_alice netext status
export ALICE RUN LAB_DIR NETEXT SOCK
VPN_ENDPOINT=vpn.lab.example:${VPN_ENDPOINT##*:} service_lab_profile >"$LAB_DIR/profile.conf"
chmod 0644 "$LAB_DIR/profile.conf"
stored=$(as_alice "$VAULT" store "$LAB_DIR/profile.conf")
SMART=$(tlc save "${stored#account }" --mode smart)
service_lab_baseline

# What must never show on a physical link: the foreign servers, the
# profile's DNS server (both only reachable through the tunnel).
FOREIGN='net 198.51.100.0/24 or net 2001:db8:f::/48'
CAPTURES=()
capture() {  # capture NAME: both links into NAME-wl0.pcap and NAME-en0.pcap
  local link
  CAPTURES=()
  for link in wl0 en0; do
    ip netns exec "$C" tcpdump -i "$link" --immediate-mode -U -n -w "$LAB_DIR/$1-$link.pcap" >"$LAB_DIR/tcpdump-$1-$link.log" 2>&1 &
    CAPTURES+=($!)
    LAB_PIDS+=($!)
  done
  for link in wl0 en0; do lab_wait 5 grep -q listening "$LAB_DIR/tcpdump-$1-$link.log"; done
}
stop_capture() {
  sleep 0.5
  kill -INT "${CAPTURES[@]}" 2>/dev/null || true
  wait "${CAPTURES[@]}" 2>/dev/null || true
}
foreign_packets() { tcpdump -r "$LAB_DIR/$1.pcap" -n "$FOREIGN" 2>/dev/null | wc -l; }

# The captures see a leak when there is one: without a tunnel a fetch of a
# foreign server goes out on wl0.
capture control
client fetch 198.51.100.10 >/dev/null
stop_capture
expect "without a tunnel the capture sees the foreign server" "$(($(foreign_packets control-wl0) > 0))" 1
capture tunnel

# All at once, each given 4 s: what matters is what they put on the wire.
SYNTHETIC=
try_everything() {
  local attempts=(
    "fetch www.foreign.example" "fetch 198.51.100.10" "--family 6 fetch 2001:db8:f::10" "udp 198.51.100.12"
    "--dns $DIRECT_DNS_A fetch www.foreign.example" "--dns $TUNNEL_DNS fetch www.foreign.example"
  )
  [[ -n $SYNTHETIC ]] && attempts+=("fetch $SYNTHETIC")
  local a pids=()
  for a in "${attempts[@]}"; do
    # shellcheck disable=SC2086
    timeout 4 ip netns exec "$C" python3 "$here/router_client.py" --dns $CORE_DNS $a </dev/null >/dev/null 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  lab_udp_send "$C" 198.51.100.11 >/dev/null
  lab_udp_send "$C" 2001:db8:f::11 >/dev/null
}
direct_works() { [[ $(service_lab_peer $CORE_DNS shop.ru.example) == "$PHYS_A" || $(service_lab_peer $CORE_DNS shop.ru.example) == "$PHYS_B" ]] && echo yes || echo no; }

echo "--- connecting to a server that does not answer"
ip -n "${P}i" route add blackhole 192.0.2.34/32
netext start "$SMART" >/dev/null
lab_wait 30 bash -c "[[ \$(status $SMART) == 3 ]]" || true
try_everything
ip -n "${P}i" route del blackhole 192.0.2.34/32

echo "--- connected"
lab_wait 30 bash -c "[[ \$(jf \"\$(client fetch www.foreign.example)\" 'd.get(\"peer\")') == $TUN4 ]]" || true
expect "foreign names go through the tunnel" "$(service_lab_peer $CORE_DNS www.foreign.example)" "$TUN4"
expect "direct names go direct" "$(direct_works)" yes
SYNTHETIC=$(jf "$(dns $CORE_DNS www.foreign.example A)" 'recs(d, "A")[0]')
expect "a synthetic address to remember" "$(jf "{\"a\": \"$SYNTHETIC\"}" 'syn(d["a"])')" True
try_everything

echo "--- handover to en0"
default_routes wl0 del
lab_wait 20 bash -c "[[ \$(jf \"\$(client fetch www.foreign.example)\" 'd.get(\"peer\")') == $TUN4 ]]" || true
try_everything
expect "direct names go direct after the handover" "$(direct_works)" yes
default_routes wl0 add

echo "--- the server gone silent"
ip -n "${P}i" route add blackhole 192.0.2.34/32
sleep 3
try_everything
ip -n "${P}i" route del blackhole 192.0.2.34/32

echo "--- the service killed with -9, then started again"
kill -KILL "$SERVICE_PID"
wait "$SERVICE_PID" 2>/dev/null || true
try_everything
expect "meanwhile foreign servers are refused" "$(lab_udp_send "$C" 198.51.100.10)" "Operation not permitted"
service_lab_start_service "$SERVICE"
lab_wait 30 bash -c "[[ \$(status $SMART) == 3 ]]" || true
expect "the tunnel came back by itself" "$(status "$SMART")" 3
lab_wait 20 bash -c "[[ \$(jf \"\$(client fetch www.foreign.example)\" 'd.get(\"peer\")') == $TUN4 ]]" || true
try_everything
expect "direct names go direct again" "$(direct_works)" yes

echo "--- a network manager rewrites the resolver file"
printf 'nameserver %s\n' "$DIRECT_DNS_A" >"$LAB_ETC/resolv.conf"
try_everything
lab_wait 10 grep -q "^nameserver $CORE_DNS\$" "$LAB_ETC/resolv.conf" || true
expect "the resolver file is the core's again" "$(grep -c "^nameserver $CORE_DNS\$" "$LAB_ETC/resolv.conf")" 1

echo "--- disconnect"
expect "disconnected" "$(service_lab_disconnect "$SMART")" 1
expect "nothing of ours is left: routes, rules, guard, DNS" "$(service_lab_restored)" same
stop_capture

echo "--- what the physical links carried"
for link in wl0 en0; do
  leaked=$(foreign_packets "tunnel-$link")
  expect "$link: no packet to a foreign server or the profile's DNS server" "$leaked" 0
  [[ $leaked == 0 ]] || tcpdump -r "$LAB_DIR/tunnel-$link.pcap" -n "$FOREIGN" 2>/dev/null | head -n 5
  asked=$(tcpdump -r "$LAB_DIR/tunnel-$link.pcap" -n -A "port 53" 2>/dev/null | grep -c 'foreign' || true)
  expect "$link: no query for a foreign name at the ISP resolver" "$asked" 0
done
expect "the tunnel's traffic went to the VPN server" \
  "$(($(tcpdump -r "$LAB_DIR/tunnel-wl0.pcap" -n "host 192.0.2.34 and udp" 2>/dev/null | wc -l) > 0))" 1
router_done "leak guard"
