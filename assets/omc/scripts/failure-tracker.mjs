// PostToolUseFailure: counts identical failures per session. From the third
// repeat on, it tells the model to stop retrying and find the cause.
import { createRequire } from 'module';
import crypto from 'crypto';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, sessionKey, hasOmc } = require('./lib/project.cjs');
const { update } = require('./lib/state.cjs');

const REPEAT_LIMIT = 3;

export function signature(input) {
  const ti = input.tool_input && typeof input.tool_input === 'object' ? input.tool_input : {};
  const key = ti.command || ti.file_path || ti.pattern || ti.url || JSON.stringify(ti).slice(0, 500);
  const norm = String(key).replace(/\s+/g, ' ').trim();
  return crypto.createHash('sha1').update(`${input.tool_name || ''}\0${norm}`).digest('hex').slice(0, 16);
}

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const file = path.join(stateDir(dir), `failures-${sessionKey(input)}.json`);
  const sig = signature(input);
  const next = update(file, {}, (s) => {
    const counts = s && typeof s.counts === 'object' && s.counts ? s.counts : {};
    counts[sig] = (Number(counts[sig]) || 0) + 1;
    const total = (Number(s.total) || 0) + 1;
    return { ...s, counts, total, updatedAt: ctx.now.toISOString() };
  });
  const n = next.counts[sig];
  if (n < REPEAT_LIMIT) return out.pass();
  return out.context('PostToolUseFailure', `[OMC] This exact ${input.tool_name || 'tool'} call has now failed ${n} times. Stop retrying it. Write down what you know, form one hypothesis about the cause, test it with a different, smaller step (see the debug skill), or ask for the missing information.`);
}
