'use strict';
// PreToolUse (Bash): refuses commands that destroy a system or home
// directory and asks before risky ones. Ordinary commands pass untouched.
const out = require('./lib/hook-output.cjs');
const { classifyLine } = require('./lib/shell-rules.cjs');

function handle(input) {
  if (input.tool_name !== 'Bash') return out.pass();
  const cmd = input.tool_input && typeof input.tool_input.command === 'string' ? input.tool_input.command : '';
  if (!cmd.trim()) return out.pass();
  const v = classifyLine(cmd);
  if (!v) return out.pass();
  if (v.level === 'deny') {
    return out.preToolDecision('deny', `OMC bash guard refused this command (${v.why}). Name the exact paths to remove or change, inside the project, and run that instead.`);
  }
  return out.preToolDecision('ask', `OMC bash guard: ${v.why}. Confirm that this is intended.`);
}

module.exports = { handle };
