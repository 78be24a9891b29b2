'use strict';
// Classification of shell command lines for the pre-tool guards. The
// rules judge every command a line runs, as shell-writes.cjs reads it (the
// way the shell splits it). splitCommands and words, a smaller split at
// ; & | and newlines into words with shell-like quoting, serve the
// read-only test, which takes only lines without any metacharacter.
// Nothing is ever executed.
const path = require('path');
const { MAX_DEPTH, MAX_LINE, TooSlow, readLine } = require('./shell-writes.cjs');

function splitCommands(line) {
  const out = [];
  let cur = '';
  let q = null;
  const s = String(line || '');
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (q) {
      cur += c;
      if (c === '\\' && q === '"' && i + 1 < s.length) { cur += s[++i]; continue; }
      if (c === q) q = null;
      continue;
    }
    if (c === '\'' || c === '"') { q = c; cur += c; continue; }
    if (c === '\\' && i + 1 < s.length) { cur += c + s[++i]; continue; }
    if (c === ';' || c === '\n' || c === '&' || c === '|') {
      if (cur.trim()) out.push(cur.trim());
      cur = '';
      continue;
    }
    cur += c;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

function words(cmd) {
  const out = [];
  let cur = '';
  let q = null;
  let has = false;
  for (let i = 0; i < cmd.length; i++) {
    const c = cmd[i];
    if (q) {
      if (c === q) { q = null; continue; }
      if (c === '\\' && q === '"' && i + 1 < cmd.length) { cur += cmd[++i]; continue; }
      cur += c;
      continue;
    }
    if (c === '\'' || c === '"') { q = c; has = true; continue; }
    if (c === '\\' && i + 1 < cmd.length) { cur += cmd[++i]; has = true; continue; }
    if (/\s/.test(c)) { if (has || cur) out.push(cur); cur = ''; has = false; continue; }
    cur += c;
    has = true;
  }
  if (has || cur) out.push(cur);
  return out;
}

// Relative wildcards depend on the current directory, which the guard
// cannot see: those are put to the user instead of refused.
const RELATIVE_TARGETS = new Set(['*', '.', './', './*', '..', '../', '../*', '.*']);
const CRITICAL_TARGETS = new Set(['/', '/*', '~', '~/', '~/*', '$HOME', '${HOME}', '$HOME/', '${HOME}/', '$HOME/*',
  '/bin', '/boot', '/dev', '/etc', '/home', '/lib', '/lib64', '/opt', '/proc', '/root', '/sbin', '/srv', '/sys', '/usr', '/var']);
const HOME = /^(?:~|\$HOME|\$\{HOME\})(?=\/|$)/;

// The path a target names, spelled plainly: "/tmp/../", "//", "/./" and
// "/usr/.." are "/", "$HOME/x/.." is "~", "~/.." (the directory holding
// home) is taken as "~" too. The shell's file system is not looked at.
function plain(t) {
  if (t === '') return t;
  const home = HOME.exec(t);
  if (home) {
    const rest = path.posix.normalize('/' + t.slice(home[0].length)).replace(/\/+$/, '');
    return '~' + rest;
  }
  const n = path.posix.normalize(t);
  return n === '/' ? n : n.replace(/\/+$/, '');
}

function isCritical(t) {
  return CRITICAL_TARGETS.has(t) || CRITICAL_TARGETS.has(t.replace(/\/+$/, '') || '/') || CRITICAL_TARGETS.has(plain(t));
}

function rmVerdict(argv) {
  let recursive = false;
  let force = false;
  const targets = [];
  let endOfOpts = false;
  for (const a of argv.slice(1)) {
    if (!endOfOpts && a === '--') { endOfOpts = true; continue; }
    if (!endOfOpts && a.startsWith('--')) {
      if (a === '--recursive') recursive = true;
      if (a === '--force') force = true;
      if (a === '--no-preserve-root') return { level: 'deny', why: 'rm --no-preserve-root' };
      continue;
    }
    if (!endOfOpts && a.startsWith('-') && a.length > 1) {
      if (/[rR]/.test(a)) recursive = true;
      if (/f/.test(a)) force = true;
      continue;
    }
    targets.push(a);
  }
  if (!recursive) return null;
  for (const t of targets) {
    if (isCritical(t)) return { level: 'deny', why: `recursive rm of ${t}` };
  }
  for (const t of targets) {
    if (RELATIVE_TARGETS.has(t) || RELATIVE_TARGETS.has(plain(t))) return { level: 'ask', why: `recursive rm of ${t} in the current directory` };
  }
  if (force && targets.some((t) => /^\/[^/]*$/.test(plain(t)))) {
    return { level: 'ask', why: `recursive forced rm of a top-level directory (${targets.join(' ')})` };
  }
  return null;
}

const HOOKS_PATH = /^core\.hookspath(=|$)/i;
const HOOKS_PATH_WHY = 'this command changes core.hooksPath, the directory whose files git runs as programs (on commit, merge, checkout, push ...)';
// git's options before the subcommand that take the next word as value.
const GIT_VALUE_OPTS = new Set(['-C', '-c', '--git-dir', '--work-tree', '--namespace', '--config-env']);
const CONFIG_READS = new Set(['--get', '--get-all', '--get-regexp', '--get-urlmatch', 'get', '-l', '--list']);

// git -c core.hooksPath=..., git --config-env=core.hooksPath=..., and git
// config setting core.hooksPath (reading it changes nothing).
function gitVerdict(argv) {
  let i = 1;
  for (; i < argv.length && argv[i].startsWith('-'); i++) {
    const a = argv[i];
    const eq = a.indexOf('=');
    const name = eq < 0 ? a : a.slice(0, eq);
    const value = eq >= 0 ? a.slice(eq + 1) : GIT_VALUE_OPTS.has(a) ? argv[++i] || '' : '';
    if ((name === '-c' || name === '--config-env') && HOOKS_PATH.test(value)) return { level: 'ask', why: HOOKS_PATH_WHY };
  }
  if (argv[i] !== 'config') return null;
  const rest = argv.slice(i + 1);
  const key = rest.findIndex((a) => HOOKS_PATH.test(a));
  if (key < 0 || rest.some((a) => CONFIG_READS.has(a))) return null;
  const changes = key < rest.length - 1 || rest.some((a) => /^(--)?unset/.test(a));
  return changes ? { level: 'ask', why: HOOKS_PATH_WHY } : null;
}

const formats = (argv, sudo, prog) => ({ level: 'deny', why: `${prog} formats a file system` });
const stops = (argv, sudo, prog) => ({ level: 'deny', why: `${prog} stops the machine` });

// The rule for each program that can destroy a system, by name (mkfs also
// stands for mkfs.*): each returns {level, why} or null for the command's
// argv; `sudo` tells whether sudo or doas runs it.
const PROGRAM_RULES = {
  rm: (argv, sudo) => rmVerdict(argv) || (sudo && argv.some((a) => /^-[a-zA-Z]*[rR]/.test(a)) ? { level: 'ask', why: 'recursive rm with sudo' } : null),
  mkfs: formats,
  wipefs: formats,
  dd: (argv) => (argv.some((a) => a.startsWith('of=') && /^\/dev\/(sd|nvme|hd|vd|xvd|mmcblk|disk)/.test(plain(a.slice(3))))
    ? { level: 'deny', why: 'dd writing to a block device' } : null),
  shred: (argv) => (argv.some((a) => plain(a).startsWith('/dev/')) ? { level: 'deny', why: 'shred of a device' } : null),
  chmod: recursiveOwnership,
  chown: recursiveOwnership,
  chgrp: recursiveOwnership,
  shutdown: stops,
  reboot: stops,
  halt: stops,
  poweroff: stops,
  systemctl: (argv) => (['poweroff', 'reboot', 'halt'].includes(argv[1]) ? { level: 'deny', why: `systemctl ${argv[1]}` } : null),
  find: (argv) => {
    const root = argv[1] === undefined ? '' : plain(argv[1]);
    return argv.includes('-delete') && (root === '/' || root === '~') ? { level: 'deny', why: `find ${argv[1]} -delete` } : null;
  },
  git: gitVerdict,
};

function recursiveOwnership(argv, sudo, prog) {
  if (!argv.some((a) => /^-[a-zA-Z]*R/.test(a) || a === '--recursive')) return null;
  // The first operand is the mode or owner.
  const targets = argv.slice(1).filter((a) => !a.startsWith('-')).slice(1);
  return targets.some(isCritical) ? { level: 'deny', why: `recursive ${prog} on a system or home directory` } : null;
}

function ruleOf(prog) {
  if (/^mkfs(\.|$)/.test(prog)) return PROGRAM_RULES.mkfs;
  return Object.prototype.hasOwnProperty.call(PROGRAM_RULES, prog) ? PROGRAM_RULES[prog] : null;
}

// A program of the rules named anywhere in a line, for the commands the
// reader could not reach (nested too deeply).
const NAMES_A_RULE = /(?:^|[^\w.-])(?:rm|mkfs(?:\.\w+)?|wipefs|dd|shred|chmod|chown|chgrp|shutdown|reboot|halt|poweroff|systemctl|-delete|core\.hookspath)(?![\w.-])/i;

// Returns {level: 'deny'|'ask', why} or null for one command as the
// reader gives it (argv after its wrappers, via: the wrappers' names).
function classifyCommand({ argv, via }) {
  if (argv.length === 0) return null;
  const prog = argv[0].split('/').pop();
  const rule = ruleOf(prog);
  return rule ? rule(argv, via.includes('sudo') || via.includes('doas'), prog) : null;
}

// `curl ... | sh`: a download piped into a shell, as spelled anywhere in
// the line, quotes included. The line is cut at | ; & and each piece is
// looked at once.
const SHELL_AFTER_PIPE = /\|\s*(sudo\s+)?(ba|z|da|k)?sh\b/y;
function pipesDownloadIntoShell(s) {
  let from = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c !== '|' && c !== ';' && c !== '&') continue;
    if (c === '|' && /\b(curl|wget)\b/.test(s.slice(from, i))) {
      SHELL_AFTER_PIPE.lastIndex = i;
      if (SHELL_AFTER_PIPE.test(s)) return true;
    }
    from = i + 1;
  }
  return false;
}

function worse(a, b) {
  if (!a) return b;
  return b && b.level === 'deny' && a.level !== 'deny' ? b : a;
}

// The strongest verdict on a whole line: {level: 'deny'|'ask', why} or
// null. Every command the shell would run is judged, inside sh -c, eval,
// ( ), { }, $( ), find -exec and behind sudo, env, timeout, xargs ...
// opts.deadline / opts.now: a line not read by the deadline is put to the
// user ({level: 'ask', why, unread: true}).
function classifyLine(line, opts = {}) {
  const s = String(line || '');
  if (/:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:/.test(s)) return { level: 'deny', why: 'fork bomb' };
  if (/>\s*\/dev\/(sd|nvme|hd|vd|xvd|mmcblk)[a-z0-9]*\b/.test(s)) return { level: 'deny', why: 'redirect onto a block device' };
  let worst = pipesDownloadIntoShell(s) ? { level: 'ask', why: 'downloaded script piped into a shell' } : null;
  if (s.length > MAX_LINE) return worse(worst, NAMES_A_RULE.test(s) ? { level: 'ask', why: 'a command too long to read' } : null);
  let read;
  try {
    read = readLine(s, null, opts);
  } catch (e) {
    return { level: 'ask', why: e instanceof TooSlow ? e.message : 'the guard could not read this command', unread: true };
  }
  for (const c of read.commands) worst = worse(worst, classifyCommand(c));
  if (read.tooDeep && NAMES_A_RULE.test(s)) worst = worse(worst, { level: 'ask', why: `a command nested more than ${MAX_DEPTH} levels deep, which the guard does not read` });
  return worst;
}

// Git operations that throw away work or rewrite shared history.
function classifyGit(line) {
  const s = String(line || '');
  if (s.length > MAX_LINE) return { level: 'ask', why: 'a git command too long to read' };
  let read;
  try {
    read = readLine(s);
  } catch (_) {
    return { level: 'ask', why: 'the guard could not read this command' };
  }
  for (const { argv } of read.commands) {
    if (argv[0] !== 'git') continue;
    let i = 1;
    while (i < argv.length && argv[i].startsWith('-')) i += argv[i] === '-C' || argv[i] === '-c' ? 2 : 1;
    const sub = argv[i];
    const rest = argv.slice(i + 1);
    if (sub === 'push') {
      const force = rest.some((a) => a === '--force' || a === '-f' || /^-[a-zA-Z]*f/.test(a) || /^\+/.test(a));
      const lease = rest.some((a) => a.startsWith('--force-with-lease'));
      const protectedRef = rest.some((a) => /(^|:|\/|\+)(main|master|trunk|release[^ ]*)$/.test(a));
      if (force && protectedRef) return { level: 'ask', why: 'force push to a protected branch' };
      if (force) return { level: 'ask', why: 'force push rewrites remote history (prefer --force-with-lease)' };
      if (lease && protectedRef) return { level: 'ask', why: 'force-with-lease push to a protected branch' };
      if (rest.includes('--no-verify')) return { level: 'ask', why: 'push that skips the pre-push hooks' };
    }
    if (sub === 'reset' && rest.includes('--hard')) return { level: 'ask', why: 'git reset --hard discards uncommitted work' };
    if (sub === 'clean' && rest.some((a) => /^-[a-zA-Z]*f/.test(a) || a === '--force')) {
      return { level: 'ask', why: 'git clean -f deletes untracked files' };
    }
    if ((sub === 'checkout' || sub === 'restore') && rest.includes('--') && rest.slice(rest.indexOf('--') + 1).some((a) => a === '.' || a === '*')) {
      return { level: 'ask', why: `git ${sub} of the whole tree discards local edits` };
    }
    if (sub === 'restore' && rest.some((a) => a === '.' || a === '*') && !rest.includes('--staged')) {
      return { level: 'ask', why: 'git restore of the whole tree discards local edits' };
    }
    if (sub === 'branch' && rest.includes('-D') && rest.some((a) => /^(main|master|trunk)$/.test(a))) {
      return { level: 'ask', why: 'deleting the main branch' };
    }
    if (sub === 'commit' && rest.includes('--no-verify')) return { level: 'ask', why: 'commit that skips the pre-commit hooks' };
    if (sub === 'stash' && (rest[0] === 'clear' || rest[0] === 'drop')) return { level: 'ask', why: `git stash ${rest[0]} deletes stashed work` };
  }
  return null;
}

// Read-only inspection commands that are safe to approve without asking.
// Only exact shapes without shell metacharacters qualify.
function isReadOnlyInspection(line) {
  const s = String(line || '').trim();
  if (s === '' || /[;&|`$<>(){}\n\\*?!]/.test(s)) return false;
  const ws = words(s);
  if (ws.length === 0) return false;
  if (ws[0] === 'git') {
    const sub = ws[1];
    if (['status', 'diff', 'log', 'show', 'blame', 'shortlog', 'describe', 'rev-parse'].includes(sub)) {
      return !ws.some((a) => a.startsWith('--output') || a === '--ext-diff' || a.startsWith('--exec'));
    }
    if (sub === 'branch') return ws.slice(2).every((a) => ['-a', '-r', '-v', '-vv', '--list', '--show-current'].includes(a));
    return false;
  }
  if (['pwd', 'ls', 'wc', 'which', 'whoami', 'date', 'uname'].includes(ws[0])) return true;
  return false;
}

module.exports = { splitCommands, words, classifyLine, classifyGit, isReadOnlyInspection };
