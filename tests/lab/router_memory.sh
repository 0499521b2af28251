#!/usr/bin/env bash
# Memory of quiet flows and after a burst: a client holds 2000 relayed TCP
# connections (each proven by an echo, so both copy buffers of every flow were
# in use), quiet for a few seconds, then lets go of all of them. Once every flow has ended the core's resident memory must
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

heap_start=$(core_cmd heap)

# While the 2001 connections sit open and quiet, what each one costs the core:
# quiet flows give their copy buffers back, so what is left is the two
# stacks' endpoints, the sockets and the tasks (the heap in use, not RSS,
# which keeps freed pages until the allocator is trimmed).
client hold 203.0.113.10 7 2000 "$LAB_DIR/held" 6 >"$LAB_DIR/hold.json" &
HOLD_PID=$!
lab_wait 120 test -s "$LAB_DIR/held"
sleep 3
heap_held=$(core_cmd heap)
held=$(cat "$LAB_DIR/held" 2>/dev/null || echo 0)
per_flow=$(( held > 0 ? (heap_held - heap_start) / held / 1024 : 999 ))
echo "     heap in use: $((heap_start / 1024)) KiB before, $((heap_held / 1024)) KiB with $held quiet flows open: $per_flow KiB a flow"
expect "a quiet relayed flow costs at most 48 KiB" "$(( per_flow <= 48 ))" 1
wait $HOLD_PID
r=$(cat "$LAB_DIR/hold.json")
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
