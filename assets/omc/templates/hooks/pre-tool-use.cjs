'use strict';
// PreToolUse template: allow, ask or deny one tool call before it runs.
// input: { tool_name, tool_input, cwd, session_id }
const out = require('./lib/hook-output.cjs');

function handle(input) {
  if (input.tool_name !== 'Bash') return out.pass();
  const cmd = input.tool_input && typeof input.tool_input.command === 'string' ? input.tool_input.command : '';
  if (/\bterraform\s+apply\b/.test(cmd)) {
    return out.preToolDecision('ask', 'terraform apply changes real infrastructure; confirm the plan output first.');
  }
  if (/\bdocker\s+system\s+prune\b.*(-a|--all)/.test(cmd)) {
    return out.preToolDecision('deny', 'Pruning every image deletes caches other projects need; remove the specific images instead.');
  }
  return out.pass();
}

module.exports = { handle };
