'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

test('pre-compact writes a checkpoint that post-compact-restore reads back', async (t) => {
  const p = h.project(t, { files: { '.omc/state/session-s1.json': { edits: ['src/a.js'], lastTestRunAt: 'T', lastTestCommand: 'make test' },
    '.omc/plans/x.md': '# X plan\n- [ ] one\n' } });
  const opts = { cwd: p.dir, home: p.home, t };
  const r = await h.callHook('pre-compact.mjs', { hook_event_name: 'PreCompact', session_id: 's1', cwd: p.dir, trigger: 'manual' }, opts);
  h.assertValidOutput(assert, r);
  assert.match(r.json.systemMessage, /checkpoint saved/);
  const cp = h.readJson(path.join(p.dir, '.omc', 'state', 'checkpoint.json'));
  assert.equal(cp.trigger, 'manual');
  assert.deepEqual(cp.edits, ['src/a.js']);
  assert.equal(cp.plan.title, 'X plan');
  const back = await h.callHook('post-compact-restore.mjs', { hook_event_name: 'SessionStart', source: 'compact', session_id: 's1', cwd: p.dir }, opts);
  assert.match(h.contextOf(back), /X plan/);
});

test('only the newest ten checkpoints are kept', async (t) => {
  const p = h.project(t);
  const dir = path.join(p.dir, '.omc', 'state', 'checkpoints');
  for (let i = 0; i < 12; i++) h.writeJson(path.join(dir, `2020-01-01T00-00-${String(i).padStart(2, '0')}-000Z.json`), {});
  await h.callHook('pre-compact.mjs', { hook_event_name: 'PreCompact', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  const left = fs.readdirSync(dir).sort();
  assert.equal(left.length, 10);
  assert.ok(!left.includes('2020-01-01T00-00-00-000Z.json'));
});
