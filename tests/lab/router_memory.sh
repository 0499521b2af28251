#!/usr/bin/env bash
# Memory after a burst: a client holds 2000 relayed TCP connections (each
# proven by an echo, so both copy buffers of every flow are in use), then lets
# go of all of them. Once every flow has ended the core's resident memory must
# be back within 30 MB of what it was before the burst (the copy buffers and
# the stack's per-flow memory are given back, not kept for reuse).
#   router_memory.sh CORE_DRIVER AWG_PEER LAB_POLICY
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/router_lib.sh"
router_args "$@"
lab_init rmm
router_lab rmm
router_policy_smart "$LAB_DIR/policy.json"
router_start_core "$LAB_DIR/policy.json"
expect "core starts in mode smart" "$CORE_ANSWER" ok

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$CORE_PID/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$CORE_PID/status"; }
# A first flow of each kind, so that one-time allocations are in the baseline.
client fetch www.foreign.example >/dev/null
client fetch 203.0.113.10 >/dev/null
sleep 1
start=$(rss_kib)

r=$(client hold 203.0.113.10 7 2000)
expect "2001 connections relayed at once" "$(jf "$r" 'd["opened"]')" 2001
closed() { test "$(server_log_count 'e.get("event") == "close" and e["local"] == "203.0.113.10"')" -ge 2003; }
lab_wait 30 closed
settled() { test "$(core_cmd stats | awk '{print $8}')" = 1 && sleep 3; }
settled
after=$(rss_kib)
peak=$(hwm_kib)
echo "     RSS before the burst $((start / 1024)) MB, peak $((peak / 1024)) MB, after every flow ended $((after / 1024)) MB"
expect "RSS after the burst within 30 MB of its start" "$(( (after - start) < 30 * 1024 ))" 1
r=$(client fetch www.foreign.example)
expect "a VPN flow after the burst" "$(jf "$r" 'd.get("peer")')" "$TUN4"
core_stop
expect "stop" "$CORE_STOP_ANSWER" ok
expect "core_driver exits cleanly" "$CORE_EXIT" 0
router_done "router memory"
