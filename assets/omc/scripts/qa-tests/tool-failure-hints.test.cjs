'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

test('known tool errors get a concrete next step', async (t) => {
  const CASES = [
    ['Edit', 'File has not been read yet. Read it first before writing to it.', /Read the file/],
    ['Edit', 'String to replace not found in file.', /must match exactly/],
    ['Edit', 'Found 3 matches of the string to replace', /replace_all/],
    ['Bash', 'bash: line 1: pnpm: command not found', /not installed/],
    ['Bash', { message: 'Error: listen EADDRINUSE: address already in use :::3000' }, /port is taken/],
  ];
  for (const [tool_name, error, re] of CASES) {
    const r = await h.callHook('tool-failure-hints.cjs', { hook_event_name: 'PostToolUseFailure', tool_name, error }, { t });
    h.assertValidOutput(assert, r, String(error));
    assert.match(h.contextOf(r), re);
    assert.equal(r.json.hookSpecificOutput.hookEventName, 'PostToolUseFailure');
  }
});

test('unknown errors pass without advice', async (t) => {
  assert.ok(h.isPass(await h.callHook('tool-failure-hints.cjs', { hook_event_name: 'PostToolUseFailure', tool_name: 'X', error: 'quux' }, { t })));
});
