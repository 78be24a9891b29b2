'use strict';
// Glob matching, in time that grows with the pattern times the name and
// never more: no pattern is turned into a RegExp, whose backtracking on a
// pattern like "*a*a*a*...b" takes exponential time.
//   - matches(glob, relPath): rule scopes. "**" crosses directories, "*"
//     and "?" stay inside one path segment, "{a,b}" is an alternation.
//     Paths are compared with forward slashes.
//   - segmentMatches(seg, name): one path segment of a shell word ("*",
//     "?", "[...]"), case-insensitive.
//   - expandBraces(word): the words a shell brace pattern stands for.

// Brace expansion of a shell word ("{a,b}"; "{x..y}" is left alone, a
// sequence cannot spell a name the guards look for). Null when the word
// expands to more than `limit` words, so that a hostile word cannot blow up.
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

// Tokens of a shell segment pattern: a lower-case character, ANY ("?"),
// STAR ("*", runs of them folded into one) or a bracket class.
const ANY = { any: true };
const STAR = { star: true };

// "[...]": members and ranges; a leading "!" or "^" negates.
function bracket(body) {
  const negate = body[0] === '!' || body[0] === '^';
  const ranges = [];
  for (let j = negate ? 1 : 0; j < body.length; j++) {
    if (body[j + 1] === '-' && j + 2 < body.length) {
      ranges.push([body[j], body[j + 2]]);
      j += 2;
    } else ranges.push([body[j], body[j]]);
  }
  return { negate, ranges };
}

function segmentTokens(seg) {
  const toks = [];
  // No "]" from here on: every later "[" is a plain character, which
  // spares a search for its end.
  const lastClose = seg.lastIndexOf(']');
  for (let i = 0; i < seg.length; i++) {
    const c = seg[i];
    if (c === '*') { if (toks[toks.length - 1] !== STAR) toks.push(STAR); continue; }
    if (c === '?') { toks.push(ANY); continue; }
    if (c === '[' && lastClose >= i + 2) {
      const end = seg.indexOf(']', i + 2);
      toks.push(bracket(seg.slice(i + 1, end)));
      i = end;
      continue;
    }
    toks.push(c.toLowerCase());
  }
  return toks;
}

function tokenMatches(tok, ch) {
  if (tok === ANY) return true;
  if (typeof tok === 'string') return tok === ch;
  const up = ch.toUpperCase();
  const inside = tok.ranges.some(([lo, hi]) => (lo <= ch && ch <= hi) || (lo <= up && up <= hi));
  return inside !== tok.negate;
}

// One path segment as a shell pattern, case-insensitive because macOS and
// Windows file systems are; a leading "*", "?" or "[" never matches a
// leading dot. Every token but STAR takes one character, so the classic
// two-pointer walk (back to the last STAR on a mismatch) is exact.
function segmentMatches(seg, name) {
  const lower = String(name).toLowerCase();
  if (!/[*?[]/.test(seg)) return seg.toLowerCase() === lower;
  if (lower.startsWith('.') && !seg.startsWith('.')) return false;
  const toks = segmentTokens(seg);
  // A range written backwards cannot be judged: the segment may match.
  if (toks.some((t) => t.ranges && t.ranges.some(([lo, hi]) => lo > hi))) return true;
  let p = 0;
  let s = 0;
  let star = -1;
  let mark = 0;
  while (s < lower.length) {
    if (p < toks.length && toks[p] === STAR) { star = p++; mark = s; continue; }
    if (p < toks.length && tokenMatches(toks[p], lower[s])) { p++; s++; continue; }
    if (star < 0) return false;
    p = star + 1;
    s = ++mark;
  }
  while (p < toks.length && toks[p] === STAR) p++;
  return p === toks.length;
}

// A rule glob as an automaton whose states are the glob's indices (the
// glob's length is the accepting state), as a RegExp of "{" -> "(?:",
// "," -> "|", "}" -> ")" (an unclosed "{" closes at the end) would read it.
// kind[i] says what index i does:
const LITERAL = 0; // takes glob[i]
const ONE = 1; // "?": one character but "/"
const SEGMENT = 2; // "*": any run without "/"
const ANYTHING = 3; // "**" not before "/": any run
const DIRS = 4; // "**/": nothing, or any run ending in "/"; a "/" just taken
const MID = 5; // inside a "**/" run, after a character other than "/"
const OPEN = 6; // "{": on to each alternative
const BAR = 7; // ",": on to the end of its group
const CLOSE = 8; // "}"

function compileRule(glob) {
  const m = glob.length;
  const kind = new Uint8Array(m + 1);
  const next = new Int32Array(m + 1);
  const alts = new Map();
  const jump = new Int32Array(m + 1);
  const open = [];
  for (let i = 0; i < m;) {
    const c = glob[i];
    let len = 1;
    if (c === '*' && glob[i + 1] === '*') {
      const dirs = glob[i + 2] === '/';
      kind[i] = dirs ? DIRS : ANYTHING;
      if (dirs) kind[i + 1] = MID;
      len = dirs ? 3 : 2;
    } else if (c === '*') kind[i] = SEGMENT;
    else if (c === '?') kind[i] = ONE;
    else if (c === '{') { kind[i] = OPEN; open.push({ at: i, bars: [] }); alts.set(i, [i + 1]); }
    else if (c === ',' && open.length > 0) { kind[i] = BAR; open[open.length - 1].bars.push(i); alts.get(open[open.length - 1].at).push(i + 1); }
    else if (c === '}' && open.length > 0) { kind[i] = CLOSE; for (const b of open.pop().bars) jump[b] = i; }
    next[i] = i + len;
    i += len;
  }
  for (const g of open) for (const b of g.bars) jump[b] = m;
  return { glob, m, kind, next, alts, jump };
}

// The states a path can be in, one character at a time: each step looks
// at each state once, so the cost is the path's length times the glob's.
function ruleMatches(rx, p) {
  const { glob, m, kind, next, alts, jump } = rx;
  const mark = new Int32Array(m + 1).fill(-1);
  let gen = 0;
  const stack = [];
  // Adds s and the states it reaches taking nothing.
  const add = (list, s) => {
    stack.push(s);
    while (stack.length > 0) {
      const x = stack.pop();
      if (mark[x] === gen) continue;
      mark[x] = gen;
      list.push(x);
      if (x === m) continue;
      const k = kind[x];
      if (k === SEGMENT || k === ANYTHING || k === DIRS || k === CLOSE) stack.push(next[x]);
      else if (k === OPEN) stack.push(...alts.get(x));
      else if (k === BAR) stack.push(jump[x]);
    }
  };
  let cur = [];
  add(cur, 0);
  for (let i = 0; i < p.length && cur.length > 0; i++) {
    const ch = p[i];
    const nxt = [];
    gen++;
    for (const s of cur) {
      if (s === m) continue;
      const k = kind[s];
      if (k === LITERAL) { if (glob[s] === ch) add(nxt, s + 1); }
      else if (k === ONE) { if (ch !== '/') add(nxt, s + 1); }
      else if (k === SEGMENT) { if (ch !== '/') add(nxt, s); }
      else if (k === ANYTHING) add(nxt, s);
      else if (k === DIRS) add(nxt, ch === '/' ? s : s + 1);
      else if (k === MID) add(nxt, ch === '/' ? s - 1 : s);
    }
    cur = nxt;
  }
  return cur.includes(m);
}

// No rule scope is this long; a longer glob scopes nothing, which keeps a
// match linear in the path.
const MAX_GLOB = 1024;
const cache = new Map();
function compile(glob) {
  if (!cache.has(glob)) cache.set(glob, glob.length > MAX_GLOB ? null : compileRule(glob));
  return cache.get(glob);
}

// A glob without "/" matches the base name anywhere, as in .gitignore.
function matches(glob, relPath) {
  const p = String(relPath || '').replace(/\\/g, '/').replace(/^\.\//, '');
  const g = String(glob || '').trim().replace(/^\.\//, '');
  if (!g) return false;
  const rx = compile(g);
  return rx !== null && ruleMatches(rx, g.includes('/') ? p : p.split('/').pop());
}

module.exports = { expandBraces, segmentMatches, matches };
