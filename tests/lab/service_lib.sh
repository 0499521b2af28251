# The service labs' common set-up, on top of lib.sh and router_lib.sh: the
# client namespace ($C) with Wi-Fi wl0 on network A (and, when asked, wired
# en0 on network B), the VPN server namespace running awg-peer with
# obfuscation, the router lab's internet, and the files the real service
# reads (bundle descriptions naming the lab's programs, the shipped catalog
# with the lab's stand-ins, the namespace's own resolver file).
# Source it after lab_init; set P, C and AWG first.

# service_lab_init NAME: lab_init, the programs every service lab needs, and
# the ISP resolver standing in for the public ones (direct DNS goes there).
service_lab_init() {
  lab_init "$1"
  command -v wg >/dev/null || lab_skip "wireguard-tools is not installed"
  command -v dnsmasq >/dev/null || lab_skip "dnsmasq is not installed"
  command -v setpriv >/dev/null || lab_skip "setpriv is not installed"
  export ZAVO_PUBLIC_RESOLVERS=$DIRECT_DNS_A
  export ZAVO_ENDPOINT_RESOLVERS=$DIRECT_DNS_A
}

# service_lab_topology [en0]: namespaces, links, routes, servers and DNS.
# With SERVICE_LAB_CLIENT_GIVEN=1, $C already names a network namespace (a
# booted container's) and is not made here.
service_lab_topology() {
  [[ ${SERVICE_LAB_CLIENT_GIVEN:-0} == 1 ]] || lab_ns "$C"
  lab_ns "${P}v"
  lab_ns "${P}i"
  service_lab_client_links "${1:-}"
  lab_link "${P}v" "${P}v0" 192.0.2.34/28 "${P}i" "${P}i2" 192.0.2.33/28 2001:db8:3::2/64 2001:db8:3::1/64
  local ns
  for ns in "${P}v" "${P}i"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  done
  ip -n "${P}v" route add default via 192.0.2.33
  ip -n "${P}v" -6 route add default via 2001:db8:3::1
  ip -n "${P}i" route add 192.0.2.64/28 via 192.0.2.34
  ip -n "${P}i" -6 route add 2001:db8:100::/64 via 2001:db8:3::2
  router_start_servers
  router_start_dns
}

# service_lab_client_links [en0]: the client's wl0 (and en0) to the internet
# namespace, with their default routes; again after the client's namespace
# was made anew (a container that rebooted).
service_lab_client_links() {
  lab_link "$C" wl0 $PHYS_A/28 "${P}i" "${P}i0" 192.0.2.1/28 $PHYS_A6/64 2001:db8:1::1/64
  if [[ ${1:-} == en0 ]]; then
    lab_link "$C" en0 $PHYS_B/28 "${P}i" "${P}i1" 192.0.2.17/28 $PHYS_B6/64 2001:db8:2::1/64
  fi
  ip netns exec "$C" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  default_routes wl0 add
  if [[ ${1:-} == en0 ]]; then default_routes en0 add; fi
}

default_routes() {  # default_routes wl0|en0 add|del
  local dev=$1 op=$2
  if [[ $dev == wl0 ]]; then
    ip -n "$C" route "$op" default via 192.0.2.1 dev wl0 metric 100
    ip -n "$C" -6 route "$op" default via 2001:db8:1::1 dev wl0 metric 100
  else
    ip -n "$C" route "$op" default via 192.0.2.17 dev en0 metric 200
    ip -n "$C" -6 route "$op" default via 2001:db8:2::1 dev en0 metric 200
  fi
}

# service_lab_vpn_server: awg-peer with obfuscation; sets KC (the client's
# private key, for the profile), SERVER_PUB and OBFUSCATION.
service_lab_vpn_server() {
  KC=$(wg genkey)
  local ks client_pub
  ks=$(wg genkey)
  client_pub=$(echo "$KC" | wg pubkey)
  SERVER_PUB=$(echo "$ks" | wg pubkey)
  OBFUSCATION=$'Jc = 4\nJmin = 40\nJmax = 90\nS1 = 15\nS2 = 18\nH1 = 123456-123500\nH2 = 67543-67550\nH3 = 123123-123200\nH4 = 32345-32350'
  cat >"$LAB_DIR/server.conf" <<CONF
[Interface]
PrivateKey = $ks
ListenPort = 51821
$OBFUSCATION
[Peer]
PublicKey = $client_pub
AllowedIPs = $TUN4/32, $TUN6/128
CONF
  router_vpn_interface
}

# service_lab_profile: the client's profile for that server, as a user
# would import it.
service_lab_profile() {
  cat <<CONF
[Interface]
PrivateKey = $KC
Address = $TUN4/32, $TUN6/128
DNS = $TUNNEL_DNS
MTU = 1420
$OBFUSCATION

[Peer]
PublicKey = $SERVER_PUB
AllowedIPs = 0.0.0.0/0, ::/0
Endpoint = $VPN_ENDPOINT
PersistentKeepalive = 25
CONF
}

# service_lab_files APP_PROGRAM SERVICE_PROGRAM [LISTED_NETWORK]: the bundle
# descriptions, the lab catalog (203.0.113.0/25 and 2001:db8:e::/48 as the
# Russian networks, direct.example as a direct domain and, if given, the
# lab's listed network as one of telegram's) and the namespace's resolver
# file directory. Sets RUN, STATE, SOCK and LAB_ETC, and the exit trap.
service_lab_files() {
  local app=$1 service=$2 listed=${3:-}
  chmod 0711 "$LAB_DIR"
  RUN=$LAB_DIR/run
  STATE=$LAB_DIR/state
  SOCK=$RUN/netext.sock
  mkdir -p "$LAB_DIR/bundles" "$LAB_DIR/resources"
  chmod 0755 "$LAB_DIR/bundles" "$LAB_DIR/resources"
  service_lab_bundle com.zavovpn.ZavoMac "$(readlink -f "$app")"
  service_lab_bundle com.zavovpn.ZavoMac.PacketTunnelSystem "$(readlink -f "$service")"
  local catalog=$LAB_DIR/resources/ZavoMacCore_RoutingKit.bundle
  mkdir -p "$catalog"
  python3 - "$RESOURCES" "$catalog" "$LAB_DIRECT_DOMAIN" "$listed" "${LAB_RU_PREFIXES[@]}" <<'PY'
import json, sys
src, dst, direct, listed, *ru = sys.argv[1:]
s = json.load(open(f"{src}/services.json"))
s["directDomains"].append(direct)
if listed:
    for service in s["services"]:
        if service["id"] == "telegram":
            service["cidrs"].append(listed)
json.dump(s, open(f"{dst}/services.json", "w"))
r = json.load(open(f"{src}/ru-networks.json"))
r["cidrs"] = ru
json.dump(r, open(f"{dst}/ru-networks.json", "w"))
PY
  chmod -R a+rX "$LAB_DIR/resources"
  LAB_ETC=/etc/netns/$C
  mkdir -p "$LAB_ETC"
  # set -e is on: without set +e the "(exit $rc)" would end the trap before
  # lab_cleanup runs.
  trap 'rc=$?; set +e; rm -rf "$LAB_ETC"; (exit $rc); lab_cleanup' EXIT
}

service_lab_bundle() {  # service_lab_bundle IDENTIFIER PROGRAM
  cat >"$LAB_DIR/bundles/$1.json" <<JSON
{"CFBundleIdentifier": "$1", "CFBundleVersion": "0.1.0", "CFBundleShortVersionString": "0.1.0",
 "ZavoDisplayVersion": "0.1.0", "ZavoTeamIdentifier": "ZAVOVPN001",
 "ZavoMachService": "ZAVOVPN001.com.zavovpn.ZavoMac.vault",
 "ZavoKeychainAccessGroup": "ZAVOVPN001.com.zavovpn.ZavoMac", "ZavoExecutables": ["$2"]}
JSON
  chmod 0644 "$LAB_DIR/bundles/$1.json"
}

# Labs have no polkit: members of this group may start tunnels (the
# service's fallback where polkit does not run). Users of the lab get it with
# setpriv --groups="$LAB_START_GID".
export LAB_START_GID=64100  # exported: helpers run in `bash -c` need it too

# service_lab_start_service SERVICE_PROGRAM: the service as root in $C.
service_lab_start_service() {
  ip netns exec "$C" env ZAVO_BUNDLE_DIR="$LAB_DIR/bundles" ZAVO_RESOURCE_DIR="$LAB_DIR/resources" \
    "$1" --runtime-dir "$RUN" --state-dir "$STATE" --start-group "$LAB_START_GID" >>"$LAB_DIR/service.log" 2>&1 &
  SERVICE_PID=$!
  LAB_PIDS+=("$SERVICE_PID")
  lab_wait 10 test -S "$SOCK" || { echo "FAIL the service did not start"; exit 1; }
}

# What the client namespace looks like (lifetimes left out), for comparing
# before a tunnel and after it.
service_lab_snapshot() {
  {
    ip -n "$C" -o link show | sed 's/^[0-9]*: //' | awk '{print $1}'
    ip -n "$C" -4 addr show; ip -n "$C" -6 addr show
    ip -n "$C" -4 route show table all; ip -n "$C" -6 route show table all
    ip -n "$C" -4 rule show; ip -n "$C" -6 rule show
    ip netns exec "$C" nft list ruleset
    cat "$LAB_ETC/resolv.conf"
  } | grep -vE 'valid_lft|preferred_lft'
}

# Link-local addresses finish duplicate address detection in the background;
# a baseline waits for it so that "tentative" and its local routes settle.
service_lab_baseline() {
  lab_wait 10 bash -c "! ip -n $C -6 addr show | grep -q tentative" || true
  service_lab_snapshot >"$LAB_DIR/baseline"
}

# service_lab_restored: the namespace against the baseline, "same" or what
# changed; the kernel may still be finishing a removal, so a few tries.
service_lab_restored() {
  local try
  for try in $(seq 25); do
    service_lab_snapshot >"$LAB_DIR/now"
    diff "$LAB_DIR/baseline" "$LAB_DIR/now" >"$LAB_DIR/diff" && { echo same; return; }
    sleep 0.2
  done
  echo "changed: $(tr '\n' ' ' <"$LAB_DIR/diff" | head -c 600)"
}

# The service's TUN in the client namespace (the link with its queue length).
service_lab_tun() { ip -n "$C" -o link show | sed -n 's/^[0-9]*: \([^:@]*\).*qlen 4096.*/\1/p' | head -n 1; }

# Who a server saw for a fetch: service_lab_peer DNS_SERVER TARGET.
service_lab_peer() { jf "$(client --dns "$1" fetch "$2")" 'd.get("peer")'; }

# A user talking to the service over the control socket with the lab's
# clients: set ALICE (the uid), NETEXT and TLC (the programs) first.
as_alice() {
  setpriv --reuid="$ALICE" --regid="$ALICE" --groups="$LAB_START_GID" env ZAVO_RUNTIME_DIR="$RUN" \
    ZAVO_BUNDLE_DIR="$LAB_DIR/bundles" "$@"
}
netext() { as_alice "$NETEXT" "$SOCK" "$@"; }
tlc() { as_alice "$TLC" "$SOCK" "$@"; }
status() { netext status "$1"; }
service_lab_connect() {  # ID: start and wait for status 3; prints the status
  netext start "$1" >/dev/null
  lab_wait 30 bash -c "[[ \$(status $1) == 3 ]]" || true
  status "$1"
}
service_lab_disconnect() {  # ID: stop and wait for status 1; prints the status
  netext stop "$1" >/dev/null
  lab_wait 15 bash -c "[[ \$(status $1) == 1 ]]" || true
  status "$1"
}
