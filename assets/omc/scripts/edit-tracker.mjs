// PostToolUse: records the files changed in this session and the last test
// run in .omc/state/session-<id>.json (only when the project uses .omc/).
// Read by the stop reminder, the compaction checkpoint and the session
// summary.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, sessionKey, relInside, hasOmc } = require('./lib/project.cjs');
const { update } = require('./lib/state.cjs');

const EDIT_TOOLS = new Set(['Write', 'Edit', 'MultiEdit', 'NotebookEdit']);
const TEST_RE = /\b(npm|pnpm|yarn|bun)\s+(run\s+)?test\b|\bpytest\b|python3?\s+-m\s+(pytest|unittest)\b|\bctest\b|\bgo\s+test\b|\bcargo\s+test\b|\bmake\s+(test|check)\b|\bnode\s+--test\b|\bjest\b|\bvitest\b|\bmvn\s+test\b|\bgradle\w*\s+test\b/;
const MAX_EDITS = 500;

export function isTestCommand(cmd) {
  return TEST_RE.test(String(cmd || ''));
}

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const ti = input.tool_input && typeof input.tool_input === 'object' ? input.tool_input : {};
  const file = path.join(stateDir(dir), `session-${sessionKey(input)}.json`);
  const now = ctx.now.toISOString();
  if (EDIT_TOOLS.has(input.tool_name)) {
    const rel = relInside(dir, ti.file_path || ti.notebook_path);
    if (!rel || rel.startsWith('.omc/')) return out.pass();
    update(file, {}, (s) => {
      const edits = Array.isArray(s.edits) ? s.edits.filter((e) => e !== rel) : [];
      edits.push(rel);
      return { ...s, sessionId: input.session_id || '', startedAt: s.startedAt || now, updatedAt: now,
        edits: edits.slice(-MAX_EDITS), lastEditAt: now };
    });
  } else if (input.tool_name === 'Bash' && isTestCommand(ti.command)) {
    update(file, {}, (s) => ({ ...s, sessionId: input.session_id || '', startedAt: s.startedAt || now, updatedAt: now,
      lastTestRunAt: now, lastTestCommand: String(ti.command).slice(0, 200), testRuns: (Number(s.testRuns) || 0) + 1 }));
  }
  return out.pass();
}
