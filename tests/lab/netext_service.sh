#!/usr/bin/env bash
# The tunnel service in a namespace of its own, driven over its control socket
# by two unprivileged uids: configurations per uid, the lab provider's network
# settings applied (TUN, addresses, our routing table and rules, the resolver
# file) and undone at stop, after kill -9 and a restart, and after SIGTERM;
# the status subscription; 200 clients at once and a flood of malformed
# frames while a tunnel runs; blocking without VPN, connecting by itself at
# boot and after resume, and disconnecting before sleep.
# Usage: netext_service.sh SERVICE CLIENT
SERVICE=$1
CLIENT=$2
source "$(dirname "$0")/lib.sh"
lab_init nsvc

NS=nsvc$$
lab_ns "$NS"
PEER=nsvcp$$
lab_ns "$PEER"
lab_link "$NS" eth0 198.51.100.1/24 "$PEER" eth0 198.51.100.2/24 2001:db8:1::1/64 2001:db8:1::2/64
ip -n "$NS" route add default via 198.51.100.2
ip -n "$NS" -6 route add default via 2001:db8:1::2

LAB_ETC="/etc/netns/$NS"
mkdir -p "$LAB_ETC"
# Keep the script's exit status: the clean-up's own commands must not turn a
# failed run into a pass.
trap 'rc=$?; set +e; rm -rf "$LAB_ETC"; (exit $rc); lab_cleanup' EXIT
ORIGINAL=$'nameserver 192.0.2.53\noptions edns0\n'
printf '%s' "$ORIGINAL" >"$LAB_ETC/resolv.conf"

# The socket must be reachable by the unprivileged test users.
chmod 0711 "$LAB_DIR"
RUN="$LAB_DIR/run"
STATE="$LAB_DIR/state"
SOCK="$RUN/netext.sock"
ALICE=64001
BOB=64002
TABLE=31350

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
    "excludedRoutes": []
  },
  "dnsSettings": {"servers": ["192.0.2.53", "2001:db8:77::53"], "matchDomains": [""]},
  "mtu": 1380
}
JSON
chmod 0644 "$LAB_DIR/settings.json"

as_user() {
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --groups=64100 "$CLIENT" "$SOCK" "$@"
}

# A private bus where the lab stands in for logind's sleep announcements.
BUS="unix:path=$LAB_DIR/bus"
cat >"$LAB_DIR/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>custom</type><listen>$BUS</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
XML
dbus-daemon --config-file="$LAB_DIR/bus.conf" --nofork --nopidfile >>"$LAB_DIR/bus.log" 2>&1 &
LAB_PIDS+=("$!")
lab_wait 10 test -S "$LAB_DIR/bus" || { echo "the private bus did not start"; exit 1; }
announce() { "$CLIENT" "$BUS" announce-sleep "$1"; }

start_service() {
  ip netns exec "$NS" "$SERVICE" --runtime-dir "$RUN" --state-dir "$STATE" --start-group 64100 --sleep-bus "$BUS" \
    >>"$LAB_DIR/service.log" 2>&1 &
  SERVICE_PID=$!
  LAB_PIDS+=("$SERVICE_PID")
  lab_wait 10 test -S "$SOCK" || { echo "the service did not start"; exit 1; }
  lab_wait 10 as_user "$ALICE" list || { echo "the service does not answer"; exit 1; }
}

status_is() { [[ $(as_user "$1" status "$2") == "$3" ]]; }
# The checks run in child shells.
export CLIENT SOCK
export -f as_user status_is
tun_name() { ip -n "$NS" -o link show | sed -n 's/^[0-9]*: \([^:@]*\).*qlen 4096.*/\1/p' | head -n 1; }

check_applied() {
  local what=$1
  TUN=$(tun_name)
  lab_check "$what: TUN $TUN is up with MTU 1380 and queue 4096" \
    bash -c "[[ -n '$TUN' ]] && ip -n $NS link show $TUN | grep -q 'mtu 1380' && ip -n $NS link show $TUN | grep -q ',UP'"
  lab_check "$what: the service holds the TUN open" \
    bash -c "ls -l /proc/$SERVICE_PID/fd | grep -q /dev/net/tun"
  lab_check "$what: IPv4 address" bash -c "ip -n $NS -4 addr show dev $TUN | grep -q 'inet 192.0.2.2/32'"
  lab_check "$what: IPv6 address" bash -c "ip -n $NS -6 addr show dev $TUN | grep -q 'inet6 2001:db8:77::2/128'"
  lab_check "$what: included route in our table" bash -c "ip -n $NS -4 route show table $TABLE | grep -q '^default dev $TUN'"
  lab_check "$what: excluded route is an exception" bash -c "ip -n $NS -4 route show table $TABLE | grep -q '^throw 198.51.100.0/24'"
  lab_check "$what: IPv6 route in our table" bash -c "ip -n $NS -6 route show table $TABLE | grep -q '^default dev $TUN'"
  lab_check "$what: policy rule exempts the bypass mark" bash -c "ip -n $NS -4 rule show | grep -q 'not from all fwmark 0x7a760001 lookup $TABLE'"
  lab_check "$what: the remote address stays direct" bash -c "ip -n $NS route get 203.0.113.10 mark 0x7a760001 | grep -q 'dev eth0'"
  lab_check "$what: other traffic goes into the TUN" bash -c "ip -n $NS route get 192.0.2.80 | grep -q 'dev $TUN'"
  lab_check "$what: the resolver file names the tunnel's servers" \
    bash -c "grep -qx 'nameserver 192.0.2.53' $LAB_ETC/resolv.conf && grep -qx 'nameserver 2001:db8:77::53' $LAB_ETC/resolv.conf && ! grep -q edns0 $LAB_ETC/resolv.conf"
}

check_clean() {
  local what=$1
  lab_check "$what: no TUN left" bash -c "[[ -z \$(ip -n $NS -o link show | grep 'qlen 4096') ]]"
  lab_check "$what: our table is empty" bash -c "[[ -z \$(ip -n $NS -4 route show table $TABLE 2>/dev/null; ip -n $NS -6 route show table $TABLE 2>/dev/null) ]]"
  lab_check "$what: no rule of ours" bash -c "! (ip -n $NS -4 rule show; ip -n $NS -6 rule show) | grep -qE '^313(40|50):'"
  lab_check "$what: the physical default route is untouched" bash -c "ip -n $NS route show default | grep -q 'via 198.51.100.2 dev eth0'"
  lab_check "$what: the resolver file is back" bash -c "[[ \"\$(cat $LAB_ETC/resolv.conf; echo x)\" == \"${ORIGINAL}x\" ]]"
  [[ ${2:-} == guarded ]] && return
  lab_check "$what: no leak guard" bash -c "[[ -z \$(ip netns exec $NS nft list ruleset) ]]"
}

start_service
lab_check "the control socket is open to every user" bash -c "[[ \$(stat -c %a $SOCK) == 666 ]]"

echo "--- configurations belong to their uid"
A=$(as_user "$ALICE" save "alice" "$LAB_DIR/settings.json")
lab_check "alice's configuration has an identifier" bash -c "[[ '$A' =~ ^[0-9a-f-]{36}$ ]]"
lab_check "the store is root-only" bash -c "[[ \$(stat -c %a $STATE/configurations) == 700 && \$(stat -c %a $STATE/configurations/$ALICE.json) == 600 ]]"
lab_check "alice lists it, disconnected" bash -c "[[ \"\$(as_user $ALICE list)\" == '$A 1' ]]"
lab_check "bob lists nothing" bash -c "[[ -z \"\$(as_user $BOB list)\" ]]"
for op in start stop remove status; do
  lab_check "bob cannot $op alice's configuration" bash -c "as_user $BOB $op $A | grep -q '^error com.zavovpn.netext 2 '"
done
lab_check "bob cannot message alice's configuration" bash -c "as_user $BOB message $A 01 | grep -q '^error com.zavovpn.netext 2 '"

echo "--- start, subscription, messages, stop"
setpriv --reuid="$ALICE" --regid="$ALICE" --groups=64100 "$CLIENT" "$SOCK" watch >"$LAB_DIR/watch.log" 2>&1 &
WATCH_PID=$!
LAB_PIDS+=("$WATCH_PID")
lab_wait 10 grep -q subscribed "$LAB_DIR/watch.log"
as_user "$ALICE" start "$A"
lab_wait 10 status_is "$ALICE" "$A" 3 || { echo "not connected: $(as_user $ALICE status $A)"; exit 1; }
check_applied "connected"
lab_check "the provider answers alice's message" bash -c "[[ \$(as_user $ALICE message $A 0102ff) == ff0201 ]]"
lab_check "an empty message gets no data" bash -c "[[ \$(as_user $ALICE message $A '') == none ]]"
lab_check "a second start is refused clearly" bash -c "as_user $ALICE start $A | grep -q '^error com.zavovpn.netext 6 '"
B=$(as_user "$BOB" save "bob" -)
lab_check "bob is told another user's tunnel runs" bash -c "as_user $BOB start $B | grep -q '^error com.zavovpn.netext 13 '"
lab_check "bob cannot stop alice's tunnel" bash -c "as_user $BOB stop $A | grep -q '^error com.zavovpn.netext 2 '"

echo "--- more clients at once than one user may hold, and a flood of malformed frames"
lab_check "15 concurrent clients of one user are all served" as_user "$ALICE" crowd 15
crowd_capped() {
  local r
  r=$(as_user "$ALICE" crowd 200 || true)
  [[ $r =~ ^served\ ([0-9]+)\ failed\ ([0-9]+)$ ]] &&
    (( BASH_REMATCH[1] >= 15 && BASH_REMATCH[1] <= 16 && BASH_REMATCH[1] + BASH_REMATCH[2] == 200 ))
}
lab_check "200 at once: one user's share served, the rest refused at once" crowd_capped
lab_check "400 malformed connections are all answered or closed" as_user "$BOB" garbage 400
lab_check "the tunnel is still connected" status_is "$ALICE" "$A" 3
lab_check "the service still serves" bash -c "[[ \"\$(as_user $BOB list)\" == '$B 1' ]]"

as_user "$ALICE" stop "$A"
lab_wait 10 status_is "$ALICE" "$A" 1 || { echo "not disconnected"; exit 1; }
check_clean "after stop"
CAROL=64003
C_ID=$(setpriv --reuid=$CAROL --regid=$CAROL --clear-groups "$CLIENT" "$SOCK" save "carol" -)
lab_check "a user who may not change the machine's network is refused" \
  bash -c "setpriv --reuid=$CAROL --regid=$CAROL --clear-groups $CLIENT $SOCK start $C_ID | grep -q '^error com.zavovpn.netext 14 '"
lab_check "  and nothing was started" status_is "$ALICE" "$A" 1
lab_wait 5 bash -c "[[ \$(grep -c '^[0-9]' $LAB_DIR/watch.log) -ge 4 ]]"
lab_check "the subscription saw 2 3 5 1" bash -c "[[ \"\$(grep '^[0-9]' $LAB_DIR/watch.log | tr '\n' ' ')\" == '2 3 5 1 ' ]]"

echo "--- reasserting"
as_user "$ALICE" start "$A"
lab_wait 10 status_is "$ALICE" "$A" 3
as_user "$ALICE" message "$A" 02 >/dev/null
lab_wait 5 status_is "$ALICE" "$A" 4
lab_check "reasserting shows as 4" status_is "$ALICE" "$A" 4
as_user "$ALICE" message "$A" 03 >/dev/null
lab_wait 5 status_is "$ALICE" "$A" 3
lab_check "connected again" status_is "$ALICE" "$A" 3
as_user "$ALICE" stop "$A"
lab_wait 10 status_is "$ALICE" "$A" 1

echo "--- a failed start"
F=$(as_user "$ALICE" save "fails" "$LAB_DIR/settings.json" fail)
as_user "$ALICE" start "$F"
lab_wait 10 bash -c "as_user $ALICE status $F | grep -q '^1 ZavoVPN 2$'"
lab_check "a failed start returns to 1 and keeps the provider's error" bash -c "[[ \$(as_user $ALICE status $F) == '1 ZavoVPN 2' ]]"
check_clean "after a failed start"
as_user "$ALICE" remove "$F"
lab_check "removed" bash -c "! as_user $ALICE list | grep -q $F"

echo "--- block without VPN, and connecting by itself at boot"
# Captured whole: grep -q would end nft early, and pipefail take that as a failure.
blocking_guard() { [[ $(ip netns exec "$NS" nft list table inet zavo_guard 2>/dev/null) == *"policy drop"* ]]; }
expect_send() { [[ "$(lab_udp_send "$NS" "$1")" == "$2" ]]; }
export -f lab_udp_send expect_send blocking_guard
export NS
lab_check "turning blocking on asks as connecting does (refused for carol)" \
  bash -c "setpriv --reuid=$CAROL --regid=$CAROL --clear-groups $CLIENT $SOCK set-preferences $C_ID off on | grep -q '^error com.zavovpn.netext 14 '"
lab_check "  and changed nothing" bash -c "[[ -z \$(ip netns exec $NS nft list ruleset) ]]"
as_user "$ALICE" set-preferences "$A" off on || { echo "alice cannot block"; exit 1; }
lab_wait 5 blocking_guard
lab_check "alice blocks: the blocking guard is in place while disconnected" blocking_guard
lab_check "  foreign IPv4 is refused" expect_send 192.0.2.80 "Operation not permitted"
lab_check "  foreign IPv6 is refused" expect_send 2001:db8:5::1 "Operation not permitted"
lab_check "  the local network is open" expect_send 198.51.100.2 sent
lab_check "  alice's preferences read back" bash -c "[[ \$(as_user $ALICE preferences) == 'auto=0 block=1' ]]"
lab_check "  alice's diagnosis: guard blocking, the record is hers" \
  bash -c "[[ \$(as_user $ALICE diagnose) == 'guard=1 drop=1 blocking=1 wanted=0 record=1 other=0 auto=0 block=1' ]]"
lab_check "  bob sees another user's preferences, not the record" \
  bash -c "[[ \$(as_user $BOB diagnose) == 'guard=1 drop=1 blocking=1 wanted=0 record=0 other=1 auto=0 block=0' ]]"
lab_check "  bob cannot replace them" bash -c "as_user $BOB set-preferences $B on on | grep -q '^error com.zavovpn.netext 15 '"
diagnose_flood() {
  local i ok=0 pids=()
  for i in $(seq 60); do
    as_user "$BOB" diagnose >"$LAB_DIR/diagnose-$i.out" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in $(seq 60); do grep -q '^guard=1 ' "$LAB_DIR/diagnose-$i.out" && ok=$((ok + 1)); done
  # One user's share of connections is served; the rest refused, none hangs.
  ((ok >= 16))
}
lab_check "  60 diagnoses at once: a user's share answered, nothing stuck" diagnose_flood
lab_check "  and the service still answers at once" timeout 2 bash -c "as_user $ALICE preferences | grep -q block=1"
as_user "$ALICE" start "$A"
lab_wait 10 status_is "$ALICE" "$A" 3
check_applied "connected while blocking"
lab_check "  the tunnel's guard took the blocking one's place" bash -c "! ip netns exec $NS nft list table inet zavo_guard | grep -q 'policy drop'"
lab_check "  into the tunnel again" expect_send 192.0.2.80 sent
as_user "$ALICE" stop "$A"
lab_wait 10 status_is "$ALICE" "$A" 1
lab_wait 5 blocking_guard
check_clean "disconnected while blocking" guarded
lab_check "  blocking again after the disconnect" blocking_guard
lab_check "  foreign IPv4 refused again" expect_send 192.0.2.80 "Operation not permitted"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || { echo "the service did not exit cleanly"; exit 1; }
lab_check "  the blocking guard holds while the service is stopped" blocking_guard
# A boot empties the runtime directory; the state directory stays.
kill -KILL "$WATCH_PID" 2>/dev/null || true
rm -f "$RUN/started-boot"
start_service
lab_check "  and after the service is back" blocking_guard
as_user "$ALICE" set-preferences "$A" on on
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || true
rm -f "$RUN/started-boot"
start_service
lab_wait 10 status_is "$ALICE" "$A" 3
lab_check "at boot alice's tunnel connects by itself" status_is "$ALICE" "$A" 3
announce on
sleep 1
lab_check "sleep keeps a tunnel whose configuration does not ask to disconnect" status_is "$ALICE" "$A" 3
as_user "$ALICE" stop "$A"
lab_wait 10 status_is "$ALICE" "$A" 1
announce off
lab_wait 10 status_is "$ALICE" "$A" 3
lab_check "after resume alice's tunnel connects by itself" status_is "$ALICE" "$A" 3
as_user "$ALICE" stop "$A"
lab_wait 10 status_is "$ALICE" "$A" 1
D=$(as_user "$ALICE" save "sleeper" "$LAB_DIR/settings.json" disconnect-on-sleep)
as_user "$ALICE" start "$D"
lab_wait 10 status_is "$ALICE" "$D" 3
announce on
lab_wait 10 status_is "$ALICE" "$D" 1
lab_check "a configuration that asks for it disconnects before sleep" status_is "$ALICE" "$D" 1
lab_wait 5 blocking_guard
lab_check "  and the internet is blocked meanwhile" blocking_guard
announce off
lab_wait 10 status_is "$ALICE" "$A" 3
lab_check "  after resume the tunnel to connect by itself comes up" status_is "$ALICE" "$A" 3
as_user "$ALICE" stop "$A"
lab_wait 10 status_is "$ALICE" "$A" 1
as_user "$ALICE" remove "$D"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || true
start_service
sleep 1
lab_check "a restart that is no boot does not connect by itself" status_is "$ALICE" "$A" 1
lab_check "  and still blocks" blocking_guard
as_user "$ALICE" set-preferences "$A" off off
lab_wait 5 bash -c "! ip netns exec $NS nft list tables | grep -q zavo_guard"
check_clean "blocking turned off"
lab_check "  the internet is open again" expect_send 192.0.2.80 sent
setpriv --reuid="$ALICE" --regid="$ALICE" --groups=64100 "$CLIENT" "$SOCK" watch >"$LAB_DIR/watch.log" 2>&1 &
WATCH_PID=$!
LAB_PIDS+=("$WATCH_PID")
lab_wait 10 grep -q subscribed "$LAB_DIR/watch.log"

echo "--- kill -9 mid-session, then a restart: the tunnel comes back by itself"
as_user "$ALICE" start "$A"
lab_wait 10 status_is "$ALICE" "$A" 3
check_applied "before the crash"
kill -KILL "$SERVICE_PID"
wait "$SERVICE_PID" 2>/dev/null || true
lab_wait 5 grep -q lost "$LAB_DIR/watch.log"
lab_check "the subscriber learns the service is gone" grep -q lost "$LAB_DIR/watch.log"
lab_check "after the crash: our rules are left behind" bash -c "ip -n $NS -4 rule show | grep -q '^31350:'"
lab_check "after the crash: the leak guard stays" bash -c "ip netns exec $NS nft list tables | grep -q zavo_guard"
start_service
lab_wait 10 status_is "$ALICE" "$A" 3
lab_check "alice's tunnel is back by itself" status_is "$ALICE" "$A" 3
check_applied "after restart"
lab_check "bob's configuration survived" bash -c "[[ \"\$(as_user $BOB list)\" == '$B 1' ]]"

echo "--- SIGTERM stops the tunnel; its guard stays for the next start"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || { echo "the service did not exit cleanly"; exit 1; }
check_clean "after SIGTERM" guarded
lab_check "after SIGTERM: the leak guard stays" bash -c "ip netns exec $NS nft list tables | grep -q zavo_guard"
lab_check "the socket file is gone" bash -c "[[ ! -e $SOCK ]]"
ip netns exec "$NS" "$SERVICE" --undo --runtime-dir "$RUN" --state-dir "$STATE" >>"$LAB_DIR/service.log" 2>&1
check_clean "after --undo (as the package's removal runs it)"
lab_check "  nothing is wanted any more" bash -c "[[ ! -e $RUN/wanted-tunnel.json ]]"
echo "PASS"
