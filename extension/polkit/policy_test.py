#!/usr/bin/env python3
"""The polkit actions the service asks about: well-formed, the ids the code
uses, and the defaults the threat model relies on.
   policy_test.py POLICY AUTHORIZER_HEADER"""
import re
import sys
import xml.etree.ElementTree as ET

policy, header = sys.argv[1], sys.argv[2]
actions = {a.get("id"): a for a in ET.parse(policy).getroot().findall("action")}
ids = set(re.findall(r'"(com\.zavovpn\.ZavoMac\.[a-z-]+)"', open(header).read()))
failures = []
if set(actions) != ids:
    failures.append(f"actions {sorted(actions)} differ from the code's {sorted(ids)}")
expected = {
    "com.zavovpn.ZavoMac.start-tunnel": ("auth_admin", "auth_admin", "yes"),
    "com.zavovpn.ZavoMac.stop-any-tunnel": ("auth_admin_keep", "auth_admin_keep", "auth_admin_keep"),
}
for action_id, want in expected.items():
    action = actions.get(action_id)
    if action is None:
        failures.append(f"{action_id} missing")
        continue
    defaults = action.find("defaults")
    got = tuple(defaults.findtext(k) for k in ("allow_any", "allow_inactive", "allow_active"))
    if got != want:
        failures.append(f"{action_id}: defaults {got}, want {want}")
    if not action.findtext("message"):
        failures.append(f"{action_id}: no message for the prompt")
for f in failures:
    print("FAIL", f)
print(f"{len(expected) - len(failures) if len(failures) <= len(expected) else 0} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
