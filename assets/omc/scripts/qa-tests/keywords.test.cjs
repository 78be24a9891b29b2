'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { detect } = require('../lib/keywords.cjs');

const ids = (p) => detect(p).map((h) => h.id);

test('keyword detection', () => {
  const table = [
    ['autopilot a REST API', ['autopilot']], ['Please run ULTRAQA on this', ['ultraqa']], ["don't stop until the build is green", ['persist']],
    ['ralplan the migration, then tdd it', ['ralplan', 'tdd']], ['deep interview me about the feature', ['deep-interview']],
    ['cancel autopilot', ['cancel']], ['stop omc and autopilot', ['cancel']], ['omc cancel', ['cancel']],
    ['the autopilots are fine', []], ['I want to persist the data', []], ['`autopilot`', []], ['run it in parallel', []], ['', []],
  ];
  for (const [p, want] of table) assert.deepEqual(ids(p), want, p);
});
