'use strict';
// Shared fixtures for the hook tests. Every test works in a fresh
// directory under the system temp dir and runs hooks with HOME pointed
// there too, so nothing outside it is read or written.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const SCRIPTS = path.resolve(__dirname, '..');
const RUN = path.join(SCRIPTS, 'run.cjs');

function tempDir(t) {
  const d = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'omc-qa-')));
  if (t && typeof t.after === 'function') t.after(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

// A project directory, optionally with .omc/ and extra files
// ({ 'rel/path': 'content' }).
function project(t, { omc = true, files = {} } = {}) {
  const root = tempDir(t);
  const dir = path.join(root, 'proj');
  fs.mkdirSync(dir);
  if (omc) fs.mkdirSync(path.join(dir, '.omc', 'state'), { recursive: true });
  for (const [rel, content] of Object.entries(files)) {
    const f = path.join(dir, rel);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
  }
  return { root, dir, home: root };
}

// Run one hook module through the dispatcher. `input` may be an object
// (sent as JSON) or a raw string.
function runHook(moduleName, input, opts = {}) {
  const cwd = opts.cwd || tempDir(opts.t);
  const env = { PATH: process.env.PATH, HOME: opts.home || cwd, OMC_HOOK_DEBUG: '1', ...(opts.env || {}) };
  const modulePath = path.isAbsolute(moduleName) ? moduleName : path.join(SCRIPTS, moduleName);
  const runner = opts.runner || RUN;
  const started = Date.now();
  const res = spawnSync(process.execPath, [runner, modulePath], {
    cwd, env, input: typeof input === 'string' ? input : JSON.stringify(input), encoding: 'utf8', timeout: opts.timeoutMs || 60000,
  });
  const ms = Date.now() - started;
  // The dispatcher's own time from its first line to its answer (debug
  // note on stderr). Wall time also counts node start-up, which depends
  // on machine load, so timing assertions use this figure.
  const note = /\[omc run\.cjs\] .*\((\d+) ms\)/.exec(res.stderr || '');
  const elapsedMs = note ? Number(note[1]) : null;
  let json = null;
  let parseError = null;
  try { json = JSON.parse(res.stdout); } catch (e) { parseError = e; }
  return { status: res.status, signal: res.signal, stdout: res.stdout, stderr: res.stderr, json, parseError, ms, elapsedMs };
}

function assertValidOutput(assert, r, label = '') {
  assert.equal(r.status, 0, `${label} exit status (stderr: ${r.stderr})`);
  assert.equal(r.parseError, null, `${label} stdout is not JSON: ${JSON.stringify(r.stdout)}`);
  assert.ok(r.json && typeof r.json === 'object' && !Array.isArray(r.json), `${label} stdout is not a JSON object`);
  assert.equal(r.stdout.trim().split('\n').length, 1, `${label} exactly one line of output`);
}

function contextOf(r) {
  return r.json && r.json.hookSpecificOutput ? r.json.hookSpecificOutput.additionalContext || '' : '';
}

function decisionOf(r) {
  return r.json && r.json.hookSpecificOutput ? r.json.hookSpecificOutput.permissionDecision : undefined;
}

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2));
}

function isPass(r) {
  return r.json && r.json.continue === true && !r.json.hookSpecificOutput && !r.json.decision && !r.json.systemMessage;
}

module.exports = { SCRIPTS, RUN, tempDir, project, runHook, assertValidOutput, contextOf, decisionOf, readJson, writeJson, isPass };

// In-process call of a hook module, for the behaviour tables: much faster
// than a child process per case. The dispatcher itself (stdin, watchdog,
// containment) is covered through runHook in run.test.cjs and
// hooks-json.test.cjs. The result has the same shape as runHook's.
delete process.env.CLAUDE_PROJECT_DIR;
async function callHook(moduleName, input, opts = {}) {
  const { pathToFileURL } = require('url');
  const file = path.join(SCRIPTS, moduleName);
  const mod = file.endsWith('.mjs') ? await import(pathToFileURL(file).href) : require(file);
  const ctx = { pluginRoot: path.dirname(SCRIPTS), scriptsDir: SCRIPTS, event: input.hook_event_name || '', now: opts.now || new Date(), budgetMs: 3500 };
  const saved = {};
  for (const [k, v] of Object.entries(opts.env || {})) { saved[k] = process.env[k]; process.env[k] = v; }
  const started = Date.now();
  try {
    const out = await mod.handle(input, ctx);
    const stdout = JSON.stringify(out) + '\n';
    return { status: 0, stdout, stderr: '', json: JSON.parse(stdout), parseError: null, ms: Date.now() - started };
  } finally {
    for (const [k, v] of Object.entries(saved)) { if (v === undefined) delete process.env[k]; else process.env[k] = v; }
  }
}
module.exports.callHook = callHook;
