'use strict';
// Stop: while a persistent mode (autopilot, persist, ultraqa) is active for
// this session, the stop is turned into "keep going" with the mode's own
// reminder. Every continuation is counted; when the mode's budget is spent,
// the mode is closed and the session may stop. A mode of another session
// or an abandoned one never blocks, and neither does a session started by
// an automated loop (its prompt carries its own stop rules).
const out = require('./lib/hook-output.cjs');
const { headText } = require('./lib/transcript.cjs');
const { LOOP_MARKERS } = require('./lib/text.cjs');
const { projectDir, hasOmc } = require('./lib/project.cjs');
const modes = require('./lib/modes.cjs');
const { writeJson } = require('./lib/state.cjs');

const REMINDERS = {
  autopilot: 'Continue the autopilot pipeline at the phase you reached (expand, plan, execute, QA, validate). Stop only when the validation phase has passed with evidence.',
  persist: 'Continue: re-check every acceptance criterion against fresh evidence and fix what is not yet met.',
  ultraqa: 'Continue the QA cycle: run the checks, diagnose the first failure, fix it, run again.',
};

function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const nowMs = ctx && ctx.now ? ctx.now.getTime() : Date.now();
  const live = modes.activeModes(dir, nowMs).filter((m) => m.def.persistent);
  if (live.length === 0) return out.pass();
  const opening = headText(input.transcript_path);
  if (opening && LOOP_MARKERS.some((mk) => opening.includes(mk))) return out.pass();
  for (const m of live) {
    const st = m.state;
    if (st.sessionId && input.session_id && st.sessionId !== input.session_id) continue;
    // A mode switched on from the command line has no owner yet: the first
    // session that tries to stop while it is active takes it over.
    if (!st.sessionId && typeof input.session_id === 'string' && input.session_id) st.sessionId = input.session_id;
    const used = Number(st.continuations) || 0;
    const max = Number(st.maxContinuations) || m.def.maxContinuations;
    if (used >= max) {
      writeJson(modes.stateFile(dir, m.name), { ...st, active: false, endedAt: new Date(nowMs).toISOString(), endReason: 'continuation budget spent' });
      return out.notice(`OMC ${m.name}: continuation budget (${max}) spent; mode closed. Review what is left before starting it again.`);
    }
    writeJson(modes.stateFile(dir, m.name), { ...st, continuations: used + 1, updatedAt: new Date(nowMs).toISOString() });
    return out.block(`[OMC ${m.name} ${used + 1}/${max}] ${REMINDERS[m.name] || 'Continue the active mode.'} `
      + `If the work is complete and verified, say so with the evidence and set "active": false in .omc/state/${m.name}-state.json; `
      + 'if it is blocked on something only the user can give, explain that and set it inactive too.');
  }
  return out.pass();
}

module.exports = { handle };
