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
