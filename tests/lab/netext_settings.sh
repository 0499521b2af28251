#!/usr/bin/env bash
# The settings applier against a real kernel, in a namespace of its own:
# TUN, addresses, our routing table with throw routes, the policy rules and
# the managed resolver file (/etc/netns/<ns>/resolv.conf, which `ip netns
# exec` mounts over /etc/resolv.conf). Checks the state after apply, after a
# clean revert, and after a kill -9 followed by the recovery a service start
# runs.
# Usage: netext_settings.sh DRIVER
DRIVER=$1
source "$(dirname "$0")/lib.sh"
lab_init nsset

NS=nsset$$
lab_ns "$NS"
PEER=nssetp$$
lab_ns "$PEER"
lab_link "$NS" eth0 198.51.100.1/24 "$PEER" eth0 198.51.100.2/24 2001:db8:1::1/64 2001:db8:1::2/64
ip -n "$NS" route add default via 198.51.100.2
ip -n "$NS" -6 route add default via 2001:db8:1::2
# New links of this namespace start with IPv6 off; the TUN must still carry
# IPv6, or IPv6 traffic would go around the tunnel.
ip netns exec "$NS" sysctl -qw net.ipv6.conf.default.disable_ipv6=1

mkdir -p "/etc/netns/$NS"
LAB_ETC="/etc/netns/$NS"
# Keep the script's exit status: the clean-up's own commands must not turn a
# failed run into a pass.
trap 'rc=$?; set +e; rm -rf "$LAB_ETC"; (exit $rc); lab_cleanup' EXIT
ORIGINAL=$'nameserver 192.0.2.53\noptions edns0\n'
printf '%s' "$ORIGINAL" >"$LAB_ETC/resolv.conf"
chmod 0640 "$LAB_ETC/resolv.conf"

STATE="$LAB_DIR/state"
cat >"$LAB_DIR/settings.json" <<'JSON'
{
  "tunnelRemoteAddress": "203.0.113.10",
  "ipv4Settings": {
    "addresses": ["192.0.2.2"], "subnetMasks": ["255.255.255.255"],
    "includedRoutes": [{"destinationAddress": "0.0.0.0", "destinationSubnetMask": "0.0.0.0"}],
    "excludedRoutes": [{"destinationAddress": "198.51.100.0", "destinationSubnetMask": "255.255.255.0"}]
  },
  "ipv6Settings": {
    "addresses": ["2001:db8:77::2"], "networkPrefixLengths": [128],
    "includedRoutes": [{"destinationAddress": "::", "destinationNetworkPrefixLength": 0}],
    "excludedRoutes": [{"destinationAddress": "2001:db8:1::", "destinationNetworkPrefixLength": 64}]
  },
  "dnsSettings": {"servers": ["192.0.2.53", "2001:db8:77::53"], "matchDomains": [""]},
  "mtu": 1380
}
JSON

TABLE=31350
rules() { ip -n "$NS" "$@" rule show; }

start_driver() {
  ip netns exec "$NS" "$DRIVER" apply "$STATE" "$LAB_DIR/settings.json" >"$LAB_DIR/driver.log" 2>&1 &
  DRIVER_PID=$!
  LAB_PIDS+=("$DRIVER_PID")
  lab_wait 10 grep -q '^applied ' "$LAB_DIR/driver.log" || { cat "$LAB_DIR/driver.log"; exit 1; }
  TUN=$(sed -n 's/^applied //p' "$LAB_DIR/driver.log")
}

check_applied() {
  lab_check "TUN $TUN is up with MTU 1380 and queue 4096" \
    bash -c "ip -n $NS link show $TUN | grep -q 'mtu 1380.*state UNKNOWN\|mtu 1380.*UP' && ip -n $NS link show $TUN | grep -q 'qlen 4096'"
  lab_check "IPv4 address" bash -c "ip -n $NS -4 addr show dev $TUN | grep -q 'inet 192.0.2.2/32'"
  lab_check "IPv6 address" bash -c "ip -n $NS -6 addr show dev $TUN | grep -q 'inet6 2001:db8:77::2/128'"
  lab_check "included IPv4 route in our table" bash -c "ip -n $NS -4 route show table $TABLE | grep -q '^default dev $TUN'"
  lab_check "excluded IPv4 route is a throw route" bash -c "ip -n $NS -4 route show table $TABLE | grep -q '^throw 198.51.100.0/24'"
  lab_check "included IPv6 route in our table" bash -c "ip -n $NS -6 route show table $TABLE | grep -q '^default dev $TUN'"
  lab_check "excluded IPv6 route is a throw route" bash -c "ip -n $NS -6 route show table $TABLE | grep -q '^throw 2001:db8:1::/64'"
  lab_check "unmarked traffic goes to our table" bash -c "ip -n $NS -4 rule show | grep -q '^31350:.*not from all fwmark 0x7a760001 lookup 31350'"
  lab_check "unmarked IPv6 traffic goes to our table" bash -c "ip -n $NS -6 rule show | grep -q '^31350:.*not from all fwmark 0x7a760001 lookup 31350'"
  lab_check "the tunnel remote address stays direct for the service's own sockets" bash -c "ip -n $NS -4 rule show | grep -q '^31340:.*to 203.0.113.10 fwmark 0x7a760001 lookup main'"
  lab_check "a web address now leaves through the TUN" bash -c "ip -n $NS route get 192.0.2.80 | grep -q 'dev $TUN'"
  lab_check "marked packets leave through the physical link" bash -c "ip -n $NS route get 192.0.2.80 mark 0x7a760001 | grep -q 'dev eth0'"
  lab_check "the remote address leaves through the physical link when marked" bash -c "ip -n $NS route get 203.0.113.10 mark 0x7a760001 | grep -q 'dev eth0'"
  lab_check "any other program's packets to the remote address go through the TUN" bash -c "ip -n $NS route get 203.0.113.10 | grep -q 'dev $TUN'"
  lab_check "an excluded network leaves through the physical link" bash -c "ip -n $NS route get 198.51.100.7 | grep -q 'dev eth0'"
  lab_check "IPv6 goes through the TUN" bash -c "ip -n $NS -6 route get 2001:db8:99::1 | grep -q 'dev $TUN'"
  lab_check "the resolver file names the tunnel's servers" \
    bash -c "grep -qx 'nameserver 192.0.2.53' $LAB_ETC/resolv.conf && grep -qx 'nameserver 2001:db8:77::53' $LAB_ETC/resolv.conf && ! grep -q edns0 $LAB_ETC/resolv.conf"
  lab_check "the state record is private" bash -c "[[ \$(stat -c %a $STATE) == 700 && \$(stat -c %a $STATE/network-settings.json) == 600 ]]"
  lab_check "the leak guard is in place for the TUN" \
    bash -c "ip netns exec $NS nft list table inet zavo_guard | grep -q 'oifname { \"lo\", \"$TUN\" } accept'"
}

check_clean() {
  local what=$1
  lab_check "$what: no TUN left" bash -c "! ip -n $NS link show $TUN 2>/dev/null"
  lab_check "$what: our table is empty" bash -c "[[ -z \$(ip -n $NS -4 route show table $TABLE 2>/dev/null; ip -n $NS -6 route show table $TABLE 2>/dev/null) ]]"
  lab_check "$what: no rule of ours" bash -c "! (ip -n $NS -4 rule show; ip -n $NS -6 rule show) | grep -qE '^313(40|50):'"
  lab_check "$what: the physical default route is untouched" bash -c "ip -n $NS route show default | grep -q 'via 198.51.100.2 dev eth0'"
  lab_check "$what: the resolver file is back, mode included" \
    bash -c "[[ \"\$(cat $LAB_ETC/resolv.conf; echo x)\" == \"${ORIGINAL}x\" && \$(stat -c %a $LAB_ETC/resolv.conf) == 640 ]]"
  lab_check "$what: no record left" bash -c "[[ ! -e $STATE/network-settings.json && ! -e $STATE/resolv.conf.backup ]]"
  lab_check "$what: no leak guard left" bash -c "[[ -z \$(ip netns exec $NS nft list ruleset) ]]"
}

RULES_BEFORE=$( (rules -4; rules -6) )

echo "--- apply, then a clean stop"
start_driver
check_applied
# A packet to a web address arrives on the TUN with the 4-byte packet
# information header (flags 0, protocol 0x0800) and the 10-byte virtio
# header (nothing to offload for a ping: all zero) in front of it.
ip netns exec "$NS" ping -c 1 -W 1 192.0.2.80 >/dev/null 2>&1 || true
kill -USR1 "$DRIVER_PID"
lab_wait 10 grep -q '^packet ' "$LAB_DIR/driver.log"
lab_check "the TUN delivers packets with their information header" \
  bash -c "grep -qE '^packet 00000800(00){10}45.{30}c0000250' $LAB_DIR/driver.log"
kill -TERM "$DRIVER_PID"
wait "$DRIVER_PID"
lab_check "the driver reverted" grep -q '^reverted' "$LAB_DIR/driver.log"
check_clean "after revert"
lab_check "after revert: the rules are as before" bash -c "[[ \"\$( (ip -n $NS -4 rule show; ip -n $NS -6 rule show) )\" == \"$RULES_BEFORE\" ]]"

echo "--- apply, then kill -9 and recover"
start_driver
check_applied
kill -KILL "$DRIVER_PID"
wait "$DRIVER_PID" 2>/dev/null || true
lab_check "after the crash: rules are left behind" bash -c "ip -n $NS -4 rule show | grep -q '^31350:'"
lab_check "after the crash: the resolver file still has our servers" grep -q 'zavo-packet-tunnel' "$LAB_ETC/resolv.conf"
# The TUN went with the process and its routes with it: the guard keeps
# what was meant for the tunnel from leaving through eth0 meanwhile.
refused=$(lab_udp_send "$NS" 192.0.2.80)
lab_check "after the crash: a web address is refused, not sent around the tunnel ($refused)" \
  test "$refused" == "Operation not permitted"
excluded=$(lab_udp_send "$NS" 198.51.100.7)
lab_check "after the crash: the excluded network is still reached ($excluded)" test "$excluded" == sent
ip netns exec "$NS" "$DRIVER" undo "$STATE" >"$LAB_DIR/undo.log" 2>&1 || { cat "$LAB_DIR/undo.log"; exit 1; }
check_clean "after recovery"
lab_check "recovery is idempotent" ip netns exec "$NS" "$DRIVER" undo "$STATE"

echo "--- a refused setting changes nothing"
sed 's/"192.0.2.2"/"192.0.2.300"/' "$LAB_DIR/settings.json" >"$LAB_DIR/bad.json"
lab_check "the driver refuses bad settings" bash -c "! ip netns exec $NS $DRIVER apply $STATE $LAB_DIR/bad.json"
check_clean "after refused settings"
echo "--- a namespace without a resolver file of its own"
OTHER=nssetq$$
lab_ns "$OTHER"
HOST_BEFORE=$(sha256sum /etc/resolv.conf 2>/dev/null || echo absent)
lab_check "the driver refuses to manage the system's resolver file" \
  bash -c "! ip netns exec $OTHER $DRIVER apply $LAB_DIR/state2 $LAB_DIR/settings.json 2>$LAB_DIR/other.log && grep -q 'shared with the system' $LAB_DIR/other.log"
lab_check "the system's resolver file is untouched" bash -c "[[ \"\$(sha256sum /etc/resolv.conf 2>/dev/null || echo absent)\" == \"$HOST_BEFORE\" ]]"
lab_check "nothing stays in that namespace" bash -c "[[ -z \$(ip -n $OTHER -4 rule show | grep -E '^313') && ! -e $LAB_DIR/state2/network-settings.json ]]"
echo "PASS"
