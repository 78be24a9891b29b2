'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const h = require('./helpers.cjs');

test('start and stop of sub-agents are recorded, and a starting agent is briefed', async (t) => {
  const now = new Date().toISOString();
  const p = h.project(t, { files: { '.omc/state/ultraqa-state.json': { active: true, startedAt: now, updatedAt: now } } });
  const opts = { cwd: p.dir, home: p.home, t };
  const start = await h.callHook('subagent-tracker.mjs', { hook_event_name: 'SubagentStart', session_id: 's', cwd: p.dir, agent_id: 'a1', agent_type: 'executor' }, opts);
  h.assertValidOutput(assert, start);
  assert.match(h.contextOf(start), /Active modes in this project: ultraqa/);
  await h.callHook('subagent-tracker.mjs', { hook_event_name: 'SubagentStart', session_id: 's', cwd: p.dir, agent_id: 'a2', agent_type: 'explorer' }, opts);
  const stop = await h.callHook('subagent-tracker.mjs', { hook_event_name: 'SubagentStop', session_id: 's', cwd: p.dir, agent_id: 'a1' }, opts);
  assert.ok(h.isPass(stop));
  const rec = h.readJson(path.join(p.dir, '.omc', 'state', 'subagents.json')).agents;
  assert.deepEqual(rec.map((a) => [a.id, a.status]), [['a1', 'stopped'], ['a2', 'running']]);
  assert.ok(rec[0].durationMs >= 0);
});
