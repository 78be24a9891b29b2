'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const behavior = (r) => r.json.hookSpecificOutput && r.json.hookSpecificOutput.decision && r.json.hookSpecificOutput.decision.behavior;

test('permission requests: destructive denied, plain inspection allowed, the rest left to the user', async (t) => {
  const CASES = [['rm -rf /', 'deny'], ['git status', 'allow'], ['git log --oneline -5', 'allow'], ['ls -la src', 'allow'],
    ['git status; rm x', undefined], ['git diff --output=/tmp/x', undefined], ['ls $(whoami)', undefined], ['npm install', undefined], ['git branch -D x', undefined]];
  for (const [command, want] of CASES) {
    const r = await h.callHook('permission-advisor.cjs', { hook_event_name: 'PermissionRequest', tool_name: 'Bash', tool_input: { command } }, { t });
    h.assertValidOutput(assert, r, command);
    assert.equal(behavior(r), want, command);
  }
});

test('OMC_NO_AUTO_ALLOW=1 turns automatic approval off', async (t) => {
  const r = await h.callHook('permission-advisor.cjs', { hook_event_name: 'PermissionRequest', tool_name: 'Bash', tool_input: { command: 'git status' } }, { env: { OMC_NO_AUTO_ALLOW: '1' }, t });
  assert.ok(h.isPass(r));
});
