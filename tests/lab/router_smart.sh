#!/usr/bin/env bash
# The routing core in mode "smart" (router mode): it answers the client's DNS
# with synthetic addresses, then relays each flow through the VPN or directly.
# Foreign names go through the VPN, names whose address lies in the lab's
# "Russian" networks go direct, a directDomains name goes direct whatever its
# address. Every decision is checked on the server side: the source address
# a server saw is the tunnel's inner address or the client's physical one.
#   router_smart.sh CORE_DRIVER AWG_PEER LAB_POLICY
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/router_lib.sh"
router_args "$@"
lab_init rsm
router_lab rsm
router_policy_smart "$LAB_DIR/policy.json"
capture=""
if command -v tcpdump >/dev/null; then
  # The core's tunnel traffic on the physical link, for the wire check below.
  ip netns exec "${P}c" tcpdump -i "${P}c0" -U -n -w "$LAB_DIR/wire.pcap" udp port 51821 >"$LAB_DIR/tcpdump.log" 2>&1 &
  capture=$!
  LAB_PIDS+=("$capture")
  lab_wait 5 grep -q listening "$LAB_DIR/tcpdump.log"
fi
router_start_core "$LAB_DIR/policy.json"
expect "core starts in mode smart" "$CORE_ANSWER" ok

echo "--- DNS through the core ($CORE_DNS)"
r=$(dns $CORE_DNS www.foreign.example A)
www4=$(jf "$r" 'recs(d, "A")[0]')
expect "A of a foreign name: one synthetic address" "$(jf "$r" '[d["rcode"], len(recs(d, "A")), syn(recs(d, "A")[0])]')" "[0, 1, True]"
expect "  its TTL is lowered to at most 60" "$(jf "$r" 'maxttl(d) <= 60')" True
expect "  asked through the tunnel's DNS server" "$(dns_log_count "query\[A\] www\.foreign\.example from $TUN4\$" tunnel)" 1
r=$(dns $CORE_DNS www.foreign.example A)
expect "the same name again gives the same address" "$(jf "$r" 'recs(d, "A")')" "['$www4']"
r=$(dns $CORE_DNS cdn.foreign.example A)
expect "CNAME chain kept, address rewritten" "$(jf "$r" '[types(d), recs(d, "CNAME"), syn(recs(d, "A")[0])]')" \
  "['CNAME,CNAME,A', ['edge.foreign.example', 'www.foreign.example'], True]"
expect "  the same real address under another name gets its own synthetic address" \
  "$(jf "$r" 'recs(d, "A")[0] != "'"$www4"'"')" True
r=$(dns $CORE_DNS www.foreign.example AAAA)
expect "AAAA of a foreign name: a synthetic IPv6 address, TTL <= 60" \
  "$(jf "$r" '[len(recs(d, "AAAA")), syn(recs(d, "AAAA")[0]), maxttl(d) <= 60]')" "[1, True, True]"
r=$(dns $CORE_DNS shop.ru.example AAAA)
expect "AAAA of a Russian name kept (the physical network has IPv6)" "$(jf "$r" 'syn(recs(d, "AAAA")[0])')" True
for type in HTTPS SVCB; do
  r=$(dns $CORE_DNS www.foreign.example $type)
  expect "$type answered empty by the core" "$(jf "$r" '[d["rcode"], len(d["answers"])]')" "[0, 0]"
done
expect "  and never asked upstream" "$(dns_log_count 'query\[(HTTPS|SVCB|type=6[45])\]')" 0
r=$(dns $CORE_DNS nothere.foreign.example A)
expect "a name error passes through" "$(jf "$r" '[d["rcode"], len(d["answers"])]')" "[3, 0]"

r=$(dns $CORE_DNS many.foreign.example A)
expect "40 addresses over UDP without EDNS: truncated, no records" "$(jf "$r" '[d["tc"], len(d["answers"])]')" "[True, 0]"
r=$(dns $CORE_DNS many.foreign.example A --edns 100)
expect "  with EDNS 100 (raised to 512): still truncated" "$(jf "$r" '[d["tc"], len(d["answers"])]')" "[True, 0]"
r=$(dns $CORE_DNS many.foreign.example A --edns 4096)
expect "  with EDNS 4096 (capped at 1232): all 40, no OPT echoed" \
  "$(jf "$r" '[d["tc"], len(recs(d, "A")), all(map(syn, recs(d, "A"))), d["size"] <= 1232, d["additional"]]')" \
  "[False, 40, True, True, []]"
r=$(dns $CORE_DNS many.foreign.example A --tcp)
expect "  over TCP (the core re-asks its server over TCP too): all 40" "$(jf "$r" '[d["tc"], len(recs(d, "A"))]')" "[False, 40]"
r=$(dns 198.51.100.99 www.foreign.example A --tcp)
expect "DNS over TCP to any address in the tunnel is the core's" "$(jf "$r" 'recs(d, "A")')" "['$www4']"
r=$(dns $CORE_DNS www.foreign.example A --tcp --count 3)
expect "three queries one after another on one TCP connection" \
  "$(jf "$r" '[d["exchanged"], d["ids_match"], recs(d, "A")]')" "[3, True, ['$www4']]"
r=$(dns $CORE_DNS www.foreign.example A --flags 0x8100)
expect "a query with the response flag set: format error" "$(jf "$r" '[d["rcode"], len(d["answers"])]')" "[1, 0]"
r=$(dns $CORE_DNS www.foreign.example A --tcp-length 11)
expect "a TCP query shorter than a header ends the conversation" "$(jf "$r" 'd.get("closed")')" True

r=$(dns $CORE_DNS portal.direct.example A)
expect "a directDomains name is asked at the direct DNS server" \
  "$(dns_log_count "query\[A\] portal\.direct\.example from $PHYS_A\$" a)" 1
expect "  and answered with a synthetic address" "$(jf "$r" 'syn(recs(d, "A")[0])')" True
r=$(dns $CORE_DNS shop.ru.example A)
expect "a name without a rule is asked through the tunnel (only its address is Russian)" \
  "$(dns_log_count "query\[A\] shop\.ru\.example from $TUN4\$" tunnel)" 1

echo "--- flows: which way each went, as the servers saw it"
while read -r family target server peer why; do
  r=$(client --family "$family" fetch "$target")
  expect "$why: $target (IPv$family)" "$(jf "$r" '"%s saw %s" % (d.get("server"), d.get("peer"))')" "$server saw $peer"
done <<EOF
4 www.foreign.example      foreign-www    $TUN4    foreign name, via VPN
6 www.foreign.example      foreign-www    $TUN6    foreign name, via VPN
4 cdn.foreign.example      foreign-www    $TUN4    CNAME to a foreign name, via VPN
6 v6only.foreign.example   foreign-www    $TUN6    IPv6-only foreign name, via VPN
4 shop.ru.example          ru-shop        $PHYS_A  Russian address, direct
6 shop.ru.example          ru-shop        $PHYS_A6 Russian IPv6 address, direct
4 bank.ru.example          ru-shop        $PHYS_A  CNAME to a Russian address, direct
4 portal.direct.example    foreign-portal $PHYS_A  directDomains name at a foreign address, direct
4 203.0.113.10             ru-shop        $PHYS_A  Russian address without DNS, direct
4 198.51.100.12            foreign-other  $TUN4    foreign address without DNS, via VPN
6 2001:db8:f::12           foreign-other  $TUN6    foreign IPv6 address without DNS, via VPN
EOF
r=$(client fetch 198.18.250.250)
expect "a synthetic address never handed out is dropped" "$(jf "$r" 'd["ok"]')" False
expect "  and reaches no server" "$(server_log_count 'e["local"] == "198.18.250.250"')" 0

echo "--- payloads byte for byte, both ways"
MIB=$((4 << 20))
while read -r family target peer; do
  for what in download upload; do
    r=$(client --family "$family" $what "$target" $MIB)
    expect "$what $MIB bytes, $target (IPv$family), SHA-256 equal, seen from" "$(jf "$r" '[d.get("ok"), d.get("peer")]')" "[True, '$peer']"
  done
  sha=$(jf "$r" 'd.get("sha256")')
  expect "  the server logged that upload's hash from $peer" \
    "$(server_log_count 'e.get("path") == "/upload" and e["sha256"] == "'"$sha"'" and e["peer"] == "'"$peer"'"')" 1
  r=$(client --family "$family" udp "$target")
  expect "UDP datagrams 1..1300 bytes echoed exactly, $target (IPv$family)" "$(jf "$r" '[d.get("exact"), d.get("peer")]')" "[6, '$peer']"
done <<EOF
4 www.foreign.example $TUN4
4 shop.ru.example $PHYS_A
6 www.foreign.example $TUN6
6 shop.ru.example $PHYS_A6
EOF

if [[ -n $capture ]]; then
  kill "$capture"
  wait "$capture" 2>/dev/null || true
  lab_check "the tunnel on the physical link is obfuscated (junk, padding, header values)" \
    python3 "$here/router_wire_check.py" "$LAB_DIR/wire.pcap" 51821
else
  echo "note: tcpdump is not installed; wire check skipped"
fi

echo "--- statistics"
core_stats
expect "a handshake happened, the engine is alive" "$([[ $STAT_HANDSHAKE -gt 0 ]] && echo yes) $STAT_ALIVE" "yes 1"
vf=$STAT_VPN_FLOWS df=$STAT_DIRECT_FLOWS drx=$STAT_DIRECT_RX dtx=$STAT_DIRECT_TX vrx=$STAT_VPN_RX
r=$(client download www.foreign.example 1000000)
core_stats
expect "a VPN download: vpnFlows +1, directFlows +0, direct bytes unchanged" \
  "$((STAT_VPN_FLOWS - vf)) $((STAT_DIRECT_FLOWS - df)) $((STAT_DIRECT_RX - drx)) $((STAT_DIRECT_TX - dtx))" "1 0 0 0"
expect "  the tunnel received at least its bytes" "$((STAT_VPN_RX - vrx >= 1000000))" 1
vf=$STAT_VPN_FLOWS df=$STAT_DIRECT_FLOWS drx=$STAT_DIRECT_RX dtx=$STAT_DIRECT_TX
r=$(client download shop.ru.example 1000000)
r2=$(client upload shop.ru.example 300000)
core_stats
expect "two direct transfers: directFlows +2, vpnFlows +0" "$((STAT_DIRECT_FLOWS - df)) $((STAT_VPN_FLOWS - vf))" "2 0"
expect "  directRX grew by the download (and its headers)" \
  "$((STAT_DIRECT_RX - drx >= 1000000 && STAT_DIRECT_RX - drx < 1010000))" 1
expect "  directTX grew by the upload (and its headers)" "$((STAT_DIRECT_TX - dtx >= 300000 && STAT_DIRECT_TX - dtx < 310000))" 1
dns $CORE_DNS www.foreign.example A >/dev/null
dns $CORE_DNS portal.direct.example A --tcp >/dev/null
core_stats
expect "DNS conversations count as no flow" "$((STAT_DIRECT_FLOWS - df)) $((STAT_VPN_FLOWS - vf))" "2 0"

core_stop
expect "stop" "$CORE_STOP_ANSWER" ok
expect "core_driver exits cleanly" "$CORE_EXIT" 0
router_done "router smart"
