'use strict';
// Small JSON state store under <project>/.omc/. Writes are atomic
// (temporary file in the same directory, then rename) because several
// hook commands of one group run at the same time.
const fs = require('fs');
const path = require('path');

function readJson(file, fallback) {
  try {
    const v = JSON.parse(fs.readFileSync(file, 'utf8'));
    return v === null || v === undefined ? fallback : v;
  } catch (_) {
    return fallback;
  }
}

function writeJson(file, value) {
  try {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const tmp = `${file}.${process.pid}.${Date.now()}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(value, null, 2) + '\n', { mode: 0o644 });
    fs.renameSync(tmp, file);
    return true;
  } catch (_) {
    return false;
  }
}

function writeText(file, text) {
  try {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const tmp = `${file}.${process.pid}.${Date.now()}.tmp`;
    fs.writeFileSync(tmp, text, { mode: 0o644 });
    fs.renameSync(tmp, file);
    return true;
  } catch (_) {
    return false;
  }
}

// Read-modify-write of one JSON file. Last writer wins; the state kept
// here is advisory, so a lost update costs a reminder, never data.
function update(file, fallback, fn) {
  const cur = readJson(file, fallback);
  const next = fn(cur);
  if (next === undefined) return cur;
  writeJson(file, next);
  return next;
}

function listFiles(dir) {
  try {
    return fs.readdirSync(dir, { withFileTypes: true }).filter((d) => d.isFile()).map((d) => d.name).sort();
  } catch (_) {
    return [];
  }
}

function mtimeMs(file) {
  try { return fs.statSync(file).mtimeMs; } catch (_) { return 0; }
}

function remove(file) {
  try { fs.unlinkSync(file); return true; } catch (_) { return false; }
}

module.exports = { readJson, writeJson, writeText, update, listFiles, mtimeMs, remove };
