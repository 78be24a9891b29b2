'use strict';
// Workflow modes. A mode is active while <project>/.omc/state/<name>-state.json
// holds "active": true. Persistent modes make the Stop hook keep the
// session working until the mode is marked inactive or its budget of
// continuations is spent.
const path = require('path');
const { stateDir } = require('./project.cjs');
const { readJson, writeJson, remove } = require('./state.cjs');

const MODES = Object.freeze({
  autopilot: { skill: 'autopilot', persistent: true, maxContinuations: 25,
    summary: 'idea to verified result: expand, plan, execute, QA, validate' },
  persist: { skill: 'persist', persistent: true, maxContinuations: 40,
    summary: 'keep working until every acceptance criterion is verified' },
  ultraqa: { skill: 'ultraqa', persistent: true, maxContinuations: 12,
    summary: 'test, diagnose, fix, repeat until the checks pass' },
  'parallel-work': { skill: 'parallel-work', persistent: false, maxContinuations: 0,
    summary: 'split independent tasks and run them side by side' },
  team: { skill: 'team', persistent: false, maxContinuations: 0,
    summary: 'staged plan, execute, verify with specialist agents' },
});

// A mode untouched for this long is treated as abandoned.
const STALE_MS = 6 * 60 * 60 * 1000;

function stateFile(dir, name) {
  return path.join(stateDir(dir), `${name}-state.json`);
}

function readMode(dir, name) {
  const s = readJson(stateFile(dir, name), null);
  return s && typeof s === 'object' && !Array.isArray(s) ? s : null;
}

function isLive(state, nowMs) {
  if (!state || state.active !== true) return false;
  const t = Date.parse(state.updatedAt || state.startedAt || '');
  if (!Number.isFinite(t)) return false;
  return nowMs - t < STALE_MS;
}

function activeModes(dir, nowMs = Date.now()) {
  const out = [];
  for (const name of Object.keys(MODES)) {
    const s = readMode(dir, name);
    if (isLive(s, nowMs)) out.push({ name, state: s, def: MODES[name] });
  }
  return out;
}

function activate(dir, name, fields, now = new Date()) {
  const def = MODES[name];
  if (!def) return null;
  const prev = readMode(dir, name);
  const iso = now.toISOString();
  const state = {
    mode: name,
    active: true,
    startedAt: prev && isLive(prev, now.getTime()) ? prev.startedAt : iso,
    updatedAt: iso,
    continuations: prev && isLive(prev, now.getTime()) ? Number(prev.continuations) || 0 : 0,
    maxContinuations: def.maxContinuations,
    ...fields,
  };
  return writeJson(stateFile(dir, name), state) ? state : null;
}

function deactivate(dir, name) {
  return remove(stateFile(dir, name));
}

module.exports = { MODES, STALE_MS, stateFile, readMode, isLive, activeModes, activate, deactivate };
