#!/usr/bin/env bash
# Router mode against raw mode through the same tunnel device, and both
# against the kernel alone, in one lab run (as root; the router lab of
# tests/lab: client, VPN server, internet):
#   - single-stream TCP throughput (iperf3, 5 s), RUNS times each (default 3),
#     median: the kernel's own path from the client to the direct server
#     without the core (reference), raw mode (policy "full"), router mode for
#     a flow via the VPN and for a direct flow; CPU seconds per GiB of the
#     tunnel processes (core and VPN server) and of the whole machine
#   - DNS answer latency through the core against asking the same upstream
#     directly over the physical link (median of RUNS medians)
#   - memory held per open relayed flow
#   bench/engine/router_throughput.sh CORE_DRIVER AWG_PEER LAB_POLICY [RUNS]
set -u
bench=$(cd "$(dirname "$0")" && pwd)
here=$bench/../../tests/lab
source "$here/lib.sh"
source "$here/router_lib.sh"
RUNS=${4:-3}
router_args "$1" "$2" "$3"
command -v iperf3 >/dev/null || lab_skip "iperf3 is not installed"
lab_init zb
router_lab zb

ip netns exec zbi iperf3 -s -D -p 5201 --pidfile "$LAB_DIR/iperf.pid" >/dev/null 2>&1
sleep 0.5
LAB_PIDS+=($(cat "$LAB_DIR/iperf.pid"))
DIRECT_SERVER=203.0.113.10  # shop.ru.example's real address, the direct flow's far end
CORE_PID=

process_ticks() {  # CPU ticks of the core and the VPN server
  local total=0 pid ut st
  for pid in $CORE_PID $(ip netns pids zbv); do
    [[ $pid == "$CORE_PID" || $(cat /proc/$pid/comm 2>/dev/null) == awg-peer ]] || continue
    read -r ut st < <(awk '{print $14, $15}' /proc/$pid/stat 2>/dev/null) || continue
    total=$((total + ut + st))
  done
  echo $total
}
machine_ticks() { awk '/^cpu /{print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }

# measure NAME TARGET: one iperf3 run; appends "NAME Gbit/s tunnel-CPU-s/GiB machine-CPU-s/GiB".
measure() {
  local p0 m0 p1 m1 json
  p0=$(process_ticks); m0=$(machine_ticks)
  json=$(ip netns exec zbc iperf3 -c "$2" -p 5201 -t 5 -J 2>/dev/null)
  p1=$(process_ticks); m1=$(machine_ticks)
  echo "$json" | python3 -c '
import json, sys
name, ptick, mtick, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
try:
    d = json.load(sys.stdin)["end"]["sum_received"]
    gib = d["bytes"] / 2**30
    print(name, d["bits_per_second"] / 1e9, ptick / hz / gib, mtick / hz / gib)
except Exception:
    print(name, 0, 0, 0)
' "$1" $((p1 - p0)) $((m1 - m0)) "$(getconf CLK_TCK)" >>"$LAB_DIR/results"
}
synthetic() {  # name -> first synthetic A address from the core
  dns $CORE_DNS "$1" A | python3 -c 'import json,sys; d=json.load(sys.stdin); print([r["data"] for r in d["answers"] if r["type"]=="A"][0])'
}
stop_core() { core_cmd stop >/dev/null; wait "$CORE_PID" 2>/dev/null; exec 7>&-; CORE_PID=; }
probe() { ip netns exec zbc python3 "$bench/router_probe.py" "$@"; }

# The kernel alone: no TUN yet, the direct server is reached over the physical link.
for ((i = 1; i <= RUNS; i++)); do measure kernel $DIRECT_SERVER; done

echo '{"mode":"full","directIPv6":false}' >"$LAB_DIR/full.json"
router_start_core "$LAB_DIR/full.json"
[[ $CORE_ANSWER == ok ]] || { echo "raw mode start failed: $CORE_ANSWER"; exit 1; }
ip -n zbc link set zbtun txqueuelen 4096
for ((i = 1; i <= RUNS; i++)); do measure raw 198.51.100.10; done
stop_core

router_policy_smart "$LAB_DIR/smart.json"
router_start_core "$LAB_DIR/smart.json"
[[ $CORE_ANSWER == ok ]] || { echo "router mode start failed: $CORE_ANSWER"; exit 1; }
ip -n zbc link set zbtun txqueuelen 4096
vpn_address=$(synthetic www.foreign.example)
direct_address=$(synthetic shop.ru.example)
for ((i = 1; i <= RUNS; i++)); do
  measure vpn "$vpn_address"
  measure direct "$direct_address"
done

: >"$LAB_DIR/dns"
for ((i = 1; i <= RUNS; i++)); do
  echo "core $(probe dns $CORE_DNS portal.direct.example 200)" >>"$LAB_DIR/dns"
  echo "straight $(probe dns $DIRECT_DNS_A portal.direct.example 200 zbc0)" >>"$LAB_DIR/dns"
done
memory=$(probe hold "$direct_address" 7 1000 "$CORE_PID")
core_stats
stop_core

python3 - "$LAB_DIR/results" "$LAB_DIR/dns" "$memory" <<'PY'
import json, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *values = line.split()
    rows.setdefault(name, []).append(tuple(float(v) for v in values))
med = {k: tuple(statistics.median(r[i] for r in v) for i in range(3)) for k, v in rows.items()}
labels = (("kernel", "kernel path, no core (reference)"), ("raw", "raw mode (policy full)"),
          ("vpn", "router mode, flow via VPN"), ("direct", "router mode, direct flow"))
print("single-stream TCP, every run (Gbit/s):")
for key, label in labels:
    print("  %-34s %s" % (label, "  ".join("%.3f" % r[0] for r in rows.get(key, []))))
print("medians of %d runs:" % len(rows.get("raw", [])))
print("  %-34s %8s %18s %18s" % ("", "Gbit/s", "tunnel CPU s/GiB", "machine CPU s/GiB"))
for key, label in labels:
    g, p, m = med.get(key, (0, 0, 0))
    print("  %-34s %8.3f %18s %18.2f" % (label, g, "-" if key == "kernel" else "%.2f" % p, m))
ratio = lambda a, b: a / b if b > 0 else 0
print("ratios (medians):")
print("  router-mode VPN flow / raw mode          x%.2f" % ratio(med["vpn"][0], med["raw"][0]))
print("  router-mode direct flow / kernel path    x%.2f" % ratio(med["direct"][0], med["kernel"][0]))
print("  router-mode direct flow / raw mode       x%.2f" % ratio(med["direct"][0], med["raw"][0]))
dns = {"core": [], "straight": []}
for line in open(sys.argv[2]):
    kind, text = line.split(" ", 1)
    dns[kind].append(json.loads(text))
core = statistics.median(d["median_ms"] for d in dns["core"])
straight = statistics.median(d["median_ms"] for d in dns["straight"])
print("DNS answer latency, median of %d medians / p90 of the last run (ms):" % len(dns["core"]))
print("  through the core              %.3f / %.3f" % (core, dns["core"][-1]["p90_ms"]))
print("  the same upstream directly    %.3f / %.3f" % (straight, dns["straight"][-1]["p90_ms"]))
print("  ratio (median)                x%.2f" % ratio(core, straight))
m = json.loads(sys.argv[3])
print("memory per open relayed flow: %s KiB (RSS over %s direct echo flows)" % (m["kib_per_flow"], m["flows"]))
PY
echo "core counters: vpn flows $STAT_VPN_FLOWS, direct flows $STAT_DIRECT_FLOWS, direct rx $STAT_DIRECT_RX, direct tx $STAT_DIRECT_TX"
