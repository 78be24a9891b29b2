'use strict';
// PreToolUse (Bash): refuses commands that destroy a system or home
// directory and asks before risky ones, among them any write into
// .git/hooks/. Ordinary commands pass untouched.
const out = require('./lib/hook-output.cjs');
const { classifyLine } = require('./lib/shell-rules.cjs');
const hooks = require('./lib/git-hooks.cjs');

// A parser fault must not let a hook write through: then any mention of
// hooks is put to the user.
function hookWrite(cmd, cwd) {
  try {
    return hooks.shellWriteIntoHooks(cmd, cwd);
  } catch (_) {
    return /hooks/i.test(cmd) ? { how: 'a command the guard could not read', word: '' } : null;
  }
}

function handle(input) {
  if (input.tool_name !== 'Bash') return out.pass();
  const cmd = input.tool_input && typeof input.tool_input.command === 'string' ? input.tool_input.command : '';
  if (!cmd.trim()) return out.pass();
  const v = classifyLine(cmd);
  if (v && v.level === 'deny') {
    return out.preToolDecision('deny', `OMC bash guard refused this command (${v.why}). Name the exact paths to remove or change, inside the project, and run that instead.`);
  }
  const w = hookWrite(cmd, input.cwd);
  if (w) {
    const word = w.word.length > 200 ? `${w.word.slice(0, 200)}...` : w.word;
    const what = word ? `${w.how}: ${word}` : w.how;
    return out.preToolDecision('ask', `OMC bash guard: this command may write into .git/hooks/ (${what}); ${hooks.REASON}. Confirm only if you want this hook installed.`);
  }
  if (!v) return out.pass();
  return out.preToolDecision('ask', `OMC bash guard: ${v.why}. Confirm that this is intended.`);
}

module.exports = { handle };
