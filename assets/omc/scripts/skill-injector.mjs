// UserPromptSubmit: suggests learned skills (written by the skillify skill)
// whose triggers occur in the prompt. Sources: <project>/.omc/skills and
// ~/.omc/skills; each SKILL.md may list "triggers:" in its front matter.
import { createRequire } from 'module';
import fs from 'fs';
import os from 'os';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, readText } = require('./lib/project.cjs');
const { parseFrontMatter } = require('./lib/rules.cjs');
const { isAutomatedPrompt, stripCode } = require('./lib/text.cjs');

const MAX_SKILLS = 200;
const MAX_SUGGESTIONS = 3;

function learnedSkills(roots) {
  const found = [];
  for (const root of roots) {
    let names = [];
    try { names = fs.readdirSync(root, { withFileTypes: true }).filter((d) => d.isDirectory()).map((d) => d.name).sort(); } catch (_) { continue; }
    for (const n of names) {
      if (found.length >= MAX_SKILLS) return found;
      const file = path.join(root, n, 'SKILL.md');
      const text = readText(file, 16 * 1024);
      if (!text) continue;
      const { meta } = parseFrontMatter(text);
      let triggers = meta.triggers;
      if (typeof triggers === 'string') triggers = triggers.split(',');
      if (!Array.isArray(triggers)) triggers = [];
      triggers = triggers.map((t) => String(t).trim().toLowerCase()).filter((t) => t.length >= 3);
      found.push({ name: typeof meta.name === 'string' && meta.name ? meta.name : n, file, description: String(meta.description || ''), triggers });
    }
  }
  return found;
}

export async function handle(input) {
  const prompt = typeof input.prompt === 'string' ? input.prompt : '';
  if (!prompt.trim() || isAutomatedPrompt(prompt)) return out.pass();
  const dir = projectDir(input);
  const roots = [];
  if (dir) roots.push(path.join(dir, '.omc', 'skills'));
  const home = os.homedir();
  if (home && path.isAbsolute(home)) roots.push(path.join(home, '.omc', 'skills'));
  const text = stripCode(prompt).toLowerCase();
  const scored = [];
  for (const s of learnedSkills(roots)) {
    const hits = s.triggers.filter((t) => text.includes(t));
    if (hits.length) scored.push({ s, score: hits.length, hits });
  }
  if (scored.length === 0) return out.pass();
  scored.sort((a, b) => b.score - a.score || a.s.name.localeCompare(b.s.name));
  const lines = ['[OMC] Learned skills that match this request (read before starting):'];
  for (const { s, hits } of scored.slice(0, MAX_SUGGESTIONS)) {
    lines.push(`- ${s.name}: ${s.file}` + (s.description ? ` — ${s.description.slice(0, 160)}` : '') + ` (matched: ${hits.join(', ')})`);
  }
  return out.context('UserPromptSubmit', lines.join('\n'));
}
