// Evaluates the polkit rule with a stand-in for polkit's JavaScript host:
// who may start the tunnel service, and what the rule leaves to systemd.
//   node rules_test.js RULES_FILE
"use strict";
const fs = require("fs");
const Result = { NO: "no", YES: "yes", AUTH_ADMIN_KEEP: "auth_admin_keep", AUTH_SELF: "auth_self",
                 AUTH_ADMIN: "auth_admin", AUTH_SELF_KEEP: "auth_self_keep", NOT_HANDLED: null };
const rules = [];
const polkit = { Result, addRule: (rule) => rules.push(rule) };
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);

function decide(actionId, details, subject) {
  const action = { id: actionId, lookup: (key) => details[key] };
  for (const rule of rules) {
    const result = rule(action, subject);
    if (result !== undefined && result !== null) return result;
  }
  return null;  // left to the action's defaults
}

const unit = "zavo-packet-tunnel.service";
const manage = "org.freedesktop.systemd1.manage-units";
const seated = { local: true, active: true, user: "alice" };
const cases = [
  ["active local user starts the service", manage, { unit, verb: "start" }, seated, "auth_admin_keep"],
  ["active local user restarts it after an update", manage, { unit, verb: "restart" }, seated, "auth_admin_keep"],
  ["a remote session", manage, { unit, verb: "start" }, { local: false, active: true }, "no"],
  ["an inactive local session", manage, { unit, verb: "start" }, { local: true, active: false }, "no"],
  ["stopping is systemd's business", manage, { unit, verb: "stop" }, seated, null],
  ["another unit", manage, { unit: "ssh.service", verb: "start" }, seated, null],
  ["a unit named like ours", manage, { unit: "zavo-packet-tunnel.service.evil", verb: "start" }, seated, null],
  ["another action", "org.freedesktop.systemd1.manage-unit-files", { unit, verb: "start" }, seated, null],
];
let failed = 0;
for (const [name, id, details, subject, expected] of cases) {
  const got = decide(id, details, subject);
  const ok = got === expected;
  if (!ok) failed++;
  console.log(`${ok ? "ok  " : "FAIL"} ${name}: ${got}${ok ? "" : ` (expected ${expected})`}`);
}
process.exit(failed ? 1 : 0);
