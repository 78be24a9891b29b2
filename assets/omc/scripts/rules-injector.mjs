// SessionStart: injects rules marked alwaysApply.
// PostToolUse (Read/Edit/Write/MultiEdit): injects the rules whose globs
// match the file, once per rule and session.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, sessionKey, relInside, hasOmc } = require('./lib/project.cjs');
const { loadRules, rulesForPath } = require('./lib/rules.cjs');
const { readJson, writeJson } = require('./lib/state.cjs');

const FILE_TOOLS = new Set(['Read', 'Edit', 'Write', 'MultiEdit', 'NotebookEdit']);
const MAX_RULE_CHARS = 3000;

function render(rule) {
  const body = rule.body.length > MAX_RULE_CHARS ? rule.body.slice(0, MAX_RULE_CHARS) + ' ...' : rule.body;
  return `### Rule ${rule.id}` + (rule.description ? ` — ${rule.description}` : '') + '\n' + body;
}

export async function handle(input) {
  const dir = projectDir(input);
  if (!dir) return out.pass();
  const event = input.hook_event_name;
  if (event === 'SessionStart') {
    const always = loadRules(dir).filter((r) => r.alwaysApply);
    if (always.length === 0) return out.pass();
    return out.context('SessionStart', '[OMC rules: always apply]\n' + always.map(render).join('\n\n'));
  }
  if (event !== 'PostToolUse' || !FILE_TOOLS.has(input.tool_name)) return out.pass();
  const ti = input.tool_input && typeof input.tool_input === 'object' ? input.tool_input : {};
  const rel = relInside(dir, ti.file_path || ti.notebook_path);
  if (!rel) return out.pass();
  const matched = rulesForPath(loadRules(dir), rel);
  if (matched.length === 0) return out.pass();
  let fresh = matched;
  if (hasOmc(dir)) {
    const seenFile = path.join(stateDir(dir), `rules-seen-${sessionKey(input)}.json`);
    const seen = new Set(readJson(seenFile, []));
    fresh = matched.filter((r) => !seen.has(r.id));
    if (fresh.length === 0) return out.pass();
    for (const r of fresh) seen.add(r.id);
    writeJson(seenFile, [...seen]);
  }
  return out.context('PostToolUse', `[OMC rules for ${rel}]\n` + fresh.map(render).join('\n\n'));
}
