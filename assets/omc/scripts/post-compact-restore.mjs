// SessionStart (compact): after a compaction, re-injects the checkpoint that
// pre-compact.mjs saved, so modes, plan and touched files survive.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, hasOmc } = require('./lib/project.cjs');
const { readJson } = require('./lib/state.cjs');

const MAX_AGE_MS = 12 * 60 * 60 * 1000;

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const cp = readJson(path.join(stateDir(dir), 'checkpoint.json'), null);
  if (!cp || typeof cp !== 'object') return out.pass();
  const t = Date.parse(cp.savedAt || '');
  if (!Number.isFinite(t) || ctx.now.getTime() - t > MAX_AGE_MS) return out.pass();
  if (cp.sessionId && input.session_id && cp.sessionId !== input.session_id) return out.pass();
  const parts = [`[OMC] Context was compacted. Checkpoint from ${cp.savedAt} (${cp.trigger || 'unknown'} compaction):`];
  if (Array.isArray(cp.modes) && cp.modes.length) parts.push('- Active modes: ' + cp.modes.map((m) => m.name).join(', ') + ' — keep following their skills.');
  if (cp.plan) parts.push(`- Plan: ${cp.plan.file} ("${cp.plan.title}", ${cp.plan.open} open items) — reread it before continuing.`);
  if (Array.isArray(cp.edits) && cp.edits.length) parts.push('- Files changed this session: ' + cp.edits.slice(-25).join(', '));
  if (cp.lastTestRunAt) parts.push(`- Last test run: ${cp.lastTestRunAt}` + (cp.lastTestCommand ? ` (${cp.lastTestCommand})` : ''));
  if (cp.notepad) parts.push('- Notepad priority:\n' + cp.notepad);
  if (parts.length === 1) return out.pass();
  return out.context('SessionStart', parts.join('\n'));
}
