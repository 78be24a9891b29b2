'use strict';
// PreToolUse (Bash): asks before git operations that discard local work or
// rewrite shared history (force push, reset --hard, clean -f, ...).
const out = require('./lib/hook-output.cjs');
const { classifyGit } = require('./lib/shell-rules.cjs');

function handle(input) {
  if (input.tool_name !== 'Bash') return out.pass();
  const cmd = input.tool_input && typeof input.tool_input.command === 'string' ? input.tool_input.command : '';
  if (!/\bgit\b/.test(cmd)) return out.pass();
  const v = classifyGit(cmd);
  if (!v) return out.pass();
  return out.preToolDecision('ask', `OMC git guard: ${v.why}. Check \`git status\` and \`git stash list\` first; confirm to go ahead.`);
}

module.exports = { handle };
