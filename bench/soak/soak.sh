#!/usr/bin/env bash
# Soak of the tunnel service (zavo-packet-tunnel) in mode "smart", as root, in
# the namespace lab of tests/lab/tunnel_service.sh: the client namespace with
# Wi-Fi wl0 and wired en0, awg-peer as the VPN server, the lab's internet.
# An unprivileged user stores the profile through the vault, saves a
# configuration in mode smart and connects; then, for MINUTES minutes:
#   - browsing-like load from the client namespace (soak_load.py): bursts of
#     lookups of names never asked before (about 100 new (name, address)
#     pairs a second: the core's synthetic address registry fills before
#     minute 30, the reference of the flatness check, and a 120-minute run
#     asks for five times what it holds), short TCP flows and QUIC-like UDP flows to
#     them, each checked on the way it took (tunnel or direct), and long
#     downloads through the tunnel and directly, byte-exact against SHA-256;
#     soak_dns.py answers the fresh names, the lab's dnsmasq forwards to it
#   - a handover every 5 minutes (wl0's default route taken away or given
#     back; runs shorter than 30 minutes: every fifth of the run), one
#     suspend (both links down 30 s), one restart of the VPN server, and one
#     kill -9 of the service: the soak starts it again 2 s later, as
#     systemd's restart would, and the service brings the tunnel back
#   - every minute one row of soak.csv: the service's RSS, descriptors and
#     CPU, the tunnel's status and bytes, the load's counters
# Failures whose operation overlapped the suspend, the server restart or the
# kill (until the tunnel carries traffic again, plus 10 s) count as forced.
# At the end: summary.txt (pass/fail: RSS and descriptors flat, no unforced
# failure, every VPN download byte-exact) and soak.png (needs gnuplot).
# Not part of scripts/test; takes the lab lock like the labs (its namespaces
# are named by its PID: ZAVO_LAB_LOCK=FILE lets it run beside a lab run).
#   bench/soak/soak.sh BUILD_DIR [MINUTES=120] [OUT_DIR=build/soak/<date-time>]
soak=$(cd "$(dirname "$0")" && pwd)
here=$(cd "$soak/../../tests/lab" && pwd)
BUILD=${1:?usage: soak.sh BUILD_DIR [MINUTES] [OUT_DIR]}
MINUTES=${2:-120}
OUT=${3:-$soak/../../build/soak/$(date +%Y%m%d-%H%M%S)}
[[ $MINUTES =~ ^[0-9]+$ && $MINUTES -ge 2 ]] || { echo "MINUTES must be a whole number of at least 2"; exit 2; }

# The programs the tunnel service lab gets from CTest, else the usual places.
programs=()
ctest_file=$BUILD/tests/lab/CTestTestfile.cmake
if [[ -f $ctest_file ]]; then
  mapfile -t programs < <(grep -F '[=[lab.tunnel_service]=]' "$ctest_file" | grep -o '"[^"]*"' | tr -d '"' | tail -n +2)
fi
if ((${#programs[@]} != 5)); then
  programs=("$BUILD/extension/zavo-packet-tunnel" "$BUILD/tests/lab/netext-client" "$BUILD/tests/lab/tunnel-lab-client"
    "$BUILD/app/core/zavo-vault-client" "$BUILD/tools/awg_peer/awg-peer")
fi
for p in "${programs[@]}"; do
  [[ -x $p ]] || { echo "missing program $p: build BUILD_DIR first"; exit 2; }
done
SERVICE=${programs[0]} NETEXT=${programs[1]} TLC=${programs[2]} VAULT=${programs[3]} AWG=${programs[4]}

source "$here/lib.sh"
source "$here/router_lib.sh"
source "$here/service_lib.sh"
command -v gnuplot >/dev/null || echo "note: gnuplot is not installed (scripts/bootstrap): no soak.png"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
service_lab_init soak
SOAK_START=$SECONDS

P=sk$$
C=${P}c

# --- the fresh names' zones: servers on documentation addresses, answered by
# soak_dns.py in the internet namespace, which dnsmasq forwards the zones to
ZONES=(  # zone network path server weight
  "cdn.example 198.51.100.160/28 vpn soak-vpn 6"
  "cdn-ru.example 203.0.113.96/28 direct soak-ru 3"  # inside the lab's Russian networks
  "cdn.direct.example 198.51.100.176/28 direct soak-direct 1"  # under the lab's direct domain
)
SOAK_DNS_PORT=5353
zone_args=() dns_zones=()
for z in "${ZONES[@]}"; do
  read -r zone network path server weight <<<"$z"
  for a in $(python3 -c 'import ipaddress, sys; print(*ipaddress.ip_network(sys.argv[1]).hosts())' "$network"); do
    LAB_SERVERS+=("$server=$a")
  done
  ROUTER_DNS_EXTRA+=("--server=/$zone/127.0.0.1#$SOAK_DNS_PORT")
  dns_zones+=("$zone=$network")
  zone_args+=(--zone "$zone:$path:$server:$weight")
done

# --- topology, VPN server, the service's files (as tunnel_service.sh)
service_lab_topology en0
# A suspend takes the links down; their IPv6 addresses stay, as on a laptop.
ip netns exec "$C" sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1 net.ipv6.conf.default.keep_addr_on_down=1
lab_bg "${P}i" soak-dns.out python3 "$soak/soak_dns.py" 127.0.0.1 $SOAK_DNS_PORT "$here" "${dns_zones[@]}"
lab_wait 10 grep -q READY "$LAB_DIR/soak-dns.out" || { echo "FAIL soak_dns.py did not start"; exit 1; }
service_lab_vpn_server
ALICE=64001
service_lab_files "$VAULT" "$SERVICE" "$LAB_SITE_NETWORK"
printf 'nameserver %s\n' "$DIRECT_DNS_A" >"$LAB_ETC/resolv.conf"

# Logs are kept in OUT_DIR; the lab's own exit trap (service_lab_files) follows.
soak_save_logs() {
  mkdir -p "$OUT/logs"
  cp "$LAB_DIR"/{service.log,servers.out,soak-dns.out,load.out,dnsmasq-*.out} "$OUT/logs/" 2>/dev/null
}
trap 'rc=$?; set +e; soak_save_logs; rm -rf "$LAB_ETC"; (exit $rc); lab_cleanup' EXIT

timeline() { echo "$(date +%s.%N) $1 ${*:2}" >>"$OUT/timeline.log"; echo "[$(date +%T)] $1: ${*:2}"; }
: >"$OUT/timeline.log"

service_lab_start_service "$SERVICE"
echo "$SERVICE_PID" >"$LAB_DIR/service.pid"

status() {  # the status line (e.g. "3" or "1 ZavoVPN 2"), or "no-answer"
  local out
  out=$(netext status "$1" 2>/dev/null) || out=no-answer
  echo "${out%%$'\n'*}"
}
export -f as_alice netext status
export ALICE RUN LAB_DIR NETEXT SOCK

service_lab_profile >"$LAB_DIR/profile.conf"
chmod 0644 "$LAB_DIR/profile.conf"
stored=$(as_alice "$VAULT" store "$LAB_DIR/profile.conf")
ACCOUNT=${stored#account }
[[ $ACCOUNT == user/$ALICE/profile/* ]] || { echo "FAIL the vault did not store the profile: $stored"; exit 1; }
service_lab_baseline

# connect: start the configuration, wait for status 3; prints the status.
connect() {
  netext start "$SMART" >/dev/null 2>&1 || true
  lab_wait 30 bash -c "[[ \$(status $SMART) == 3 ]]" || true
  status "$SMART"
}
# vpn_works: one fetch by address through the tunnel, seen from the tunnel's address.
vpn_works() { [[ $(jf "$(client fetch 198.51.100.10 2>/dev/null)" 'd.get("peer")') == "$TUN4" ]]; }
# Seconds until the tunnel carries traffic again (at most LIMIT), or "never".
wait_traffic() {
  local limit=$1 t0=$SECONDS
  while ((SECONDS - t0 < limit)); do
    vpn_works && { echo $((SECONDS - t0)); return; }
    sleep 1
  done
  echo never
}

SMART=$(tlc save "$ACCOUNT" --mode smart)
[[ $(connect) == 3 ]] || { echo "FAIL the tunnel did not connect in mode smart"; exit 1; }
[[ $(wait_traffic 40) != never ]] || { echo "FAIL no traffic through the tunnel"; exit 1; }
grep -q "^nameserver $CORE_DNS\$" "$LAB_ETC/resolv.conf" || { echo "FAIL the resolver is not the core's"; exit 1; }

# --- forced windows: PREFIX.now holds the start of the open one, PREFIX.done the closed ones
FORCED=$OUT/forced
: >"$FORCED.done"
rm -f "$FORCED.now"
forced_open() { echo "$(date +%s.%N) $1" >"$FORCED.now"; }
forced_close() {  # after 10 s of grace: stragglers of the event still count as forced
  sleep 10
  echo "$(cat "$FORCED.now") $(date +%s.%N)" | awk '{print $1, $3, $2}' >>"$FORCED.done"
  rm -f "$FORCED.now"
}

# --- the schedule (seconds from the start)
D=$((MINUTES * 60))
H=300
((MINUTES < 30)) && H=$((D / 5))
((H < 30)) && H=30
at_mid() {  # the middle of the handover interval holding FRACTION of the run, off the minute marks
  python3 -c "import sys; d, h, f = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]); t = int(d * f) // h * h + h // 2
print(t + 20 if t % 60 == 0 else t)" "$D" "$H" "$1"
}
events=()
for ((t = H; t < D - 10; t += H)); do events+=("$t handover"); done
# The kill comes first: the new process must fill its registry before the
# minute the flatness check compares against.
events+=("$(at_mid 0) kill" "$(at_mid 0.45) suspend" "$(at_mid 0.7) server")
mapfile -t events < <(printf '%s\n' "${events[@]}" | sort -n -s -k1,1)
echo "soak: $MINUTES min, mode smart, handover every $H s; schedule: ${events[*]}"
echo "soak: output in $OUT"

ON_WL0=1
HANDOVERS=0
echo 0 >"$LAB_DIR/handovers"
handover() {
  local to t0=$SECONDS took
  if ((ON_WL0)); then
    default_routes wl0 del || timeline handover "could not remove wl0's default routes"
    ON_WL0=0 to=en0
  else
    default_routes wl0 add || timeline handover "could not add wl0's default routes"
    ON_WL0=1 to=wl0
  fi
  HANDOVERS=$((HANDOVERS + 1))
  echo "$HANDOVERS" >"$LAB_DIR/handovers"
  lab_wait 20 bash -c "[[ \$(status $SMART) == 3 ]]" && took="status 3 after $((SECONDS - t0)) s" \
    || took="status $(status "$SMART") after 20 s"
  timeline handover "$HANDOVERS to $to: $took, traffic after $(wait_traffic 30) s"
}
physical_routes() {  # the default routes of the current handover state (after links came back)
  default_routes en0 add 2>/dev/null || true
  if ((ON_WL0)); then default_routes wl0 add 2>/dev/null || true; fi
}
suspend() {
  forced_open suspend
  timeline suspend "both links down for 30 s"
  ip -n "$C" link set wl0 down
  ip -n "$C" link set en0 down
  sleep 10
  local during
  during=$(status "$SMART")
  sleep 20
  ip -n "$C" link set wl0 up
  ip -n "$C" link set en0 up
  physical_routes
  local t0=$SECONDS s
  lab_wait 60 bash -c "[[ \$(status $SMART) == 3 ]]" || true
  s=$(status "$SMART")
  if [[ $s != 3 ]]; then
    timeline suspend "status $s 60 s after resume: reconnecting"
    netext stop "$SMART" >/dev/null 2>&1 || true
    sleep 2
    s=$(connect)
  fi
  timeline suspend "status during: $during; resumed: status $s after $((SECONDS - t0)) s, traffic after $(wait_traffic 120) s"
  forced_close
}
server_restart() {
  forced_open vpn-server-restart
  timeline vpn-server-restart "awg-peer stopped (its interface removed)"
  ip -n "${P}v" link del "${P}wg"  # awg-peer ends when its interface goes
  lab_wait 10 bash -c "[[ -z \$(ip netns pids ${P}v) ]]" || true
  router_vpn_interface
  timeline vpn-server-restart "awg-peer restarted (no session state); traffic after $(wait_traffic 180) s"
  forced_close
}
kill_service() {
  forced_open service-kill
  local old=$SERVICE_PID t0 guarded=no refused
  kill -9 "$SERVICE_PID"
  wait "$SERVICE_PID" 2>/dev/null || true
  ip netns exec "$C" nft list tables 2>/dev/null | grep -q zavo_guard && guarded=yes
  refused=$(lab_udp_send "$C" 198.51.100.10)
  timeline service-kill "kill -9 $old; the leak guard stays: $guarded; a foreign server meanwhile: $refused"
  sleep 2  # systemd's RestartSec
  t0=$SECONDS
  service_lab_start_service "$SERVICE"
  echo "$SERVICE_PID" >"$LAB_DIR/service.pid"
  lab_wait 30 bash -c "[[ \$(status $SMART) == 3 ]]" || true
  timeline service-kill "restarted as $SERVICE_PID; the tunnel came back by itself: status $(status "$SMART") after $((SECONDS - t0)) s, traffic after $(wait_traffic 120) s"
  forced_close
}
export -f service_lab_snapshot
export C LAB_ETC

# --- the run
: >"$OUT/events.jsonl"
lab_bg "$C" load.out python3 "$soak/soak_load.py" --lab-dir "$here" --state "$OUT/load-state.json" \
  --events "$OUT/events.jsonl" --forced "$FORCED" --seconds "$D" --dns $CORE_DNS "${zone_args[@]}" \
  --vpn-peer $TUN4 --vpn-peer $TUN6 --direct-peer $PHYS_A --direct-peer $PHYS_B --direct-peer $PHYS_A6 \
  --direct-peer $PHYS_B6
LOAD_PID=$!
T0=$(date +%s)
timeline start "load $LOAD_PID, service $SERVICE_PID"

CLK=$(getconf CLK_TCK)
python3 "$soak/soak_report.py" header >"$OUT/soak.csv"
PREV_PID= PREV_TICKS=0 PREV_T=0
# Descriptors are looked at every 5 s and a row has their mean over its
# minute (and the fewest and most): the direct flows' sockets come and go with
# the load (a UDP flow lives until 90 s idle) and every handover closes them.
# Each look (seconds, pid, RSS, descriptors, sockets) also goes to looks.txt,
# for the plot.
FD_N=0 FD_SUM=0 FD_MIN= FD_MAX=0 SOCK_SUM=0
look_fds() {
  local pid n s
  pid=$(cat "$LAB_DIR/service.pid")
  [[ -d /proc/$pid/fd ]] || return 0
  n=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  s=$(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
  ((n > 0)) || return 0
  echo "$(($(date +%s) - T0)) $pid $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) $n $s" >>"$OUT/looks.txt"
  FD_N=$((FD_N + 1)) FD_SUM=$((FD_SUM + n)) SOCK_SUM=$((SOCK_SUM + s))
  if [[ -z $FD_MIN ]] || ((n < FD_MIN)); then FD_MIN=$n; fi
  if ((n > FD_MAX)); then FD_MAX=$n; fi
}
sample() {  # sample MINUTE: one CSV row
  local pid rss ticks now cpu="" st stats fds sockets try
  # Around the kill the file may still name the killed process for a moment.
  for try in $(seq 20); do
    pid=$(cat "$LAB_DIR/service.pid")
    [[ -r /proc/$pid/status ]] && ! grep -q '^State:.*zombie' "/proc/$pid/status" && break
    sleep 1
  done
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
  ((FD_N > 0)) || look_fds
  fds=$(awk -v a="$FD_SUM" -v n="$FD_N" 'BEGIN {printf "%.1f", n ? a / n : 0}')
  sockets=$(awk -v a="$SOCK_SUM" -v n="$FD_N" 'BEGIN {printf "%.1f", n ? a / n : 0}')
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null)
  now=$(date +%s.%N)
  if [[ $pid == "$PREV_PID" && -n $ticks ]]; then
    cpu=$(awk -v a="$PREV_TICKS" -v b="$ticks" -v s="$PREV_T" -v e="$now" -v k="$CLK" \
      'BEGIN {printf "%.1f", (b - a) / k / (e - s) * 100}')
  fi
  PREV_PID=$pid PREV_TICKS=${ticks:-0} PREV_T=$now
  st=$(status "$SMART")
  stats=$(tlc stats "$SMART" 2>/dev/null | head -n 1)
  python3 "$soak/soak_report.py" row "$1" "$(($(date +%s) - T0))" "$pid" "${rss:-}" "$fds" "${FD_MIN:-}" "$FD_MAX" \
    "$sockets" "$cpu" "${st%% *}" "${stats:-none}" "$(cat "$LAB_DIR/handovers")" "$OUT/load-state.json" >>"$OUT/soak.csv"
  FD_N=0 FD_SUM=0 FD_MIN= FD_MAX=0 SOCK_SUM=0
  # The lab's servers log every request; keep their logs small on long runs.
  local log
  for log in "$LAB_DIR"/dns-*.log "$LAB_DIR/servers.log"; do
    (($(stat -c %s "$log") > 50000000)) && : >"$log"
  done
  return 0
}
sampler() {
  set +e
  local m
  for ((m = 0; m <= MINUTES; m++)); do
    while (($(date +%s) < T0 + 60 * m)); do
      look_fds
      sleep "$(( T0 + 60 * m - $(date +%s) < 5 ? 1 : 5 ))"
    done
    # The last row waits for the load generator's last state (it lets the
    # pages in flight finish first).
    ((m == MINUTES)) && lab_wait 60 bash -c "! kill -0 $LOAD_PID"
    sample "$m"
    (( m % 5 == 0 )) && echo "[$(date +%T)] minute $m: $(tail -n 1 "$OUT/soak.csv")"
  done
}
sampler &
SAMPLER=$!
LAB_PIDS+=("$SAMPLER")

for e in "${events[@]}"; do
  read -r at what <<<"$e"
  while (($(date +%s) < T0 + at)); do sleep 1; done
  case $what in
    handover) handover ;;
    suspend) suspend ;;
    server) server_restart ;;
    kill) kill_service ;;
  esac
done
while (($(date +%s) < T0 + D)); do sleep 1; done
wait "$SAMPLER" 2>/dev/null || true
kill -0 "$LOAD_PID" 2>/dev/null && timeline end "the load generator had not finished 60 s after the end"
timeline end "$(tail -n 1 "$LAB_DIR/load.out")"

# --- afterwards: the first physical state back, disconnect, stop
((ON_WL0)) || { default_routes wl0 add; ON_WL0=1; }
netext stop "$SMART" >/dev/null 2>&1 || true
lab_wait 15 bash -c "[[ \$(status $SMART) == 1 ]]" || true
final=changed
lab_wait 5 bash -c "diff -q <(service_lab_snapshot) $LAB_DIR/baseline" && final=same || true
timeline stop "status $(status "$SMART") after disconnecting; routes, rules, addresses and DNS against before: $final"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" 2>/dev/null || true

rc=0
python3 "$soak/soak_report.py" summary "$OUT" "$MINUTES" "$H" || rc=$?
# The logs are in OUT_DIR/logs; the lab's exit trap need not print them again.
soak_save_logs
rm -f "$LAB_DIR"/*.log
elapsed=$((SECONDS - SOAK_START))
echo "soak: elapsed $((elapsed / 60)) min $((elapsed % 60)) s; $OUT/summary.txt, $OUT/soak.csv, $OUT/soak.png"
exit $rc
