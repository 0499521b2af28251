#!/usr/bin/env bash
# How long a connection takes, and how long traffic stops when the link in
# use goes away, with the real service in the service labs' namespaces (the
# client with wl0 and en0, awg-peer with obfuscation as the VPN server).
#   bench/service/connect_time.sh BUILD_DIR [ROUNDS=5] [MODE=full|smart]
# Each round, from `velkora connect` (as an ordinary user) to:
#   connected  the command returned, the service saying the tunnel is up
#   settings   the tunnel's routing table has its routes
#   handshake  the server saw the handshake
#   byte       the first UDP echo through the tunnel came back
# then the handover gap: wl0's default routes taken away while an echo goes
# every 5 ms through the tunnel; the longest silence until answers resume
# (they then come through en0). Prints medians and worst over the rounds,
# each with its ratio to the goal of one second. Root; not part of
# scripts/test; takes the lab lock (ZAVO_LAB_LOCK=FILE to run beside labs).
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
here=$(cd "$bench/../../tests/lab" && pwd)
BUILD=$(cd "${1:?usage: connect_time.sh BUILD_DIR [ROUNDS]}" && pwd)
ROUNDS=${2:-5}
MODE=${3:-full}
[[ $MODE == full || $MODE == smart ]] || { echo "MODE is full or smart"; exit 2; }
SERVICE=$BUILD/extension/zavo-packet-tunnel
VELKORA=$BUILD/app/cli/velkora
AWG=$BUILD/tools/awg_peer/awg-peer
for p in "$SERVICE" "$VELKORA" "$AWG"; do [[ -x $p ]] || { echo "missing $p: build it first"; exit 2; }; done
source "$here/lib.sh"
source "$here/router_lib.sh"
source "$here/service_lib.sh"
service_lab_init ctb
P=ctb$$
C=${P}c
service_lab_topology en0
service_lab_vpn_server
ALICE=64021
service_lab_files "$VELKORA" "$SERVICE"
printf 'nameserver %s\n' "$DIRECT_DNS_A" >"$LAB_ETC/resolv.conf"
service_lab_start_service "$SERVICE"
mkdir -p "$LAB_DIR/files" "$LAB_DIR/home"
chown "$ALICE:$ALICE" "$LAB_DIR/home"
chmod 0755 "$LAB_DIR/files"
velkora() {
  ip netns exec "$C" setpriv --reuid="$ALICE" --regid="$ALICE" --groups="$LAB_START_GID" \
    env -i PATH=/usr/bin:/bin HOME="$LAB_DIR/home" ZAVO_RUNTIME_DIR="$RUN" \
    ZAVO_BUNDLE_DIR="$LAB_DIR/bundles" ZAVO_RESOURCE_DIR="$LAB_DIR/resources" "$VELKORA" "$@" \
    >>"$LAB_DIR/velkora.log" 2>&1 </dev/null
}
service_lab_profile >"$LAB_DIR/files/profile.conf"
chmod 0644 "$LAB_DIR/files/profile.conf"
velkora import "$LAB_DIR/files/profile.conf"
velkora routing set "$MODE"
probe() { ip netns exec "$C" python3 "$bench/connect_probe.py" "$@"; }
# A foreign server: through the tunnel in both modes (in smart, the core
# relays the flow through its second stack).
TARGET=198.51.100.10

connects=() handovers=()
for round in $(seq "$ROUNDS"); do
  # A fresh start: the server forgets the session, as after a long pause.
  ip netns exec "${P}v" wg set "${P}wg" peer "$(echo "$KC" | wg pubkey)" remove
  ip netns exec "${P}v" wg set "${P}wg" peer "$(echo "$KC" | wg pubkey)" allowed-ips "$TUN4/32,$TUN6/128"
  connects+=("$(probe connect --target $TARGET --server-ns "${P}v" --server-iface "${P}wg" -- \
    ip netns exec "$C" setpriv --reuid="$ALICE" --regid="$ALICE" --groups="$LAB_START_GID" \
    env -i PATH=/usr/bin:/bin HOME="$LAB_DIR/home" ZAVO_RUNTIME_DIR="$RUN" \
    ZAVO_BUNDLE_DIR="$LAB_DIR/bundles" ZAVO_RESOURCE_DIR="$LAB_DIR/resources" "$VELKORA" connect)")
  echo "round $round: connect ${connects[-1]}"
  # Both families: Wi-Fi gone, as the link's own loss would take them.
  handovers+=("$(probe handover --target $TARGET -- bash -c "ip -n $C route del default via 192.0.2.1 dev wl0 metric 100;
    ip -n $C -6 route del default via 2001:db8:1::1 dev wl0 metric 100")")
  echo "round $round: handover ${handovers[-1]}"
  default_routes wl0 add
  sleep 1
  velkora disconnect
done

echo "mode: $MODE"
python3 - "${connects[@]}" -- "${handovers[@]}" <<'PY'
import json, statistics, sys
args = sys.argv[1:]
split = args.index("--")
connects = [json.loads(a) for a in args[:split]]
handovers = [json.loads(a) for a in args[split + 1:]]
def row(name, values):
    values = [v for v in values if v is not None]
    if not values:
        print(f"{name:<36} no value"); return
    med, worst = statistics.median(values), max(values)
    print(f"{name:<36} median {med:7.1f} ms (x{med / 1000:.2f} of 1 s)   worst {worst:7.1f} ms (x{worst / 1000:.2f})")
print(f"--- {len(connects)} rounds")
row("connect -> connected (status 3)", [c.get("accepted") for c in connects])
row("connect -> settings applied", [c.get("settings") for c in connects])
row("connect -> first handshake", [c.get("handshake") for c in connects])
row("connect -> first byte", [c.get("byte") for c in connects])
row("handover gap (wl0 lost -> en0)", [h.get("gap") for h in handovers])
PY
lab_cleanup
