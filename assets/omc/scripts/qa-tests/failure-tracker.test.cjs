'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

test('the third identical failure asks the model to stop retrying', async (t) => {
  const p = h.project(t);
  const ev = (command, sid = 's') => ({ hook_event_name: 'PostToolUseFailure', session_id: sid, cwd: p.dir, tool_name: 'Bash', tool_input: { command }, error: 'exit 1' });
  const run = (e) => h.callHook('failure-tracker.mjs', e, { cwd: p.dir, home: p.home, t });
  assert.ok(h.isPass(await run(ev('make  test'))));
  assert.ok(h.isPass(await run(ev('make test'))));
  assert.ok(h.isPass(await run(ev('make lint'))), 'a different command has its own count');
  assert.ok(h.isPass(await run(ev('make test', 'other'))), 'another session has its own count');
  assert.match(h.contextOf(await run(ev('make test'))), /failed 3 times/);
});
