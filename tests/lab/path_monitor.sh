#!/usr/bin/env bash
# The path monitor against a real kernel: veth links named like Wi-Fi,
# cellular and Ethernet interfaces gain and lose default routes and IPv6 in
# a namespace of their own; a TUN with a default route never counts.
# Usage: path_monitor.sh PATH_WATCH
WATCH=$1
source "$(dirname "$0")/lib.sh"
lab_init pathmon

NS=pathmon$$
PEER=pathmonp$$
lab_ns "$NS"
lab_ns "$PEER"

lab_bg "$NS" watch.log "$WATCH"
last() { tail -n 1 "$LAB_DIR/watch.log"; }
expect() {
  local what=$1 pattern=$2
  if lab_wait 10 bash -c "tail -n 1 '$LAB_DIR/watch.log' | grep -qE '$pattern'"; then
    echo "ok   $what"
  else
    echo "FAIL $what (last update: $(last))"
    exit 1
  fi
}
index() { ip -n "$NS" -o link show "$1" | cut -d: -f1; }

expect "only loopback: unsatisfied" '^unsatisfied ipv6=0$'

lab_link "$NS" en0 198.51.100.1/24 "$PEER" pen0 198.51.100.2/24
expect "an Ethernet link without a default route does not count" '^unsatisfied'
ip -n "$NS" route add default via 198.51.100.2 dev en0 metric 100
EN0=$(index en0)
expect "Ethernet with a default route" "^satisfied ipv6=0 en0:$EN0:ethernet:used$"

ip -n "$NS" addr add 2001:db8:1::1/64 dev en0 nodad
ip -n "$PEER" addr add 2001:db8:1::2/64 dev pen0 nodad
expect "a global IPv6 address alone is not IPv6 support" "^satisfied ipv6=0 en0:$EN0:ethernet:used$"
ip -n "$NS" -6 route add default via 2001:db8:1::2 dev en0 metric 100
expect "IPv6 address and default route" "^satisfied ipv6=1 en0:$EN0:ethernet:v6:used$"

lab_link "$NS" wl0 203.0.113.1/24 "$PEER" pwl0 203.0.113.2/24
ip -n "$NS" route add default via 203.0.113.2 dev wl0 metric 50
WL0=$(index wl0)
# Used: the link of each family's lowest-metric default route (IPv6 still en0's).
expect "Wi-Fi by name, preferred by metric" "^satisfied ipv6=1 wl0:$WL0:wifi:used en0:$EN0:ethernet:v6:used$"
ip -n "$NS" route add default via 198.51.100.2 dev en0 metric 20
expect "a cable with a lower metric takes over; Wi-Fi stays available" "^satisfied ipv6=1 en0:$EN0:ethernet:v6:used wl0:$WL0:wifi$"
ip -n "$NS" route del default via 198.51.100.2 dev en0 metric 20
expect "and gives it back" "^satisfied ipv6=1 wl0:$WL0:wifi:used en0:$EN0:ethernet:v6:used$"

lab_link "$NS" ww0 192.0.2.1/24 "$PEER" pww0 192.0.2.2/24
ip -n "$NS" route add default via 192.0.2.2 dev ww0 metric 200
WW0=$(index ww0)
expect "cellular by name" "^satisfied ipv6=1 wl0:$WL0:wifi:used en0:$EN0:ethernet:v6:used ww0:$WW0:cellular$"

# A TUN that is attached (carrier up) and carries the best default route.
ip netns exec "$NS" python3 -c '
import fcntl, os, struct, time
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", b"zt0", 0x0001))
print("attached", flush=True)
time.sleep(600)' >"$LAB_DIR/tun.log" 2>&1 &
LAB_PIDS+=($!)
lab_wait 10 grep -q attached "$LAB_DIR/tun.log"
ip -n "$NS" link set zt0 up
ip -n "$NS" addr add 192.0.2.77/32 dev zt0
ip -n "$NS" route add 0.0.0.0/1 dev zt0
ip -n "$NS" route add default dev zt0 metric 5
ip -n "$NS" route add default via 198.51.100.2 dev en0 metric 101
lab_check "the TUN is up with a default route" bash -c "ip -n $NS route show default | grep -q 'dev zt0 .*metric 5'"
ip -n "$NS" route del default via 198.51.100.2 dev en0 metric 101
sleep 1
expect "a TUN never counts" "^satisfied ipv6=1 wl0:$WL0:wifi:used en0:$EN0:ethernet:v6:used ww0:$WW0:cellular$"

# One default route over two links: both carry it, both are used.
ip -n "$NS" route del default via 198.51.100.2 dev en0
ip -n "$NS" route del default via 192.0.2.2 dev ww0
ip -n "$NS" route add default metric 30 nexthop via 198.51.100.2 dev en0 nexthop via 192.0.2.2 dev ww0
expect "a multipath default route counts for each link" "^satisfied ipv6=1 en0:$EN0:ethernet:v6:used ww0:$WW0:cellular:used wl0:$WL0:wifi$"
ip -n "$NS" route del default metric 30
ip -n "$NS" route add default via 198.51.100.2 dev en0 metric 100
ip -n "$NS" route add default via 192.0.2.2 dev ww0 metric 200

ip -n "$NS" -6 route del default via 2001:db8:1::2 dev en0
expect "losing the IPv6 default route" "^satisfied ipv6=0 wl0:$WL0:wifi:used en0:$EN0:ethernet ww0:$WW0:cellular$"
ip -n "$NS" link del wl0
expect "Wi-Fi removed" "^satisfied ipv6=0 en0:$EN0:ethernet:used ww0:$WW0:cellular$"
ip -n "$NS" route del default via 198.51.100.2 dev en0
expect "Ethernet without its default route" "^satisfied ipv6=0 ww0:$WW0:cellular:used$"
ip -n "$NS" link set ww0 down
expect "the last link down: unsatisfied" '^unsatisfied ipv6=0$'
echo "PASS"
