// SessionStart: names the project's build and test commands, found from
// its marker files, so verification uses the real commands.
import { createRequire } from 'module';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, detectProject } = require('./lib/project.cjs');

export async function handle(input) {
  const dir = projectDir(input);
  if (!dir) return out.pass();
  const found = detectProject(dir);
  if (found.length === 0) return out.pass();
  const lines = ['[OMC project] Detected toolchains (use these commands for verification evidence):'];
  for (const f of found) {
    const cmds = Object.entries(f.commands).map(([k, v]) => `${k}: \`${v}\``).join(', ');
    lines.push(`- ${f.kind} (${f.marker})` + (cmds ? ` — ${cmds}` : ''));
  }
  return out.context('SessionStart', lines.join('\n'));
}
