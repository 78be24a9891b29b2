'use strict';
// SessionEnd template: record something when a session ends. The session is
// already over: output is not shown to Claude, so only write files here.
// input: { reason, session_id, cwd, transcript_path }
const path = require('path');
const out = require('./lib/hook-output.cjs');
const { projectDir, hasOmc, sessionKey } = require('./lib/project.cjs');
const { writeText } = require('./lib/state.cjs');

function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  writeText(path.join(dir, '.omc', 'logs', `end-${sessionKey(input)}.txt`), `${ctx.now.toISOString()} ${input.reason || ''}\n`);
  return out.pass();
}

module.exports = { handle };
