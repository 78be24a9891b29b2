'use strict';
// PreToolUse (Bash): refuses commands that destroy a system or home
// directory, wherever the line runs them (sh -c, eval, sudo, xargs,
// find -exec ...), and asks before risky ones, among them any write into
// .git/hooks/ and any change of core.hooksPath. Ordinary commands pass
// untouched.
const out = require('./lib/hook-output.cjs');
const { classifyLine } = require('./lib/shell-rules.cjs');
const hooks = require('./lib/git-hooks.cjs');
const { TooSlow } = require('./lib/shell-writes.cjs');

// A parser fault must not let a hook write through: then any mention of
// hooks is put to the user, and a command the guard ran out of time on
// is put to the user whatever it says.
function hookWrite(cmd, cwd, opts) {
  try {
    return hooks.shellWriteIntoHooks(cmd, cwd, opts);
  } catch (e) {
    if (e instanceof TooSlow) return { how: e.message, word: '' };
    return /hooks/i.test(cmd) ? { how: 'a command the guard could not read', word: '' } : null;
  }
}

// ctx.deadlineMs: when the dispatcher's watchdog is due. The guard keeps
// to it itself, since its reading never yields to the watchdog's timer.
function handle(input, ctx = {}) {
  if (input.tool_name !== 'Bash') return out.pass();
  const cmd = input.tool_input && typeof input.tool_input.command === 'string' ? input.tool_input.command : '';
  if (!cmd.trim()) return out.pass();
  const opts = { deadline: ctx && Number.isFinite(ctx.deadlineMs) ? ctx.deadlineMs : Infinity };
  const v = classifyLine(cmd, opts);
  if (v && v.level === 'deny') {
    return out.preToolDecision('deny', `OMC bash guard refused this command (${v.why}). Name the exact paths to remove or change, inside the project, and run that instead.`);
  }
  // A line the rules could not read in time is put to the user as such.
  const w = v && v.unread ? null : hookWrite(cmd, input.cwd, opts);
  if (w) {
    const word = w.word.length > 200 ? `${w.word.slice(0, 200)}...` : w.word;
    const what = word ? `${w.how}: ${word}` : w.how;
    return out.preToolDecision('ask', `OMC bash guard: this command may write into .git/hooks/ (${what}); ${hooks.REASON}. Confirm only if you want this hook installed.`);
  }
  if (!v) return out.pass();
  return out.preToolDecision('ask', `OMC bash guard: ${v.why}. Confirm that this is intended.`);
}

module.exports = { handle };
