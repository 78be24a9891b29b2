'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const AWS = 'AKIA' + 'Q3EXAMPLEKEYZZZ9'.replace('EXAMPLE', 'ABCDEFG');

test('credentials in written or edited content are put to the user, masked', async (t) => {
  const inputs = [
    { tool_name: 'Write', tool_input: { file_path: '/p/a.js', content: `const k = "${AWS}";` } },
    { tool_name: 'Edit', tool_input: { file_path: '/p/a.js', old_string: 'x', new_string: '-----BEGIN OPENSSH PRIVATE KEY-----\nabc' } },
    { tool_name: 'MultiEdit', tool_input: { file_path: '/p/a.js', edits: [{ old_string: 'a', new_string: 'token = "ghp_' + 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8"' }] } },
  ];
  for (const i of inputs) {
    const r = await h.callHook('secret-scan.cjs', { hook_event_name: 'PreToolUse', ...i }, { t });
    h.assertValidOutput(assert, r, i.tool_name);
    assert.equal(h.decisionOf(r), 'ask', i.tool_name);
    assert.ok(!r.stdout.includes(AWS), 'the secret itself must never be echoed');
  }
});

test('ordinary code and obvious examples pass', async (t) => {
  for (const content of ['const password = process.env.DB_PASSWORD;', 'api_key = "your_api_key_here_please"', 'AKIA is a prefix']) {
    const r = await h.callHook('secret-scan.cjs', { hook_event_name: 'PreToolUse', tool_name: 'Write', tool_input: { file_path: '/p/a', content } }, { t });
    assert.ok(h.isPass(r), content);
  }
});

// The scan blocks the event loop, so the dispatcher's watchdog cannot stand
// in for a slow one: the decision must come from the scan itself, in time.
// Measured: 30 to 70 ms in the dispatcher for 512 KiB; a scan that retried
// every start took minutes.
test('a key after 512 KiB of padding is put to the user within the time limit', (t) => {
  const budgetMs = 3500;
  for (const unit of ['-eyJ', 'xoxb--', 'sk-ant-']) {
    const content = unit.repeat(Math.floor(((512 << 10) - 64) / unit.length)) + `\nconst k = "${AWS}";`;
    const r = h.runHook('secret-scan.cjs', { hook_event_name: 'PreToolUse', tool_name: 'Write', tool_input: { file_path: '/p/a.js', content } }, { t });
    h.assertValidOutput(assert, r, unit);
    assert.equal(h.decisionOf(r), 'ask', unit);
    assert.ok(r.elapsedMs !== null && r.elapsedMs < budgetMs, `${unit}: answered after ${r.elapsedMs} ms`);
    t.diagnostic(`${unit}: ${r.elapsedMs} ms`);
  }
});
