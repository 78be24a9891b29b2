// SessionStart (startup, resume, clear): restores the working picture from
// .omc/: active modes, the notepad's Priority section, the newest plan and
// the last session summary.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, hasOmc, readText } = require('./lib/project.cjs');
const { activeModes } = require('./lib/modes.cjs');
const { notepadPriority, latestPlan } = require('./lib/omc-files.cjs');
const { firstLines } = require('./lib/text.cjs');

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const parts = [];
  const live = activeModes(dir, ctx.now.getTime());
  if (live.length) {
    parts.push('Active OMC modes: ' + live.map((m) => `${m.name} (started ${m.state.startedAt}, continuations ${m.state.continuations || 0}/${m.def.maxContinuations})`).join('; ')
      + `. Resume them with their skills in ${path.join(ctx.pluginRoot, 'skills')}; say "cancel omc" to end them.`);
  }
  const prio = notepadPriority(dir);
  if (prio) parts.push('Notepad priority (.omc/notepad.md):\n' + prio);
  const plan = latestPlan(dir);
  if (plan) parts.push(`Newest plan: ${plan.file} — "${plan.title}" (${plan.done} done, ${plan.open} open items).`);
  const last = readText(path.join(dir, '.omc', 'sessions', 'latest.md'), 8 * 1024);
  if (last && input.source !== 'clear') parts.push('Last session summary:\n' + firstLines(last, 14, 1200));
  if (parts.length === 0) return out.pass();
  return out.context('SessionStart', '[OMC session context]\n' + parts.join('\n\n'));
}
