'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const h = require('./helpers.cjs');

// A private copy of the dispatcher with its own scripts directory, so
// tests can add misbehaving modules without touching the real tree.
function sandbox(t, modules) {
  const root = h.tempDir(t);
  const scripts = path.join(root, 'omc', 'scripts');
  fs.mkdirSync(scripts, { recursive: true });
  fs.copyFileSync(h.RUN, path.join(scripts, 'run.cjs'));
  for (const [name, src] of Object.entries(modules)) fs.writeFileSync(path.join(scripts, name), src);
  return { root, scripts, runner: path.join(scripts, 'run.cjs') };
}

test('dispatcher passes the hook JSON to the module and prints its answer', (t) => {
  const s = sandbox(t, { 'echo.cjs': "module.exports.handle = (i, c) => ({ continue: true, got: i.hook_event_name, root: c.pluginRoot, ev: c.event });" });
  const r = h.runHook(path.join(s.scripts, 'echo.cjs'), { hook_event_name: 'Stop' }, { runner: s.runner, t });
  h.assertValidOutput(assert, r);
  assert.equal(r.json.got, 'Stop');
  assert.equal(r.json.ev, 'Stop');
  assert.equal(r.json.root, path.join(s.root, 'omc'));
});

test('dispatcher loads ES modules through their named or default export', (t) => {
  const s = sandbox(t, {
    'named.mjs': 'export async function handle() { return { continue: true, kind: "named" }; }',
    'dflt.mjs': 'export default async function () { return { continue: true, kind: "default" }; }',
  });
  for (const [file, kind] of [['named.mjs', 'named'], ['dflt.mjs', 'default']]) {
    const r = h.runHook(path.join(s.scripts, file), { hook_event_name: 'Stop' }, { runner: s.runner, t });
    h.assertValidOutput(assert, r, file);
    assert.equal(r.json.kind, kind);
  }
});

test('dispatcher refuses module paths outside its scripts directory', (t) => {
  const s = sandbox(t, {});
  const outside = path.join(s.root, 'evil.cjs');
  const marker = path.join(s.root, 'ran');
  fs.writeFileSync(outside, `require('fs').writeFileSync(${JSON.stringify(marker)}, 'x'); module.exports.handle = () => ({ continue: false });`);
  fs.symlinkSync(outside, path.join(s.scripts, 'link.cjs'));
  const cases = [outside, path.join(s.scripts, '..', 'evil.cjs'), path.join(s.scripts, 'link.cjs'), s.runner, path.join(s.scripts, 'missing.cjs'), '', path.join(s.scripts, 'notes.txt')];
  fs.writeFileSync(path.join(s.scripts, 'notes.txt'), 'module.exports.handle = () => ({ continue: false });');
  for (const c of cases) {
    const r = h.runHook(c, { hook_event_name: 'Stop' }, { runner: s.runner, t });
    h.assertValidOutput(assert, r, `path ${c}`);
    assert.equal(r.json.continue, true, `path ${c}`);
  }
  assert.equal(fs.existsSync(marker), false, 'refused module must never be loaded');
});

test('dispatcher answers with the pass object on empty, malformed and non-object input', (t) => {
  const s = sandbox(t, { 'boom.cjs': "module.exports.handle = () => ({ continue: false, reached: true });" });
  for (const raw of ['', '   \n', '{not json', '[1,2]', 'null', '"text"', '{"a":']) {
    const r = h.runHook(path.join(s.scripts, 'boom.cjs'), raw, { runner: s.runner, t });
    h.assertValidOutput(assert, r, JSON.stringify(raw));
    assert.equal(r.json.continue, true);
    assert.equal(r.json.reached, undefined);
  }
});

test('dispatcher survives modules that throw, reject, return junk or export nothing', (t) => {
  const s = sandbox(t, {
    'throws.cjs': "module.exports.handle = () => { throw new Error('x'); };",
    'rejects.mjs': "export async function handle() { throw new Error('y'); }",
    'array.cjs': 'module.exports.handle = () => [1, 2];',
    'cyclic.cjs': 'module.exports.handle = () => { const o = {}; o.o = o; return o; };',
    'nothing.cjs': 'module.exports = { x: 1 };',
    'syntax.cjs': 'module.exports.handle = ( => {};',
    'prints.cjs': "module.exports.handle = () => { process.stdout.write(''); return undefined; };",
  });
  for (const f of ['throws.cjs', 'rejects.mjs', 'array.cjs', 'cyclic.cjs', 'nothing.cjs', 'syntax.cjs', 'prints.cjs']) {
    const r = h.runHook(path.join(s.scripts, f), { hook_event_name: 'Stop' }, { runner: s.runner, t });
    h.assertValidOutput(assert, r, f);
    assert.deepEqual(r.json, { continue: true, suppressOutput: true }, f);
  }
});

test('watchdog answers before the hook timeout when a module hangs', (t) => {
  const s = sandbox(t, {
    'hang.cjs': 'module.exports.handle = () => new Promise(() => { setInterval(() => {}, 1000); });',
    'never.mjs': 'export function handle() { return new Promise(() => {}); }',
    'busy.cjs': 'module.exports.handle = async () => { await new Promise((r) => setTimeout(r, 60000)); return { continue: false }; };',
  });
  // The first two keep the event loop busy, so only the watchdog can answer:
  // before busy.cjs's own answer at 60 s and before the shortest hook
  // timeout (5 s), more than ten times the 400 ms budget. A promise that can
  // never settle (no pending handles) ends the event loop as soon as the
  // module has run; the budget is the longest one, so that its answer can
  // only come from there and not from a watchdog beating a slow start.
  for (const [f, budget, why] of [['hang.cjs', '400', /watchdog fired/], ['busy.cjs', '400', /watchdog fired/],
                                  ['never.mjs', '30000', /module never settled/]]) {
    const r = h.runHook(path.join(s.scripts, f), { hook_event_name: 'Stop' }, { runner: s.runner, env: { OMC_HOOK_BUDGET_MS: budget }, t });
    h.assertValidOutput(assert, r, f);
    assert.equal(r.json.continue, true, f);
    assert.match(r.stderr, why, f);
    assert.ok(r.elapsedMs < 5000, `${f} answered after ${r.elapsedMs} ms, past the shortest hook timeout`);
  }
});

test('default watchdog stays below the shortest timeout in hooks.json', (t) => {
  const hooks = h.readJson(path.join(h.SCRIPTS, '..', 'hooks', 'hooks.json'));
  let min = Infinity;
  for (const groups of Object.values(hooks.hooks)) for (const g of groups) for (const e of g.hooks) min = Math.min(min, e.timeout);
  const s = sandbox(t, { 'hang.cjs': 'module.exports.handle = () => new Promise(() => setInterval(() => {}, 1000));' });
  const r = h.runHook(path.join(s.scripts, 'hang.cjs'), { hook_event_name: 'Stop' }, { runner: s.runner, t });
  h.assertValidOutput(assert, r);
  assert.match(r.stderr, /watchdog fired/);
  assert.ok(r.elapsedMs < min * 1000 - 500, `watchdog answered after ${r.elapsedMs} ms, shortest timeout ${min} s`);
});

test('stdin that never closes does not stall the dispatcher', (t) => {
  const { spawn } = require('child_process');
  const s = sandbox(t, { 'ok.cjs': "module.exports.handle = () => ({ continue: true, ok: 1 });" });
  return new Promise((resolve, reject) => {
    const started = Date.now();
    // The longest budget: the stdin deadline (1.5 s) then comes long before
    // the watchdog could answer, however slowly the machine runs.
    const child = spawn(process.execPath, [s.runner, path.join(s.scripts, 'ok.cjs')], { cwd: s.root, env: { PATH: process.env.PATH, HOME: s.root, OMC_HOOK_BUDGET_MS: '30000', OMC_HOOK_DEBUG: '1' } });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.stdin.write('{"hook_event_name":"Stop"}');
    child.on('close', (code) => {
      try {
        assert.equal(code, 0);
        const j = JSON.parse(out);
        assert.equal(j.ok, 1, 'complete JSON read before the stdin deadline is still handled');
        assert.match(err, /\] handled \(\d+ ms\)/, 'the module answered, not the watchdog, with stdin still open');
        assert.ok(Date.now() - started < 60000);
        resolve();
      } catch (e) { reject(e); }
    });
  });
});

// A module whose work never yields cannot be saved by the watchdog's
// timer; it is told when the watchdog is due so that it can keep to it.
test('the module is told when the watchdog is due', (t) => {
  const s = sandbox(t, { 'due.cjs': 'module.exports.handle = (i, c) => ({ continue: true, due: c.deadlineMs, at: Date.now() });' });
  const before = Date.now();
  const r = h.runHook(path.join(s.scripts, 'due.cjs'), { hook_event_name: 'Stop' }, { runner: s.runner, env: { OMC_HOOK_BUDGET_MS: '30000' }, t });
  h.assertValidOutput(assert, r);
  assert.equal(typeof r.json.due, 'number');
  // Time zero is the dispatcher's start, between the spawn and the call.
  assert.ok(r.json.due >= before + 30000 && r.json.due <= r.json.at + 30000, `due ${r.json.due - before} ms after the spawn`);
});
