#!/usr/bin/env bash
# DNS conversations must never starve real flows. Every query from a fresh
# source port is a UDP conversation of its own that the core keeps for 30 s;
# they have a budget of their own (the one idle longest is closed when a new
# one needs room) and take no flow slot. A burst of 5,000 lookups from fresh
# sockets, then at once a TCP connection: it must be relayed.
#   router_dns_burst.sh CORE_DRIVER AWG_PEER LAB_POLICY
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/router_lib.sh"
router_args "$@"
lab_init rdb
router_lab rdb
router_policy_smart "$LAB_DIR/policy.json"
router_start_core "$LAB_DIR/policy.json"
expect "core starts in mode smart" "$CORE_ANSWER" ok

# shop.ru.example is a direct name: each query goes to the direct resolver.
r=$(client dnsburst 5000 shop.ru.example 203.0.113.10 7)
echo "     $r"
# UDP may lose the odd datagram in a burst; a starved table loses hundreds.
expect "5000 lookups from fresh sockets, (nearly) all answered" \
  "$(jf "$r" '[d["sent"], d["answered"] >= 4950]')" "[5000, True]"
expect "a TCP connection half-way through the burst is relayed" "$(jf "$r" 'd["tcp_during"]')" connected
expect "a TCP connection right after the burst is relayed" "$(jf "$r" 'd["tcp_after"]')" connected
r=$(client udp 203.0.113.10)
expect "  and so is a UDP flow" "$(jf "$r" 'd["ok"]')" True
core_stats
expect "DNS conversations count as no flow: 2 TCP + 1 UDP direct" "$STAT_DIRECT_FLOWS $STAT_VPN_FLOWS" "3 0"
expect "the engine is still alive" "$STAT_ALIVE" 1
core_stop
expect "stop" "$CORE_STOP_ANSWER" ok
expect "core_driver exits cleanly" "$CORE_EXIT" 0
router_done "router DNS burst"
