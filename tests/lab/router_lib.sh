# shellcheck shell=bash
# The router-mode lab: three namespaces around the routing core.
#
#   client (${P}c)  the TUN that core_driver creates (${P}tun) and two
#                   physical links, ${P}c0 (network A) and ${P}c1 (network B)
#   vpn (${P}v)     awg-peer with obfuscation (junk packets, padding, header
#                   values) as the VPN server; forwards the tunnel's traffic
#                   to the internet namespace without NAT
#   internet (${P}i) the "ISP" of both client networks and of the VPN server,
#                   plus dnsmasq, web, TCP echo and UDP echo servers on
#                   "foreign" and "Russian" addresses
#
# Every server sees the client either as the tunnel's inner address
# (192.0.2.66 / 2001:db8:100::2: the flow came through the VPN) or as the
# client's address on the physical network (192.0.2.2 on A, 192.0.2.18 on B:
# it came directly). Only documentation ranges are used, plus the core's
# synthetic ranges and DNS address, which live only inside the client's TUN.
#
# Source lib.sh first, then this file; call router_args "$@", router_lab
# PREFIX, write a policy (router_policy_smart/_sites FILE), then
# router_start_core POLICY_FILE.
here=${here:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
RESOURCES=${ZAVO_ROUTING_RESOURCES:-$here/../../kits/routing/resources/ZavoMacCore_RoutingKit.bundle}

# router_args CORE_DRIVER AWG_PEER LAB_POLICY: the programs every scenario gets.
router_args() {
  DRIVER=$1
  AWG=$2
  LAB_POLICY=$3
}

# The lab's policies, compiled from the shipped catalog by lab-policy.
router_policy_smart() {
  local args=(--resources "$RESOURCES" --mode smart --direct-domain "$LAB_DIRECT_DOMAIN" --direct-ipv6) c
  for c in "${LAB_RU_PREFIXES[@]}"; do args+=(--ru-cidr "$c"); done
  "$LAB_POLICY" "${args[@]}" >"$1"
}
router_policy_sites() {
  "$LAB_POLICY" --resources "$RESOURCES" --mode sites --service telegram --site $LAB_SITE \
    --service-cidr telegram=$LAB_SITE_NETWORK --direct-domain $LAB_DIRECT_DOMAIN --direct-ipv6 >"$1"
}

# Addresses the scenarios talk about.
TUN4=192.0.2.66
TUN6=2001:db8:100::2
PHYS_A=192.0.2.2
PHYS_A6=2001:db8:1::2
PHYS_B=192.0.2.18
PHYS_B6=2001:db8:2::2
VPN_ENDPOINT=192.0.2.34:51821
TUNNEL_DNS=198.51.100.53   # the profile's DNS server, reached through the VPN
DIRECT_DNS_A=203.0.113.53  # the ISP resolver of network A, reached directly
DIRECT_DNS_B=203.0.113.54  # the ISP resolver of network B
CORE_DNS=100.96.0.53       # what the system's DNS settings point at; lives in the TUN
LAB_RU_PREFIXES=(203.0.113.0/25 2001:db8:e::/48)  # stands in for the Russian networks
LAB_DIRECT_DOMAIN=direct.example                  # a lab entry of directDomains
LAB_SITE=listed.example                           # the custom site of mode "sites"
LAB_SITE_NETWORK=203.0.113.192/26                 # a network listed for mode "sites"

# The lab's servers: name=address (router_servers.py).
LAB_SERVERS=(
  foreign-www=198.51.100.10 foreign-www=2001:db8:f::10
  foreign-listed=198.51.100.11
  foreign-other=198.51.100.12 foreign-other=2001:db8:f::12
  foreign-portal=198.51.100.20
  ru-shop=203.0.113.10 ru-shop=2001:db8:e::10
  listed-net=203.0.113.200
)

# Further dnsmasq options (records) a caller may add before router_lab.
ROUTER_DNS_EXTRA=()

# router_lab PREFIX [TUNNEL_IPV6 1|0]: builds the topology and starts every
# server and the VPN server. PREFIX must be unique among running labs.
router_lab() {
  P=$1
  ROUTER_TUNNEL_V6=${2:-1}
  command -v wg >/dev/null || lab_skip "wireguard-tools is not installed"
  command -v dnsmasq >/dev/null || lab_skip "dnsmasq is not installed"
  command -v python3 >/dev/null || lab_skip "python3 is not installed"
  # 2048 flows need as many descriptors in the client, the core and the servers.
  ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

  lab_ns "${P}c"
  lab_ns "${P}v"
  lab_ns "${P}i"
  lab_link "${P}c" "${P}c0" $PHYS_A/28 "${P}i" "${P}i0" 192.0.2.1/28 $PHYS_A6/64 2001:db8:1::1/64
  lab_link "${P}c" "${P}c1" $PHYS_B/28 "${P}i" "${P}i1" 192.0.2.17/28 $PHYS_B6/64 2001:db8:2::1/64
  lab_link "${P}v" "${P}v0" 192.0.2.34/28 "${P}i" "${P}i2" 192.0.2.33/28 2001:db8:3::2/64 2001:db8:3::1/64
  local ns
  for ns in "${P}c" "${P}v" "${P}i"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  for ns in "${P}v" "${P}i"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  done
  # A handover takes a client link down and up again; its IPv6 address stays.
  ip netns exec "${P}c" sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1 net.ipv6.conf.default.keep_addr_on_down=1

  # Client: both networks can carry the default route; A is preferred. The
  # core's sockets are bound to one of them, which selects its route.
  ip -n "${P}c" route add default via 192.0.2.1 dev "${P}c0" metric 100
  ip -n "${P}c" route add default via 192.0.2.17 dev "${P}c1" metric 200
  ip -n "${P}c" -6 route add default via 2001:db8:1::1 dev "${P}c0" metric 100
  ip -n "${P}c" -6 route add default via 2001:db8:2::1 dev "${P}c1" metric 200
  # VPN server: everything else is the internet.
  ip -n "${P}v" route add default via 192.0.2.33
  ip -n "${P}v" -6 route add default via 2001:db8:3::1
  # Internet: the tunnel's inner addresses live behind the VPN server (no NAT).
  ip -n "${P}i" route add 192.0.2.64/28 via 192.0.2.34
  ip -n "${P}i" -6 route add 2001:db8:100::/64 via 2001:db8:3::2

  router_start_servers
  router_start_dns
  router_start_vpn
}

router_start_servers() {
  local server address
  for server in "${LAB_SERVERS[@]}"; do
    address=${server#*=}
    if [[ $address == *:* ]]; then
      ip -n "${P}i" addr add "$address/128" dev lo nodad 2>/dev/null || true
    else
      ip -n "${P}i" addr add "$address/32" dev lo 2>/dev/null || true
    fi
  done
  : >"$LAB_DIR/servers.log"
  lab_bg "${P}i" servers.out python3 "$here/router_servers.py" "$LAB_DIR/servers.log" "${LAB_SERVERS[@]}"
  lab_wait 10 grep -q READY "$LAB_DIR/servers.out" || { echo "FAIL servers did not start"; exit 1; }
}

# One dnsmasq per resolver, each with its own query log (dns-tunnel.log,
# dns-a.log, dns-b.log), so a check can tell which resolver was asked, and
# from which source address.
router_start_dns() {
  local a
  # 40 addresses for one name: its answer is larger than 512 bytes.
  : >"$LAB_DIR/hosts"
  for a in $(seq 100 139); do echo "198.51.100.$a many.foreign.example" >>"$LAB_DIR/hosts"; done
  router_dnsmasq tunnel $TUNNEL_DNS
  router_dnsmasq a $DIRECT_DNS_A
  router_dnsmasq b $DIRECT_DNS_B
}

router_dnsmasq() {
  local which=$1 address=$2
  ip -n "${P}i" addr add "$address/32" dev lo
  : >"$LAB_DIR/dns-$which.log"
  lab_bg "${P}i" "dnsmasq-$which.out" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$address" --log-queries=extra --log-facility="$LAB_DIR/dns-$which.log" \
    --pid-file="$LAB_DIR/dnsmasq-$which.pid" --local-ttl=300 --local=/example/ --addn-hosts="$LAB_DIR/hosts" \
    --host-record=www.foreign.example,198.51.100.10,2001:db8:f::10 \
    --cname=cdn.foreign.example,edge.foreign.example --cname=edge.foreign.example,www.foreign.example \
    --host-record=v6only.foreign.example,2001:db8:f::10 \
    --host-record=shop.ru.example,203.0.113.10,2001:db8:e::10 \
    --cname=bank.ru.example,shop.ru.example \
    --host-record=portal.direct.example,198.51.100.20 \
    --host-record=www.listed.example,198.51.100.11,2001:db8:f::10 \
    --host-record=other.unlisted.example,198.51.100.12,2001:db8:f::12 \
    --host-record=net.lab.example,203.0.113.200 "${ROUTER_DNS_EXTRA[@]}"
  lab_wait 10 ip netns exec "${P}i" python3 "$here/router_dns.py" "$address" www.foreign.example A \
    || { echo "FAIL dnsmasq on $address did not start"; exit 1; }
}

hexkey() { echo "$1" | base64 -d | od -An -tx1 | tr -d ' \n'; }

router_start_vpn() {
  local kc ks
  kc=$(wg genkey)
  ks=$(wg genkey)
  CLIENT_PUB=$(echo "$kc" | wg pubkey)
  SERVER_PUB=$(echo "$ks" | wg pubkey)
  local allowed="$TUN4/32"
  [[ $ROUTER_TUNNEL_V6 == 1 ]] && allowed+=", $TUN6/128"
  # Obfuscation on in both configurations: junk packets before the
  # handshake, padded handshake messages, custom header values.
  cat >"$LAB_DIR/server.conf" <<CONF
[Interface]
PrivateKey = $ks
ListenPort = 51821
Jc = 4
Jmin = 40
Jmax = 90
S1 = 15
S2 = 18
H1 = 123456-123500
H2 = 67543-67550
H3 = 123123-123200
H4 = 32345-32350
[Peer]
PublicKey = $CLIENT_PUB
AllowedIPs = $allowed
CONF
  cat >"$LAB_DIR/core.conf" <<CONF
private_key=$(hexkey "$kc")
jc=4
jmin=40
jmax=90
s1=15
s2=18
h1=123456-123500
h2=67543-67550
h3=123123-123200
h4=32345-32350
public_key=$(hexkey "$SERVER_PUB")
endpoint=$VPN_ENDPOINT
allowed_ip=0.0.0.0/0
allowed_ip=::/0
persistent_keepalive_interval=25
CONF
  router_vpn_interface
}

# router_vpn_interface: awg-peer on $LAB_DIR/server.conf in the VPN server's
# namespace, with the tunnel's inner addresses routed to it.
router_vpn_interface() {
  ip netns exec "${P}v" "$AWG" --config "$LAB_DIR/server.conf" "${P}wg"
  ip -n "${P}v" addr add 192.0.2.65/32 dev "${P}wg"
  ip -n "${P}v" addr add 2001:db8:100::1/128 dev "${P}wg" nodad
  ip -n "${P}v" link set "${P}wg" mtu 1420 up
  ip -n "${P}v" route add $TUN4/32 dev "${P}wg"
  ip -n "${P}v" -6 route add $TUN6/128 dev "${P}wg"
}

# The endpoint update the service process would pass at a handover.
router_endpoint_update() {
  echo "public_key=$(hexkey "$SERVER_PUB")\\nendpoint=$VPN_ENDPOINT"
}

# router_start_core POLICY_FILE: core_driver creates the TUN; the script gives
# it the routes the service process would (the synthetic ranges, the DNS
# address, and the lab's server networks, as a "full tunnel" split policy
# would) and starts the core. The driver's answer to "start" is left in
# CORE_ANSWER (not printed: this must run in the script's own shell, which
# keeps the driver's command pipe open).
router_start_core() {
  local policy=$1 addresses=$TUN4
  [[ $ROUTER_TUNNEL_V6 == 1 ]] && addresses+=",$TUN6"
  rm -f "$LAB_DIR/in"
  mkfifo "$LAB_DIR/in"
  : >"$LAB_DIR/driver.out"
  ip netns exec "${P}c" "$DRIVER" "${P}tun" "$LAB_DIR/core.conf" "$addresses" $TUNNEL_DNS $DIRECT_DNS_A \
    "$policy" "${P}c0" <"$LAB_DIR/in" >>"$LAB_DIR/driver.out" 2>"$LAB_DIR/driver.log" &
  CORE_PID=$!
  LAB_PIDS+=("$CORE_PID")
  exec 7>"$LAB_DIR/in"
  lab_wait 5 grep -q "tun ready" "$LAB_DIR/driver.out" || { echo "FAIL core_driver did not create the TUN"; exit 1; }
  local t=${P}tun
  ip -n "${P}c" addr add $TUN4/32 dev "$t"
  ip -n "${P}c" addr add $TUN6/128 dev "$t" nodad
  ip -n "${P}c" link set "$t" mtu 1420 up
  local route
  for route in 198.18.0.0/15 $CORE_DNS/32 198.51.100.0/24 203.0.113.0/24; do
    ip -n "${P}c" route add "$route" dev "$t"
  done
  for route in fd7a:115c:a1e0::/48 2001:db8:e::/48 2001:db8:f::/48; do
    ip -n "${P}c" -6 route add "$route" dev "$t"
  done
  CORE_ANSWER=$(core_cmd start)
}

# core_cmd WORDS...: one command to core_driver, prints its one-line answer.
core_cmd() {
  local before
  before=$(wc -l <"$LAB_DIR/driver.out")
  echo "$*" >&7
  if ! lab_wait 20 sh -c "test \$(wc -l <'$LAB_DIR/driver.out') -gt $before"; then
    echo "error: no answer from core_driver"
    return 0
  fi
  tail -n 1 "$LAB_DIR/driver.out"
}

# core_stop: "stop" to the driver, then its exit status in CORE_EXIT (0 when
# it stopped cleanly; a sanitizer build reports leaks and errors through it).
core_stop() {
  CORE_STOP_ANSWER=$(core_cmd stop)
  exited() { local state; state=$(ps -o stat= -p "$CORE_PID" 2>/dev/null); [[ -z $state || $state == Z* ]]; }
  if lab_wait 30 exited; then
    CORE_EXIT=0
    wait "$CORE_PID" || CORE_EXIT=$?
  else
    CORE_EXIT="still running 30 s after stop"
  fi
}

# core_stats: the eight statistics values as STAT_HANDSHAKE STAT_VPN_RX ... STAT_ALIVE.
core_stats() {
  read -r STAT_HANDSHAKE STAT_VPN_RX STAT_VPN_TX STAT_DIRECT_RX STAT_DIRECT_TX STAT_VPN_FLOWS STAT_DIRECT_FLOWS \
    STAT_ALIVE <<<"$(core_cmd stats)"
}

# client ARGS...: router_client.py in the client namespace; prints its JSON.
client() {
  ip netns exec "${P}c" python3 "$here/router_client.py" --dns $CORE_DNS "$@" </dev/null || true
}

# dns ARGS...: router_dns.py in the client namespace.
dns() {
  ip netns exec "${P}c" python3 "$here/router_dns.py" "$@" </dev/null || true
}

# jf JSON EXPR: evaluates a Python expression over the decoded JSON `d`, with
# a few helpers for DNS answers: recs(d, type) lists record data of a type,
# types(d) the answer's record types, maxttl(d) the largest answer TTL,
# syn(a) tells whether an address lies in the core's synthetic ranges.
jf() {
  python3 - "$1" "$2" <<'PY' 2>/dev/null || echo "<unreadable: ${1:0:300}>"
import ipaddress, json, sys
d = json.loads(sys.argv[1])
def recs(d, t): return [r["data"] for r in d.get("answers", []) if r["type"] == t]
def types(d): return ",".join(r["type"] for r in d.get("answers", []))
def maxttl(d): return max([r["ttl"] for r in d.get("answers", [])] or [-1])
def syn(a):
    ip = ipaddress.ip_address(a)
    net = ipaddress.ip_network("198.18.0.0/15" if ip.version == 4 else "fd7a:115c:a1e0::/48")
    return ip in net
print(eval(sys.argv[2]))
PY
}

# expect WHAT GOT WANT: a check that shows both values. The first failure
# ends the scenario, unless ROUTER_LAB_KEEP_GOING=1 (then every check runs and
# router_done reports how many failed: handy when the core is mid-change).
ROUTER_FAILURES=0
expect() {
  if [[ "$2" == "$3" ]]; then
    echo "ok   $1 ($2)"
  else
    echo "FAIL $1: got '$2', expected '$3'"
    # The core's task stacks at the first failure go to driver.log.
    if ((ROUTER_FAILURES == 0)) && [[ -n ${CORE_PID:-} ]] && kill -0 "$CORE_PID" 2>/dev/null; then
      core_cmd stacks >/dev/null
    fi
    [[ ${ROUTER_LAB_KEEP_GOING:-0} == 1 ]] || exit 1
    ROUTER_FAILURES=$((ROUTER_FAILURES + 1))
  fi
}

# router_done NAME: the scenario's last line.
router_done() {
  if ((ROUTER_FAILURES > 0)); then
    echo "$1: $ROUTER_FAILURES checks failed"
    exit 1
  fi
  echo "$1: all checks passed"
}

# dns_log_count PATTERN [tunnel|a|b]: how many query log lines of that
# resolver (default: all three) match the extended regex.
dns_log_count() {
  local logs=("$LAB_DIR"/dns-{tunnel,a,b}.log)
  [[ $# -ge 2 ]] && logs=("$LAB_DIR/dns-$2.log")
  cat "${logs[@]}" | grep -cE "$1" || true
}

# server_log_count PYTHON_CONDITION: log entries of the servers for which the
# condition over the entry `e` holds.
server_log_count() {
  python3 - "$LAB_DIR/servers.log" "$1" <<'PY'
import json, sys
n = 0
for line in open(sys.argv[1]):
    e = json.loads(line)
    if eval(sys.argv[2]):
        n += 1
print(n)
PY
}
