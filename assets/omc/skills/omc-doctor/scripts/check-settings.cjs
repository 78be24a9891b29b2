#!/usr/bin/env node
'use strict';
// Lists the OMC hook commands in a Claude settings.json and reports those
// whose dispatcher (.../scripts/run.cjs) no longer exists.
// Usage: node check-settings.cjs <settings.json>
// Prints "ok ..." / "PROBLEM ..." lines; exit 0 when all commands are live,
// 3 when there is none, one is stale, or the file does not decode.
const fs = require('fs');

// The installer writes the OMC root in POSIX single quotes:
//   node '/home/u/.claude/omc'/scripts/run.cjs '/home/u/.claude/omc'/scripts/x.cjs
// An embedded quote appears as '"'"'.
function dispatcherRoot(command) {
  const m = /^\s*node\s+('(?:[^']|'"'"')*'|"[^"]*"|\S+?)\/scripts\/run\.cjs(\s|$)/.exec(command);
  if (!m) return null;
  let root = m[1];
  if (root.startsWith('\'')) root = root.slice(1, -1).split('\'"\'"\'').join('\'');
  else if (root.startsWith('"')) root = root.slice(1, -1);
  return root;
}

function check(settingsPath, out = process.stdout) {
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));
  } catch (e) {
    out.write(`PROBLEM ${settingsPath} does not decode: ${e.message}\n`);
    return 3;
  }
  const hooks = doc && typeof doc.hooks === 'object' && doc.hooks ? doc.hooks : {};
  let live = 0;
  let stale = 0;
  for (const [event, groups] of Object.entries(hooks)) {
    if (!Array.isArray(groups)) continue;
    for (const g of groups) {
      for (const e of g && Array.isArray(g.hooks) ? g.hooks : []) {
        const root = e && typeof e.command === 'string' ? dispatcherRoot(e.command) : null;
        if (root === null) continue;
        if (root.includes('$CLAUDE_PLUGIN_ROOT') || root.includes('${CLAUDE_PLUGIN_ROOT}')) {
          out.write(`PROBLEM ${event}: command still holds the unexpanded plug-in root placeholder\n`);
          stale++;
        } else if (fs.existsSync(`${root}/scripts/run.cjs`)) {
          live++;
        } else {
          out.write(`PROBLEM ${event}: hook runs a missing dispatcher under ${root}\n`);
          stale++;
        }
      }
    }
  }
  if (live + stale === 0) {
    out.write('PROBLEM no OMC hook commands in settings.json (run: tarnwick install --component omc)\n');
    return 3;
  }
  out.write(`ok      ${live} live OMC hook command(s), ${stale} stale\n`);
  return stale ? 3 : 0;
}

if (require.main === module) {
  if (process.argv.length !== 3) {
    process.stderr.write('usage: check-settings.cjs <settings.json>\n');
    process.exitCode = 2;
  } else {
    process.exitCode = check(process.argv[2]);
  }
}
module.exports = { check, dispatcherRoot };
