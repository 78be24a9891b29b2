'use strict';
// PreCompact template: save what must survive a context compaction.
// input: { trigger: "manual"|"auto", custom_instructions, cwd, session_id }
const path = require('path');
const out = require('./lib/hook-output.cjs');
const { projectDir, hasOmc } = require('./lib/project.cjs');
const { writeJson } = require('./lib/state.cjs');

function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  writeJson(path.join(dir, '.omc', 'state', 'my-compact-note.json'), { savedAt: ctx.now.toISOString(), trigger: input.trigger || '' });
  return out.pass();
}

module.exports = { handle };
