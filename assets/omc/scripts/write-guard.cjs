'use strict';
// PreToolUse (Write/Edit/MultiEdit/NotebookEdit): keeps file tools away from
// git internals, asks before a file in .git/hooks/ (which git runs) and
// before credential files and lock files are edited.
const path = require('path');
const out = require('./lib/hook-output.cjs');
const hooks = require('./lib/git-hooks.cjs');

const ASK_BASENAMES = [
  [/^\.env(\..+)?$/, 'environment file that usually holds secrets'],
  [/\.(pem|key|p12|pfx|keystore|jks)$/i, 'key or certificate file'],
  [/^id_(rsa|dsa|ecdsa|ed25519)(\.pub)?$/, 'SSH key'],
  [/^(credentials|\.netrc|\.npmrc|\.pypirc)$/, 'credentials file'],
  [/^(package-lock\.json|yarn\.lock|pnpm-lock\.yaml|Cargo\.lock|poetry\.lock|go\.sum|composer\.lock|Gemfile\.lock)$/, 'lock file (regenerate it with the package manager instead)'],
];
const SAMPLE = /\.(example|sample|template|dist)$/i;

function targetOf(input) {
  const ti = input.tool_input && typeof input.tool_input === 'object' ? input.tool_input : {};
  const p = ti.file_path || ti.notebook_path;
  return typeof p === 'string' ? p : '';
}

function handle(input) {
  if (!['Write', 'Edit', 'MultiEdit', 'NotebookEdit'].includes(input.tool_name)) return out.pass();
  const file = targetOf(input);
  if (!file) return out.pass();
  // The tool resolves a relative path against the session's directory.
  const cwd = typeof input.cwd === 'string' && path.isAbsolute(input.cwd) ? input.cwd : null;
  // As path.resolve joins them, which is several times slower on a long
  // path than the guards' own normalisation.
  const target = cwd && !path.isAbsolute(file) ? hooks.normalPath(`${cwd}/${file}`).replace(/(.)\/+$/, '$1') : file;
  if (hooks.inHooks(target)) {
    return out.preToolDecision('ask', `OMC write guard: ${file} is in .git/hooks/; ${hooks.REASON}. Confirm only if you want this hook written.`);
  }
  const parts = hooks.normalPath(target).split(/[\\/]+/);
  if (parts.includes('.git') && !parts.slice(parts.indexOf('.git') + 1).every((p) => p === '')) {
    const inside = parts.slice(parts.indexOf('.git') + 1).join('/');
    if (inside !== 'info/exclude') {
      return out.preToolDecision('deny', `OMC write guard: ${file} is inside .git; change the repository through git commands instead.`);
    }
  }
  const base = parts[parts.length - 1] || '';
  if (SAMPLE.test(base)) return out.pass();
  for (const [re, what] of ASK_BASENAMES) {
    if (re.test(base)) return out.preToolDecision('ask', `OMC write guard: ${base} is a ${what}. Confirm the edit.`);
  }
  return out.pass();
}

module.exports = { handle };
