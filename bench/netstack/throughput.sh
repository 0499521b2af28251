#!/usr/bin/env bash
# Single-stream TCP throughput into our user-space stack, against the kernel,
# measured in one run:
#   ours     kernel sender → TUN (MTU 1280) → netstack_peer serve, discard port;
#            with the TUN's default transmit queue (500) and with 4096
#   ref      kernel → kernel over a veth pair (MTU 1280), iperf3
#   ref-py   kernel → kernel over the same veth, the same Python sender as "ours"
# Prints Gbit/s, the ratio ours/ref, and CPU seconds per GiB: of netstack_peer
# (ours), of both iperf3 processes as iperf3 reports it (ref), and of the whole machine (/proc/stat
# busy time, which includes softirq work; noisy if others use the machine).
# Then the memory of 2048 idle established connections in netstack_peer
# (RSS growth while they are held).
#   throughput.sh NETSTACK_PEER [MiB per run, default 2048] [iperf3 seconds, default 8]
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/../../tests/lab
source "$lab/lib.sh"
PEER=$1
MIB=${2:-2048}
SECONDS_PER_RUN=${3:-8}
KERNEL="python3 $lab/netstack_kernel.py"
lab_init nsb
command -v iperf3 >/dev/null || lab_skip "iperf3 is not installed"
ulimit -n "$(ulimit -Hn)"
TICKS=$(getconf CLK_TCK)

proc_cpu() {  # ticks of user+system time of one process
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}
machine_busy() {  # busy ticks of all CPUs: everything but idle and iowait
  awk '/^cpu /{print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat
}
calc() { python3 -c "print($1)"; }

# --- ours: kernel → TUN → our stack, with the TUN's default transmit queue
# (500 packets) and a longer one: a queue that overflows while our loop is
# busy costs the sender retransmissions.
lab_ns nsbk
ip -n nsbk tuntap add dev nsb0 mode tun
ip -n nsbk link set nsb0 mtu 1280 up
ip -n nsbk addr add 192.0.2.1/24 dev nsb0
ip -n nsbk route add 198.51.100.0/24 dev nsb0
bytes=$((MIB << 20))
declare -A ours_gbps ours_cpu ours_machine ours_retrans
for qlen in 500 4096; do
  ip -n nsbk link set nsb0 txqueuelen $qlen
  lab_bg nsbk serve-$qlen.log "$PEER" serve --tun nsb0 --mtu 1280
  PEER_PID=${LAB_PIDS[-1]}
  lab_wait 10 grep -q ready "$LAB_DIR/serve-$qlen.log"
  ip netns exec nsbk $KERNEL send 198.51.100.7 9 $((64 << 20)) >/dev/null  # warm-up
  ip netns exec nsbk nstat -n
  p0=$(proc_cpu "$PEER_PID"); m0=$(machine_busy)
  read -r sent secs < <(ip netns exec nsbk $KERNEL send 198.51.100.7 9 $bytes)
  p1=$(proc_cpu "$PEER_PID"); m1=$(machine_busy)
  ours_retrans[$qlen]=$(ip netns exec nsbk nstat -z TcpRetransSegs | awk '/TcpRetransSegs/{print $2}')
  ours_gbps[$qlen]=$(calc "$sent * 8 / $secs / 1e9")
  ours_cpu[$qlen]=$(calc "($p1 - $p0) / $TICKS / ($sent / 2**30)")
  ours_machine[$qlen]=$(calc "($m1 - $m0) / $TICKS / ($sent / 2**30)")
  kill -TERM "$PEER_PID"; wait "$PEER_PID" || true
done

# --- memory: 2048 idle established connections held by our stack (dial mode)
lab_bg nsbk xfer.log $KERNEL xfer-server 6001
lab_wait 10 grep -q listening "$LAB_DIR/xfer.log"
ip netns exec nsbk "$PEER" dial --tun nsb0 --mtu 1280 --time-wait-ms 200 --local 192.0.2.2 \
  --remote 192.0.2.1:6001 --count 2048 --send 1024 --recv 1024 --hold-ms 1000 >"$LAB_DIR/many.log" 2>&1 || true
memory=$(grep '^connected' "$LAB_DIR/many.log" || echo "connected: FAILED ($(tail -n 2 "$LAB_DIR/many.log"))")

# --- ref: kernel → kernel over a veth pair
lab_ns nsba
lab_ns nsbb
lab_link nsba nsba0 192.0.2.1/24 nsbb nsbb0 192.0.2.2/24
ip -n nsba link set nsba0 mtu 1280
ip -n nsbb link set nsbb0 mtu 1280
ip netns exec nsbb iperf3 -s -1 -D -B 192.0.2.2 >/dev/null 2>&1
sleep 0.5
m0=$(machine_busy)
json=$(ip netns exec nsba iperf3 -c 192.0.2.2 -t "$SECONDS_PER_RUN" -J)
m1=$(machine_busy)
# iperf3 reports each side's CPU (user+system) as a percentage of the run's length.
read -r ref_bps ref_bytes ref_secs ref_cpu_pct < <(echo "$json" | python3 -c '
import json, sys
d = json.load(sys.stdin)["end"]
r, c = d["sum_received"], d["cpu_utilization_percent"]
print(r["bits_per_second"], r["bytes"], r["seconds"], c["host_total"] + c["remote_total"])')
ref_gbps=$(calc "$ref_bps / 1e9")
ref_cpu=$(calc "$ref_cpu_pct / 100 * $ref_secs / ($ref_bytes / 2**30)")
ref_machine=$(calc "($m1 - $m0) / $TICKS / ($ref_bytes / 2**30)")

lab_bg nsbb sink.log $KERNEL sink 9
lab_wait 10 grep -q listening "$LAB_DIR/sink.log"
m0=$(machine_busy)
read -r pysent pysecs < <(ip netns exec nsba $KERNEL send 192.0.2.2 9 $bytes)
m1=$(machine_busy)
refpy_gbps=$(calc "$pysent * 8 / $pysecs / 1e9")
refpy_machine=$(calc "($m1 - $m0) / $TICKS / ($pysent / 2**30)")

printf '%-8s %8s %16s %20s\n' run Gbit/s "proc CPU s/GiB" "machine CPU s/GiB"
for qlen in 500 4096; do
  printf '%-8s %8.2f %16.2f %20.2f   (TUN queue %s, sender retransmitted %s segments)\n' ours "${ours_gbps[$qlen]}" \
    "${ours_cpu[$qlen]}" "${ours_machine[$qlen]}" "$qlen" "${ours_retrans[$qlen]:-0}"
done
printf '%-8s %8.2f %16.2f %20.2f\n' ref "$ref_gbps" "$ref_cpu" "$ref_machine"
printf '%-8s %8.2f %16s %20.2f\n' ref-py "$refpy_gbps" - "$refpy_machine"
for qlen in 500 4096; do
  printf 'TUN queue %4s: ratio ours/ref %.2f, ours/ref-py %.2f (%s MiB per run into our stack)\n' "$qlen" \
    "$(calc "${ours_gbps[$qlen]} / $ref_gbps")" "$(calc "${ours_gbps[$qlen]} / $refpy_gbps")" "$MIB"
done
echo "idle connections: $memory"
