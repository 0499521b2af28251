#!/usr/bin/env bash
# The routing provider end to end: the real service (zavo-packet-tunnel) in a
# client namespace with two physical links, wl0 (Wi-Fi, network A) and en0
# (wired, network B), awg-peer with obfuscation as the VPN server, and the
# router lab's internet (web, echo and DNS servers). An unprivileged user
# stores the profile through the vault, saves a configuration over the
# control socket and starts the tunnel; the checks look at what each server
# saw (the tunnel's inner address or the physical one), the statistics
# message, handover and suspension, and that a stop or a refused start
# leaves the namespace exactly as it was.
#   tunnel_service.sh SERVICE NETEXT_CLIENT TUNNEL_LAB_CLIENT VAULT_CLIENT AWG_PEER
here=$(cd "$(dirname "$0")" && pwd)
SERVICE=$1
NETEXT=$2
TLC=$3
VAULT=$4
AWG=$5
source "$here/lib.sh"
source "$here/router_lib.sh"
source "$here/service_lib.sh"
service_lab_init tsv

P=tsv$$
C=${P}c

# --- topology (as router_lab, with the client's links named wl0 and en0) and
# the VPN server; the client's key goes into the profile
service_lab_topology en0
service_lab_vpn_server

# --- the service: its own bundle descriptions, catalog and resolver file
ALICE=64001
service_lab_files "$VAULT" "$SERVICE" "$LAB_SITE_NETWORK"
ORIGINAL=$'nameserver 203.0.113.53\n'
printf '%s' "$ORIGINAL" >"$LAB_ETC/resolv.conf"

service_lab_start_service "$SERVICE"

export -f as_alice netext status
export ALICE RUN LAB_DIR NETEXT SOCK
# One line of every connection status change of alice's configurations.
as_alice "$NETEXT" "$SOCK" watch >"$LAB_DIR/watch.log" 2>&1 &
LAB_PIDS+=($!)
lab_wait 10 grep -q subscribed "$LAB_DIR/watch.log"

# --- the profile, stored through the vault by alice
service_lab_profile >"$LAB_DIR/profile.conf"
chmod 0644 "$LAB_DIR/profile.conf"
stored=$(as_alice "$VAULT" store "$LAB_DIR/profile.conf")
ACCOUNT=${stored#account }
expect "the vault stores alice's profile" "$(grep -cE '^user/64001/profile/[0-9a-f-]{36}$' <<<"$ACCOUNT")" 1

service_lab_baseline
restored() { service_lab_restored; }
tun_dev() { service_lab_tun; }
peer_of() { service_lab_peer "$@"; }
connect() { service_lab_connect "$1"; }
disconnect() { service_lab_disconnect "$1"; }
stat_field() { jf "$1" "$2" ; }

echo "--- mode full, the default routing (no routing settings stored)"
FULL=$(tlc save "$ACCOUNT")
# The VPN server is unreachable at first: the tunnel runs, no handshake yet.
ip -n "${P}i" route add blackhole 192.0.2.34/32
expect "connected" "$(connect "$FULL")" 3
s0=$(tlc stats "$FULL")
expect "statistics before the first handshake: counters, no handshake time" \
  "$(stat_field "$s0" 'sorted(d.keys())')" "['receivedBytes', 'sentBytes']"
ip -n "${P}i" route del blackhole 192.0.2.34/32
handshake() { client fetch 198.51.100.10 >/dev/null; [[ $(tlc stats "$FULL") == *lastHandshake* ]]; }
lab_wait 40 handshake || true
TUN=$(tun_dev)
expect "the system resolver is the profile's DNS server" "$(grep -c "^nameserver $TUNNEL_DNS\$" "$LAB_ETC/resolv.conf")" 1
expect "a foreign server sees the tunnel" "$(peer_of $TUNNEL_DNS 198.51.100.10)" "$TUN4"
expect "a name looked up through the tunnel's DNS, fetched through the tunnel" \
  "$(peer_of $TUNNEL_DNS www.foreign.example)" "$TUN4"
expect "the profile's DNS server saw the query from the tunnel" \
  "$(dns_log_count "query\[A\] www\.foreign\.example from $TUN4" tunnel)" 1
expect "an IPv6 server sees the tunnel's IPv6 address" \
  "$(jf "$(client fetch 2001:db8:f::12)" 'd.get("peer")')" "$TUN6"
expect "the VPN server's endpoint stays on the physical network for the service's sockets" \
  "$(ip -n "$C" route get 192.0.2.34 mark 0x7a760001 | grep -c 'dev wl0')" 1
expect "  and for nobody else" "$(ip -n "$C" route get 192.0.2.34 | grep -c "dev $TUN")" 1
expect "a local network stays direct (bypass)" "$(ip -n "$C" route get 192.168.7.7 2>&1 | grep -c "dev $TUN")" 0
expect "  as an exception in the tunnel's table" "$(ip -n "$C" route show table 31350 | grep -c '^throw 192.168.0.0/16')" 1

echo "--- statistics"
s1=$(tlc stats "$FULL")
expect "the reply has both counters" "$(stat_field "$s1" 'sorted(d.keys())[-2:]')" "['receivedBytes', 'sentBytes']"
expect "a handshake time once traffic flowed" "$(stat_field "$s1" 'd.get("lastHandshake", 0) > 1e9')" True
expect "a download through the tunnel is byte-exact" \
  "$(jf "$(client download 198.51.100.10 2000000)" '[d["ok"], d["peer"]]')" "[True, '$TUN4']"
s2=$(tlc stats "$FULL")
expect "the counters grow" \
  "$(python3 -c "import json,sys; a=json.loads(sys.argv[1]); b=json.loads(sys.argv[2]); print(b['receivedBytes'] >= a['receivedBytes'] + 2000000 and b['sentBytes'] > a['sentBytes'])" "$s1" "$s2")" True
expect "another message gets no data" "$(netext message "$FULL" 02)" none
expect "two bytes get no data" "$(netext message "$FULL" 0101)" none

echo "--- handover: the default route moves from wl0 to en0 during a download"
: >"$LAB_DIR/watch.before"; cp "$LAB_DIR/watch.log" "$LAB_DIR/watch.before"
client download 198.51.100.10 40000000 >"$LAB_DIR/download.json" &
DL=$!
sleep 1
running_at_handover=$(kill -0 $DL 2>/dev/null && echo yes || echo no)
default_routes wl0 del
wait $DL || true
expect "the download was still running when the route moved" "$running_at_handover" yes
expect "the download completes byte-exact" "$(jf "$(cat "$LAB_DIR/download.json")" 'd["ok"]')" True
lab_wait 10 bash -c "[[ \$(status $FULL) == 3 ]]" || true
changes() { diff "$LAB_DIR/watch.before" "$LAB_DIR/watch.log" | sed -n 's/^> \([0-9]\)$/\1/p' | tr '\n' ' '; }
# The session manager shows the provider's reasserting flag as it reads it
# when it gets round to it, so a very quick handover can go unseen: then no
# status change at all, never anything but 4 followed by 3.
seen=$(changes || true)
[[ -z $seen ]] && echo "note: the handover was quicker than the session manager's status update"
expect "status 4 then 3 (one handover), or no visible change" "$([[ $seen == "4 3 " || -z $seen ]] && echo yes)" yes
expect "the tunnel now leaves through en0" "$(( $(ip netns exec "$C" ss -uanp | grep -c '%en0') >= 1 ))" 1
expect "the VPN server sees the client from network B" \
  "$(ip netns exec "${P}v" wg show "${P}wg" endpoints | grep -c "$PHYS_B:")" 1
expect "a new flow still goes through the tunnel" "$(peer_of $TUNNEL_DNS 198.51.100.12)" "$TUN4"

echo "--- suspension: no physical network, then one back"
cp "$LAB_DIR/watch.log" "$LAB_DIR/watch.before"
default_routes en0 del
lab_wait 10 bash -c "[[ \$(status $FULL) == 4 ]]" || true
expect "suspended shows as 4" "$(status "$FULL")" 4
default_routes en0 add
lab_wait 15 bash -c "[[ \$(status $FULL) == 3 ]]" || true
expect "back to 3" "$(status "$FULL")" 3
expect "traffic flows again" "$(peer_of $TUNNEL_DNS 198.51.100.10)" "$TUN4"
default_routes wl0 add
lab_wait 10 bash -c "[[ \$(status $FULL) == 3 ]]" || true

echo "--- stop restores everything"
expect "disconnected" "$(disconnect "$FULL")" 1
expect "routes, rules, addresses and DNS as before" "$(restored)" same
expect "no statistics after the stop" "$(tlc stats "$FULL" | grep -c receivedBytes)" 0

echo "--- mode full, include only 198.51.100.0/24 and 2001:db8:f::/48"
INC=$(tlc save "$ACCOUNT" --split include --route 198.51.100.0/24 --route 2001:db8:f::/48)
expect "connected" "$(connect "$INC")" 3
expect "a listed network goes through the tunnel" "$(peer_of $TUNNEL_DNS 198.51.100.10)" "$TUN4"
expect "an unlisted network goes direct" "$(peer_of $TUNNEL_DNS 203.0.113.10)" "$PHYS_A"
expect "the profile's DNS server is still reached through the tunnel" \
  "$(ip -n "$C" route get $TUNNEL_DNS | grep -c "dev $(tun_dev)")" 1
expect "disconnected" "$(disconnect "$INC")" 1
expect "restored" "$(restored)" same

echo "--- mode full, exclude 203.0.113.0/24, no LAN bypass"
EXC=$(tlc save "$ACCOUNT" --split exclude --route 203.0.113.0/24 --no-bypass)
expect "connected" "$(connect "$EXC")" 3
expect "an excluded network goes direct" "$(peer_of $TUNNEL_DNS 203.0.113.10)" "$PHYS_A"
expect "everything else through the tunnel" "$(peer_of $TUNNEL_DNS 198.51.100.12)" "$TUN4"
expect "without the bypass a local network enters the tunnel" \
  "$(ip -n "$C" route get 192.168.7.7 | grep -c "dev $(tun_dev)")" 1
expect "disconnected" "$(disconnect "$EXC")" 1
expect "restored" "$(restored)" same

echo "--- mode smart"
SMART=$(tlc save "$ACCOUNT" --mode smart)
expect "connected" "$(connect "$SMART")" 3
expect "the system resolver is the core's" "$(grep -c "^nameserver $CORE_DNS\$" "$LAB_ETC/resolv.conf")" 1
r=$(dns $CORE_DNS www.foreign.example A)
expect "the core answers a foreign name with a synthetic address" "$(jf "$r" 'syn(recs(d, "A")[0])')" True
expect "a foreign name goes through the tunnel" "$(peer_of $CORE_DNS www.foreign.example)" "$TUN4"
expect "a Russian network goes direct" "$(peer_of $CORE_DNS shop.ru.example)" "$PHYS_A"
expect "a direct domain goes direct" "$(peer_of $CORE_DNS portal.direct.example)" "$PHYS_A"
expect "the direct name was asked at the ISP resolver from the physical address" \
  "$(dns_log_count "query\[A\] portal\.direct\.example from $PHYS_A" a)" 1
expect "disconnected" "$(disconnect "$SMART")" 1
expect "restored" "$(restored)" same

echo "--- mode sites: telegram and one site"
SITES=$(tlc save "$ACCOUNT" --mode sites --service telegram --site $LAB_SITE)
expect "connected" "$(connect "$SITES")" 3
expect "the listed site goes through the tunnel" "$(peer_of $CORE_DNS www.listed.example)" "$TUN4"
expect "a network of a listed service goes through the tunnel" "$(peer_of $CORE_DNS net.lab.example)" "$TUN4"
expect "anything else goes direct" "$(peer_of $CORE_DNS other.unlisted.example)" "$PHYS_A"
r=$(dns $CORE_DNS other.unlisted.example A)
expect "the core answers DNS in mode sites" "$(jf "$r" 'd["rcode"]')" 0
expect "disconnected" "$(disconnect "$SITES")" 1
expect "restored" "$(restored)" same

echo "--- refused starts leave nothing applied"
V1=$(tlc save "$ACCOUNT" --schema 1)
netext start "$V1" >/dev/null
lab_wait 10 bash -c "[[ \$(status $V1) == '1 ZavoVPN 3' ]]" || true
expect "schema version 1 fails with code 3" "$(status "$V1")" "1 ZavoVPN 3"
expect "  nothing applied" "$(restored)" same
MISSING=$(tlc save "user/$ALICE/profile/0badc0de-0000-4000-8000-000000000000")
netext start "$MISSING" >/dev/null
lab_wait 10 bash -c "[[ \$(status $MISSING) == '1 ZavoVPN 3' ]]" || true
expect "a missing vault item fails with code 3" "$(status "$MISSING")" "1 ZavoVPN 3"
expect "  nothing applied" "$(restored)" same
# Bob's profile named in alice's configuration: refused before the vault is read.
BOB_STORED=$(setpriv --reuid=64002 --regid=64002 --groups="$LAB_START_GID" env ZAVO_RUNTIME_DIR="$RUN" \
  ZAVO_BUNDLE_DIR="$LAB_DIR/bundles" "$VAULT" store "$LAB_DIR/profile.conf")
OTHER=$(tlc save "${BOB_STORED#account }")
netext start "$OTHER" >/dev/null
lab_wait 10 bash -c "[[ \$(status $OTHER) == '1 ZavoVPN 3' ]]" || true
expect "another user's profile fails with code 3" "$(status "$OTHER")" "1 ZavoVPN 3"
expect "the rejections were logged without details" \
  "$(grep -c 'Tunnel configuration was rejected' "$LAB_DIR/service.log")" 3
# No DNS server: it parses, but this edition cannot run it. The vault would
# refuse it, so it is put into the store directly.
grep -v '^DNS' "$LAB_DIR/profile.conf" >"$LAB_DIR/no-dns.conf"
BAD_ACCOUNT="user/$ALICE/profile/0badc0de-0000-4000-8000-000000000001"
expect "the unchecked profile is planted" "$("$TLC" "$STATE/keychain" plant "$BAD_ACCOUNT" "$LAB_DIR/no-dns.conf" "$(readlink -f "$SERVICE")")" ok
BAD=$(tlc save "$BAD_ACCOUNT")
netext start "$BAD" >/dev/null
lab_wait 20 bash -c "[[ \$(status $BAD) == '1 ZavoVPN 2' ]]" || true
expect "a profile failing the edition check fails with code 2" "$(status "$BAD")" "1 ZavoVPN 2"
expect "  nothing applied" "$(restored)" same

echo "--- no physical network: code 2 after 12 s"
default_routes wl0 del
default_routes en0 del
t0=$SECONDS
netext start "$FULL" >/dev/null
lab_wait 30 bash -c "[[ \$(status $FULL) == '1 ZavoVPN 2' ]]" || true
elapsed=$((SECONDS - t0))
expect "fails with code 2" "$(status "$FULL")" "1 ZavoVPN 2"
expect "after 12 seconds (took ${elapsed} s)" "$((elapsed >= 11 && elapsed <= 16))" 1
default_routes wl0 add
default_routes en0 add
expect "  nothing applied" "$(restored)" same

echo "--- and a start afterwards works again"
expect "connected" "$(connect "$FULL")" 3
expect "through the tunnel" "$(peer_of $TUNNEL_DNS 198.51.100.10)" "$TUN4"

echo "--- the service killed while connected: nothing leaks, the tunnel comes back by itself"
kill -KILL "$SERVICE_PID"
wait "$SERVICE_PID" 2>/dev/null || true
expect "the TUN went with the service" "$(tun_dev)" ""
expect "meanwhile a foreign server is refused, not reached around the tunnel" \
  "$(lab_udp_send "$C" 198.51.100.10)" "Operation not permitted"
expect "  over IPv6 too" "$(lab_udp_send "$C" 2001:db8:f::10)" "Operation not permitted"
expect "  and a fetch fails" "$(jf "$(client fetch 198.51.100.10)" 'd["ok"]')" False
expect "  and no DNS query leaves for the ISP resolver" \
  "$(jf "$(client --dns 203.0.113.53 fetch www.foreign.example)" 'd["ok"]')" False
service_lab_start_service "$SERVICE"
lab_wait 30 bash -c "[[ \$(status $FULL) == 3 ]]" || true
expect "the restarted service brought the tunnel back" "$(status "$FULL")" 3
expect "  through the tunnel again" "$(peer_of $TUNNEL_DNS 198.51.100.10)" "$TUN4"
echo "--- stopped by the system while connected (an upgrade): the guard stays until it is back"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || true
expect "the guard is left in place" "$(ip netns exec "$C" nft list tables | grep -c zavo_guard)" 1
expect "  and holds" "$(lab_udp_send "$C" 198.51.100.10)" "Operation not permitted"
service_lab_start_service "$SERVICE"
lab_wait 30 bash -c "[[ \$(status $FULL) == 3 ]]" || true
expect "back after the restart" "$(status "$FULL")" 3
expect "disconnected" "$(disconnect "$FULL")" 1
expect "  nothing of ours left: routes, rules, guard, DNS" "$(restored)" same
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || true
expect "restored after the service exits" "$(restored)" same
router_done "tunnel service"
