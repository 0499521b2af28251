#!/usr/bin/env bash
# velkora end to end as ordinary users: the real service (zavo-packet-tunnel)
# as root in a client namespace, awg-peer with obfuscation as the VPN server
# and the router lab's internet. User 64011 imports a profile (a .conf with
# CRLF line endings and comments, then a QR picture of the same profile),
# chooses smart routing, connects, reads the status, asks `explain` and
# compares with what the servers saw, disconnects and removes the profile.
# User 64012 sees none of it and cannot disconnect the first user's tunnel.
# While connected, `doctor` passes every check and `diagnostics` writes a
# support file with no key or server address; `settings block-without-vpn`
# then blocks everything but the local network until it is turned off.
#   velkora_cli.sh SERVICE VELKORA AWG_PEER
here=$(cd "$(dirname "$0")" && pwd)
SERVICE=$1
VELKORA=$2
AWG=$3
source "$here/lib.sh"
source "$here/router_lib.sh"
source "$here/service_lib.sh"
service_lab_init vcl
command -v qrencode >/dev/null || lab_skip "qrencode is not installed"

P=vcl$$
C=${P}c

# --- topology: the client on network A (wl0), the VPN server, the internet
service_lab_topology
service_lab_vpn_server

# --- bundle descriptions naming the two programs, the lab catalog, resolver file
ALICE=64011
BOB=64012
service_lab_files "$VELKORA" "$SERVICE"
mkdir -p "$LAB_DIR/files"
chmod 0755 "$LAB_DIR/files"
printf 'nameserver %s\n' "$DIRECT_DNS_A" >"$LAB_ETC/resolv.conf"

# --- the service, as root in the client namespace
service_lab_start_service "$SERVICE"

# velkora as an ordinary user in the client namespace; prints stdout, then
# "rc=N" on a line of its own; stderr goes to the user's log.
velkora_as() {  # velkora_as UID ARGS...
  local uid=$1; shift
  mkdir -p "$LAB_DIR/home-$uid"; chown "$uid:$uid" "$LAB_DIR/home-$uid"
  ip netns exec "$C" setpriv --reuid="$uid" --regid="$uid" --groups="$LAB_START_GID" \
    env -i $(lab_sanitizer_env) PATH=/usr/bin:/bin HOME="$LAB_DIR/home-$uid" ZAVO_RUNTIME_DIR="$RUN" \
    ZAVO_BUNDLE_DIR="$LAB_DIR/bundles" ZAVO_RESOURCE_DIR="$LAB_DIR/resources" ZAVO_DOCTOR_CANARY=www.foreign.example \
    "$VELKORA" "$@" 2>>"$LAB_DIR/velkora-$uid.err" </dev/null
  echo "rc=$?"
}
alice() { velkora_as $ALICE "$@"; }
# velkora as alice on a terminal of its own (pty_run.py); prints pty_run's
# JSON line: rc, output, the step it got stuck at.
alice_tty() {  # alice_tty TIMEOUT STEP... -- ARGS...
  local timeout=$1 steps=()
  shift
  while [[ $1 != -- ]]; do steps+=(--step "$1"); shift; done
  shift
  python3 "$here/pty_run.py" --timeout "$timeout" "${steps[@]}" -- \
    ip netns exec "$C" setpriv --reuid="$ALICE" --regid="$ALICE" --groups="$LAB_START_GID" \
    env -i $(lab_sanitizer_env) PATH=/usr/bin:/bin HOME="$LAB_DIR/home-$ALICE" TERM=xterm ZAVO_RUNTIME_DIR="$RUN" \
    ZAVO_BUNDLE_DIR="$LAB_DIR/bundles" ZAVO_RESOURCE_DIR="$LAB_DIR/resources" "$VELKORA" "$@"
}
bob() { velkora_as $BOB "$@"; }
rc_of() { sed -n 's/^rc=//p' <<<"$1"; }
out_of() { grep -v '^rc=' <<<"$1"; }
status_field() { jf "$(out_of "$(alice status --json)")" "$1"; }
vault_items() { find "$STATE" -path '*keychain*' -type f 2>/dev/null | wc -l; }
service_lab_baseline
restored() { service_lab_restored; }
peer_of() { service_lab_peer "$@"; }

echo "--- before any profile"
r=$(alice status --json)
expect "status works without a profile" "$(rc_of "$r")" 0
expect "  status 0, not configured" "$(jf "$(out_of "$r")" '[d["status"], d["isConfigured"], d["title"]]')" \
  "[0, False, 'Начнём с профиля']"
expect "connect without a profile fails" "$(rc_of "$(alice connect)")" 1
expect "a usage error exits with 2" "$(rc_of "$(alice routing set nowhere)")" 2

echo "--- import of a .conf with CRLF line endings and comments"
{
  printf '# Velkora lab profile\r\n[Interface]\r\nPrivateKey = %s\r\n' "$KC"
  printf 'Address = %s/32, %s/128\r\nDNS = %s\r\nMTU = 1420\r\n' "$TUN4" "$TUN6" "$TUNNEL_DNS"
  printf '%s\r\n' "${OBFUSCATION//$'\n'/$'\r\n'}"
  printf '\r\n# the server\r\n[Peer]\r\nPublicKey = %s\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\n' "$SERVER_PUB"
  printf 'Endpoint = %s\r\nPersistentKeepalive = 25\r\n' "$VPN_ENDPOINT"
} >"$LAB_DIR/files/profile.conf"
chmod 0644 "$LAB_DIR/files/profile.conf"
expect "the file has CRLF line endings" "$(grep -c $'\r$' "$LAB_DIR/files/profile.conf" | awk '{print ($1 > 10)}')" 1
r=$(alice import "$LAB_DIR/files/profile.conf")
expect "import of the .conf" "$(rc_of "$r")" 0
expect "  prints the ready state" "$(out_of "$r")" "Готовы подключиться. Ваш профиль сохранён на этом компьютере."
expect "  status 1, configured, the endpoint" "$(status_field '[d["status"], d["isConfigured"], d["endpoint"]]')" \
  "[1, True, '$VPN_ENDPOINT']"
expect "  one vault item" "$(vault_items)" 1

echo "--- import of a QR picture of the same profile"
qrencode -8 -l M -s 4 -r "$LAB_DIR/files/profile.conf" -o "$LAB_DIR/files/profile.png"
chmod 0644 "$LAB_DIR/files/profile.png"
expect "import of the QR PNG" "$(rc_of "$(alice import "$LAB_DIR/files/profile.png")")" 0
expect "  still one vault item (the previous secret was deleted)" "$(vault_items)" 1
cp "$LAB_DIR/files/profile.png" "$LAB_DIR/files/profile.txt"
expect "a picture under a text extension is refused" "$(rc_of "$(alice import "$LAB_DIR/files/profile.txt")")" 1
expect "  with the reading-failure text" \
  "$(tail -n 1 "$LAB_DIR/velkora-$ALICE.err")" "Не удалось прочитать профиль. Выберите .conf или чёткое изображение с одним QR-кодом."

echo "--- routing: smart"
r=$(alice routing set smart)
expect "routing set smart" "$(rc_of "$r")" 0
expect "  the saved notice" "$(out_of "$r")" "Маршрутизация сохранена. Можно подключаться."
expect "  routing show" "$(jf "$(out_of "$(alice routing show --json)")" '[d["title"], d["routing"]["mode"]]')" \
  "['Умный режим', 'smart']"

echo "--- connect"
r=$(alice connect)
expect "connect" "$(rc_of "$r")" 0
expect "  connected" "$(out_of "$r")" "VPN подключён"
expect "  status 3" "$(status_field 'd["status"]')" 3
expect "the system resolver is the core's" "$(grep -c "^nameserver $CORE_DNS\$" "$LAB_ETC/resolv.conf")" 1
FOREIGN_PEER=$(peer_of $CORE_DNS www.foreign.example)
RU_PEER=$(peer_of $CORE_DNS shop.ru.example)
expect "a foreign name went through the VPN" "$FOREIGN_PEER" "$TUN4"
expect "a Russian name went direct" "$RU_PEER" "$PHYS_A"

echo "--- status with counters"
s1=$(out_of "$(alice status --json)")
expect "status 3 with counters" "$(jf "$s1" '[d["status"], d["receivedBytes"] is not None]')" "[3, True]"
expect "a download through the tunnel" "$(jf "$(client download 198.51.100.10 2000000)" '[d["ok"], d["peer"]]')" \
  "[True, '$TUN4']"
s2=$(out_of "$(alice status --json)")
expect "the counters grow" \
  "$(python3 -c "import json,sys; a=json.loads(sys.argv[1]); b=json.loads(sys.argv[2]); print(b['receivedBytes'] >= a['receivedBytes'] + 2000000 and b['sentBytes'] > a['sentBytes'])" "$s1" "$s2")" True
expect "the connection time is known" "$(jf "$s2" 'd["connectedSeconds"] >= 0')" True
expect "the human status names the server" "$(out_of "$(alice status)" | grep -c "^Сервер: $VPN_ENDPOINT\$")" 1

echo "--- status --watch on a terminal"
# The screen is cleared and redrawn every 2 s; the counters and the last
# handshake show once the first statistics answer is in; Ctrl-C ends it.
w=$(alice_tty 20 'Последнее рукопожатие=>' 'Получено=>\x03' -- status --watch)
expect "watch: stuck at no step" "$(jf "$w" 'd["waited"]')" None
expect "  ended by Ctrl-C" "$(jf "$w" 'd["rc"]')" 130
expect "  redrawn in place" "$(jf "$w" 'd["output"].count("\x1b[H\x1b[2J") >= 2')" True
expect "  connected on every screen" \
  "$(jf "$w" 'all("VPN подключён" in screen for screen in d["output"].split("\x1b[H\x1b[2J")[1:])')" True

echo "--- the self-check and the support file, connected"
r=$(alice doctor --json)
expect "doctor passes while connected" "$(rc_of "$r")" 0
expect "  every check passed" \
  "$(jf "$(out_of "$r")" '[d["passed"], len(d["checks"]) >= 6, sorted(set(c["verdict"] for c in d["checks"]))]')" \
  "[True, True, ['pass']]"
expect "  one line per check and a verdict" "$(out_of "$(alice doctor)" | tail -n 1)" "Защита в порядке."
SUPPORT="$LAB_DIR/home-$ALICE/support.txt"
expect "diagnostics writes the file" "$(rc_of "$(alice diagnostics "$SUPPORT")")" 0
expect "  mode 0600, alice's" "$(stat -c '%a %u' "$SUPPORT")" "600 $ALICE"
expect "  it holds the guard's table and the routes" \
  "$(grep -c 'zavo_guard' "$SUPPORT" | awk '{print ($1 > 0)}')$(grep -c '31350' "$SUPPORT" | awk '{print ($1 > 0)}')" 11
SERVER_ADDRESS=${VPN_ENDPOINT%:*}
leaks() { grep -cF -e "$KC" -e "$SERVER_PUB" -e "$SERVER_ADDRESS" "$1" || true; }
expect "  no key, no server address" "$(leaks "$SUPPORT")" 0
expect "an existing file is not overwritten" "$(rc_of "$(alice diagnostics "$SUPPORT")")" 1
alice diagnostics "$SUPPORT.server" --include-server >/dev/null
expect "--include-server adds the server's address" "$(grep -cF "$SERVER_ADDRESS" "$SUPPORT.server" | awk '{print ($1 > 0)}')" 1
expect "  and still no key" "$(grep -cF -e "$KC" -e "$SERVER_PUB" "$SUPPORT.server" || true)" 0

echo "--- a second user"
r=$(bob status --json)
expect "bob sees no configuration" "$(jf "$(out_of "$r")" '[d["status"], d["isConfigured"]]')" "[0, False]"
expect "bob cannot disconnect alice's tunnel" "$(rc_of "$(bob disconnect)")" 1
expect "bob cannot remove alice's profile" "$(rc_of "$(bob remove --yes)")" 1
expect "alice is still connected" "$(status_field 'd["status"]')" 3

echo "--- disconnect"
r=$(alice disconnect)
expect "disconnect" "$(rc_of "$r")" 0
expect "  disconnected" "$(out_of "$r")" "VPN отключён"
lab_wait 10 grep -q "^nameserver $DIRECT_DNS_A\$" "$LAB_ETC/resolv.conf" || true
expect "routes, rules, addresses and DNS as before" "$(restored)" same

echo "--- block the internet without VPN"
r=$(alice settings block-without-vpn on)
expect "settings block-without-vpn on" "$(rc_of "$r")" 0
expect "  says it plainly" "$(out_of "$r" | tail -n 1)" \
  "Пока VPN отключён, интернет заблокирован. Доступны только локальная сеть и сервер VPN."
lab_wait 5 bash -c "[[ \$(ip netns exec $C nft list table inet zavo_guard 2>/dev/null) == *'policy drop'* ]]" || true
expect "  a foreign server is refused while disconnected" "$(lab_udp_send "$C" 198.51.100.10)" "Operation not permitted"
expect "  the local network is not" "$(lab_udp_send "$C" 192.0.2.1)" sent
r=$(alice doctor --json)
expect "  doctor: not connected, yet the guard holds" \
  "$(rc_of "$r"):$(jf "$(out_of "$r")" '[c["verdict"] for c in d["checks"] if c["id"] == "guard"]')" "1:['pass']"
expect "bob (no profile of his) cannot lift it" "$(rc_of "$(bob settings block-without-vpn off)")" 1
expect "  still blocked" "$(lab_udp_send "$C" 198.51.100.10)" "Operation not permitted"
expect "settings block-without-vpn off" "$(rc_of "$(alice settings block-without-vpn off)")" 0
lab_wait 5 bash -c "! ip netns exec $C nft list tables | grep -q zavo_guard" || true
expect "  everything as before, firewall included" "$(restored)" same

echo "--- explain agrees with what the servers saw"
e1=$(out_of "$(alice explain www.foreign.example --json)")
e2=$(out_of "$(alice explain shop.ru.example --json)")
e3=$(out_of "$(alice explain 203.0.113.10 --json)")
expect "www.foreign.example: explain says VPN, the server saw the tunnel" \
  "$(jf "$e1" 'd["route"]'):$FOREIGN_PEER" "vpn:$TUN4"
expect "shop.ru.example: explain says direct, the server saw the physical address" \
  "$(jf "$e2" 'd["route"]'):$RU_PEER" "direct:$PHYS_A"
expect "  because of the Russian network" "$(jf "$e3" 'd["rule"]')" "203.0.113.0/25"

echo "--- remove, asked on a terminal"
r=$(alice_tty 20 'Удалить\? \[y/N\] =>n\r' -- remove)
expect "the prompt is shown" "$(jf "$r" '[d["waited"], "Удалить VPN-профиль?" in d["output"]]')" "[None, True]"
expect "  no: kept" "$(jf "$r" 'd["rc"]'):$(vault_items)" "1:1"
r=$(alice_tty 20 'Удалить\? \[y/N\] =>да\r' -- remove)
expect "  да: removed" "$(jf "$r" 'd["rc"]'):$(vault_items)" "0:0"
expect "  the vault item is gone" "$(vault_items)" 0
expect "  not configured any more" "$(status_field '[d["status"], d["isConfigured"]]')" "[0, False]"
expect "remove without --yes and without a terminal is a usage error" "$(rc_of "$(alice remove)")" 2

kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || true
expect "restored after the service exits" "$(restored)" same
router_done "velkora command line"
