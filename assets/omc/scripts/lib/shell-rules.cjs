'use strict';
// Classification of shell command lines for the pre-tool guards.
// The parser is deliberately small: it splits a line into simple commands
// at ; & | && || and newlines (outside quotes), then into words with
// shell-like quoting. It never executes anything.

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

// Leading wrappers that run the rest of the line as a command.
const WRAPPERS = new Set(['sudo', 'doas', 'command', 'exec', 'nice', 'nohup', 'time', 'env', 'xargs']);

function unwrap(ws) {
  let i = 0;
  while (i < ws.length) {
    const w = ws[i];
    if (WRAPPERS.has(w)) { i++; while (i < ws.length && ws[i].startsWith('-')) i++; continue; }
    if (/^[A-Za-z_][A-Za-z0-9_]*=/.test(w)) { i++; continue; }
    break;
  }
  return { sudo: ws.slice(0, i).includes('sudo') || ws.slice(0, i).includes('doas'), argv: ws.slice(i) };
}

// Relative wildcards depend on the current directory, which the guard
// cannot see: those are put to the user instead of refused.
const RELATIVE_TARGETS = new Set(['*', '.', './', './*', '..', '../', '../*', '.*']);
const CRITICAL_TARGETS = new Set(['/', '/*', '~', '~/', '~/*', '$HOME', '${HOME}', '$HOME/', '${HOME}/', '$HOME/*',
  '/bin', '/boot', '/dev', '/etc', '/home', '/lib', '/lib64', '/opt', '/proc', '/root', '/sbin', '/srv', '/sys', '/usr', '/var']);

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
    const norm = t.replace(/\/+$/, '') || '/';
    if (CRITICAL_TARGETS.has(t) || CRITICAL_TARGETS.has(norm)) {
      return { level: 'deny', why: `recursive rm of ${t}` };
    }
  }
  for (const t of targets) {
    if (RELATIVE_TARGETS.has(t)) return { level: 'ask', why: `recursive rm of ${t} in the current directory` };
  }
  if (force && targets.some((t) => /^\/[^/]*$/.test(t.replace(/\/+$/, '')))) {
    return { level: 'ask', why: `recursive forced rm of a top-level directory (${targets.join(' ')})` };
  }
  return null;
}

// Returns {level: 'deny'|'ask', why} or null for a simple command.
function classifySimple(cmd) {
  const { sudo, argv } = unwrap(words(cmd));
  if (argv.length === 0) return null;
  const prog = argv[0].split('/').pop();
  if (prog === 'rm') {
    const v = rmVerdict(argv);
    if (v) return v;
    if (sudo && argv.some((a) => /^-[a-zA-Z]*[rR]/.test(a))) return { level: 'ask', why: 'recursive rm with sudo' };
    return null;
  }
  if (/^mkfs(\.|$)/.test(prog) || prog === 'wipefs') return { level: 'deny', why: `${prog} formats a file system` };
  if (prog === 'dd' && argv.some((a) => /^of=\/dev\/(sd|nvme|hd|vd|xvd|mmcblk|disk)/.test(a))) {
    return { level: 'deny', why: 'dd writing to a block device' };
  }
  if (prog === 'shred' && argv.some((a) => a.startsWith('/dev/'))) return { level: 'deny', why: 'shred of a device' };
  if ((prog === 'chmod' || prog === 'chown' || prog === 'chgrp') && argv.some((a) => /^-[a-zA-Z]*R/.test(a) || a === '--recursive')) {
    const targets = argv.slice(1).filter((a) => !a.startsWith('-'));
    if (targets.slice(prog === 'chmod' || prog === 'chown' || prog === 'chgrp' ? 1 : 0).some((t) => CRITICAL_TARGETS.has(t) || CRITICAL_TARGETS.has(t.replace(/\/+$/, '') || '/'))) {
      return { level: 'deny', why: `recursive ${prog} on a system or home directory` };
    }
  }
  if (['shutdown', 'reboot', 'halt', 'poweroff'].includes(prog)) return { level: 'deny', why: `${prog} stops the machine` };
  if (prog === 'systemctl' && ['poweroff', 'reboot', 'halt'].includes(argv[1])) return { level: 'deny', why: `systemctl ${argv[1]}` };
  if (prog === 'find' && argv.includes('-delete') && ['/', '~', '$HOME', '${HOME}'].includes(argv[1])) {
    return { level: 'deny', why: `find ${argv[1]} -delete` };
  }
  return null;
}

// Whole-line checks for shapes the simple-command split cannot see.
function classifyLine(line) {
  const s = String(line || '');
  if (/:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:/.test(s)) return { level: 'deny', why: 'fork bomb' };
  if (/>\s*\/dev\/(sd|nvme|hd|vd|xvd|mmcblk)[a-z0-9]*\b/.test(s)) return { level: 'deny', why: 'redirect onto a block device' };
  if (/\b(curl|wget)\b[^|;&]*\|\s*(sudo\s+)?(ba|z|da|k)?sh\b/.test(s)) return { level: 'ask', why: 'downloaded script piped into a shell' };
  let worst = null;
  for (const c of splitCommands(s)) {
    const v = classifySimple(c);
    if (v && (!worst || (v.level === 'deny' && worst.level !== 'deny'))) worst = v;
  }
  return worst;
}

// Git operations that throw away work or rewrite shared history.
function classifyGit(line) {
  for (const c of splitCommands(line)) {
    const { argv } = unwrap(words(c));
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
