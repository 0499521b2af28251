#!/usr/bin/env bash
# The routing core in mode "sites": only the listed names (a custom site and
# its subdomains) and listed networks (added to a built-in service) go through
# the VPN; everything else, foreign or not, goes direct. The tunnel has no
# IPv6 address here, so IPv6 answers for names routed through the VPN are
# dropped while those of direct names stay. Checked on the server side.
#   router_sites.sh CORE_DRIVER AWG_PEER LAB_POLICY
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/router_lib.sh"
router_args "$@"
lab_init rst
router_lab rst 0   # tunnel without IPv6
router_policy_sites "$LAB_DIR/policy.json"
router_start_core "$LAB_DIR/policy.json"
expect "core starts in mode sites" "$CORE_ANSWER" ok

echo "--- DNS: listed names through the tunnel, the rest directly"
r=$(dns $CORE_DNS www.listed.example A)
expect "A of a listed site's subdomain: synthetic" "$(jf "$r" '[d["rcode"], syn(recs(d, "A")[0])]')" "[0, True]"
expect "  asked through the tunnel's DNS server" "$(dns_log_count "query\[A\] www\.listed\.example from $TUN4\$" tunnel)" 1
r=$(dns $CORE_DNS www.listed.example AAAA)
expect "AAAA of a listed name with an IPv4-only tunnel: no error, IPv6 record dropped" \
  "$(jf "$r" '[d["rcode"], recs(d, "AAAA")]')" "[0, []]"
r=$(dns $CORE_DNS other.unlisted.example A)
expect "A of an unlisted name: synthetic" "$(jf "$r" 'syn(recs(d, "A")[0])')" True
expect "  asked at the direct DNS server" "$(dns_log_count "query\[A\] other\.unlisted\.example from $PHYS_A\$" a)" 1
r=$(dns $CORE_DNS other.unlisted.example AAAA)
expect "AAAA of an unlisted name kept (direct, physical IPv6 usable)" "$(jf "$r" 'syn(recs(d, "AAAA")[0])')" True
r=$(dns $CORE_DNS net.lab.example A --tcp)
expect "a name in a listed network but not listed itself is asked directly (DNS knows no address)" \
  "$(dns_log_count "query\[A\] net\.lab\.example from $PHYS_A\$" a)" 1

echo "--- flows"
while read -r family target server peer why; do
  r=$(client --family "$family" fetch "$target")
  expect "$why: $target (IPv$family)" "$(jf "$r" '"%s saw %s" % (d.get("server"), d.get("peer"))')" "$server saw $peer"
done <<EOF
4 www.listed.example      foreign-listed $TUN4    listed site, via VPN
4 other.unlisted.example  foreign-other  $PHYS_A  unlisted foreign name, direct
6 other.unlisted.example  foreign-other  $PHYS_A6 unlisted foreign name over IPv6, direct
4 www.foreign.example     foreign-www    $PHYS_A  unlisted foreign name, direct
4 shop.ru.example         ru-shop        $PHYS_A  Russian name, direct
4 net.lab.example         listed-net     $TUN4    name in a listed network, via VPN
4 203.0.113.200           listed-net     $TUN4    address in a listed network, via VPN
4 198.51.100.12           foreign-other  $PHYS_A  unlisted address, direct
6 2001:db8:f::12          foreign-other  $PHYS_A6 unlisted IPv6 address, direct
EOF

echo "--- payloads byte for byte, both ways"
while read -r target peer; do
  for what in download upload; do
    r=$(client $what "$target" $((3 << 20)))
    expect "$what 3 MiB, $target, SHA-256 equal, seen from" "$(jf "$r" '[d.get("ok"), d.get("peer")]')" "[True, '$peer']"
  done
  r=$(client udp "$target")
  expect "UDP datagrams echoed exactly, $target" "$(jf "$r" '[d.get("exact"), d.get("peer")]')" "[6, '$peer']"
done <<EOF
www.listed.example $TUN4
other.unlisted.example $PHYS_A
EOF

core_stats
expect "flow counters: 6 via VPN (3 fetches, 2 transfers, 1 UDP), 9 direct" "$STAT_VPN_FLOWS $STAT_DIRECT_FLOWS" "6 9"
core_stop
expect "stop" "$CORE_STOP_ANSWER" ok
expect "core_driver exits cleanly" "$CORE_EXIT" 0
router_done "router sites"
