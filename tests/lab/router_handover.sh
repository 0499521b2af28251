#!/usr/bin/env bash
# Handover and suspension in router mode. A client keeps one TCP connection
# through the VPN and one direct. Refused endpoint updates change nothing.
# A handover to the second network keeps the VPN connection and cuts the
# direct one; new direct flows and DNS for direct names then use the new
# network. While suspended, direct flows and direct DNS fail; the next
# handover restores them. A handover without IPv6 drops direct IPv6.
#   router_handover.sh CORE_DRIVER AWG_PEER LAB_POLICY
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/router_lib.sh"
router_args "$@"
lab_init rho
router_lab rho
router_policy_smart "$LAB_DIR/policy.json"
router_start_core "$LAB_DIR/policy.json"
expect "core starts in mode smart" "$CORE_ANSWER" ok

# The session client: one echo connection through the VPN, one direct.
coproc SESSION { ip netns exec "${P}c" python3 "$here/router_client.py" --dns $CORE_DNS session \
  www.foreign.example shop.ru.example 2>>"$LAB_DIR/session.log"; }
LAB_PIDS+=("$SESSION_PID")
session() {  # one "check" round; prints "vpn=... direct=..."
  local line
  [[ $# -eq 0 ]] && echo check >&"${SESSION[1]}"
  IFS= read -r -t 30 line <&"${SESSION[0]}" || line='{}'
  jf "$line" '"vpn=%s direct=%s" % (d.get("vpn"), d.get("direct"))'
}
expect "a VPN and a direct connection are open" "$(session first)" "vpn=ok direct=ok"
direct_peer() { jf "$(client fetch shop.ru.example)" 'd.get("peer")'; }
vpn_peer() { jf "$(client fetch www.foreign.example)" 'd.get("peer")'; }
direct_dns_from() {  # asks a direct name; prints the rcode and which resolver saw it from where
  local r which seen=""
  for which in tunnel a b; do
    cp "$LAB_DIR/dns-$which.log" "$LAB_DIR/dns-$which.before"
  done
  r=$(dns $CORE_DNS portal.direct.example A --timeout 15)
  for which in tunnel a b; do
    seen+=$(diff "$LAB_DIR/dns-$which.before" "$LAB_DIR/dns-$which.log" |
      sed -nE "s/^> .*query\[A\] portal\.direct\.example from (.*)/ $which:\1/p")
  done
  echo "rcode=$(jf "$r" 'd.get("rcode")') asked:${seen:- none}"
}
expect "direct DNS on network A" "$(direct_dns_from)" "rcode=0 asked: a:$PHYS_A"
update=$(router_endpoint_update)

echo "--- refused handovers change nothing"
key=$(hexkey "$SERVER_PUB")
while IFS='|' read -r text want; do
  expect "rebind with $text is refused" "$(core_cmd rebind "${P}c0" 1 $DIRECT_DNS_A "$text")" "error: $want"
done <<EOF
endpoint=$VPN_ENDPOINT|handover requires an existing peer
public_key=${key:0:63}\\nendpoint=$VPN_ENDPOINT|invalid peer identity
public_key=$(hexkey "$CLIENT_PUB")\\nendpoint=$VPN_ENDPOINT|invalid peer identity
public_key=$key\\npersistent_keepalive_interval=5|handover may only update peer endpoints
public_key=$key\\nendpoint=not-an-endpoint|VPN endpoint could not be resolved on the new network
no-equals-sign|invalid endpoint update
EOF
expect "both connections still work" "$(session)" "vpn=ok direct=ok"

echo "--- handover to network B"
ip -n "${P}c" link set "${P}c0" down
expect "rebind to network B" "$(core_cmd rebind "${P}c1" 1 $DIRECT_DNS_B "$update")" ok
expect "the VPN connection survives, the direct one is cut" "$(session)" "vpn=ok direct=cut"
expect "a new direct flow leaves through network B" "$(direct_peer)" "$PHYS_B"
expect "a new VPN flow works" "$(vpn_peer)" "$TUN4"
expect "direct DNS goes to network B's resolver, from network B" "$(direct_dns_from)" "rcode=0 asked: b:$PHYS_B"
expect "the tunnel's UDP socket moved to ${P}c1" "$(ip netns exec "${P}c" ss -uanp | grep -c "%${P}c1" || true)" 2

echo "--- suspended"
expect "suspend" "$(core_cmd suspend)" ok
expect "a direct flow is refused while suspended" "$(jf "$(client fetch shop.ru.example)" 'd.get("ok")')" False
expect "DNS for a direct name fails (server failure), nothing is asked" "$(direct_dns_from)" "rcode=2 asked: none"
core_stats
expect "the engine is still alive" "$STAT_ALIVE" 1

echo "--- handover back to network A"
ip -n "${P}c" link set "${P}c0" up
ip -n "${P}c" route replace default via 192.0.2.1 dev "${P}c0" metric 100
ip -n "${P}c" -6 route replace default via 2001:db8:1::1 dev "${P}c0" metric 100
expect "rebind to network A" "$(core_cmd rebind "${P}c0" 1 $DIRECT_DNS_A "$update")" ok
expect "direct flows work again, from network A" "$(direct_peer)" "$PHYS_A"
expect "direct DNS works again, at network A's resolver" "$(direct_dns_from)" "rcode=0 asked: a:$PHYS_A"
expect "the VPN connection survived suspension and two handovers" "$(session)" "vpn=ok direct=cut"
expect "a new VPN flow works" "$(vpn_peer)" "$TUN4"

echo "--- handover to a network without IPv6"
expect "rebind without IPv6" "$(core_cmd rebind "${P}c0" 0 $DIRECT_DNS_A "$update")" ok
r=$(dns $CORE_DNS shop.ru.example AAAA)
expect "AAAA of a direct name: IPv6 record dropped" "$(jf "$r" '[d["rcode"], recs(d, "AAAA")]')" "[0, []]"
r=$(dns $CORE_DNS www.foreign.example AAAA)
expect "AAAA of a VPN name kept (the tunnel has IPv6)" "$(jf "$r" 'syn(recs(d, "AAAA")[0])')" True
expect "a direct flow to a global IPv6 address is closed" "$(jf "$(client fetch 2001:db8:e::10)" 'd.get("ok")')" False
expect "  and reaches no server" "$(server_log_count 'e["local"] == "2001:db8:e::10" and e["time"] > '"$(date +%s)"' - 5')" 0
expect "a VPN flow over IPv6 still works" "$(jf "$(client fetch 2001:db8:f::12)" 'd.get("peer")')" "$TUN6"

echo check >&"${SESSION[1]}"
echo quit >&"${SESSION[1]}"
core_stop
expect "stop" "$CORE_STOP_ANSWER" ok
expect "core_driver exits cleanly" "$CORE_EXIT" 0
router_done "router handover"
