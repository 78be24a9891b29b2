'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const cp = (savedAt, extra = {}) => ({ savedAt, sessionId: 's1', trigger: 'auto', modes: [{ name: 'ultraqa' }],
  plan: { file: '.omc/plans/p.md', title: 'P', open: 2 }, edits: ['src/a.js'], lastTestRunAt: savedAt, lastTestCommand: 'npm test', ...extra });

test('a fresh checkpoint of this session is re-injected after compaction', async (t) => {
  const p = h.project(t, { files: { '.omc/state/checkpoint.json': cp(new Date().toISOString()) } });
  const r = await h.callHook('post-compact-restore.mjs', { hook_event_name: 'SessionStart', source: 'compact', session_id: 's1', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  const ctx = h.contextOf(r);
  assert.match(ctx, /ultraqa/);
  assert.match(ctx, /src\/a\.js/);
  assert.match(ctx, /npm test/);
});

test('old checkpoints and those of other sessions are ignored', async (t) => {
  const old = h.project(t, { files: { '.omc/state/checkpoint.json': cp(new Date(Date.now() - 13 * 3600e3).toISOString()) } });
  assert.ok(h.isPass(await h.callHook('post-compact-restore.mjs', { hook_event_name: 'SessionStart', session_id: 's1', cwd: old.dir }, { cwd: old.dir, home: old.home, t })));
  const other = h.project(t, { files: { '.omc/state/checkpoint.json': cp(new Date().toISOString()) } });
  assert.ok(h.isPass(await h.callHook('post-compact-restore.mjs', { hook_event_name: 'SessionStart', session_id: 's2', cwd: other.dir }, { cwd: other.dir, home: other.home, t })));
});
