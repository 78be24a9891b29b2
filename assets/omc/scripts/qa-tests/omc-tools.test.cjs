'use strict';
// The command-line tools next to the hooks: omc-state.cjs and omc-doctor.sh.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

const state = (dir, ...args) => spawnSync(process.execPath, [path.join(h.SCRIPTS, 'omc-state.cjs'), '--dir', dir, ...args], { encoding: 'utf8', cwd: dir, env: { PATH: process.env.PATH, HOME: dir } });

test('omc-state activates, reports, completes and cancels modes', (t) => {
  const p = h.project(t);
  assert.match(state(p.dir, 'status').stdout, /no active modes/);
  assert.equal(state(p.dir, 'activate', 'persist').status, 0);
  assert.match(state(p.dir, 'status').stdout, /active persist/);
  assert.match(state(p.dir, 'complete', 'persist').stdout, /completed persist/);
  assert.equal(h.readJson(path.join(p.dir, '.omc', 'state', 'persist-state.json')).active, false);
  state(p.dir, 'activate', 'ultraqa');
  assert.match(state(p.dir, 'cancel', 'all').stdout, /cancelled .*ultraqa/);
  assert.equal(fs.existsSync(path.join(p.dir, '.omc', 'state', 'ultraqa-state.json')), false);
});

test('omc-state usage errors exit 2', (t) => {
  const p = h.project(t);
  for (const args of [['activate', 'bogus'], ['frobnicate'], ['cancel', 'bogus']]) {
    const r = state(p.dir, ...args);
    assert.equal(r.status, 2, args.join(' '));
    assert.match(r.stderr, /usage:/);
  }
});

test('omc-doctor passes on this tree and fails on a broken copy', (t) => {
  const good = spawnSync('sh', [path.join(h.SCRIPTS, 'omc-doctor.sh')], { encoding: 'utf8' });
  assert.equal(good.status, 0, good.stdout);
  assert.doesNotMatch(good.stdout, /FAIL/);
  const root = h.tempDir(t);
  for (const d of ['agents', 'skills', 'scripts', 'hooks']) fs.mkdirSync(path.join(root, d));
  fs.writeFileSync(path.join(root, 'hooks', 'hooks.json'), JSON.stringify({ hooks: { Stop: [{ matcher: '*', hooks: [{ type: 'command', command: 'node x/scripts/run.cjs x/scripts/gone.cjs' }] }] } }));
  const bad = spawnSync('sh', [path.join(h.SCRIPTS, 'omc-doctor.sh'), root], { encoding: 'utf8' });
  assert.equal(bad.status, 1);
  assert.match(bad.stdout, /FAIL missing .*VERSION/);
  assert.match(bad.stdout, /FAIL module gone\.cjs missing/);
});
