'use strict';
// The commands a shell command line runs and the files it may write, for
// the pre-tool guards. It reads the line the way the shell would split it
// (quotes, escapes, $(...), backquotes, here-documents, comments,
// redirections) without executing anything, and lists:
//   - every simple command, with the wrappers that run it (sudo, env,
//     timeout, xargs ...) taken off;
//   - redirection targets (> >> >| &> &>> >&file <>);
//   - the files of tee, the destination of cp/mv/install/ln/rsync
//     (also -t DIR and --target-directory), dd of=, find -fprint;
//   - for any other program not known to only read, every argument
//     ("loose": the guard cannot know which of them it writes).
// Command lines inside $(...), backquotes, <(...), >(...), sh -c, eval,
// env -S and find -exec are read the same way, and so is the input echo
// or printf pipe into a shell. A part of the line is read once for each
// level it is nested in (twice where the command holding it changes
// directory), and nesting is read MAX_DEPTH levels deep, so the cost stays
// linear in the line's length.
// A relative path is joined to the directory the line is in at that point:
// the hook's cwd, changed by cd/pushd (undone at the end of a ( ) group).
// Directories the guard cannot know (cd -, cd "$x") stay as shell text,
// so a path under them still shows its $ expansion.

const MAX_DEPTH = 6;
// Longer lines are not read, to stay well inside the hooks' time limit:
// the guards judge them on what they mention.
const MAX_LINE = 32 * 1024;

// The index of the character that closes a quoted or bracketed part,
// or s.length when it is never closed. The part starts at s[i]: its first
// character after the opening quote (SINGLE, DOUBLE, BACKTICK), or its
// opening '(' or '{' (PAREN, BRACE). Parts nest inside one another
// ("$( "$(...)" )"): an explicit stack keeps a deep nesting from
// exhausting the call stack, and each character is looked at once.
const SINGLE = 0;
const DOUBLE = 1;
const BACKTICK = 2;
const PAREN = 3;
const BRACE = 4;
const CLOSER = { [DOUBLE]: '"', [BACKTICK]: '`', [PAREN]: ')', [BRACE]: '}' };
const OPENER = { [PAREN]: '(', [BRACE]: '{' };

// The part that c (followed by n) opens inside a part of kind k, or null.
function opens(k, c, n) {
  if (k === BACKTICK) return null;
  if (k === DOUBLE) return c === '`' ? BACKTICK : c === '$' && n === '(' ? PAREN : null;
  if (c === '\'') return SINGLE;
  if (c === '"') return DOUBLE;
  return k === PAREN && c === '`' ? BACKTICK : null;
}

function closeOf(s, i, kind) {
  const stack = [];
  let k = kind;
  let depth = 0;
  for (; i < s.length; i++) {
    if (k === SINGLE) {
      i = s.indexOf('\'', i);
      if (i < 0) return s.length;
    } else {
      const c = s[i];
      if (c === '\\') { i++; continue; }
      const inner = opens(k, c, s[i + 1]);
      if (inner !== null) {
        stack.push(k, depth);
        k = inner;
        // "$(" has opened its parenthesis already.
        depth = inner === PAREN ? 1 : 0;
        if (inner === PAREN) i++;
        continue;
      }
      if (c === OPENER[k]) { depth++; continue; }
      if (c !== CLOSER[k] || (k in OPENER && --depth > 0)) continue;
    }
    if (stack.length === 0) return i;
    depth = stack.pop();
    k = stack.pop();
  }
  return s.length;
}

const closeSingle = (s, i) => closeOf(s, i, SINGLE);
const closeBacktick = (s, i) => closeOf(s, i, BACKTICK);
const closeParen = (s, open) => closeOf(s, open, PAREN);
const closeBrace = (s, open) => closeOf(s, open, BRACE);

// `nested` collects the command lines found inside a line, each with the
// index of the token it belongs to (nested.at, kept by tokenize).
function nest(nested, text) {
  nested.push({ text, at: nested.at || 0 });
}

// $(...) and backquote bodies of a text that the shell expands (an
// unquoted here-document).
function substitutions(text, nested) {
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') { i++; continue; }
    if (c === '$' && text[i + 1] === '(') {
      const e = closeParen(text, i + 1);
      nest(nested, text.slice(i + 2, e));
      i = e;
    } else if (c === '`') {
      const e = closeBacktick(text, i + 1);
      nest(nested, text.slice(i + 1, e));
      i = e;
    }
  }
}

const ANSI_ESCAPES = { n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', e: '\x1b', E: '\x1b', f: '\f', v: '\v' };

// $'...': the escapes spell the word, so decode them.
function readAnsi(s, i, w) {
  while (i < s.length && s[i] !== '\'') {
    if (s[i] === '\\' && i + 1 < s.length) {
      const rest = s.slice(i + 1, i + 4);
      let m;
      if ((m = /^x([0-9A-Fa-f]{1,2})/.exec(rest))) {
        w.text += String.fromCharCode(parseInt(m[1], 16));
        i += 1 + m[0].length;
      } else if ((m = /^[0-7]{1,3}/.exec(rest))) {
        w.text += String.fromCharCode(parseInt(m[0], 8) & 0xff);
        i += 1 + m[0].length;
      } else {
        const n = s[i + 1];
        w.text += Object.prototype.hasOwnProperty.call(ANSI_ESCAPES, n) ? ANSI_ESCAPES[n] : n;
        i += 2;
      }
      continue;
    }
    w.text += s[i++];
  }
  return i + 1;
}

function readBacktick(s, i, w, nested) {
  const e = closeBacktick(s, i + 1);
  nest(nested, s.slice(i + 1, e).replace(/\\([`\\$])/g, '$1'));
  w.text += s.slice(i, e + 1);
  w.exp = true;
  return e + 1;
}

// At a '$': appends the expansion's text to the word as written (the
// guard cannot know its value) and returns the index after it.
function readDollar(s, i, w, nested, inDouble) {
  const n = s[i + 1];
  if (n === '(') {
    const e = closeParen(s, i + 1);
    nest(nested, s.slice(i + 2, e));
    w.text += s.slice(i, e + 1);
    w.exp = true;
    return e + 1;
  }
  if (n === '{') {
    const e = closeBrace(s, i + 1);
    const body = s.slice(i, e + 1);
    substitutions(body.slice(2), nested);
    w.text += body;
    w.exp = true;
    return e + 1;
  }
  if (!inDouble && n === '\'') return readAnsi(s, i + 2, w);
  if (!inDouble && n === '"') return readDouble(s, i + 2, w, nested);
  const m = /^(?:[A-Za-z_][A-Za-z0-9_]*|[0-9@*#?$!-])/.exec(s.slice(i + 1, i + 129));
  if (m) {
    w.text += '$' + m[0];
    w.exp = true;
    return i + 1 + m[0].length;
  }
  w.text += '$';
  return i + 1;
}

function readDouble(s, i, w, nested) {
  w.quoted = true;
  while (i < s.length && s[i] !== '"') {
    const c = s[i];
    if (c === '\\' && i + 1 < s.length) {
      const n = s[i + 1];
      if (n === '\n') { i += 2; continue; }
      if ('$`"\\'.includes(n)) { w.text += n; i += 2; continue; }
      w.text += c;
      i++;
      continue;
    }
    if (c === '$') { i = readDollar(s, i, w, nested, true); continue; }
    if (c === '`') { i = readBacktick(s, i, w, nested); continue; }
    w.text += c;
    i++;
  }
  return i + 1;
}

// After a newline: reads the bodies of the here-documents opened on the
// line just ended into their delimiter words (word.body, the text the
// command reads). An unquoted delimiter means the body is expanded, so
// its $(...) run.
function readHeredocs(s, i, pending, nested) {
  for (const h of pending) {
    const body = [];
    while (i < s.length) {
      let e = s.indexOf('\n', i);
      if (e < 0) e = s.length;
      const line = h.strip ? s.slice(i, e).replace(/^\t+/, '') : s.slice(i, e);
      i = e + 1;
      if (line === h.delim) break;
      body.push(line);
      if (h.expand) substitutions(line, nested);
    }
    h.word.body = body.join('\n');
  }
  pending.length = 0;
  return Math.min(i, s.length);
}

// A run of characters that mean nothing to the shell inside a word.
const PLAIN = /[^ \t\r\n\\'"$`<>&|;()*?[{]+/y;

// Words {k:'w', text, quoted, exp, pat}, control operators {k:'op', v} and
// redirection operators {k:'r', v}. `text` has the quotes removed; `pat`
// marks unquoted glob or brace characters. `tick` is called once a step.
function tokenize(s, nested, tick = () => {}) {
  const toks = [];
  const pending = [];
  let w = null;
  const word = () => w || (w = { k: 'w', text: '', quoted: false, exp: false, pat: false });
  const end = () => {
    if (!w) return;
    const prev = toks[toks.length - 1];
    if (prev && prev.k === 'r' && (prev.v === '<<' || prev.v === '<<-')) {
      pending.push({ delim: w.text, strip: prev.v === '<<-', expand: !w.quoted, word: w });
    }
    toks.push(w);
    w = null;
  };
  let i = 0;
  while (i < s.length) {
    tick();
    nested.at = toks.length;
    const c = s[i];
    if (c === '\\') {
      if (s[i + 1] === '\n') { i += 2; continue; }
      word().quoted = true;
      w.text += s[i + 1] || '';
      i += 2;
      continue;
    }
    if (c === '\'') {
      word().quoted = true;
      const e = closeSingle(s, i + 1);
      w.text += s.slice(i + 1, e);
      i = e + 1;
      continue;
    }
    if (c === '"') { i = readDouble(s, i + 1, word(), nested); continue; }
    if (c === '$') { i = readDollar(s, i, word(), nested, false); continue; }
    if (c === '`') { i = readBacktick(s, i, word(), nested); continue; }
    if (c === ' ' || c === '\t' || c === '\r') { end(); i++; continue; }
    if (c === '#' && !w) {
      while (i < s.length && s[i] !== '\n') i++;
      continue;
    }
    if (c === '\n') {
      end();
      // A here-document's body belongs to the command before the newline.
      nested.at = Math.max(0, toks.length - 1);
      toks.push({ k: 'op', v: '\n' });
      i = readHeredocs(s, i + 1, pending, nested);
      continue;
    }
    if ((c === '<' || c === '>') && s[i + 1] === '(') {
      const e = closeParen(s, i + 1);
      nest(nested, s.slice(i + 2, e));
      word().text += s.slice(i, e + 1);
      w.exp = true;
      i = e + 1;
      continue;
    }
    if (c === '<' || c === '>' || (c === '&' && s[i + 1] === '>')) {
      // "2>" : the digits before the operator name a descriptor.
      if (w && !w.quoted && !w.exp && /^\d+$/.test(w.text)) w = null;
      else end();
      const m = /^(?:&>>|&>|>>|>\||>&|>|<<<|<<-|<<|<>|<&|<)/.exec(s.slice(i, i + 3));
      toks.push({ k: 'r', v: m[0] });
      i += m[0].length;
      continue;
    }
    if (c === ';' || c === '&' || c === '|' || c === '(' || c === ')') {
      end();
      const m = /^(?:&&|\|\||;;&|;;|;&|\|&|[;&|()])/.exec(s.slice(i, i + 3));
      toks.push({ k: 'op', v: m[0] });
      i += m[0].length;
      continue;
    }
    word();
    if (c === '*' || c === '?' || c === '[' || c === '{') {
      w.pat = true;
      w.text += c;
      i++;
      continue;
    }
    PLAIN.lastIndex = i;
    const run = PLAIN.exec(s);
    const chunk = run ? run[0] : c;
    w.text += chunk;
    i += chunk.length;
  }
  end();
  return toks;
}

// Simple commands {k:'cmd', words, redirs} between control operators,
// which are kept ({k:'op', v}) for the ( ) groups.
function parse(line, nested, tick) {
  const items = [];
  let cur = { k: 'cmd', words: [], redirs: [], first: 0 };
  const toks = tokenize(line, nested, tick);
  const flush = (next) => {
    if (cur.words.length || cur.redirs.length) items.push(cur);
    cur = { k: 'cmd', words: [], redirs: [], first: next };
  };
  for (let i = 0; i < toks.length; i++) {
    const t = toks[i];
    if (t.k === 'op') { flush(i + 1); items.push({ ...t, first: i }); continue; }
    if (t.k === 'r') {
      const target = toks[i + 1];
      if (target && target.k === 'w') { cur.redirs.push({ op: t.v, target }); i++; }
      continue;
    }
    cur.words.push(t);
  }
  flush(toks.length);
  return items;
}

function join(dir, p) {
  if (p === '' || dir === null || dir === undefined || p.startsWith('/') || p.startsWith('~')) return p;
  return dir.endsWith('/') ? dir + p : dir + '/' + p;
}

function progName(text) {
  return text.split('/').pop();
}

// Options of a program: operands, and the values of the options that
// take one (short letters in spec.short, long names in spec.long, which
// may be abbreviated as GNU tools allow).
function parseArgs(args, spec) {
  const operands = [];
  const values = [];
  let end = false;
  for (let k = 0; k < args.length; k++) {
    const w = args[k];
    const t = w.text;
    if (end || t === '-' || !t.startsWith('-')) { operands.push(w); continue; }
    if (t === '--') { end = true; continue; }
    if (t.startsWith('--')) {
      const eq = t.indexOf('=');
      const name = eq < 0 ? t : t.slice(0, eq);
      const full = (spec.long || []).find((l) => l.startsWith(name) && name.length >= 3) || name;
      if (eq >= 0) values.push({ opt: full, word: { ...w, text: t.slice(eq + 1) } });
      else if ((spec.long || []).includes(full) && k + 1 < args.length) values.push({ opt: full, word: args[++k] });
      continue;
    }
    for (let c = 1; c < t.length; c++) {
      if ((spec.short || '').includes(t[c])) {
        if (c + 1 < t.length) values.push({ opt: '-' + t[c], word: { ...w, text: t.slice(c + 1) } });
        else if (k + 1 < args.length) values.push({ opt: '-' + t[c], word: args[++k] });
        break;
      }
    }
  }
  return { operands, values };
}

// Leading words that run the rest as a command, with the short options
// and long options that take a value. chdir: options that change the
// directory the command runs in.
const WRAPPERS = {
  sudo: { short: 'ugCDhprtUT', long: ['--user', '--group', '--chdir', '--host', '--prompt', '--role', '--type', '--other-user', '--close-from', '--command-timeout'], chdir: ['-D', '--chdir'] },
  doas: { short: 'uC' },
  env: { short: 'uCS', long: ['--unset', '--chdir', '--split-string'], chdir: ['-C', '--chdir'], split: ['-S', '--split-string'] },
  nice: { short: 'n', long: ['--adjustment'] },
  ionice: { short: 'cnp', long: ['--class', '--classdata', '--pid'] },
  nohup: {}, setsid: {}, builtin: {}, command: {}, chronic: {}, unbuffer: {}, fakeroot: {}, busybox: {},
  exec: { short: 'a' },
  time: { short: 'fo', long: ['--format', '--output'] },
  timeout: { short: 'sk', long: ['--signal', '--kill-after'], positional: 1 },
  stdbuf: { short: 'ioe', long: ['--input', '--output', '--error'] },
  // -I, -i and --replace name the string that each input item replaces.
  xargs: { short: 'InLPsda', long: ['--max-args', '--max-procs', '--max-chars', '--delimiter', '--arg-file', '--process-slot-var'], replace: /^(?:-I(.*)|-i(.*)|--replace(?:=(.*))?)$/ },
};

const RESERVED = new Set(['!', '{', '}', 'if', 'then', 'elif', 'else', 'fi', 'do', 'done', 'while', 'until', 'esac', 'coproc']);

// Programs that only read the files they are given (their output goes
// through redirections, which are judged on their own).
const READERS = new Set(['cat', 'less', 'more', 'head', 'tail', 'ls', 'stat', 'file', 'wc', 'grep', 'egrep', 'fgrep', 'rg', 'ag',
  'diff', 'cmp', 'md5sum', 'sha1sum', 'sha256sum', 'sha512sum', 'test', '[', '[[', 'echo', 'printf', 'realpath', 'readlink',
  'basename', 'dirname', 'tree', 'bat', 'od', 'xxd', 'hexdump', 'strings', 'true', 'false', 'type', 'which', 'du', 'nl',
  'for', 'case', 'select', 'in', 'export', 'local', 'declare', 'readonly', 'unset', 'set', 'shopt', 'source', '.', 'pwd', 'sleep', 'wait']);

const SHELLS = new Set(['sh', 'bash', 'zsh', 'dash', 'ksh', 'mksh', 'ash', 'fish']);

const COPIERS = {
  cp: { short: 'St', long: ['--suffix', '--target-directory'] },
  mv: { short: 'St', long: ['--suffix', '--target-directory'] },
  ln: { short: 'St', long: ['--suffix', '--target-directory'] },
  install: { short: 'mogSt', long: ['--mode', '--owner', '--group', '--suffix', '--target-directory', '--strip-program'] },
  rsync: { short: 'efTBM', long: ['--rsh', '--filter', '--exclude', '--include', '--exclude-from', '--include-from', '--files-from', '--temp-dir', '--partial-dir', '--backup-dir', '--log-file', '--chmod', '--rsync-path', '--suffix', '--compare-dest', '--copy-dest', '--link-dest'] },
};

function isTargetDirOpt(opt) {
  return opt === '-t' || opt === '--target-directory';
}

// Reading one line runs out of time: the guards then answer with their
// safe decision instead of none.
class TooSlow extends Error {
  constructor() {
    super('the command is too complex to read in time');
    this.name = 'TooSlow';
  }
}

// A step counter that looks at the clock (opts.now, Date.now unless a test
// gives one) every `every` steps and throws TooSlow once it is past
// opts.deadline.
function stopwatch({ deadline = Infinity, now = Date.now } = {}, every = 1024) {
  if (!(deadline < Infinity)) return () => {};
  let steps = 0;
  return () => {
    if (++steps % every === 0 && now() > deadline) throw new TooSlow();
  };
}

// The text a simple command prints, when the guard can know it: echo and
// printf of their words (with the escapes that split words decoded), cat
// of its known input; null otherwise.
function printed(cmd) {
  const ws = cmd.words;
  const prog = ws.length > 0 ? progName(ws[0].text) : '';
  if (prog === 'cat') return ws.length === 1 ? cmd.stdin : null;
  if (prog !== 'echo' && prog !== 'printf') return null;
  let args = ws.slice(1).map((w) => w.text);
  if (prog === 'echo') args = args.filter((a) => !/^-[neE]+$/.test(a));
  return args.join(' ').replace(/\\n/g, '\n').replace(/\\t/g, '\t');
}

// What the command at items[idx] reads on its standard input, when the
// line shows it (a here-document or here-string, or what the command
// before the pipe prints), or null. The commands before it have theirs
// in .stdin already.
function stdinOf(items, idx) {
  let text = null;
  const pipe = items[idx - 1];
  if (idx >= 2 && pipe.k === 'op' && (pipe.v === '|' || pipe.v === '|&') && items[idx - 2].k === 'cmd') {
    text = printed(items[idx - 2]);
  }
  for (const r of items[idx].redirs) {
    if (r.op === '<<<') text = r.target.text;
    else if (r.op === '<<' || r.op === '<<-') text = r.target.body === undefined ? null : r.target.body;
    else if (r.op === '<' || r.op === '<>') text = null;
  }
  return text;
}

// find's words that never leave out a file, with the number of values
// each takes: with only these before an action, the root itself is among
// the files the action gets.
const FIND_KEEPS_ALL = {
  '-depth': 0, '-d': 0, '-xdev': 0, '-mount': 0, '-follow': 0, '-noleaf': 0, '-daystart': 0, '-warn': 0, '-nowarn': 0,
  '-ignore_readdir_race': 0, '-noignore_readdir_race': 0, '-maxdepth': 1, '-regextype': 1, '-true': 0, '-print': 0, '-print0': 0, '-ls': 0,
};
const FIND_EXEC = ['-exec', '-execdir', '-ok', '-okdir'];
const FIND_PRINT = ['-fprint', '-fprint0', '-fprintf', '-fls'];

class Collector {
  constructor(tick) {
    this.targets = [];
    this.commands = [];
    this.tooDeep = false;
    this.tick = tick;
  }

  add(dir, w, how, loose = false) {
    this.targets.push({ path: join(dir, w.text), word: w.text, how, loose });
  }

  // Returns the directory after the line.
  line(text, dir, depth) {
    if (depth > MAX_DEPTH) { this.tooDeep = true; return dir; }
    const nested = [];
    const items = parse(text, nested, this.tick);
    const groups = [];
    let cur = dir;
    let n = 0;
    for (let idx = 0; idx < items.length; idx++) {
      const it = items[idx];
      const before = cur;
      if (it.k === 'op') {
        if (it.v === '(') groups.push(cur);
        else if (it.v === ')' && groups.length > 0) cur = groups.pop();
      } else {
        for (const r of it.redirs) {
          if (!['>', '>>', '>|', '&>', '&>>', '>&', '<>'].includes(r.op)) continue;
          if (r.op === '>&' && /^(\d*-?)$/.test(r.target.text)) continue;
          this.add(cur, r.target, `redirection ${r.op}`);
        }
        it.stdin = stdinOf(items, idx);
        cur = this.simple(it.words, cur, depth, it.stdin);
      }
      // The command lines inside this command run where it starts; a cd
      // in it may also have taken effect, so try both directories.
      const next = idx + 1 < items.length ? items[idx + 1].first : Infinity;
      for (; n < nested.length && nested[n].at < next; n++) {
        this.line(nested[n].text, before, depth + 1);
        if (cur !== before) this.line(nested[n].text, cur, depth + 1);
      }
    }
    for (; n < nested.length; n++) this.line(nested[n].text, cur, depth + 1);
    return cur;
  }

  // One simple command; returns the directory after it. `stdin`: the text
  // it reads, when known.
  simple(ws, dir, depth, stdin = null) {
    this.tick();
    let i = 0;
    while (i < ws.length) {
      const t = ws[i].text;
      if (!ws[i].quoted && RESERVED.has(t)) { i++; continue; }
      if (/^[A-Za-z_][A-Za-z0-9_]*(\[[^\]]*\])?\+?=/.test(t)) { i++; continue; }
      break;
    }
    const wrapped = this.unwrap(ws, i, dir, depth);
    i = wrapped.i;
    const { run, via, replace } = wrapped;
    if (i >= ws.length) return dir;
    // xargs runs its program with the words of its input added, or put in
    // place of its replace string.
    const fed = via.includes('xargs') && stdin !== null ? stdin.split(/\s+/).filter(Boolean) : [];
    if (fed.length > 0 && replace) {
      const item = stdin.trim();
      ws = ws.map((w, k) => (k < i ? w : { ...w, text: w.text.split(replace).join(item) }));
    }
    const prog = progName(ws[i].text);
    const args = ws.slice(i + 1);
    this.commands.push({ argv: [ws[i].text, ...args.map((w) => w.text), ...fed], via });

    if (prog === 'cd' || prog === 'pushd') {
      const a = args.filter((w) => w.text === '-' || (w.text !== '--' && !/^-[LPe@]*$/.test(w.text)));
      if (a.length === 0) return '~';
      if (a[0].text === '-') return '$OLDPWD';
      return join(dir, a[0].text);
    }
    if (prog === 'popd') return '$OLDPWD';
    if (SHELLS.has(prog)) this.shell(prog, args, run, depth, stdin);
    else if (prog === 'eval') this.line(args.map((w) => w.text).join(' '), run, depth + 1);
    else if (prog === 'find') this.find(args, run, depth);
    else if (prog === 'tee') for (const a of parseArgs(args, {}).operands) this.add(run, a, 'tee');
    else if (prog === 'dd') for (const a of args) { if (a.text.startsWith('of=')) this.add(run, { text: a.text.slice(3) }, 'dd of='); }
    else if (Object.prototype.hasOwnProperty.call(COPIERS, prog)) this.copy(prog, args, run);
    else if (!READERS.has(prog)) for (const a of args) this.add(run, a, prog, true);
    return dir;
  }

  // The wrappers from ws[i] on, with their options: {i: the index of the
  // command they run (ws.length when none is left), run: the directory it
  // runs in, via: the wrappers' names, replace: xargs' replace string}.
  // env -S has its string read as a line of its own.
  unwrap(ws, i, dir, depth) {
    let run = dir;
    const via = [];
    let replace = null;
    while (i < ws.length && Object.prototype.hasOwnProperty.call(WRAPPERS, progName(ws[i].text))) {
      via.push(progName(ws[i].text));
      const spec = WRAPPERS[via[via.length - 1]];
      i++;
      while (i < ws.length && ws[i].text.startsWith('-') && ws[i].text !== '-') {
        const t = ws[i++].text;
        if (t === '--') break;
        const r = spec.replace && spec.replace.exec(t);
        if (r) {
          if (r[1] === undefined) replace = r[2] || r[3] || '{}';
          else replace = r[1] || (i < ws.length ? ws[i++].text : null);
          continue;
        }
        let opt = null;
        let val = null;
        if (t.startsWith('--')) {
          const eq = t.indexOf('=');
          const name = eq < 0 ? t : t.slice(0, eq);
          opt = (spec.long || []).find((l) => l.startsWith(name) && name.length >= 3) || null;
          if (opt) val = eq >= 0 ? t.slice(eq + 1) : i < ws.length ? ws[i++].text : null;
        } else {
          for (let c = 1; c < t.length; c++) {
            if ((spec.short || '').includes(t[c])) {
              opt = '-' + t[c];
              val = c + 1 < t.length ? t.slice(c + 1) : i < ws.length ? ws[i++].text : null;
              break;
            }
          }
        }
        if (val === null) continue;
        if ((spec.chdir || []).includes(opt)) run = join(run, val);
        if ((spec.split || []).includes(opt)) {
          this.line(val, run, depth + 1);
          return { i: ws.length, run, via, replace };
        }
      }
      while (i < ws.length && /^[A-Za-z_][A-Za-z0-9_]*=/.test(ws[i].text)) i++;
      i += spec.positional || 0;
    }
    return { i, run, via, replace };
  }

  // sh -c, bash -lc ...: the command string is a line of its own; with no
  // script named, the shell runs the lines of its input.
  shell(prog, args, run, depth, stdin) {
    let command = false;
    let k = 0;
    for (; k < args.length; k++) {
      const t = args[k].text;
      if (t === '--' || t === '-') { k++; break; }
      if (!/^[-+]/.test(t)) break;
      if (/^-[A-Za-z]*c/.test(t)) command = true;
      if (t === '-o' || t === '+o' || t === '-O' || t === '+O') k++;
    }
    if (command && k < args.length) { this.line(args[k].text, run, depth + 1); return; }
    if (!command && k >= args.length && stdin !== null) this.line(stdin, run, depth + 1);
    for (const a of args) this.add(run, a, prog, true);
  }

  copy(prog, args, dir) {
    const { operands, values } = parseArgs(args, COPIERS[prog]);
    const tdir = values.filter((v) => isTargetDirOpt(v.opt));
    let dest;
    let sources;
    if (tdir.length > 0) {
      dest = tdir[tdir.length - 1].word;
      sources = operands;
    } else if (prog === 'install' && args.some((a) => a.text === '-d' || a.text === '--directory' || /^-[a-zA-Z]*d[a-zA-Z]*$/.test(a.text))) {
      for (const o of operands) this.add(dir, o, 'install -d');
      return;
    } else if (operands.length >= 2) {
      dest = operands[operands.length - 1];
      sources = operands.slice(0, -1);
    } else if (prog === 'ln' && operands.length === 1) {
      dest = { text: '.' };
      sources = operands;
    } else {
      return;
    }
    this.add(dir, dest, `${prog} destination`);
    // A directory named hooks copied into .git, or a whole .git copied,
    // lands in .git/hooks.
    for (const s of sources) {
      const base = s.text.replace(/\/+$/, '').split('/').pop();
      if (/^(hooks|\.git)$/i.test(base)) {
        this.add(dir, { text: `${dest.text.replace(/\/+$/, '')}/${base}${/^\.git$/i.test(base) ? '/hooks' : ''}` }, `${prog} of ${s.text}`);
      }
    }
  }

  // The command of each -exec is read once, as a command nested one level
  // deeper: it ends at the first ';' (or '+' after '{}'), as find reads it.
  find(args, dir, depth) {
    let k = 0;
    while (k < args.length && /^-([HLP]|O\d*)$/.test(args[k].text)) k++;
    const roots = [];
    while (k < args.length && !/^[-(!]/.test(args[k].text)) roots.push(args[k++].text);
    const root = roots.length === 1 ? roots[0] : roots.length === 0 ? '.' : '$FIND_ROOT';
    const rootDir = roots.length === 1 ? join(dir, roots[0]) : roots.length === 0 ? dir : '$FIND_ROOT';
    let filtered = false;
    for (; k < args.length; k++) {
      const a = args[k].text;
      if (FIND_EXEC.includes(a)) {
        let e = k + 1;
        while (e < args.length && args[e].text !== ';' && !(args[e].text === '+' && args[e - 1].text === '{}')) e++;
        const inDir = a.endsWith('dir');
        // {} is each file found: the root itself while no test has left it
        // out, else a file under it (-execdir: in the directory run in).
        const found = inDir ? (filtered ? '{}' : '.') : filtered ? `${root.replace(/\/+$/, '')}/{}` : root;
        if (depth + 1 > MAX_DEPTH) this.tooDeep = true;
        else this.simple(args.slice(k + 1, e).map((w) => ({ ...w, text: w.text.split('{}').join(found) })), inDir ? rootDir : dir, depth + 1);
        k = e;
      } else if (FIND_PRINT.includes(a) && k + 1 < args.length) {
        this.add(dir, args[++k], `find ${a}`);
      } else if (Object.prototype.hasOwnProperty.call(FIND_KEEPS_ALL, a)) {
        k += FIND_KEEPS_ALL[a];
      } else {
        filtered = true;
      }
    }
  }
}

// How the shell reads a line, without running it:
//   targets: the files it may write, [{path, word, how, loose}];
//   commands: every simple command it runs, nested ones too, as
//     [{argv, via}]: argv after the wrappers (via: their names), the words
//     an xargs adds from a known input included;
//   tooDeep: commands nested past MAX_DEPTH were not read.
// `cwd` is the directory the line starts in (null when unknown: paths stay
// relative). Past opts.deadline (on the clock opts.now) it throws TooSlow.
function readLine(line, cwd = null, opts = {}) {
  const c = new Collector(stopwatch(opts));
  c.line(String(line || ''), cwd, 0);
  return { targets: c.targets, commands: c.commands, tooDeep: c.tooDeep };
}

module.exports = { MAX_DEPTH, MAX_LINE, TooSlow, stopwatch, tokenize, parse, readLine };
