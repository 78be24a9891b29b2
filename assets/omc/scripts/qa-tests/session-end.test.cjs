'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

test('session end writes a dated summary and latest.md under .omc/sessions', async (t) => {
  const p = h.project(t, { files: {
    '.omc/state/session-s9.json': { startedAt: '2026-01-01T08:00:00Z', edits: ['src/a.js', 'src/b.js'], testRuns: 2, lastTestCommand: 'npm test', lastTestRunAt: 'T' },
    '.omc/state/failures-s9.json': { total: 4 },
  } });
  const transcript = path.join(p.root, 't.jsonl');
  fs.writeFileSync(transcript, [{ message: { content: [{ type: 'tool_use', name: 'Edit' }, { type: 'tool_use', name: 'Edit' }] } }, 'garbage', { message: { content: [{ type: 'tool_use', name: 'Bash' }] } }].map((x) => typeof x === 'string' ? x : JSON.stringify(x)).join('\n'));
  const r = await h.callHook('session-end.mjs', { hook_event_name: 'SessionEnd', session_id: 's9', cwd: p.dir, reason: 'logout', transcript_path: transcript }, { cwd: p.dir, home: p.home, t });
  h.assertValidOutput(assert, r);
  const dir = path.join(p.dir, '.omc', 'sessions');
  const files = fs.readdirSync(dir).sort();
  assert.equal(files.length, 2);
  assert.match(files[0], /^\d{4}-\d{2}-\d{2}-s9\.md$/);
  const text = fs.readFileSync(path.join(dir, 'latest.md'), 'utf8');
  for (const re of [/logout/, /Test runs: 2/, /Failed tool calls: 4/, /Edit 2, Bash 1/, /- src\/b\.js/]) assert.match(text, re);
});

test('no .omc directory: no summary is written', async (t) => {
  const p = h.project(t, { omc: false });
  await h.callHook('session-end.mjs', { hook_event_name: 'SessionEnd', session_id: 's', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  assert.deepEqual(fs.readdirSync(p.dir), []);
});
