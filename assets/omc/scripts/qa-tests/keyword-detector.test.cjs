'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

const ev = (dir, prompt) => ({ hook_event_name: 'UserPromptSubmit', session_id: 's1', cwd: dir, prompt });

test('autopilot keyword activates the mode and names the skill file', async (t) => {
  const p = h.project(t, { omc: false });
  const r = await h.callHook('keyword-detector.mjs', ev(p.dir, 'autopilot: build a todo CLI'), { cwd: p.dir, home: p.home, t });
  h.assertValidOutput(assert, r);
  assert.match(h.contextOf(r), /skills\/autopilot\/SKILL\.md/);
  const st = h.readJson(path.join(p.dir, '.omc', 'state', 'autopilot-state.json'));
  assert.equal(st.active, true);
  assert.equal(st.sessionId, 's1');
});

test('loop prompts and keywords inside code never activate modes', async (t) => {
  const p = h.project(t, { omc: false });
  for (const prompt of ['<NON_INTERACTIVE_MODE>\nfollow autopilot and ultraqa\n</NON_INTERACTIVE_MODE>', 'what does `autopilot` print?', '```\nultraqa\n```', 'see https://x.test/autopilot']) {
    const r = await h.callHook('keyword-detector.mjs', ev(p.dir, prompt), { cwd: p.dir, home: p.home, t });
    h.assertValidOutput(assert, r, prompt);
    assert.ok(h.isPass(r), prompt);
  }
  assert.equal(fs.existsSync(path.join(p.dir, '.omc')), false);
});

test('cancel clears active modes and wins over a mode word in the same prompt', async (t) => {
  const p = h.project(t);
  h.writeJson(path.join(p.dir, '.omc', 'state', 'ultraqa-state.json'), { active: true, startedAt: new Date().toISOString(), updatedAt: new Date().toISOString() });
  const r = await h.callHook('keyword-detector.mjs', ev(p.dir, 'cancel ultraqa now'), { cwd: p.dir, home: p.home, t });
  assert.match(h.contextOf(r), /Cancelled mode\(s\): ultraqa/);
  assert.equal(fs.existsSync(path.join(p.dir, '.omc', 'state', 'ultraqa-state.json')), false);
});

test('skill keywords inject guidance without writing state', async (t) => {
  const p = h.project(t, { omc: false });
  const r = await h.callHook('keyword-detector.mjs', ev(p.dir, 'use tdd for this change'), { cwd: p.dir, home: p.home, t });
  assert.match(h.contextOf(r), /skills\/tdd\/SKILL\.md/);
  assert.equal(fs.existsSync(path.join(p.dir, '.omc')), false);
});
