'use strict';
// PostToolUseFailure: turns common tool errors into a concrete next step.
const out = require('./lib/hook-output.cjs');

const HINTS = [
  [/has not been read yet|must read (the )?file/i, 'Read the file with the Read tool first, then repeat the edit.'],
  [/string to replace not found|old_string.*not found|no match(es)? found for/i, 'Re-read the file: old_string must match exactly, including indentation and line breaks. Copy it from a fresh Read.'],
  [/found \d+ matches|multiple matches|not unique/i, 'old_string occurs several times: add surrounding lines to make it unique, or set replace_all when every occurrence should change.'],
  [/file has been (modified|changed) since/i, 'The file changed on disk after your last read (a formatter or another agent). Read it again before editing.'],
  [/ENOENT|no such file or directory/i, 'The path does not exist. Check it with Glob or ls from the project root; paths are case-sensitive.'],
  [/EACCES|permission denied/i, 'Permission denied: do not retry with sudo. Check the file owner and mode, or write inside the project.'],
  [/command not found|not recognized as an internal/i, 'The program is not installed or not on PATH. Look for the project-local runner (npx, python3 -m, ./gradlew) or the project docs.'],
  [/ModuleNotFoundError|Cannot find module|ERR_MODULE_NOT_FOUND/i, 'A dependency is missing: install it with the project\'s package manager, or check the import path.'],
  [/EADDRINUSE|address already in use/i, 'The port is taken, probably by a server you started earlier. Find it (lsof -i :PORT) and stop that process, or use another port.'],
  [/timed out|timeout/i, 'The command timed out. Narrow its scope (one test file, one package), or run long jobs in the background and poll their output.'],
  [/denied by|blocked by (a )?hook|permission to use .* (was )?denied/i, 'A hook or the user refused this call. Do not retry the same call; choose a safer way or explain why it is needed.'],
  [/non-zero exit|exit code [1-9]|exited with/i, 'The command failed. Read the first error in its output (not the last line) and fix that cause before running it again.'],
];

function errorText(input) {
  const e = input.error;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object') return [e.message, e.stderr, e.stdout].filter((x) => typeof x === 'string').join('\n');
  const r = input.tool_response;
  if (typeof r === 'string') return r;
  if (r && typeof r === 'object') return [r.error, r.stderr, r.stdout].filter((x) => typeof x === 'string').join('\n');
  return '';
}

function handle(input) {
  const text = errorText(input).slice(0, 100000);
  if (!text) return out.pass();
  const hints = [];
  for (const [re, hint] of HINTS) {
    if (re.test(text)) hints.push(hint);
    if (hints.length === 2) break;
  }
  if (hints.length === 0) return out.pass();
  const tool = typeof input.tool_name === 'string' ? input.tool_name : 'tool';
  return out.context('PostToolUseFailure', `[OMC] ${tool} failed. ` + hints.join(' '));
}

module.exports = { handle, HINTS };
