// SubagentStop: when a plan declared the files an agent type must produce
// (.omc/state/deliverables.json: {"<agent type or *>": ["path", ...]}), a
// sub-agent that stops with some of them missing is sent back once to
// finish them.
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, hasOmc, relInside } = require('./lib/project.cjs');
const { readJson, update } = require('./lib/state.cjs');

export async function handle(input) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  if (input.stop_hook_active === true) return out.pass();
  const spec = readJson(path.join(stateDir(dir), 'deliverables.json'), null);
  if (!spec || typeof spec !== 'object' || Array.isArray(spec)) return out.pass();
  const type = typeof input.agent_type === 'string' ? input.agent_type : '';
  const wanted = [].concat(Array.isArray(spec[type]) ? spec[type] : [], Array.isArray(spec['*']) ? spec['*'] : []);
  const missing = [];
  for (const p of wanted) {
    const rel = relInside(dir, String(p));
    if (!rel) continue;
    if (!fs.existsSync(path.join(dir, rel))) missing.push(rel);
  }
  if (missing.length === 0) return out.pass();
  const key = `${input.session_id || ''}:${input.agent_id || type}`;
  let already = false;
  update(path.join(stateDir(dir), 'deliverables-nudged.json'), [], (list) => {
    const arr = Array.isArray(list) ? list : [];
    if (arr.includes(key)) { already = true; return undefined; }
    return arr.concat([key]).slice(-200);
  });
  if (already) return out.pass();
  return out.block(`Deliverables declared for this task are missing: ${missing.join(', ')}. Create them, or state in your final report why they cannot be produced.`);
}
