#!/usr/bin/env node
'use strict';
// Command-line view of a project's .omc/ state, for the cancel, status and
// doctor skills and for people:
//   node omc-state.cjs [--dir <project>] status
//   node omc-state.cjs [--dir <project>] cancel [<mode>|all]
//   node omc-state.cjs [--dir <project>] activate <mode>
//   node omc-state.cjs [--dir <project>] complete <mode>
// Exit status: 0 on success, 2 on a usage error.
const path = require('path');
const fs = require('fs');
const modes = require('./lib/modes.cjs');
const { writeJson } = require('./lib/state.cjs');
const { latestPlan, notepadPriority } = require('./lib/omc-files.cjs');

function usage(msg) {
  if (msg) process.stderr.write(`omc-state: ${msg}\n`);
  process.stderr.write('usage: omc-state.cjs [--dir <project>] status | cancel [<mode>|all] | activate <mode> | complete <mode>\n');
  return 2;
}

function main(argv, out = process.stdout) {
  let dir = process.cwd();
  const args = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--dir') { if (i + 1 >= argv.length) return usage('--dir needs a value'); dir = path.resolve(argv[++i]); continue; }
    args.push(argv[i]);
  }
  try { if (!fs.statSync(dir).isDirectory()) return usage(`not a directory: ${dir}`); } catch (_) { return usage(`not a directory: ${dir}`); }
  const [cmd, name] = args;
  const now = new Date();
  if (cmd === 'status' || cmd === undefined) {
    const live = modes.activeModes(dir, now.getTime());
    out.write(live.length ? live.map((m) => `active ${m.name} since ${m.state.startedAt} (continuations ${m.state.continuations || 0}/${m.state.maxContinuations || m.def.maxContinuations})`).join('\n') + '\n' : 'no active modes\n');
    const plan = latestPlan(dir);
    if (plan) out.write(`plan ${plan.file}: ${plan.title} (${plan.done} done, ${plan.open} open)\n`);
    const prio = notepadPriority(dir, 400);
    if (prio) out.write(`priority: ${prio.split('\n')[0]}\n`);
    return 0;
  }
  if (cmd === 'cancel') {
    const targets = !name || name === 'all' ? Object.keys(modes.MODES) : [name];
    if (name && name !== 'all' && !modes.MODES[name]) return usage(`unknown mode: ${name}`);
    const done = targets.filter((m) => modes.deactivate(dir, m));
    out.write(done.length ? `cancelled ${done.join(', ')}\n` : 'nothing to cancel\n');
    return 0;
  }
  if (cmd === 'activate' || cmd === 'complete') {
    if (!name || !modes.MODES[name]) return usage(`unknown mode: ${name || '(none)'}; known: ${Object.keys(modes.MODES).join(', ')}`);
    if (cmd === 'activate') {
      const st = modes.activate(dir, name, { sessionId: '' }, now);
      if (!st) return usage(`cannot write ${modes.stateFile(dir, name)}`);
      out.write(`activated ${name}\n`);
      return 0;
    }
    const st = modes.readMode(dir, name);
    if (!st) { out.write(`${name} is not active\n`); return 0; }
    writeJson(modes.stateFile(dir, name), { ...st, active: false, endedAt: now.toISOString(), endReason: 'completed' });
    out.write(`completed ${name}\n`);
    return 0;
  }
  return usage(`unknown command: ${cmd}`);
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));
module.exports = { main };
