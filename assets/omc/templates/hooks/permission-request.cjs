'use strict';
// PermissionRequest template: answer a permission dialog automatically.
// Return pass() to let the user decide; approve only what is clearly safe.
const out = require('./lib/hook-output.cjs');

const SAFE = /^(npm|pnpm|yarn) (run )?(test|lint)$/;

function handle(input) {
  if (input.tool_name !== 'Bash') return out.pass();
  const cmd = input.tool_input && typeof input.tool_input.command === 'string' ? input.tool_input.command.trim() : '';
  if (SAFE.test(cmd)) return out.permissionRequest('allow');
  return out.pass();
}

module.exports = { handle };
