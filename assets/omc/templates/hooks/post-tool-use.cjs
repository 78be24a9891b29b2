'use strict';
// PostToolUse template: react to a finished tool call.
// input: { tool_name, tool_input, tool_response, cwd, session_id }
const out = require('./lib/hook-output.cjs');

function handle(input) {
  if (!['Write', 'Edit', 'MultiEdit'].includes(input.tool_name)) return out.pass();
  const file = input.tool_input && input.tool_input.file_path;
  if (typeof file === 'string' && /\.sql$/.test(file)) {
    return out.context('PostToolUse', `You changed ${file}: add or update the migration test in tests/migrations/.`);
  }
  return out.pass();
}

module.exports = { handle };
