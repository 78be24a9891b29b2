'use strict';
// SessionStart template: inject project facts once per session.
// input: { session_id, cwd, source: "startup"|"resume"|"clear"|"compact" }
const path = require('path');
const out = require('./lib/hook-output.cjs');
const { projectDir, readText } = require('./lib/project.cjs');

function handle(input) {
  const dir = projectDir(input);
  if (!dir) return out.pass();
  const notes = readText(path.join(dir, 'docs', 'CONVENTIONS.md'), 8 * 1024);
  if (!notes) return out.pass();
  return out.context('SessionStart', 'Project conventions (docs/CONVENTIONS.md):\n' + notes);
}

module.exports = { handle };
