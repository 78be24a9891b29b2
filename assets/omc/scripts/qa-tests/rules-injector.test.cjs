'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const h = require('./helpers.cjs');

const files = {
  '.omc/rules/always.md': '---\ndescription: house style\nalwaysApply: true\n---\nUse tabs.\n',
  '.omc/rules/ts.md': '---\ndescription: ts rules\nglobs: src/**/*.ts\n---\nNo any.\n',
  '.claude/rules/tests.md': '---\nglobs:\n  - "**/*.test.ts"\n---\nOne behaviour per test.\n',
};

test('session start injects only always-apply rules', async (t) => {
  const p = h.project(t, { files });
  const r = await h.callHook('rules-injector.mjs', { hook_event_name: 'SessionStart', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  const ctx = h.contextOf(r);
  assert.match(ctx, /Use tabs/);
  assert.doesNotMatch(ctx, /No any/);
});

test('scoped rules are injected once per session for matching files', async (t) => {
  const p = h.project(t, { files });
  const ev = (f, sid = 's1') => ({ hook_event_name: 'PostToolUse', session_id: sid, cwd: p.dir, tool_name: 'Read', tool_input: { file_path: path.join(p.dir, f) } });
  const first = h.contextOf(await h.callHook('rules-injector.mjs', ev('src/x/a.test.ts'), { cwd: p.dir, home: p.home, t }));
  assert.match(first, /No any/);
  assert.match(first, /One behaviour per test/);
  assert.ok(h.isPass(await h.callHook('rules-injector.mjs', ev('src/y.ts'), { cwd: p.dir, home: p.home, t })), 'same rule twice in one session');
  assert.match(h.contextOf(await h.callHook('rules-injector.mjs', ev('src/y.ts', 's2'), { cwd: p.dir, home: p.home, t })), /No any/);
  assert.ok(h.isPass(await h.callHook('rules-injector.mjs', ev('docs/a.md', 's3'), { cwd: p.dir, home: p.home, t })));
  assert.ok(h.isPass(await h.callHook('rules-injector.mjs', { ...ev('src/z.ts', 's4'), tool_input: { file_path: '/etc/passwd' } }, { cwd: p.dir, home: p.home, t })));
});
