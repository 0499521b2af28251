#!/usr/bin/env bash
# TCP throughput through the tunnel, measured with iperf3 in two network
# namespaces, in one run for both set-ups:
#   ours   awg-peer (client side) -> wireguard-go (server side)
#   ref    wireguard-go           -> wireguard-go
#   both   awg-peer               -> awg-peer
# Each set-up runs RUNS times (default 3), the set-ups taking turns; prints
# every run, then the median Gbit/s and CPU seconds per GiB (both tunnel
# processes together) and the ratios of the medians to the reference.
#   throughput.sh AWG_PEER [seconds] [runs]
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/lab/lib.sh"
AWG=$1
SECONDS_PER_RUN=${2:-10}
RUNS=${3:-3}
lab_init zt
for tool in wireguard-go wg iperf3; do command -v $tool >/dev/null || lab_skip "$tool is not installed"; done

cpu_of_ns() {  # total CPU seconds of the tunnel processes in a namespace
  local total=0
  for pid in $(ip netns pids "$1"); do
    local comm
    comm=$(cat /proc/$pid/comm 2>/dev/null) || continue
    [[ "$comm" == awg-peer || "$comm" == wireguard-go ]] || continue
    read -r ut st < <(awk '{print $14, $15}' /proc/$pid/stat)
    total=$((total + ut + st))
  done
  echo "$total"
}

run() {  # name client-impl [server-impl]
  local name=$1 impl=$2 server=${3:-reference} a=zt${1}a b=zt${1}b
  lab_ns $a
  lab_ns $b
  lab_link $a ${a}0 192.0.2.1/24 $b ${b}0 192.0.2.2/24
  local ka kb pa pb
  ka=$(wg genkey); kb=$(wg genkey); pa=$(echo "$ka" | wg pubkey); pb=$(echo "$kb" | wg pubkey)
  echo "$ka" >"$LAB_DIR/$name-a.key"; echo "$kb" >"$LAB_DIR/$name-b.key"
  if [[ $impl == ours ]]; then
    ip netns exec $a "$AWG" ${a}w
  else
    ip netns exec $a wireguard-go ${a}w >/dev/null 2>&1
  fi
  if [[ $server == ours ]]; then
    ip netns exec $b "$AWG" ${b}w
  else
    ip netns exec $b wireguard-go ${b}w >/dev/null 2>&1
  fi
  ip netns exec $a wg set ${a}w private-key "$LAB_DIR/$name-a.key" listen-port 51820 peer "$pb" endpoint 192.0.2.2:51821 allowed-ips 198.51.100.2/32
  ip netns exec $b wg set ${b}w private-key "$LAB_DIR/$name-b.key" listen-port 51821 peer "$pa" allowed-ips 198.51.100.1/32
  ip -n $a addr add 198.51.100.1/24 dev ${a}w && ip -n $a link set ${a}w mtu 1420 up
  ip -n $b addr add 198.51.100.2/24 dev ${b}w && ip -n $b link set ${b}w mtu 1420 up
  ip netns exec $b iperf3 -s -1 -D -B 198.51.100.2 >/dev/null 2>&1
  sleep 0.5
  ip netns exec $a ping -c 1 -W 3 198.51.100.2 >/dev/null
  local ticks=$(getconf CLK_TCK)
  local before=$(( $(cpu_of_ns $a) + $(cpu_of_ns $b) ))
  local json
  json=$(ip netns exec $a iperf3 -c 198.51.100.2 -t "$SECONDS_PER_RUN" -J)
  local after=$(( $(cpu_of_ns $a) + $(cpu_of_ns $b) ))
  local bps bytes
  bps=$(echo "$json" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["end"]["sum_received"]["bits_per_second"])')
  bytes=$(echo "$json" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["end"]["sum_received"]["bytes"])')
  python3 - "$name" "$bps" "$bytes" "$((after - before))" "$ticks" >>"$LAB_DIR/results" <<'PY'
import sys
name, bps, nbytes, ticks, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
cpu = ticks / hz
print(name, bps / 1e9, cpu / (nbytes / 2**30))
PY
  for pid in $(ip netns pids $a) $(ip netns pids $b); do kill "$pid" 2>/dev/null || true; done
  # The next run of this set-up builds the same namespaces again.
  sleep 0.5
  for pid in $(ip netns pids $a) $(ip netns pids $b); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del $a
  ip netns del $b
}

for ((i = 1; i <= RUNS; i++)); do
  run ours ours
  run ref reference
  run both ours ours
done
python3 - "$LAB_DIR/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, gbps, cpu = line.split()
    rows.setdefault(name, []).append((float(gbps), float(cpu)))
labels = (("ref", "wireguard-go -> wireguard-go (ref)"), ("ours", "awg-peer -> wireguard-go"),
          ("both", "awg-peer -> awg-peer"))
print("runs (Gbit/s, CPU s per GiB):")
for key, label in labels:
    print("  %-36s %s" % (label, "  ".join("%.3f/%.2f" % r for r in rows[key])))
median = {k: (statistics.median(g for g, _ in v), statistics.median(c for _, c in v)) for k, v in rows.items()}
ref = median["ref"]
print("medians of %d runs:" % len(rows["ref"]))
print("%-38s %10s %16s %10s %10s" % ("", "Gbit/s", "CPU s per GiB", "x ref", "CPU x ref"))
for key, label in labels:
    gbps, cpu = median[key]
    print("%-38s %10.3f %16.2f %10.2f %10.2f" % (label, gbps, cpu, gbps / ref[0], cpu / ref[1]))
PY
