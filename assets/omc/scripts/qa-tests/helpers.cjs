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
  const env = { PATH: process.env.PATH, HOME: opts.home || cwd, ...(opts.env || {}) };
  const modulePath = path.isAbsolute(moduleName) ? moduleName : path.join(SCRIPTS, moduleName);
  const runner = opts.runner || RUN;
  const started = Date.now();
  const res = spawnSync(process.execPath, [runner, modulePath], {
    cwd, env, input: typeof input === 'string' ? input : JSON.stringify(input), encoding: 'utf8', timeout: opts.timeoutMs || 15000,
  });
  const ms = Date.now() - started;
  let json = null;
  let parseError = null;
  try { json = JSON.parse(res.stdout); } catch (e) { parseError = e; }
  return { status: res.status, signal: res.signal, stdout: res.stdout, stderr: res.stderr, json, parseError, ms };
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
