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

// The omc-doctor skill's install check, against a fake Claude directory.
const SKILL_SCRIPTS = path.join(h.SCRIPTS, '..', 'skills', 'omc-doctor', 'scripts');
const quote = (s) => `'${s.split('\'').join('\'"\'"\'')}'`;

function fakeClaudeDir(t, name) {
  const claude = path.join(h.tempDir(t), name);
  const omc = path.join(claude, 'omc');
  for (const d of ['agents', 'skills', 'scripts', 'hooks']) fs.mkdirSync(path.join(omc, d), { recursive: true });
  fs.writeFileSync(path.join(omc, 'VERSION'), '4.13.6\n');
  fs.copyFileSync(h.RUN, path.join(omc, 'scripts', 'run.cjs'));
  return { claude, omc };
}

test('check-install passes for a complete install whose path holds a single quote', (t) => {
  const { claude, omc } = fakeClaudeDir(t, "it's claude");
  const q = quote(omc);
  h.writeJson(path.join(claude, 'settings.json'), { hooks: { Stop: [{ matcher: '*', hooks: [{ type: 'command', command: `node ${q}/scripts/run.cjs ${q}/scripts/persistent-mode.cjs`, timeout: 5 }] }] } });
  const report = path.join(claude, 'out', 'report.txt');
  const r = spawnSync('sh', [path.join(SKILL_SCRIPTS, 'check-install.sh'), claude, report], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout);
  assert.match(r.stdout, /1 live OMC hook command\(s\), 0 stale/);
  assert.match(fs.readFileSync(report, 'utf8'), /no problems found/);
});

test('check-install reports stale hooks, placeholders and a missing tree with exit 1', (t) => {
  const claude = h.tempDir(t);
  h.writeJson(path.join(claude, 'settings.json'), { hooks: {
    Stop: [{ matcher: '*', hooks: [{ type: 'command', command: "node '/gone/omc'/scripts/run.cjs '/gone/omc'/scripts/persistent-mode.cjs" }] }],
    SessionEnd: [{ matcher: '*', hooks: [{ type: 'command', command: 'node "$CLAUDE_PLUGIN_ROOT"/scripts/run.cjs "$CLAUDE_PLUGIN_ROOT"/scripts/session-end.mjs' }] }],
    PreToolUse: [{ matcher: 'Bash', hooks: [{ type: 'command', command: 'echo unrelated' }] }],
  } });
  const report = path.join(claude, 'report.txt');
  const r = spawnSync('sh', [path.join(SKILL_SCRIPTS, 'check-install.sh'), claude, report], { encoding: 'utf8' });
  assert.equal(r.status, 1);
  const text = fs.readFileSync(report, 'utf8');
  assert.match(text, /PROBLEM no OMC tree/);
  assert.match(text, /missing dispatcher under \/gone\/omc/);
  assert.match(text, /unexpanded plug-in root placeholder/);
  const broken = path.join(claude, 'broken.json');
  fs.writeFileSync(broken, '{nope');
  const c = spawnSync(process.execPath, [path.join(SKILL_SCRIPTS, 'check-settings.cjs'), broken], { encoding: 'utf8' });
  assert.equal(c.status, 3);
  assert.match(c.stdout, /does not decode/);
});

// Hook templates must work once copied next to the dispatcher, as the
// template README says.
test('every hook template answers valid JSON when installed beside run.cjs', (t) => {
  const root = h.tempDir(t);
  const scripts = path.join(root, 'omc', 'scripts');
  fs.mkdirSync(path.join(scripts, 'lib'), { recursive: true });
  fs.copyFileSync(h.RUN, path.join(scripts, 'run.cjs'));
  for (const f of fs.readdirSync(path.join(h.SCRIPTS, 'lib'))) fs.copyFileSync(path.join(h.SCRIPTS, 'lib', f), path.join(scripts, 'lib', f));
  const tdir = path.join(h.SCRIPTS, '..', 'templates', 'hooks');
  const templates = fs.readdirSync(tdir).filter((f) => f.endsWith('.cjs'));
  assert.ok(templates.length >= 8);
  const p = h.project(t, { files: { 'docs/CONVENTIONS.md': 'tabs', 'TODO.block': '' } });
  for (const f of templates) {
    fs.copyFileSync(path.join(tdir, f), path.join(scripts, f));
    for (const input of [{ hook_event_name: 'X', cwd: p.dir, prompt: 'deploy', tool_name: 'Bash', tool_input: { command: 'terraform apply' }, error: 'database is locked' }, '', '{bad']) {
      const r = h.runHook(path.join(scripts, f), input, { runner: path.join(scripts, 'run.cjs'), cwd: p.dir, home: p.home, t });
      h.assertValidOutput(assert, r, f);
    }
  }
  const ask = h.runHook(path.join(scripts, 'pre-tool-use.cjs'), { tool_name: 'Bash', tool_input: { command: 'terraform apply -auto-approve' } }, { runner: path.join(scripts, 'run.cjs'), t });
  assert.equal(h.decisionOf(ask), 'ask');
  const stop = h.runHook(path.join(scripts, 'stop.cjs'), { cwd: p.dir, stop_hook_active: false }, { runner: path.join(scripts, 'run.cjs'), t });
  assert.equal(stop.json.decision, 'block');
});
