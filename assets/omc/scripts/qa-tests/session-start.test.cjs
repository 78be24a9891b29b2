'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

test('session start restores modes, notepad priority, plan and last summary', async (t) => {
  const now = new Date().toISOString();
  const p = h.project(t, { files: {
    '.omc/state/persist-state.json': { active: true, startedAt: now, updatedAt: now, continuations: 2 },
    '.omc/notepad.md': '# Notes\n\n## Priority\nShip the parser fix first.\n\n## Working\nscratch\n',
    '.omc/plans/parser.md': '# Parser rewrite\n- [x] tokens\n- [ ] grammar\n- [ ] errors\n',
    '.omc/sessions/latest.md': '# Session old\n- Test runs: 3\n',
  } });
  const r = await h.callHook('session-start.mjs', { hook_event_name: 'SessionStart', source: 'startup', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  h.assertValidOutput(assert, r);
  const ctx = h.contextOf(r);
  assert.match(ctx, /Active OMC modes: persist/);
  assert.match(ctx, /Ship the parser fix first/);
  assert.doesNotMatch(ctx, /scratch/);
  assert.match(ctx, /Parser rewrite" \(1 done, 2 open/);
  assert.match(ctx, /Test runs: 3/);
});

test('projects without .omc and stale modes add nothing', async (t) => {
  const bare = h.project(t, { omc: false });
  assert.ok(h.isPass(await h.callHook('session-start.mjs', { hook_event_name: 'SessionStart', cwd: bare.dir }, { cwd: bare.dir, home: bare.home, t })));
  const old = new Date(Date.now() - 7 * 3600e3).toISOString();
  const p = h.project(t, { files: { '.omc/state/autopilot-state.json': { active: true, startedAt: old, updatedAt: old } } });
  assert.ok(h.isPass(await h.callHook('session-start.mjs', { hook_event_name: 'SessionStart', cwd: p.dir }, { cwd: p.dir, home: p.home, t })));
});
