'use strict';
// hooks.json shape, and the contract every module it names must keep:
// valid output within its timeout on a typical event, on empty input and
// on malformed input.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

const HOOKS_FILE = path.join(h.SCRIPTS, '..', 'hooks', 'hooks.json');
const COMMAND_RE = /^node "\$CLAUDE_PLUGIN_ROOT"\/scripts\/run\.cjs "\$CLAUDE_PLUGIN_ROOT"\/scripts\/([a-z0-9-]+\.(?:cjs|mjs))$/;

function entries() {
  const doc = h.readJson(HOOKS_FILE);
  const out = [];
  for (const [event, groups] of Object.entries(doc.hooks)) {
    for (const g of groups) for (const e of g.hooks) out.push({ event, matcher: g.matcher, entry: e });
  }
  return out;
}

test('hooks.json has a description and groups for the eleven events', () => {
  const doc = h.readJson(HOOKS_FILE);
  assert.equal(typeof doc.description, 'string');
  assert.ok(doc.description.length > 20);
  assert.deepEqual(Object.keys(doc.hooks).sort(), ['PermissionRequest', 'PostToolUse', 'PostToolUseFailure', 'PreCompact', 'PreToolUse',
    'SessionEnd', 'SessionStart', 'Stop', 'SubagentStart', 'SubagentStop', 'UserPromptSubmit']);
  for (const [event, groups] of Object.entries(doc.hooks)) {
    assert.ok(Array.isArray(groups) && groups.length > 0, event);
    const prints = new Set();
    for (const g of groups) {
      assert.equal(typeof g.matcher, 'string', event);
      assert.ok(Array.isArray(g.hooks) && g.hooks.length > 0, event);
      const fp = g.hooks.map((e) => e.command).join('||');
      assert.ok(!prints.has(fp), `${event}: two groups with the same commands would be merged into one`);
      prints.add(fp);
    }
  }
});

test('every command uses the dispatcher form and names an existing module', () => {
  for (const { event, entry } of entries()) {
    assert.equal(entry.type, 'command', event);
    assert.ok(Number.isInteger(entry.timeout) && entry.timeout >= 5 && entry.timeout <= 60, `${event} timeout`);
    const m = COMMAND_RE.exec(entry.command);
    assert.ok(m, `${event}: unexpected command form ${entry.command}`);
    assert.ok(fs.statSync(path.join(h.SCRIPTS, m[1])).isFile(), `${event}: missing module ${m[1]}`);
  }
});

// A typical event for each module, plus empty and malformed input. The
// project has .omc/ so that state-writing modules really run.
function typicalEvent(event, matcher, dir) {
  const base = { session_id: 'qa-session', transcript_path: path.join(dir, 'none.jsonl'), cwd: dir, hook_event_name: event };
  switch (event) {
    case 'UserPromptSubmit': return { ...base, prompt: 'please fix the failing parser test' };
    case 'SessionStart': return { ...base, source: matcher === 'compact' ? 'compact' : 'startup' };
    case 'PreToolUse': return matcher === 'Bash'
      ? { ...base, tool_name: 'Bash', tool_input: { command: 'ls -la' } }
      : { ...base, tool_name: 'Write', tool_input: { file_path: path.join(dir, 'src', 'a.js'), content: 'export const a = 1;\n' } };
    case 'PermissionRequest': return { ...base, tool_name: 'Bash', tool_input: { command: 'npm install' } };
    case 'PostToolUse': return { ...base, tool_name: 'Edit', tool_input: { file_path: path.join(dir, 'src', 'a.js'), old_string: 'a', new_string: 'b' }, tool_response: { success: true } };
    case 'PostToolUseFailure': return { ...base, tool_name: 'Bash', tool_input: { command: 'make' }, error: 'make: *** No rule to make target' };
    case 'SubagentStart': return { ...base, agent_id: 'a1', agent_type: 'executor' };
    case 'SubagentStop': return { ...base, agent_id: 'a1', agent_type: 'executor', stop_hook_active: false };
    case 'PreCompact': return { ...base, trigger: 'auto', custom_instructions: '' };
    case 'Stop': return { ...base, stop_hook_active: false };
    case 'SessionEnd': return { ...base, reason: 'other' };
    default: return base;
  }
}

for (const { event, matcher, entry } of entries()) {
  const mod = COMMAND_RE.exec(entry.command)[1];
  test(`${mod} on ${event}: typical, empty and malformed input give valid output in time`, (t) => {
    const p = h.project(t, { files: { 'src/a.js': 'export const a = 1;\n' } });
    const limitMs = entry.timeout * 1000;
    const inputs = [['typical', typicalEvent(event, matcher, p.dir)], ['empty', ''], ['malformed', '{"hook_event_name": "' + event + '", '], ['wrong types', { hook_event_name: event, cwd: 42, tool_input: 'x', prompt: {}, session_id: ['../x'] }]];
    for (const [label, input] of inputs) {
      const r = h.runHook(mod, input, { cwd: p.dir, home: p.home, t });
      h.assertValidOutput(assert, r, `${mod} ${label}`);
      assert.ok(r.elapsedMs !== null && r.elapsedMs < limitMs / 2, `${mod} ${label} answered after ${r.elapsedMs} ms (timeout ${limitMs} ms)`);
    }
    // Nothing may be written outside the temporary root.
    assert.deepEqual(fs.readdirSync(p.root).sort(), ['proj']);
  });
}
