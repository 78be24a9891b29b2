// SessionEnd: writes a Markdown summary of the session to
// .omc/sessions/<date>-<session>.md and .omc/sessions/latest.md.
import { createRequire } from 'module';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, sessionKey, hasOmc } = require('./lib/project.cjs');
const { readJson, writeText } = require('./lib/state.cjs');
const { activeModes } = require('./lib/modes.cjs');
const { latestPlan } = require('./lib/omc-files.cjs');
const { toolCounts } = require('./lib/transcript.cjs');

export function render(input, now, data) {
  const lines = [`# Session ${input.session_id || 'unknown'}`, ''];
  lines.push(`- Ended: ${now.toISOString()} (${input.reason || 'unknown reason'})`);
  if (data.session.startedAt) lines.push(`- First recorded activity: ${data.session.startedAt}`);
  if (data.modes.length) lines.push(`- Modes still active: ${data.modes.join(', ')}`);
  if (data.plan) lines.push(`- Plan: ${data.plan.file} (${data.plan.done} done, ${data.plan.open} open)`);
  lines.push(`- Test runs: ${Number(data.session.testRuns) || 0}` + (data.session.lastTestCommand ? ` (last: \`${data.session.lastTestCommand}\` at ${data.session.lastTestRunAt})` : ''));
  lines.push(`- Failed tool calls: ${Number(data.failures.total) || 0}`);
  const tools = Object.entries(data.tools).sort((a, b) => b[1] - a[1]).slice(0, 8);
  if (tools.length) lines.push(`- Tools used (recent part of transcript): ${tools.map(([k, v]) => `${k} ${v}`).join(', ')}`);
  const edits = Array.isArray(data.session.edits) ? data.session.edits : [];
  lines.push('', `## Files changed (${edits.length})`, '');
  if (edits.length === 0) lines.push('None recorded.');
  for (const e of edits.slice(-60)) lines.push(`- ${e}`);
  if (edits.length > 60) lines.push(`- ... and ${edits.length - 60} earlier`);
  return lines.join('\n') + '\n';
}

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const key = sessionKey(input);
  const data = {
    session: readJson(path.join(stateDir(dir), `session-${key}.json`), {}),
    failures: readJson(path.join(stateDir(dir), `failures-${key}.json`), {}),
    modes: activeModes(dir, ctx.now.getTime()).map((m) => m.name),
    plan: latestPlan(dir),
    tools: toolCounts(input.transcript_path),
  };
  const text = render(input, ctx.now, data);
  const day = ctx.now.toISOString().slice(0, 10);
  const sessions = path.join(dir, '.omc', 'sessions');
  writeText(path.join(sessions, `${day}-${key}.md`), text);
  writeText(path.join(sessions, 'latest.md'), text);
  return out.pass();
}
