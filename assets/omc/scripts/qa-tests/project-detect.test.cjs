'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

test('toolchains and their commands are detected from marker files', async (t) => {
  const p = h.project(t, { omc: false, files: {
    'package.json': { scripts: { test: 'node --test', build: 'tsc' } }, 'pnpm-lock.yaml': '',
    'CMakeLists.txt': 'project(x)\n', 'Makefile': 'all:\n\ntest: all\n\techo\n',
  } });
  const r = await h.callHook('project-detect.mjs', { hook_event_name: 'SessionStart', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  h.assertValidOutput(assert, r);
  const ctx = h.contextOf(r);
  assert.match(ctx, /pnpm run test/);
  assert.match(ctx, /pnpm run build/);
  assert.match(ctx, /ctest --test-dir build/);
  assert.match(ctx, /make test/);
  assert.doesNotMatch(ctx, /make build/);
});

test('a broken package.json or an empty project is not an error', async (t) => {
  const p = h.project(t, { omc: false, files: { 'package.json': '{oops' } });
  const r = await h.callHook('project-detect.mjs', { hook_event_name: 'SessionStart', cwd: p.dir }, { cwd: p.dir, home: p.home, t });
  assert.match(h.contextOf(r), /node \(package\.json\)/);
  const e = h.project(t, { omc: false });
  assert.ok(h.isPass(await h.callHook('project-detect.mjs', { hook_event_name: 'SessionStart', cwd: e.dir }, { cwd: e.dir, home: e.home, t })));
});
