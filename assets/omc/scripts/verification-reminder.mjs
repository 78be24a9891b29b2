// Stop: tells the user (not the model) when files were changed after the
// last test run of the session, so an unverified finish is visible.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, sessionKey, hasOmc } = require('./lib/project.cjs');
const { readJson } = require('./lib/state.cjs');

const DOC_RE = /\.(md|mdx|txt|rst|adoc)$|(^|\/)(LICENSE|CHANGELOG|NOTICE)[^/]*$/i;

export async function handle(input) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir) || input.stop_hook_active === true) return out.pass();
  const s = readJson(path.join(stateDir(dir), `session-${sessionKey(input)}.json`), null);
  if (!s || !Array.isArray(s.edits) || !s.lastEditAt) return out.pass();
  const code = s.edits.filter((e) => !DOC_RE.test(e));
  if (code.length === 0) return out.pass();
  const lastTest = Date.parse(s.lastTestRunAt || '');
  const lastEdit = Date.parse(s.lastEditAt);
  if (Number.isFinite(lastTest) && lastTest >= lastEdit) return out.pass();
  const shown = code.slice(-5).join(', ') + (code.length > 5 ? ` and ${code.length - 5} more` : '');
  return out.notice(Number.isFinite(lastTest)
    ? `OMC: code changed after the last test run (${shown}).`
    : `OMC: ${code.length} code file(s) changed and no test run was seen this session (${shown}).`);
}
