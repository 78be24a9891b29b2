// UserPromptSubmit: turns workflow words in the user's prompt into OMC
// modes and points the model at the matching skill file.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir } = require('./lib/project.cjs');
const { detect } = require('./lib/keywords.cjs');
const { isAutomatedPrompt } = require('./lib/text.cjs');
const modes = require('./lib/modes.cjs');

export async function handle(input, ctx) {
  const prompt = typeof input.prompt === 'string' ? input.prompt : '';
  if (!prompt.trim() || isAutomatedPrompt(prompt)) return out.pass();
  const hits = detect(prompt);
  if (hits.length === 0) return out.pass();
  const dir = projectDir(input);
  const skillPath = (name) => path.join(ctx.pluginRoot, 'skills', name, 'SKILL.md');
  const lines = [];

  if (hits[0].kind === 'cancel') {
    const cleared = [];
    if (dir) {
      for (const m of modes.activeModes(dir, ctx.now.getTime())) {
        if (modes.deactivate(dir, m.name)) cleared.push(m.name);
      }
    }
    lines.push(cleared.length
      ? `[OMC] Cancelled mode(s): ${cleared.join(', ')}. The stop guard is released; summarise where the work stands.`
      : '[OMC] No OMC mode was active; nothing to cancel.');
    return out.context('UserPromptSubmit', lines.join('\n'));
  }

  for (const h of hits.slice(0, 3)) {
    if (h.kind === 'mode' && dir) {
      const st = modes.activate(dir, h.skill, { sessionId: input.session_id || '', prompt: prompt.slice(0, 500) }, ctx.now);
      const def = modes.MODES[h.skill];
      lines.push(`[OMC] Mode "${h.skill}" is now active (${def.summary}).` + (st && def.persistent
        ? ` The session will not stop until the mode is finished: when the work is verified, set "active": false in .omc/state/${h.skill}-state.json (or say "cancel omc").`
        : ''));
    }
    lines.push(`[OMC] Follow the "${h.skill}" skill: read ${skillPath(h.skill)} before acting.`);
  }
  return out.context('UserPromptSubmit', lines.join('\n'));
}
