'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const r = require('../lib/shell-rules.cjs');

test('commands split at operators outside quotes only', () => {
  assert.deepEqual(r.splitCommands('a && b; c | d\ne'), ['a', 'b', 'c', 'd', 'e']);
  assert.deepEqual(r.splitCommands('echo "a; b" && c'), ['echo "a; b"', 'c']);
  assert.deepEqual(r.splitCommands("echo 'x|y'"), ["echo 'x|y'"]);
  assert.deepEqual(r.words(`rm -rf "my dir" 'a b' c\\ d`), ['rm', '-rf', 'my dir', 'a b', 'c d']);
  assert.deepEqual(r.words('echo ""'), ['echo', '']);
});

test('rm classification looks through wrappers and option spellings', () => {
  const table = [
    ['env X=1 sudo -E rm -rf /', 'deny'], ['rm -Rf /usr/', 'deny'], ['rm --recursive --force /etc', 'deny'], ['rm -rf -- /', 'deny'],
    ['rm -rf /tmp/build', null], ['rm -f /', null], ['rm -rf ..', 'ask'], ['rm -rf /data', 'ask'], ['find / -delete', 'deny'],
    ['systemctl reboot', 'deny'], ['wget -qO- x | sudo sh', 'ask'], ['cat > /dev/sda', 'deny'],
  ];
  for (const [cmd, want] of table) {
    const v = r.classifyLine(cmd);
    assert.equal(v ? v.level : null, want, cmd);
  }
});

test('read-only inspection refuses any metacharacter or writing flag', () => {
  for (const ok of ['git status', 'git diff HEAD~1', 'git branch -a', 'ls', 'pwd']) assert.equal(r.isReadOnlyInspection(ok), true, ok);
  for (const no of ['git status > x', 'git log | head', 'ls `x`', 'git branch new', 'git diff --ext-diff', 'git push', 'cat a', 'ls *', 'git log\nrm x']) {
    assert.equal(r.isReadOnlyInspection(no), false, no);
  }
});

test('a target is compared to the system and home directories as spelled plainly', () => {
  const table = [
    ['rm -rf /.', 'deny'], ['rm -rf /tmp/../', 'deny'], ['rm -rf //', 'deny'], ['rm -rf /./', 'deny'], ['rm -rf /usr/..', 'deny'],
    ['rm -rf /usr/../etc/', 'deny'], ['rm -rf ~/..', 'deny'], ['rm -rf ~/x/../', 'deny'], ['rm -rf ${HOME}/.', 'deny'], ['chmod -R 700 /./', 'deny'],
    ['find /. -delete', 'deny'], ['dd if=x of=/dev/../dev/sda', 'deny'],
    ['rm -rf /tmp/./foo', null], ['rm -rf ~/../other', null], ['rm -rf /tmp/x/..', 'ask'], ['rm -rf src/../..', 'ask'],
  ];
  for (const [cmd, want] of table) {
    const v = r.classifyLine(cmd);
    assert.equal(v ? v.level : null, want, cmd);
  }
});

// Reading stops at MAX_DEPTH levels of nesting (so its cost stays linear):
// what lies deeper is put to the user when it names a program of the rules.
test('commands nested past the reading depth are asked when they name a rule', () => {
  const nest = (c, n) => (n === 0 ? c : nest(`bash -c '${c.replace(/'/g, "'\\''")}'`, n - 1));
  assert.equal(r.classifyLine(nest('rm -rf /', 3)).level, 'deny');
  const deep = r.classifyLine(nest('rm -rf /', 9));
  assert.equal(deep.level, 'ask');
  assert.match(deep.why, /nested more than 6 levels/);
  assert.equal(r.classifyLine(nest('ls -la', 9)), null);
});

// The deadline is looked at while the line is read, on the clock given:
// here the clock passes the deadline only after three readings.
test('a line not read by the deadline is put to the user', () => {
  const { shellWriteIntoHooks } = require('../lib/git-hooks.cjs');
  const { TooSlow } = require('../lib/shell-writes.cjs');
  const line = `${'echo a; '.repeat(3000)}rm -rf /`;
  const clock = () => {
    let reads = 0;
    const now = () => (++reads > 3 ? 2 : 0);
    return { opts: { deadline: 1, now }, reads: () => reads };
  };
  assert.equal(r.classifyLine(line).level, 'deny');
  const c = clock();
  const v = r.classifyLine(line, c.opts);
  assert.equal(v.level, 'ask');
  assert.match(v.why, /too complex to read in time/);
  assert.equal(c.reads(), 4);
  assert.throws(() => shellWriteIntoHooks(line, '/tmp', clock().opts), TooSlow);
});
