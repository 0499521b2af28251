#!/usr/bin/env bash
# lab-policy compiles the lab's policies with the shipped catalog code: the
# Russian networks replaced by the lab's, extra direct names appended, a
# network added to a service; settings errors come back with the app's texts.
# Needs no root.
#   router_policy_tool.sh LAB_POLICY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
LAB_POLICY=$1
RESOURCES=$here/../../kits/routing/resources/ZavoMacCore_RoutingKit.bundle
fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

smart=$("$LAB_POLICY" --resources "$RESOURCES" --mode smart --ru-cidr 203.0.113.0/25 --ru-cidr 2001:db8:e::/48 \
  --direct-domain direct.example --direct-ipv6)
python3 - "$smart" "$RESOURCES" <<'PY' || exit 1
import json, sys
p = json.loads(sys.argv[1])
catalog = json.load(open(sys.argv[2] + "/services.json"))
def check(what, cond):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        sys.exit(1)
check("all eight keys", sorted(p) == sorted(["mode", "vpnDomains", "vpnExactDomains", "vpnPatterns", "vpnCIDRs",
                                             "directDomains", "ruCIDRs", "directIPv6"]))
check("mode smart, IPv6 usable", p["mode"] == "smart" and p["directIPv6"] is True)
check("the lab's networks replace the Russian list", p["ruCIDRs"] == ["203.0.113.0/25", "2001:db8:e::/48"])
check("the catalog's direct names, then the lab's", p["directDomains"] == catalog["directDomains"] + ["direct.example"])
every = sorted({d for s in catalog["services"] for d in s["domains"]})
check("mode smart takes every service's domains, sorted", p["vpnDomains"] == every)
PY

sites=$("$LAB_POLICY" --resources "$RESOURCES" --mode sites --service telegram --site listed.example \
  --service-cidr telegram=203.0.113.192/26)
python3 - "$sites" <<'PY' || exit 1
import json, sys
p = json.loads(sys.argv[1])
def check(what, cond):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        sys.exit(1)
check("mode sites: the site is a VPN domain", "listed.example" in p["vpnDomains"] and "t.me" in p["vpnDomains"])
check("  the added network is a VPN network, sorted in", "203.0.113.192/26" in p["vpnCIDRs"] and
      p["vpnCIDRs"] == sorted(p["vpnCIDRs"]))
check("  no Russian networks, no other service", p["ruCIDRs"] == [] and "youtube.com" not in p["vpnDomains"])
PY

while IFS='|' read -r args want; do
  # shellcheck disable=SC2086
  got=$("$LAB_POLICY" --resources "$RESOURCES" $args 2>&1 >/dev/null) && fail "lab-policy $args succeeded"
  [[ $got == "lab-policy: $want" ]] || fail "lab-policy $args: got '$got', expected 'lab-policy: $want'"
  ok "lab-policy $args: $want"
done <<EOF
--mode sites --site lab.test|Локальные и служебные домены нельзя добавить в этот список.
--mode sites --service nosuch --site a.example|Неизвестный сервис.
--mode sites|Выберите хотя бы один сервис или добавьте свой сайт.
EOF
got=$("$LAB_POLICY" --resources /nonexistent --mode smart 2>&1 >/dev/null) && fail "a missing catalog succeeded"
[[ $got == "lab-policy: Не найден routing resource: services." ]] || fail "missing catalog: $got"
ok "a missing catalog: $got"
echo "lab-policy: all checks passed"
