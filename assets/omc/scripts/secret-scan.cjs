'use strict';
// PreToolUse (Write/Edit/MultiEdit/NotebookEdit): asks before content that
// looks like a live credential is written into a file.
const out = require('./lib/hook-output.cjs');
const { scan } = require('./lib/secrets.cjs');

function newText(ti) {
  const parts = [];
  for (const k of ['content', 'new_string', 'new_source']) if (typeof ti[k] === 'string') parts.push(ti[k]);
  if (Array.isArray(ti.edits)) for (const e of ti.edits) if (e && typeof e.new_string === 'string') parts.push(e.new_string);
  return parts.join('\n');
}

function handle(input) {
  if (!['Write', 'Edit', 'MultiEdit', 'NotebookEdit'].includes(input.tool_name)) return out.pass();
  const ti = input.tool_input && typeof input.tool_input === 'object' ? input.tool_input : {};
  const findings = scan(newText(ti).slice(0, 512 * 1024));
  if (findings.length === 0) return out.pass();
  const list = findings.map((f) => `${f.label} (${f.preview})`).join(', ');
  return out.preToolDecision('ask', `OMC secret scan: the new content contains what looks like a ${list}. Read secrets from the environment or a git-ignored file instead; confirm only if this is a test value.`);
}

module.exports = { handle };
