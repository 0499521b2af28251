#!/usr/bin/env bash
# Router mode against raw mode through the same tunnel device, in one lab run
# (as root; the router lab of tests/lab: client, VPN server, internet):
#   - single-stream TCP throughput (iperf3, 5 s): raw mode (policy "full"),
#     router mode for a flow via the VPN and for a direct flow; ratios printed
#   - DNS answer latency through the core against asking the same upstream
#     directly over the physical link
#   - memory held per open relayed flow
#   bench/engine/router_throughput.sh CORE_DRIVER AWG_PEER LAB_POLICY
set -u
bench=$(cd "$(dirname "$0")" && pwd)
here=$bench/../../tests/lab
source "$here/lib.sh"
source "$here/router_lib.sh"
router_args "$@"
command -v iperf3 >/dev/null || lab_skip "iperf3 is not installed"
lab_init zb
router_lab zb

ip netns exec zbi iperf3 -s -D -p 5201 --pidfile "$LAB_DIR/iperf.pid" >/dev/null 2>&1
sleep 0.5
LAB_PIDS+=($(cat "$LAB_DIR/iperf.pid"))

throughput() {  # target -> Gbit/s received
  ip netns exec zbc iperf3 -c "$1" -p 5201 -t 5 -J 2>/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.3f" % (d["end"]["sum_received"]["bits_per_second"]/1e9))' \
    2>/dev/null || echo 0
}
synthetic() {  # name -> first synthetic A address from the core
  dns $CORE_DNS "$1" A | python3 -c 'import json,sys; d=json.load(sys.stdin); print([r["data"] for r in d["answers"] if r["type"]=="A"][0])'
}
stop_core() { core_cmd stop >/dev/null; wait "$CORE_PID" 2>/dev/null; exec 7>&-; }

echo '{"mode":"full","directIPv6":false}' >"$LAB_DIR/full.json"
router_start_core "$LAB_DIR/full.json"
[[ $CORE_ANSWER == ok ]] || { echo "raw mode start failed: $CORE_ANSWER"; exit 1; }
ip -n zbc link set zbtun txqueuelen 4096
raw=$(throughput 198.51.100.10)
stop_core

router_policy_smart "$LAB_DIR/smart.json"
router_start_core "$LAB_DIR/smart.json"
[[ $CORE_ANSWER == ok ]] || { echo "router mode start failed: $CORE_ANSWER"; exit 1; }
ip -n zbc link set zbtun txqueuelen 4096
vpn_address=$(synthetic www.foreign.example)
direct_address=$(synthetic shop.ru.example)
vpn=$(throughput "$vpn_address")
direct=$(throughput "$direct_address")

probe() { ip netns exec zbc python3 "$bench/router_probe.py" "$@"; }
via_core=$(probe dns $CORE_DNS portal.direct.example 200)
straight=$(probe dns $DIRECT_DNS_A portal.direct.example 200 zbc0)
memory=$(probe hold "$direct_address" 7 1000 "$CORE_PID")
core_stats
stop_core

ratio() { python3 -c "print('%.2f' % ($1 / $2 if $2 > 0 else 0))"; }
field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }
echo
echo "single-stream TCP through the tunnel device (Gbit/s):"
echo "  raw mode (policy full)        $raw"
echo "  router mode, flow via VPN     $vpn   (x$(ratio "$vpn" "$raw") of raw mode)"
echo "  router mode, direct flow      $direct   (x$(ratio "$direct" "$raw") of raw mode)"
echo "DNS answer latency, median / p90 (ms):"
echo "  through the core              $(field "$via_core" median_ms) / $(field "$via_core" p90_ms)"
echo "  the same upstream directly    $(field "$straight" median_ms) / $(field "$straight" p90_ms)"
echo "  ratio (median)                x$(ratio "$(field "$via_core" median_ms)" "$(field "$straight" median_ms)")"
echo "memory per open relayed flow: $(field "$memory" kib_per_flow) KiB (RSS over $(field "$memory" flows) direct echo flows)"
echo "core counters: vpn flows $STAT_VPN_FLOWS, direct flows $STAT_DIRECT_FLOWS, direct rx $STAT_DIRECT_RX, direct tx $STAT_DIRECT_TX"
