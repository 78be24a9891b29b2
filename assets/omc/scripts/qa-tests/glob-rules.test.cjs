'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { matches } = require('../lib/glob.cjs');
const { parseFrontMatter, globsOf } = require('../lib/rules.cjs');

test('glob matching', () => {
  const table = [
    ['src/**/*.ts', 'src/a.ts', true], ['src/**/*.ts', 'src/x/y/a.ts', true], ['src/**/*.ts', 'lib/a.ts', false],
    ['*.md', 'docs/deep/a.md', true], ['*.{js,cjs}', 'a.cjs', true], ['*.{js,cjs}', 'a.mjs', false],
    ['src/*.ts', 'src/x/a.ts', false], ['a?.txt', 'ab.txt', true], ['a?.txt', 'a/.txt', false],
    ['**/test_*.py', 'test_a.py', true], ['./src/*.c', 'src/m.c', true], ['a.b', 'axb', false], ['', 'a', false],
  ];
  for (const [g, p, want] of table) assert.equal(matches(g, p), want, `${g} ~ ${p}`);
});

test('rule front matter: inline lists, block lists, booleans, quotes', () => {
  const a = parseFrontMatter('---\ndescription: "x: y"\nglobs: [src/**, "lib/*.c"]\nalwaysApply: true\n---\nBody\n');
  assert.equal(a.meta.description, 'x: y');
  assert.deepEqual(a.meta.globs, ['src/**', 'lib/*.c']);
  assert.equal(a.meta.alwaysApply, true);
  assert.equal(a.body, 'Body');
  const b = parseFrontMatter('---\nglobs:\n  - "*.py"\n  - tests/**\n---\n');
  assert.deepEqual(globsOf(b.meta), ['*.py', 'tests/**']);
  assert.deepEqual(globsOf(parseFrontMatter('---\nglobs: a/*, b/*\n---\n').meta), ['a/*', 'b/*']);
  const none = parseFrontMatter('no front matter');
  assert.deepEqual(none.meta, {});
  assert.equal(none.body, 'no front matter');
});

// The matchers against a RegExp translation of the same patterns, on
// every short pattern and name, where a RegExp is quick: every answer
// agrees.
function* spellings(alphabet, max) {
  let layer = [''];
  for (let n = 1; n <= max; n++) {
    layer = layer.flatMap((w) => alphabet.map((x) => w + x));
    yield* layer;
  }
}

function ruleRegExp(glob) {
  let re = '';
  let depth = 0;
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') {
      const dirs = glob[i + 2] === '/';
      re += dirs ? '(?:.*/)?' : '.*';
      i += dirs ? 2 : 1;
    } else if (c === '*') re += '[^/]*';
    else if (c === '?') re += '[^/]';
    else if (c === '{') { re += '(?:'; depth++; }
    else if (c === '}' && depth > 0) { re += ')'; depth--; }
    else if (c === ',' && depth > 0) re += '|';
    else re += c.replace(/[\\^$.|+()[\]]/g, '\\$&');
  }
  return new RegExp(`^${re}${')'.repeat(depth)}$`);
}

function segmentRegExp(seg) {
  let re = '';
  for (let i = 0; i < seg.length; i++) {
    const c = seg[i];
    const end = c === '[' ? seg.indexOf(']', i + 2) : -1;
    if (c === '*') re += '.*';
    else if (c === '?') re += '.';
    else if (end > 0) {
      const body = seg.slice(i + 1, end);
      re += `[${body.replace(/^!/, '^').replace(/\\/g, '\\\\')}]`;
      i = end;
    } else re += c.replace(/[\\^$.|+(){}[\]]/g, '\\$&');
  }
  return new RegExp(`^${re}$`, 'i');
}

test('glob matchers agree with a RegExp of the same pattern', () => {
  const { segmentMatches } = require('../lib/glob.cjs');
  const files = [...spellings(['a', 'b', '/', '.', ','], 4)];
  for (const glob of spellings(['a', 'b', '/', '.', '*', '**', '**/', '?', '{', '}', ','], 3)) {
    // matches() reads "./x" as "x", in the glob and in the path.
    const g = glob.replace(/^\.\//, '');
    const re = g === '' ? null : ruleRegExp(g);
    for (const file of files) {
      const p = file.replace(/^\.\//, '');
      const inScope = re !== null && re.test(g.includes('/') ? p : p.split('/').pop());
      assert.equal(matches(glob, file), inScope, `rule ${JSON.stringify(glob)} ~ ${JSON.stringify(file)}`);
    }
  }
  for (const seg of spellings(['h', 'o', 's', 'S', '.', 'g', 'G', '*', '?', '[', ']', '!', '-', 'a-z', '\\'], 4)) {
    for (const name of ['.git', 'hooks']) {
      let want;
      try { want = !/[*?[]/.test(seg) ? seg.toLowerCase() === name : !(name.startsWith('.') && !seg.startsWith('.')) && segmentRegExp(seg).test(name); } catch (_) { want = true; }
      assert.equal(segmentMatches(seg, name), want, `segment ${JSON.stringify(seg)} ~ ${name}`);
    }
  }
});

// Patterns that make a backtracking RegExp take exponential time, growing
// by a quarter: every match is answered in time (2 s allowed; measured
// milliseconds) and as the smallest pattern of the shape is.
test('growing glob patterns are matched in time', (t) => {
  const { segmentMatches } = require('../lib/glob.cjs');
  const shapes = [
    ['rule *a*a...b', (n) => matches(`${'*a'.repeat(n)}b`, 'a'.repeat(200))],
    ['rule **/**/...x', (n) => matches(`${'**/'.repeat(n)}x`, `${'a/'.repeat(100)}y`)],
    ['rule {a,*}...', (n) => matches('{a,*}'.repeat(n), 'a'.repeat(200))],
    ['segment *...x', (n) => segmentMatches(`${'*'.repeat(n)}x`, 'hooks')],
    ['segment ?*...z', (n) => segmentMatches(`${'?*'.repeat(n)}z`, 'hooks')],
    ['segment [[[...', (n) => segmentMatches('['.repeat(n), '.git')],
  ];
  let slowest = { ms: -1 };
  for (const [shape, run] of shapes) {
    const small = run(1);
    for (let n = 4; n <= 200; n = Math.ceil(n * 1.25)) {
      const started = process.hrtime.bigint();
      const got = run(n);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      assert.ok(ms < 2000, `${shape} x${n}: ${ms.toFixed(1)} ms`);
      assert.equal(got, small, `${shape} x${n}`);
      if (ms > slowest.ms) slowest = { ms, shape, n };
    }
  }
  t.diagnostic(`slowest: ${slowest.shape} x${slowest.n}, ${slowest.ms.toFixed(1)} ms`);
});
