#!/usr/bin/env bash
# The core forwards at most 2048 flows at once. A client holds 2048 relayed
# TCP connections (each proven by an echo from the server); then a further
# TCP attempt is refused with a reset and a UDP datagram goes unanswered.
# Once two connections end, new TCP and UDP flows work again.
#   router_flow_limit.sh CORE_DRIVER AWG_PEER LAB_POLICY
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/router_lib.sh"
router_args "$@"
lab_init rfl
router_lab rfl
router_policy_smart "$LAB_DIR/policy.json"
router_start_core "$LAB_DIR/policy.json"
expect "core starts in mode smart" "$CORE_ANSWER" ok

# A Russian address given as such: direct flows, no DNS conversation that
# would hold a slot of its own.
r=$(client hold 203.0.113.10 7 2048)
echo "     $r"
expect "2048 connections relayed, the next one refused" "$(jf "$r" '[d["opened"], d["first_failure"].split(":")[0]]')" \
  "[2048, 'ConnectionRefusedError']"
expect "a further attempt while full is refused too" "$(jf "$r" 'd["extra_tcp"]')" ConnectionRefusedError
expect "a UDP datagram while full goes unanswered" "$(jf "$r" 'd["udp_full"].split(" (")[0]')" "no answer"
expect "after two connections ended a new one is relayed" "$(jf "$r" 'd["tcp_after_release"]')" connected
expect "  and UDP works again" "$(jf "$r" 'd["udp_after_release"]')" "answered: server=ru-shop peer=$PHYS_A"
expect "the server held 2048 relayed connections at once" \
  "$(server_log_count 'e.get("event") == "open" and e["open"] >= 2048 and e["peer"] == "'$PHYS_A'"')" 1
core_stats
expect "every relayed flow counted once: 2048 + 1 TCP, 1 UDP" "$STAT_DIRECT_FLOWS $STAT_VPN_FLOWS" "2050 0"
expect "the engine is still alive" "$STAT_ALIVE" 1
# The client has exited: every relayed connection ends, and its slot with it.
closed() { test "$(server_log_count 'e.get("event") == "close" and e["local"] == "203.0.113.10"')" -ge 2049; }
lab_wait 20 closed
expect "every relayed connection was closed at the server" "$(server_log_count 'e.get("event") == "close"')" 2049
r=$(client fetch www.foreign.example)
expect "a VPN flow after the client let go of everything" "$(jf "$r" 'd.get("peer")')" "$TUN4"
core_stop
expect "stop" "$CORE_STOP_ANSWER" ok
expect "core_driver exits cleanly" "$CORE_EXIT" 0
router_done "router flow limit"
