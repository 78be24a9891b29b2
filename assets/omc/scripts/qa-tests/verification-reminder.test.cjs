'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const run = (t, session) => {
  const p = h.project(t, { files: { '.omc/state/session-s.json': session } });
  return h.callHook('verification-reminder.mjs', { hook_event_name: 'Stop', session_id: 's', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
};

test('code changed after the last test run is shown to the user', async (t) => {
  const r = await run(t, { edits: ['src/a.js', 'README.md'], lastEditAt: '2026-01-01T10:00:00Z', lastTestRunAt: '2026-01-01T09:00:00Z' });
  h.assertValidOutput(assert, r);
  assert.match(r.json.systemMessage, /after the last test run \(src\/a\.js\)/);
  assert.equal(r.json.decision, undefined, 'a reminder never blocks');
  assert.match((await run(t, { edits: ['src/a.js'], lastEditAt: '2026-01-01T10:00:00Z' })).json.systemMessage, /no test run was seen/);
});

test('tested changes and documentation-only changes are quiet', async (t) => {
  assert.ok(h.isPass(await run(t, { edits: ['src/a.js'], lastEditAt: '2026-01-01T10:00:00Z', lastTestRunAt: '2026-01-01T10:05:00Z' })));
  assert.ok(h.isPass(await run(t, { edits: ['docs/x.md', 'CHANGELOG.md'], lastEditAt: '2026-01-01T10:00:00Z' })));
});
