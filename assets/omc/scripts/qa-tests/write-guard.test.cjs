'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const CASES = [
  ['/p/.git/config', 'Write', 'deny'], ['/p/.git/refs/heads/main', 'Edit', 'deny'], ['/p/.git/info/exclude', 'Edit', undefined],
  ['/p/.env', 'Write', 'ask'], ['/p/.env.production', 'Edit', 'ask'], ['/p/.env.example', 'Write', undefined],
  ['/p/certs/server.key', 'Write', 'ask'], ['/home/u/.ssh/id_ed25519', 'Write', 'ask'], ['/p/package-lock.json', 'Edit', 'ask'],
  ['/p/src/env.ts', 'Write', undefined], ['/p/.gitignore', 'Edit', undefined], ['/p/nb.ipynb', 'NotebookEdit', undefined],
];

test('write guard decisions by path', async (t) => {
  for (const [file, tool, want] of CASES) {
    const key = tool === 'NotebookEdit' ? 'notebook_path' : 'file_path';
    const r = await h.callHook('write-guard.cjs', { hook_event_name: 'PreToolUse', tool_name: tool, tool_input: { [key]: file } }, { t });
    h.assertValidOutput(assert, r, file);
    assert.equal(h.decisionOf(r), want, file);
  }
});
