'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

test('cleanup prunes stale state of other sessions and keeps the current one', async (t) => {
  const p = h.project(t);
  const st = path.join(p.dir, '.omc', 'state');
  const old = new Date(Date.now() - 8 * 24 * 3600e3);
  const files = {
    'session-mine.json': old, 'session-other.json': old, 'failures-other.json': old, 'session-recent.json': new Date(),
    'ultraqa-state.json': new Date(), 'persist-state.json': old, 'checkpoint.json': old,
  };
  for (const [n, when] of Object.entries(files)) {
    h.writeJson(path.join(st, n), n === 'ultraqa-state.json' ? { active: true, updatedAt: old.toISOString() } : n === 'persist-state.json' ? { active: false } : {});
    fs.utimesSync(path.join(st, n), when, when);
  }
  const ss = path.join(p.dir, '.omc', 'sessions');
  for (let i = 0; i < 52; i++) h.writeJson(path.join(ss, `2026-01-${String(i % 28 + 1).padStart(2, '0')}-s${String(i).padStart(2, '0')}.md`), {});
  fs.writeFileSync(path.join(ss, 'latest.md'), 'x');
  const r = await h.callHook('session-cleanup.mjs', { hook_event_name: 'SessionEnd', session_id: 'mine', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  h.assertValidOutput(assert, r);
  assert.deepEqual(fs.readdirSync(st).sort(), ['checkpoint.json', 'session-mine.json', 'session-recent.json']);
  const left = fs.readdirSync(ss);
  assert.equal(left.length, 51);
  assert.ok(left.includes('latest.md'));
});
