'use strict';
// PermissionRequest (Bash): answers the permission dialog for two clear
// cases and leaves every other request to the user:
//   - destructive commands (bash guard "deny" rules) are refused;
//   - read-only inspection (git status/diff/log, ls, pwd ...) without any
//     shell metacharacter is allowed.
const out = require('./lib/hook-output.cjs');
const { classifyLine, isReadOnlyInspection } = require('./lib/shell-rules.cjs');

function handle(input) {
  if (input.tool_name !== 'Bash') return out.pass();
  const cmd = input.tool_input && typeof input.tool_input.command === 'string' ? input.tool_input.command : '';
  if (!cmd.trim()) return out.pass();
  const v = classifyLine(cmd);
  if (v && v.level === 'deny') return out.permissionRequest('deny', `OMC: refused (${v.why}).`);
  if (process.env.OMC_NO_AUTO_ALLOW !== '1' && isReadOnlyInspection(cmd)) return out.permissionRequest('allow');
  return out.pass();
}

module.exports = { handle };
