// PostToolUse: reads the output of a successful Bash call for signs that it
// did not really succeed (failed tests in a piped run, zero tests
// collected, tracebacks, compiler errors) and tells the model.
import { createRequire } from 'module';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');

const SIGNS = [
  [/\b(\d+)\s+(failed|failing|failures?)\b/i, (m) => Number(m[1]) > 0 ? `${m[1]} test(s) reported as failing` : null],
  [/^FAIL\b|\bTests?:\s+\d+ failed/m, () => 'a test runner reported FAIL'],
  [/\b(no tests ran|collected 0 items|no test files|0 tests?,|ran 0 tests|No tests found)\b/i, () => 'no tests actually ran — the run is not evidence'],
  [/^Traceback \(most recent call last\):/m, () => 'a Python traceback'],
  [/\berror TS\d{4}:/, () => 'TypeScript compiler errors'],
  [/^\S+:\d+:\d+: error:/m, () => 'compiler errors'],
  [/\bSegmentation fault\b|\bcore dumped\b/, () => 'a crash (segmentation fault)'],
  [/\bnpm ERR!|\bERR_PNPM_/, () => 'package manager errors'],
  [/\bcommand not found\b/, () => 'a command that is not installed'],
];

function outputText(resp) {
  if (typeof resp === 'string') return resp;
  if (!resp || typeof resp !== 'object') return '';
  return [resp.stdout, resp.stderr, resp.output].filter((x) => typeof x === 'string').join('\n');
}

export async function handle(input) {
  if (input.tool_name !== 'Bash') return out.pass();
  const text = outputText(input.tool_response).slice(-200000);
  if (!text) return out.pass();
  const found = [];
  for (const [re, say] of SIGNS) {
    const m = re.exec(text);
    if (!m) continue;
    const s = say(m);
    if (s && !found.includes(s)) found.push(s);
  }
  if (found.length === 0) return out.pass();
  return out.context('PostToolUse', `[OMC verifier] The command exited normally but its output shows: ${found.join('; ')}. Treat it as failing evidence until explained; do not report success on it.`);
}
