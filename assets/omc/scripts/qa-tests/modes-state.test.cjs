'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');
const modes = require('../lib/modes.cjs');
const state = require('../lib/state.cjs');
const { projectDir, relInside, sessionKey } = require('../lib/project.cjs');

test('activate, re-activate and deactivate a mode', (t) => {
  const p = h.project(t);
  const t0 = new Date('2026-01-01T10:00:00Z');
  const a = modes.activate(p.dir, 'ultraqa', { sessionId: 's' }, t0);
  assert.equal(a.active, true);
  assert.equal(a.maxContinuations, modes.MODES.ultraqa.maxContinuations);
  state.writeJson(modes.stateFile(p.dir, 'ultraqa'), { ...a, continuations: 3 });
  const b = modes.activate(p.dir, 'ultraqa', {}, new Date('2026-01-01T11:00:00Z'));
  assert.equal(b.startedAt, t0.toISOString(), 'a live mode keeps its start');
  assert.equal(b.continuations, 3, 'and its continuation count');
  assert.deepEqual(modes.activeModes(p.dir, Date.parse('2026-01-01T11:30:00Z')).map((m) => m.name), ['ultraqa']);
  assert.deepEqual(modes.activeModes(p.dir, Date.parse('2026-01-01T18:00:00Z')), [], 'stale after six hours');
  assert.equal(modes.activate(p.dir, 'nope', {}), null);
  assert.equal(modes.deactivate(p.dir, 'ultraqa'), true);
  assert.deepEqual(modes.activeModes(p.dir), []);
});

test('state files: atomic write leaves no temp file; broken JSON reads as fallback', (t) => {
  const p = h.project(t);
  const f = path.join(p.dir, '.omc', 'state', 'x', 'y.json');
  assert.equal(state.writeJson(f, { a: 1 }), true);
  assert.deepEqual(fs.readdirSync(path.dirname(f)), ['y.json']);
  fs.writeFileSync(f, '{broken');
  assert.deepEqual(state.readJson(f, { d: 1 }), { d: 1 });
  assert.deepEqual(state.update(f, { n: 0 }, (s) => ({ n: s.n + 1 })), { n: 1 });
});

test('project directory, containment and session keys', (t) => {
  const p = h.project(t);
  assert.equal(projectDir({ cwd: p.dir }), p.dir);
  for (const bad of [{ cwd: 'relative/dir' }, { cwd: path.join(p.dir, 'missing') }, { cwd: 7 }]) {
    const saved = process.env.CLAUDE_PROJECT_DIR;
    delete process.env.CLAUDE_PROJECT_DIR;
    try { assert.equal(projectDir(bad), null, JSON.stringify(bad)); } finally { if (saved !== undefined) process.env.CLAUDE_PROJECT_DIR = saved; }
  }
  assert.equal(relInside(p.dir, path.join(p.dir, 'a', 'b.js')), 'a/b.js');
  assert.equal(relInside(p.dir, 'a/../b.js'), 'b.js');
  assert.equal(relInside(p.dir, '../x'), null);
  assert.equal(relInside(p.dir, p.dir), null);
  assert.equal(relInside(p.dir, path.join(p.dir + '-sibling', 'x')), null);
  assert.equal(sessionKey({ session_id: '../../etc/passwd' }), 'etcpasswd');
  assert.equal(sessionKey({}), 'nosession');
});
