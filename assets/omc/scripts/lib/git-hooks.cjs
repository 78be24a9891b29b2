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
const { writeTargets } = require('./shell-writes.cjs');

const REASON = 'git runs the files in .git/hooks/ as programs (on commit, merge, checkout, push ...)';

// Brace expansion of a shell word ("{a,b}"; "{x..y}" is left alone, a
// sequence cannot spell ".git" or "hooks"). Null when the word expands to
// more than `limit` words, so that a hostile word cannot blow up.
function expandBraces(word, limit = 256) {
  const out = [];
  const stack = [word];
  while (stack.length > 0) {
    if (out.length + stack.length > limit) return null;
    const w = stack.pop();
    let open = -1;
    let depth = 0;
    let close = -1;
    const commas = [];
    for (let i = 0; i < w.length; i++) {
      const c = w[i];
      if (c === '{') { if (depth === 0) { open = i; commas.length = 0; } depth++; }
      else if (c === '}' && depth > 0) { depth--; if (depth === 0) { if (commas.length > 0) { close = i; break; } open = -1; } }
      else if (c === ',' && depth === 1) commas.push(i);
    }
    if (close < 0) { out.push(w); continue; }
    const pre = w.slice(0, open);
    const post = w.slice(close + 1);
    let from = open + 1;
    for (const at of [...commas, close]) {
      stack.push(pre + w.slice(from, at) + post);
      from = at + 1;
    }
  }
  return out;
}

// One path segment as a shell pattern: "*", "?" and "[...]" as the shell
// reads them; a leading "*", "?" or "[" never matches a leading dot.
function segmentMatches(seg, name) {
  if (!/[*?[]/.test(seg)) return seg.toLowerCase() === name;
  if (name.startsWith('.') && !seg.startsWith('.')) return false;
  let re = '';
  for (let i = 0; i < seg.length; i++) {
    const c = seg[i];
    if (c === '*') re += '.*';
    else if (c === '?') re += '.';
    else if (c === '[') {
      const end = seg.indexOf(']', i + 2);
      if (end < 0) { re += '\\['; continue; }
      let body = seg.slice(i + 1, end);
      if (body.startsWith('!')) body = '^' + body.slice(1);
      re += '[' + body.replace(/\\/g, '\\\\') + ']';
      i = end;
    } else re += c.replace(/[\\^$.|+(){}]/g, '\\$&');
  }
  try { return new RegExp('^' + re + '$', 'i').test(name); } catch (_) { return true; }
}

// True when the spelled path is .git/hooks or lies inside it.
// opts.patterns: the path is a shell word whose globs and braces count.
function spelledInHooks(p, opts = {}) {
  if (typeof p !== 'string' || p === '') return false;
  const words = opts.patterns ? expandBraces(p) : [p];
  // Too many alternatives to try: any mention of hooks counts.
  if (words === null) return /hooks/i.test(p);
  for (const w of words) {
    const segs = path.posix.normalize(w.replace(/\\/g, '/')).split('/');
    for (let i = 0; i + 1 < segs.length; i++) {
      const isGit = opts.patterns ? segmentMatches(segs[i], '.git') : segs[i].toLowerCase() === '.git';
      const isHooks = opts.patterns ? segmentMatches(segs[i + 1], 'hooks') : segs[i + 1].toLowerCase() === 'hooks';
      if (isGit && isHooks) return true;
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

// The absolute path with the symbolic links of its longest existing
// prefix resolved, or null when nothing of it can be resolved. `cache`
// (a Map) spares the file system when many paths share directories.
function physical(abs, cache) {
  if (!path.isAbsolute(abs)) return null;
  let head = path.normalize(abs);
  const tail = [];
  for (;;) {
    const real = realpathOrNull(head, cache);
    if (real !== null) return path.join(real, ...tail);
    const up = path.dirname(head);
    if (up === head) return null;
    tail.unshift(path.basename(head));
    head = up;
  }
}

// True when an absolute path, as spelled or as the file system resolves
// it, is .git/hooks or inside it.
function inHooks(p, opts = {}) {
  if (spelledInHooks(p, opts)) return true;
  if (typeof p !== 'string' || !path.isAbsolute(p)) return false;
  if (opts.patterns && /[*?[{]/.test(p)) return false;
  const real = physical(p, opts.cache);
  return real !== null && real !== path.normalize(p) && spelledInHooks(real);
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

// Longer lines are not read, to stay well inside the hook's time budget
// (past it the dispatcher answers "pass"): for them a mention of hooks or
// .git is enough to ask.
const MAX_LINE = 32 * 1024;

// The first write of a shell command line that may land in .git/hooks,
// as {how, word}, or null. `cwd` is the directory the line runs in.
function shellWriteIntoHooks(line, cwd) {
  const text = String(line || '');
  if (text.length > MAX_LINE) return /hooks|\.git\b/i.test(text) ? { how: 'a command too long to read', word: '' } : null;
  const { targets, tooDeep } = writeTargets(text, typeof cwd === 'string' && path.isAbsolute(cwd) ? cwd : null);
  const spells = LINE_SPELLS_HOOKS.test(text);
  const judged = new Set();
  const cache = new Map();
  for (const t of targets) {
    const key = `${t.loose ? 'arg' : 'file'} ${t.path}`;
    if (judged.has(key)) continue;
    judged.add(key);
    if (inHooks(t.path, { patterns: true, cache })) return t;
    // An argument of an unknown program, e.g. an inline script.
    if (t.loose && LINE_SPELLS_HOOKS.test(t.word)) return t;
    if (expansionMayBeHooks(t.path, spells)) return t;
  }
  if (tooDeep && /hooks/i.test(text)) return { how: 'deeply nested command', word: '' };
  return null;
}

module.exports = { REASON, expandBraces, segmentMatches, spelledInHooks, physical, inHooks, shellWriteIntoHooks };
