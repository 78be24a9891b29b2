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
