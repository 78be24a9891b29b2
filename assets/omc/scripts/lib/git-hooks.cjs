'use strict';
// Whether a path names a repository's hooks directory, <repo>/.git/hooks,
// or something inside it. Git runs the files there as programs, so the
// guards put every write there to the user.
//
// The test is on the spelling after normalisation ("..", ".", doubled
// slashes), case-insensitive because macOS and Windows file systems are,
// and, for shell words, with glob and brace patterns matched against the
// names ".git" and "hooks". Where the path exists in part, its symbolic
// links are followed too: a link elsewhere in the project may lead into
// .git/hooks.
const fs = require('fs');
const path = require('path');
const { MAX_LINE, readLine, stopwatch } = require('./shell-writes.cjs');
const { expandBraces, segmentMatches } = require('./glob.cjs');

const REASON = 'git runs the files in .git/hooks/ as programs (on commit, merge, checkout, push ...)';

// The segments of a path after lexical normalisation, as
// path.posix.normalize gives them ("/a//b/./c/../d": a, b, d).
function normalSegments(p) {
  const abs = p.startsWith('/');
  const out = [];
  for (const seg of p.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg !== '..') out.push(seg);
    else if (out.length > 0 && out[out.length - 1] !== '..') out.pop();
    else if (!abs) out.push(seg);
  }
  return out;
}

// path.posix.normalize(p), faster on long paths: one that holds no "//"
// and no "." or ".." segment is already normal, which one native search
// tells; normalize itself walks a long path several times slower.
const NEEDS_NORMALISING = /\/\/|(?:^|\/)\.\.?(?:\/|$)/;
function normalPath(p) {
  if (p !== '' && !NEEDS_NORMALISING.test(p)) return p;
  const segs = normalSegments(p);
  const body = (p.startsWith('/') ? '/' : '') + segs.join('/');
  if (body === '') return p.endsWith('/') ? './' : '.';
  return p.endsWith('/') && segs.length > 0 ? body + '/' : body;
}

const SPELLS_HOOKS = /(?:^|\/)\.git\/hooks(?:\/|$)/i;

// True when the spelled path is .git/hooks or lies inside it.
// opts.patterns: the path is a shell word whose globs and braces count.
function spelledInHooks(p, opts = {}) {
  if (typeof p !== 'string' || p === '') return false;
  if (!opts.patterns) return SPELLS_HOOKS.test(normalPath(p.replace(/\\/g, '/')));
  const words = expandBraces(p);
  // Too many alternatives to try: any mention of hooks counts.
  if (words === null) return /hooks/i.test(p);
  for (const w of words) {
    const segs = normalSegments(w.replace(/\\/g, '/'));
    for (let i = 0; i + 1 < segs.length; i++) {
      if (segmentMatches(segs[i], '.git') && segmentMatches(segs[i + 1], 'hooks')) return true;
    }
  }
  return false;
}

function realpathOrNull(p, cache) {
  if (cache && cache.has(p)) return cache.get(p);
  let real = null;
  try { real = fs.realpathSync.native(p); } catch (_) { real = null; }
  if (cache) cache.set(p, real);
  return real;
}

// The kernel opens no path longer than this (Linux PATH_MAX): a longer
// one, even once normalised, reaches no file, whatever links it names.
const PATH_MAX = 4096;

// The absolute path with the symbolic links of its longest existing
// prefix resolved, or null when nothing of it can be resolved. It walks
// down from the root, one segment onto the resolved path each time, so
// each step resolves a short path; `cache` (a Map) spares the file system
// when many paths share directories.
function physical(abs, cache) {
  if (!path.isAbsolute(abs)) return null;
  const norm = normalPath(abs);
  if (norm.length > PATH_MAX) return null;
  const segs = norm.split('/').filter(Boolean);
  let real = realpathOrNull('/', cache);
  if (real === null) return null;
  let k = 0;
  for (; k < segs.length; k++) {
    const next = realpathOrNull(path.join(real, segs[k]), cache);
    if (next === null) break;
    real = next;
  }
  return path.join(real, ...segs.slice(k));
}

// True when an absolute path, as spelled or as the file system resolves
// it, is .git/hooks or inside it.
function inHooks(p, opts = {}) {
  if (spelledInHooks(p, opts)) return true;
  if (typeof p !== 'string' || !path.isAbsolute(p)) return false;
  if (opts.patterns && /[*?[{]/.test(p)) return false;
  const real = physical(p, opts.cache);
  return real !== null && real !== normalPath(p) && spelledInHooks(real);
}

const EXPANSION = /\$\([^)]*\)?|\$\{[^}]*\}?|`[^`]*`?|\$[A-Za-z_0-9@*#?$!-]*/g;

// A path with $ expansions the guard cannot know: it may lead into
// .git/hooks when an expansion is followed by a hooks segment
// ("$GIT_DIR/hooks/x") or mentions hooks itself
// ("$(git rev-parse --git-path hooks)/x"), or when the line spells
// .git/hooks elsewhere (H=.git/hooks; cp x "$H/").
function expansionMayBeHooks(p, lineSpellsHooks) {
  const groups = [];
  const flat = p.replace(EXPANSION, (m) => { groups.push(m); return `\0${groups.length - 1}\0`; });
  if (groups.length === 0) return false;
  if (lineSpellsHooks) return true;
  const segs = flat.split('/');
  for (let i = 0; i < segs.length; i++) {
    const inner = [...segs[i].matchAll(/\0(\d+)\0/g)].map((m) => groups[Number(m[1])]);
    if (inner.some((g) => /hooks/i.test(g))) return true;
    if (i > 0 && segs[i - 1].includes('\0') && segmentMatches(segs[i].replace(/\0\d+\0/g, '*'), 'hooks')) return true;
  }
  return false;
}

const LINE_SPELLS_HOOKS = /\.git[\\/]+hooks\b|--git-path[\s=]+["']?hooks\b/i;

// The first write of a shell command line that may land in .git/hooks,
// as {how, word}, or null. `cwd` is the directory the line runs in;
// opts.deadline (and opts.now) bound the time spent, as for readLine.
function shellWriteIntoHooks(line, cwd, opts = {}) {
  const text = String(line || '');
  // A line too long to read: a mention of hooks or .git is enough to ask.
  if (text.length > MAX_LINE) return /hooks|\.git\b/i.test(text) ? { how: 'a command too long to read', word: '' } : null;
  const { targets, tooDeep } = readLine(text, typeof cwd === 'string' && path.isAbsolute(cwd) ? cwd : null, opts);
  const spells = LINE_SPELLS_HOOKS.test(text);
  const judged = new Set();
  const cache = new Map();
  const tick = stopwatch(opts, 1);
  for (const t of targets) {
    const key = `${t.loose ? 'arg' : 'file'} ${t.path}`;
    if (judged.has(key)) continue;
    judged.add(key);
    tick();
    if (inHooks(t.path, { patterns: true, cache })) return t;
    // An argument of an unknown program, e.g. an inline script.
    if (t.loose && LINE_SPELLS_HOOKS.test(t.word)) return t;
    if (expansionMayBeHooks(t.path, spells)) return t;
  }
  if (tooDeep && /hooks/i.test(text)) return { how: 'deeply nested command', word: '' };
  return null;
}

module.exports = { REASON, normalPath, spelledInHooks, physical, inHooks, shellWriteIntoHooks };
