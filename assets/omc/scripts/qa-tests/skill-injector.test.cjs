'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const skill = (name, triggers) => `---\nname: ${name}\ndescription: handles ${name}\ntriggers: [${triggers.join(', ')}]\n---\n# ${name}\n`;

test('learned skills whose triggers occur in the prompt are suggested, best match first', (t) => {
  const p = h.project(t, { files: {
    '.omc/skills/csv-clean/SKILL.md': skill('csv-clean', ['csv', 'dedupe']),
    '.omc/skills/pdf-split/SKILL.md': skill('pdf-split', ['pdf']),
  } });
  const r = h.runHook('skill-injector.mjs', { hook_event_name: 'UserPromptSubmit', cwd: p.dir, prompt: 'dedupe this CSV file' }, { cwd: p.dir, home: p.home, t });
  h.assertValidOutput(assert, r);
  const ctx = h.contextOf(r);
  assert.match(ctx, /csv-clean/);
  assert.doesNotMatch(ctx, /pdf-split/);
});

test('no matching trigger, or a loop prompt, gives the pass object', (t) => {
  const p = h.project(t, { files: { '.omc/skills/csv-clean/SKILL.md': skill('csv-clean', ['csv']) } });
  for (const prompt of ['rename a variable', '<OMC_WORKFLOW> csv </OMC_WORKFLOW>']) {
    const r = h.runHook('skill-injector.mjs', { hook_event_name: 'UserPromptSubmit', cwd: p.dir, prompt }, { cwd: p.dir, home: p.home, t });
    assert.ok(h.isPass(r), prompt);
  }
});
