'use strict';
// Stop template: keep Claude working when a condition is not met yet.
// Always honour stop_hook_active and cap the number of blocks, or a
// session can loop forever.
const fs = require('fs');
const path = require('path');
const out = require('./lib/hook-output.cjs');
const { projectDir } = require('./lib/project.cjs');

function handle(input) {
  if (input.stop_hook_active === true) return out.pass();
  const dir = projectDir(input);
  if (!dir) return out.pass();
  if (fs.existsSync(path.join(dir, 'TODO.block'))) {
    return out.block('TODO.block still exists: finish the listed items, then delete the file.');
  }
  return out.pass();
}

module.exports = { handle };
