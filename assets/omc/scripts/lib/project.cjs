'use strict';
// Project directory and .omc/ layout shared by all hook modules.
const fs = require('fs');
const path = require('path');

function isDir(p) {
  try { return fs.statSync(p).isDirectory(); } catch (_) { return false; }
}

function isFile(p) {
  try { return fs.statSync(p).isFile(); } catch (_) { return false; }
}

// The project root of the event: the hook input's cwd, else
// CLAUDE_PROJECT_DIR. Only absolute, existing directories count, so a
// malformed event can never steer state writes somewhere relative.
function projectDir(input) {
  const candidates = [];
  if (input && typeof input.cwd === 'string') candidates.push(input.cwd);
  if (typeof process.env.CLAUDE_PROJECT_DIR === 'string') candidates.push(process.env.CLAUDE_PROJECT_DIR);
  for (const c of candidates) {
    if (c && path.isAbsolute(c) && isDir(c)) return path.resolve(c);
  }
  return null;
}

function omcDir(dir) { return path.join(dir, '.omc'); }
function stateDir(dir) { return path.join(dir, '.omc', 'state'); }
function hasOmc(dir) { return !!dir && isDir(omcDir(dir)); }

// Session ids name state files; keep them to a safe alphabet.
function sessionKey(input) {
  const raw = input && typeof input.session_id === 'string' ? input.session_id : '';
  const clean = raw.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 64);
  return clean || 'nosession';
}

// Relative path of a file inside the project, or null when it is outside.
function relInside(dir, file) {
  if (typeof file !== 'string' || file === '') return null;
  const abs = path.isAbsolute(file) ? path.resolve(file) : path.resolve(dir, file);
  const rel = path.relative(dir, abs);
  if (rel === '' || rel.startsWith('..' + path.sep) || rel === '..' || path.isAbsolute(rel)) return null;
  return rel.split(path.sep).join('/');
}

function readText(file, maxBytes = 256 * 1024) {
  try {
    const fd = fs.openSync(file, 'r');
    try {
      const buf = Buffer.alloc(maxBytes);
      const n = fs.readSync(fd, buf, 0, maxBytes, 0);
      return buf.subarray(0, n).toString('utf8');
    } finally { fs.closeSync(fd); }
  } catch (_) { return null; }
}

// Detect the build and test commands of a project from its marker files.
function detectProject(dir) {
  const found = [];
  const pkgText = readText(path.join(dir, 'package.json'));
  if (pkgText) {
    let pkg = null;
    try { pkg = JSON.parse(pkgText); } catch (_) { pkg = null; }
    const scripts = pkg && typeof pkg.scripts === 'object' && pkg.scripts ? pkg.scripts : {};
    const runner = isFile(path.join(dir, 'pnpm-lock.yaml')) ? 'pnpm'
      : isFile(path.join(dir, 'yarn.lock')) ? 'yarn'
      : isFile(path.join(dir, 'bun.lockb')) ? 'bun' : 'npm';
    const cmds = {};
    for (const k of ['build', 'test', 'lint', 'typecheck']) {
      if (typeof scripts[k] === 'string') cmds[k] = `${runner} run ${k}`;
    }
    found.push({ kind: 'node', marker: 'package.json', commands: cmds });
  }
  if (isFile(path.join(dir, 'CMakeLists.txt'))) {
    found.push({ kind: 'cmake', marker: 'CMakeLists.txt', commands: {
      build: 'cmake -S . -B build && cmake --build build -j', test: 'ctest --test-dir build --output-on-failure' } });
  }
  if (isFile(path.join(dir, 'Cargo.toml'))) {
    found.push({ kind: 'rust', marker: 'Cargo.toml', commands: { build: 'cargo build', test: 'cargo test', lint: 'cargo clippy' } });
  }
  if (isFile(path.join(dir, 'go.mod'))) {
    found.push({ kind: 'go', marker: 'go.mod', commands: { build: 'go build ./...', test: 'go test ./...', lint: 'go vet ./...' } });
  }
  if (isFile(path.join(dir, 'pyproject.toml')) || isFile(path.join(dir, 'setup.py'))) {
    found.push({ kind: 'python', marker: isFile(path.join(dir, 'pyproject.toml')) ? 'pyproject.toml' : 'setup.py',
      commands: { test: 'python3 -m pytest' } });
  }
  if (isFile(path.join(dir, 'Makefile'))) {
    const mk = readText(path.join(dir, 'Makefile'), 64 * 1024) || '';
    const cmds = {};
    for (const t of ['build', 'test', 'check', 'lint']) {
      if (new RegExp('^' + t + '\\s*:', 'm').test(mk)) cmds[t] = `make ${t}`;
    }
    found.push({ kind: 'make', marker: 'Makefile', commands: cmds });
  }
  return found;
}

module.exports = { projectDir, omcDir, stateDir, hasOmc, sessionKey, relInside, readText, detectProject, isDir, isFile };
