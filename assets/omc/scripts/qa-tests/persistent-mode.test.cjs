'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const h = require('./helpers.cjs');

const mode = (extra = {}) => { const now = new Date().toISOString(); return { active: true, startedAt: now, updatedAt: now, sessionId: 's1', continuations: 0, maxContinuations: 2, ...extra }; };

test('an active persistent mode blocks the stop until its budget is spent', async (t) => {
  const p = h.project(t, { files: { '.omc/state/ultraqa-state.json': mode() } });
  const ev = { hook_event_name: 'Stop', session_id: 's1', cwd: p.dir, stop_hook_active: false };
  const opts = { cwd: p.dir, home: p.home, t };
  const a = await h.callHook('persistent-mode.cjs', ev, opts);
  h.assertValidOutput(assert, a);
  assert.equal(a.json.decision, 'block');
  assert.match(a.json.reason, /ultraqa 1\/2/);
  assert.equal((await h.callHook('persistent-mode.cjs', { ...ev, stop_hook_active: true }, opts)).json.decision, 'block');
  const c = await h.callHook('persistent-mode.cjs', ev, opts);
  assert.equal(c.json.decision, undefined);
  assert.match(c.json.systemMessage, /budget/);
  assert.equal(h.readJson(path.join(p.dir, '.omc', 'state', 'ultraqa-state.json')).active, false);
  assert.ok(h.isPass(await h.callHook('persistent-mode.cjs', ev, opts)));
});

test('modes of other sessions, inactive, stale or non-persistent modes never block', async (t) => {
  const old = new Date(Date.now() - 7 * 3600e3).toISOString();
  for (const [file, st] of [['autopilot-state.json', mode({ sessionId: 'other' })], ['persist-state.json', mode({ active: false })],
    ['ultraqa-state.json', mode({ updatedAt: old, startedAt: old })], ['team-state.json', mode()]]) {
    const p = h.project(t, { files: { ['.omc/state/' + file]: st } });
    assert.ok(h.isPass(await h.callHook('persistent-mode.cjs', { hook_event_name: 'Stop', session_id: 's1', cwd: p.dir }, { cwd: p.dir, home: p.home, t })), file);
  }
});

test('an unowned mode is claimed by the first stopping session; loop sessions are never held', async (t) => {
  const fs = require('fs');
  const p = h.project(t, { files: { '.omc/state/persist-state.json': mode({ sessionId: '' }) } });
  const opts = { cwd: p.dir, home: p.home, t };
  const a = await h.callHook('persistent-mode.cjs', { hook_event_name: 'Stop', session_id: 'first', cwd: p.dir }, opts);
  assert.equal(a.json.decision, 'block');
  assert.equal(h.readJson(path.join(p.dir, '.omc', 'state', 'persist-state.json')).sessionId, 'first');
  assert.ok(h.isPass(await h.callHook('persistent-mode.cjs', { hook_event_name: 'Stop', session_id: 'second', cwd: p.dir }, opts)));
  const transcript = path.join(p.root, 'loop.jsonl');
  fs.writeFileSync(transcript, JSON.stringify({ type: 'user', message: { content: '<NON_INTERACTIVE_MODE>\nYou are running in a non-interactive autonomous loop' } }) + '\n');
  assert.ok(h.isPass(await h.callHook('persistent-mode.cjs', { hook_event_name: 'Stop', session_id: 'first', cwd: p.dir, transcript_path: transcript }, opts)));
});
