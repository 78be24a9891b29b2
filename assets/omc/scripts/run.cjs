#!/usr/bin/env node
'use strict';
// Hook dispatcher. Every hook command in hooks/hooks.json runs
//   node <root>/scripts/run.cjs <root>/scripts/<module>
// This file must stay self-contained (no lib/ imports) so that a broken
// helper can never stop the dispatcher from answering Claude Code.
//
// Guarantees, whatever the module does:
//   * stdout receives exactly one JSON object, then the process exits 0;
//   * the module path must resolve to a .cjs/.mjs/.js file inside the
//     directory holding this file (symbolic links resolved first);
//   * a watchdog answers with the pass object before the shortest hook
//     timeout in hooks.json (5 s) can fire, so a slow module never stalls
//     a session.

// Time zero for the watchdog and the debug note: the dispatcher cannot
// control how long node itself takes to start.
const STARTED = Date.now();
const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');

const PASS = Object.freeze({ continue: true, suppressOutput: true });
const MAX_STDIN_BYTES = 8 * 1024 * 1024;
const DEFAULT_BUDGET_MS = 3500;

function budgetMs() {
  const raw = Number(process.env.OMC_HOOK_BUDGET_MS);
  if (Number.isFinite(raw) && raw >= 50 && raw <= 30000) return Math.floor(raw);
  return DEFAULT_BUDGET_MS;
}

let answered = false;
function answer(obj, note) {
  if (answered) return;
  answered = true;
  let text;
  try {
    text = JSON.stringify(isPlainObject(obj) ? obj : PASS);
  } catch (_) {
    text = JSON.stringify(PASS);
  }
  if (typeof text !== 'string') text = JSON.stringify(PASS);
  try { fs.writeSync(1, text + '\n'); } catch (_) { /* stdout closed: nothing left to do */ }
  if (note && process.env.OMC_HOOK_DEBUG) {
    try { fs.writeSync(2, `[omc run.cjs] ${note} (${Date.now() - STARTED} ms)\n`); } catch (_) { /* ignore */ }
  }
  process.exit(0);
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Resolve argv[2] and check containment. Returns the real path or null.
function resolveModule(arg) {
  if (typeof arg !== 'string' || arg === '' || arg.includes('\0')) return null;
  let scriptsDir;
  try { scriptsDir = fs.realpathSync(__dirname); } catch (_) { return null; }
  let real;
  try { real = fs.realpathSync(path.resolve(arg)); } catch (_) { return null; }
  const rel = path.relative(scriptsDir, real);
  if (rel === '' || rel.startsWith('..') || path.isAbsolute(rel)) return null;
  if (real === fs.realpathSync(__filename)) return null;
  if (!/\.(cjs|mjs|js)$/.test(real)) return null;
  try { if (!fs.statSync(real).isFile()) return null; } catch (_) { return null; }
  return real;
}

function readStdin(deadlineMs) {
  return new Promise((resolve) => {
    if (process.stdin.isTTY) { resolve(''); return; }
    const chunks = [];
    let size = 0;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { process.stdin.pause(); } catch (_) { /* ignore */ }
      resolve(Buffer.concat(chunks).toString('utf8'));
    };
    // A writer that never closes stdin must not use up the whole budget.
    const timer = setTimeout(finish, deadlineMs);
    process.stdin.on('data', (c) => {
      size += c.length;
      if (size > MAX_STDIN_BYTES) { chunks.length = 0; finish(); return; }
      chunks.push(c);
    });
    process.stdin.on('end', finish);
    process.stdin.on('error', finish);
  });
}

function parseInput(text) {
  const trimmed = text.trim();
  if (trimmed === '') return { input: {}, problem: 'empty input' };
  try {
    const v = JSON.parse(trimmed);
    if (isPlainObject(v)) return { input: v, problem: null };
    return { input: {}, problem: 'input is not a JSON object' };
  } catch (e) {
    return { input: {}, problem: 'malformed input: ' + e.message };
  }
}

async function loadHandler(file) {
  let mod;
  if (file.endsWith('.mjs')) {
    mod = await import(pathToFileURL(file).href);
  } else {
    mod = require(file);
  }
  const candidates = [mod && mod.handle, mod && mod.default, mod && mod.default && mod.default.handle, mod];
  for (const c of candidates) if (typeof c === 'function') return c;
  return null;
}

async function main() {
  const budget = budgetMs();
  const watchdog = setTimeout(() => answer(PASS, 'watchdog fired'), Math.max(0, budget - (Date.now() - STARTED)));
  // Keep the watchdog from holding the process open on its own; a module
  // promise that never settles is caught by beforeExit below.
  watchdog.unref();
  process.on('beforeExit', () => answer(PASS, 'module never settled'));
  process.on('uncaughtException', (e) => answer(PASS, 'uncaught: ' + (e && e.message)));
  process.on('unhandledRejection', (e) => answer(PASS, 'unhandled: ' + (e && e.message)));

  const file = resolveModule(process.argv[2]);
  if (!file) { answer(PASS, 'refused module path: ' + String(process.argv[2])); return; }

  const raw = await readStdin(Math.min(1500, Math.floor(budget / 2)));
  const { input, problem } = parseInput(raw);
  if (problem) {
    // Nothing to act on; modules are written for real events only.
    answer(PASS, problem);
    return;
  }
  const handler = await loadHandler(file);
  if (!handler) { answer(PASS, 'module exports no handler'); return; }
  const ctx = {
    pluginRoot: path.dirname(path.dirname(file)),
    scriptsDir: path.dirname(file),
    event: typeof input.hook_event_name === 'string' ? input.hook_event_name : '',
    now: new Date(),
    budgetMs: budget,
    // When the watchdog is due. A module that works without yielding
    // keeps the watchdog's timer from firing, so it must watch this itself.
    deadlineMs: STARTED + budget,
  };
  const result = await handler(input, ctx);
  answer(isPlainObject(result) ? result : PASS, 'handled');
}

if (require.main === module) {
  main().catch((e) => answer(PASS, 'failed: ' + (e && e.message)));
}

module.exports = { resolveModule, parseInput, PASS };
