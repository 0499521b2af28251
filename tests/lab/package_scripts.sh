#!/usr/bin/env bash
# The package's removal scripts when the service is not running but left a
# tunnel's settings applied (it was killed): prerm undoes them with the
# installed program before its files go, and purge never deletes a record
# that could not be undone. Runs the real scripts in private mount, PID and
# network namespaces, with /var/lib/zavo, the program's directory and the
# resolver file replaced there, so nothing of this machine is touched.
#   package_scripts.sh SERVICE_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SERVICE=$(readlink -f "$1")
source "$here/lib.sh"
lab_init zpkgs
command -v unshare >/dev/null || lab_skip "unshare is not installed"
SCRIPTS=$here/../../cmake/debian

# In the namespaces: tmpfs over the state and program directories, a
# resolver file of our own over /etc/resolv.conf, then the scenario.
run_private() {
  unshare --mount --pid --fork --mount-proc --net --propagation private bash -s -- "$SERVICE" "$SCRIPTS" "$LAB_DIR" "$1" <<'INNER'
set -euo pipefail
service=$1 scripts=$2 dir=$3 scenario=$4
# Over the parents: a directory made on the real filesystem would stay.
mount -t tmpfs -o mode=0755 none /var/lib
mount -t tmpfs -o mode=0755 none /usr/libexec
# deb-systemd-helper's links (the unit's mask on remove) go under /etc/systemd.
mkdir -p /etc/systemd
mount -t tmpfs -o mode=0755 none /etc/systemd
mkdir -m 0700 /var/lib/zavo
mkdir /usr/libexec/zavo
cp "$service" /usr/libexec/zavo/zavo-packet-tunnel
printf 'nameserver 198.51.100.1\n' >"$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
managed='# Written by zavo-packet-tunnel while a tunnel is up; the previous file returns when it stops.
nameserver 192.0.2.53
'
# What a killed service leaves: the managed file, its backup and the record.
printf '%s' "$managed" >/etc/resolv.conf
printf 'nameserver 198.51.100.1\n' >/var/lib/zavo/resolv.conf.backup
chmod 0600 /var/lib/zavo/resolv.conf.backup
[[ $scenario == lost-backup ]] && rm /var/lib/zavo/resolv.conf.backup
python3 - "$managed" >/var/lib/zavo/network-settings.json <<'PY'
import json, sys
print(json.dumps({"version": 1, "tun": {"name": "", "index": 0}, "addresses": [], "routes": [], "rules": [],
                  "resolvConf": {"path": "/etc/resolv.conf", "written": sys.argv[1], "original": "file",
                                 "mode": 420, "backup": "resolv.conf.backup"}}, indent=1))
PY
chmod 0600 /var/lib/zavo/network-settings.json
mkdir -p /var/lib/zavo/keychain && echo secret >/var/lib/zavo/keychain/item
sh "$scripts/prerm" remove
rm -f /usr/libexec/zavo/zavo-packet-tunnel   # dpkg removes the files
sh "$scripts/postrm" remove
sh "$scripts/postrm" purge 2>"$dir/postrm.err"
echo "resolver=$(tr '\n' '|' </etc/resolv.conf)"
echo "record=$(test -e /var/lib/zavo/network-settings.json && echo kept || echo gone)"
echo "backup=$(test -e /var/lib/zavo/resolv.conf.backup && echo kept || echo gone)"
echo "vault=$(test -e /var/lib/zavo/keychain && echo kept || echo gone)"
INNER
}

out=$(run_private clean)
echo "$out"
lab_check "removal of a killed service's package puts the resolver file back" grep -qx 'resolver=nameserver 198.51.100.1|' <<<"$out"
lab_check "  and purge leaves no record" grep -qx 'record=gone' <<<"$out"
lab_check "  nor the vault" grep -qx 'vault=gone' <<<"$out"

out=$(run_private lost-backup)
echo "$out"
lab_check "what cannot be undone keeps its record through purge" grep -qx 'record=kept' <<<"$out"
lab_check "  and purge says so" grep -q 'could not be undone' "$LAB_DIR/postrm.err"
lab_check "  while the vault with the keys is gone" grep -qx 'vault=gone' <<<"$out"
