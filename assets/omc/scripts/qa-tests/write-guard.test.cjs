'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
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

// Files in .git/hooks/ are programs git runs: a file tool writing one is
// put to the user, whatever the spelling of the path. The rest of .git/
// stays refused; files that only look alike stay untouched.
const HOOK_CASES = [
  // [tool, path, cwd or null, decision]
  ['Write', '/p/.git/hooks/pre-commit', null, 'ask'],
  ['Edit', '/p/.git/hooks/post-checkout', null, 'ask'],
  ['MultiEdit', '/p/.git/hooks/pre-push', null, 'ask'],
  ['NotebookEdit', '/p/.git/hooks/tool.ipynb', null, 'ask'],
  ['Write', '/p/.git/hooks/pre-commit.sample', null, 'ask'],
  ['Write', '/p/.git/hooks/lib/common.sh', null, 'ask'],
  ['Write', '.git/hooks/pre-commit', null, 'ask'],
  ['Write', './.git/hooks/pre-commit', null, 'ask'],
  ['Write', '/p/src/../.git/hooks/pre-commit', null, 'ask'],
  ['Write', '/p/.git/./hooks//pre-commit', null, 'ask'],
  ['Write', '/p/.git/info/../hooks/pre-commit', null, 'ask'],
  ['Write', '/p/.GIT/Hooks/pre-commit', null, 'ask'],
  ['Write', 'C:\\p\\.git\\hooks\\pre-commit', null, 'ask'],
  ['Write', 'pre-commit', '/p/.git/hooks', 'ask'],
  ['Edit', '../hooks/post-merge', '/p/.git/info', 'ask'],
  ['Write', '/p/.git/hooks/../config', null, 'deny'],
  ['Write', '/p/.git/HEAD', null, 'deny'],
  ['Edit', '/p/.git/info/attributes', null, 'deny'],
  ['Write', '/p/.git/modules/sub/hooks/pre-commit', null, 'deny'],
  ['Write', '/p/hooks/pre-commit', null, undefined],
  ['Write', 'hooks/pre-commit', '/p', undefined],
  ['Write', '/p/.github/hooks/pre-commit', null, undefined],
  ['Write', '/p/.githooks/pre-commit', null, undefined],
  ['Edit', '/p/src/hooks/useAuth.ts', null, undefined],
  ['Write', '/p/my.git/hooks/pre-commit', null, undefined],
  ['Write', '/p/.git-hooks/pre-commit', null, undefined],
  ['Write', '/p/.husky/pre-commit', null, undefined],
];

function writeInput(tool, file, cwd) {
  const key = tool === 'NotebookEdit' ? 'notebook_path' : 'file_path';
  const input = { hook_event_name: 'PreToolUse', session_id: 's1', tool_name: tool, tool_input: { [key]: file, content: '#!/bin/sh\n' } };
  if (cwd) input.cwd = cwd;
  return input;
}

test('file tools writing into .git/hooks/ are asked, the rest of .git stays refused', async (t) => {
  for (const [tool, file, cwd, want] of HOOK_CASES) {
    await t.test(`${tool} ${file}${cwd ? ` in ${cwd}` : ''}`, async (tt) => {
      const r = await h.callHook('write-guard.cjs', writeInput(tool, file, cwd), { t: tt });
      h.assertValidOutput(assert, r, file);
      assert.equal(h.decisionOf(r), want, file);
      if (want === 'ask') assert.match(r.json.hookSpecificOutput.permissionDecisionReason, /git runs the files in \.git\/hooks\/ as programs/);
    });
  }
});

test('a link into .git/hooks/ is followed, on the dispatcher path', (t) => {
  const p = h.project(t, { omc: false, files: { '.git/hooks/.keep': '', 'tools/.keep': '' } });
  fs.symlinkSync(path.join('..', '.git', 'hooks'), path.join(p.dir, 'tools', 'githooks'));
  const cases = [
    [path.join(p.dir, 'tools', 'githooks', 'pre-commit'), 'ask'],
    [path.join(p.dir, 'tools', 'githooks', 'new', 'deeper.sh'), 'ask'],
    [path.join(p.dir, 'tools', 'pre-commit'), undefined],
  ];
  for (const [file, want] of cases) {
    const r = h.runHook('write-guard.cjs', writeInput('Write', file, p.dir), { cwd: p.dir, home: p.home, t });
    h.assertValidOutput(assert, r, file);
    assert.equal(h.decisionOf(r), want, file);
  }
});

// Seeded random spellings of the same few places: every spelling of a
// path in .git/hooks/ is asked, every spelling of a path outside .git is
// left alone.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let x = Math.imul(a ^ (a >>> 15), 1 | a);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

function spell(rand, segs) {
  const pick = (xs) => xs[Math.floor(rand() * xs.length)];
  const parts = [];
  for (const seg of segs) {
    if (rand() < 0.3) parts.push(pick(['.', 'src/..', 'a/b/../..']));
    parts.push(rand() < 0.2 && (seg === '.git' || seg === 'hooks') ? seg.toUpperCase() : seg);
  }
  let out = pick(['/p/', '/p//', './', '']);
  parts.forEach((part, i) => { out += (i > 0 ? pick(['/', '//']) : '') + part; });
  return out;
}

test('random spellings: .git/hooks/ always asked, elsewhere never', async (t) => {
  const seed = Number(process.env.OMC_TEST_SEED || 20240917);
  const rand = rng(seed);
  const inside = [['.git', 'hooks', 'pre-commit'], ['.git', 'hooks', 'x', 'y.sh'], ['.git', 'info', '..', 'hooks', 'post-merge']];
  const outside = [['hooks', 'pre-commit'], ['.github', 'hooks', 'pre-commit'], ['src', 'hooks', 'use.ts'], ['.githooks', 'pre-commit'], ['.git', 'hooks', '..', '..', 'README.md']];
  const seen = { ask: 0, pass: 0 };
  for (let n = 0; n < 300; n++) {
    const hostile = rand() < 0.5;
    seen[hostile ? 'ask' : 'pass']++;
    const segs = (hostile ? inside : outside)[Math.floor(rand() * (hostile ? inside : outside).length)];
    const file = spell(rand, segs);
    const tool = ['Write', 'Edit', 'MultiEdit', 'NotebookEdit'][n % 4];
    const r = await h.callHook('write-guard.cjs', writeInput(tool, file, null), { t });
    assert.equal(h.decisionOf(r), hostile ? 'ask' : undefined, `seed ${seed} case ${n}: ${tool} ${file}`);
  }
  assert.ok(seen.ask > 100 && seen.pass > 100, JSON.stringify(seen));
});

// The guards' own normalisation (one split, for speed on long paths) gives
// what path.posix.normalize gives, on every path of up to five parts.
test('paths are normalised as path.posix.normalize does', () => {
  const { normalPath } = require('../lib/git-hooks.cjs');
  const parts = ['a', '..', '.', '', '/', 'b/'];
  let paths = [''];
  for (let n = 0; n < 5; n++) {
    paths = paths.flatMap((p) => parts.map((x) => p + x));
    for (const p of paths) assert.equal(normalPath(p), path.posix.normalize(p), JSON.stringify(p));
  }
});

// Paths that grow, one repeated unit each, up to 1 MiB in process (the
// dispatcher takes up to 8 MiB of input): every answer in time (2 s
// allowed; the cost measured is milliseconds) and the same as the answer
// for the smallest path of the same shape.
const PATH_SHAPES = [
  // [shape, head, unit, tail, cwd]
  ['deep path', '/p/', 'a/', 'x.ts', null],
  ['deep path in .git/hooks', '/p/.git/hooks/', 'a/', 'x', null],
  ['climbing path into .git', '/p/', 'src/../', '.git/config', null],
  ['links through /proc', '', '/proc/self/root', '/p/.git/hooks/pre-commit', null],
  ['long key file name', '/p/', 'x', '.pem', null],
  ['dots before .env', '/p/', './', '.env', null],
  ['relative deep path', '', 'a/', 'b.txt', '/p'],
];

test('growing paths: every answer in time, the same as a short one of the same shape', async (t) => {
  const guard = require('../write-guard.cjs');
  const sizes = [];
  for (let n = 64; n < 1024 * 1024; n = Math.ceil(n * 1.25)) sizes.push(n);
  let slowest = { ms: -1 };
  for (const [shape, head, unit, tail, cwd] of PATH_SHAPES) {
    let small;
    for (const size of [...sizes, 1024 * 1024]) {
      const file = head + unit.repeat(Math.max(1, Math.floor((size - head.length - tail.length) / unit.length))) + tail;
      const started = process.hrtime.bigint();
      const r = guard.handle(writeInput('Write', file, cwd));
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const decision = r.hookSpecificOutput ? r.hookSpecificOutput.permissionDecision : undefined;
      if (small === undefined) small = { decision };
      assert.ok(ms < 2000, `${shape}, ${file.length} bytes: ${ms.toFixed(1)} ms`);
      assert.equal(decision, small.decision, `${shape}, ${file.length} bytes`);
      if (ms > slowest.ms) slowest = { ms, shape, head, unit, tail, cwd, decision };
    }
  }
  t.diagnostic(`slowest in process: ${slowest.shape}, 1 MiB, ${slowest.ms.toFixed(1)} ms`);
  // The whole hook through the dispatcher, with the same shape near its
  // input cap.
  const { head, unit, tail, cwd } = slowest;
  const file = head + unit.repeat(Math.floor((7.5 * 1024 * 1024 - head.length - tail.length) / unit.length)) + tail;
  const r = h.runHook('write-guard.cjs', writeInput('Write', file, cwd), { t });
  h.assertValidOutput(assert, r);
  assert.equal(h.decisionOf(r), slowest.decision);
  // Handled by the guard, not by the watchdog, and before the shortest hook
  // timeout (5 s): reading 7.5 MiB into a new node process is most of the
  // cost: 1.3 s measured beside other builds, 2.03 s once under a heavier
  // load. The cost's growth is checked in process above.
  assert.match(r.stderr, /handled/);
  assert.ok(r.elapsedMs < 5000, `through run.cjs: ${r.elapsedMs} ms`);
  t.diagnostic(`through run.cjs, ${file.length} bytes: ${r.elapsedMs} ms`);
});
