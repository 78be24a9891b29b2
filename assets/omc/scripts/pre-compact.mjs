// PreCompact: saves a checkpoint of the working state before the context
// is compacted; post-compact-restore.mjs reads it back. Keeps the newest
// checkpoints under .omc/state/checkpoints/.
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, sessionKey, hasOmc } = require('./lib/project.cjs');
const { readJson, writeJson, remove } = require('./lib/state.cjs');
const { activeModes } = require('./lib/modes.cjs');
const { notepadPriority, latestPlan } = require('./lib/omc-files.cjs');

const KEEP = 10;

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const session = readJson(path.join(stateDir(dir), `session-${sessionKey(input)}.json`), {});
  const cp = {
    savedAt: ctx.now.toISOString(),
    sessionId: input.session_id || '',
    trigger: input.trigger === 'manual' || input.trigger === 'auto' ? input.trigger : 'unknown',
    instructions: typeof input.custom_instructions === 'string' ? input.custom_instructions.slice(0, 1000) : '',
    modes: activeModes(dir, ctx.now.getTime()).map((m) => ({ name: m.name, startedAt: m.state.startedAt, continuations: m.state.continuations || 0 })),
    plan: latestPlan(dir),
    edits: Array.isArray(session.edits) ? session.edits.slice(-100) : [],
    lastTestRunAt: session.lastTestRunAt || '',
    lastTestCommand: session.lastTestCommand || '',
    notepad: notepadPriority(dir, 800),
  };
  const cpDir = path.join(stateDir(dir), 'checkpoints');
  const stamp = cp.savedAt.replace(/[:.]/g, '-');
  writeJson(path.join(stateDir(dir), 'checkpoint.json'), cp);
  writeJson(path.join(cpDir, `${stamp}.json`), cp);
  try {
    const old = fs.readdirSync(cpDir).filter((n) => n.endsWith('.json')).sort();
    for (const n of old.slice(0, Math.max(0, old.length - KEEP))) remove(path.join(cpDir, n));
  } catch (_) { /* nothing to prune */ }
  return out.notice(`OMC checkpoint saved (.omc/state/checkpoint.json): ${cp.modes.length} mode(s), ${cp.edits.length} changed file(s).`);
}
