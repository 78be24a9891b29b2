'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

test('edits inside the project and test runs are recorded per session', async (t) => {
  const p = h.project(t);
  const run = (tool_name, tool_input) => h.callHook('edit-tracker.mjs', { hook_event_name: 'PostToolUse', session_id: 'abc', cwd: p.dir, tool_name, tool_input }, { cwd: p.dir, home: p.home, t });
  await run('Edit', { file_path: path.join(p.dir, 'src/a.js') });
  await run('Write', { file_path: 'src/b.js' });
  await run('Edit', { file_path: path.join(p.dir, 'src/a.js') });
  await run('Write', { file_path: '/etc/hosts' });
  await run('Write', { file_path: path.join(p.dir, '.omc/notepad.md') });
  await run('Bash', { command: 'ls' });
  await run('Bash', { command: 'CI=1 npm test -- --watch=false' });
  const s = h.readJson(path.join(p.dir, '.omc', 'state', 'session-abc.json'));
  assert.deepEqual(s.edits, ['src/b.js', 'src/a.js']);
  assert.equal(s.testRuns, 1);
  assert.match(s.lastTestCommand, /npm test/);
});

test('projects without .omc are left alone', async (t) => {
  const p = h.project(t, { omc: false });
  await h.callHook('edit-tracker.mjs', { hook_event_name: 'PostToolUse', cwd: p.dir, tool_name: 'Edit', tool_input: { file_path: path.join(p.dir, 'a') } }, { cwd: p.dir, home: p.home, t });
  assert.equal(fs.existsSync(path.join(p.dir, '.omc')), false);
});
