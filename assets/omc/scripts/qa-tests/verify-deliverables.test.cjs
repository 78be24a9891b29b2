'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

test('a sub-agent stopping with declared deliverables missing is sent back once', async (t) => {
  const p = h.project(t, { files: { '.omc/state/deliverables.json': { executor: ['src/done.js', 'src/missing.js', '../outside.js'], '*': ['README.md'] }, 'src/done.js': '', 'README.md': '' } });
  const ev = { hook_event_name: 'SubagentStop', session_id: 's', cwd: p.dir, agent_id: 'a1', agent_type: 'executor' };
  const first = await h.callHook('verify-deliverables.mjs', ev, { cwd: p.dir, home: p.home, t });
  h.assertValidOutput(assert, first);
  assert.equal(first.json.decision, 'block');
  assert.match(first.json.reason, /src\/missing\.js/);
  assert.doesNotMatch(first.json.reason, /outside|done\.js/);
  assert.ok(h.isPass(await h.callHook('verify-deliverables.mjs', ev, { cwd: p.dir, home: p.home, t })), 'never blocks the same agent twice');
  assert.ok(h.isPass(await h.callHook('verify-deliverables.mjs', { ...ev, agent_id: 'a2', agent_type: 'explorer' }, { cwd: p.dir, home: p.home, t })));
});
