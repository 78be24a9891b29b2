'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const ev = (stdout) => ({ hook_event_name: 'PostToolUse', tool_name: 'Bash', tool_input: { command: 'npm test | tee log' }, tool_response: { stdout, stderr: '' } });

test('hidden failures in successful command output are reported', async (t) => {
  const CASES = [['Tests: 2 failed, 10 passed', /failing/], ['collected 0 items', /no tests actually ran/], ['Traceback (most recent call last):\n  File', /traceback/],
    ['src/a.ts(3,4): error TS2322: x', /TypeScript/], ['a.c:3:4: error: expected', /compiler errors/]];
  for (const [out, re] of CASES) {
    const r = await h.callHook('post-tool-verifier.mjs', ev(out), { t });
    h.assertValidOutput(assert, r, out);
    assert.match(h.contextOf(r), re, out);
  }
});

test('clean output, zero failures and other tools pass', async (t) => {
  for (const out of ['10 passed, 0 failed', 'all good', '']) assert.ok(h.isPass(await h.callHook('post-tool-verifier.mjs', ev(out), { t })), out);
  assert.ok(h.isPass(await h.callHook('post-tool-verifier.mjs', { hook_event_name: 'PostToolUse', tool_name: 'Read', tool_response: 'Traceback (most recent call last):' }, { t })));
});
