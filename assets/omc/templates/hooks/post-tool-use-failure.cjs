'use strict';
// PostToolUseFailure template: give a hint after a failed tool call.
// input: { tool_name, tool_input, error }
const out = require('./lib/hook-output.cjs');

function handle(input) {
  const err = typeof input.error === 'string' ? input.error : '';
  if (/database is locked/i.test(err)) {
    return out.context('PostToolUseFailure', 'The dev database is locked by the running server; stop it with `make stop` before migrating.');
  }
  return out.pass();
}

module.exports = { handle };
