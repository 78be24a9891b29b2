'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers.cjs');

const CASES = [
  ['git push --force origin main', 'ask'], ['git push -f', 'ask'], ['git push origin +main', 'ask'],
  ['git reset --hard HEAD~2', 'ask'], ['git clean -fdx', 'ask'], ['git checkout -- .', 'ask'], ['git restore .', 'ask'],
  ['git -C sub stash clear', 'ask'], ['git commit --no-verify -m x', 'ask'],
  ['git push --force-with-lease origin feature/x', undefined], ['git push origin feature', undefined], ['git reset --soft HEAD~1', undefined],
  ['git restore --staged .', undefined], ['git status && git diff', undefined], ['echo git push --force', undefined],
];

test('git guard asks before history-rewriting or work-discarding commands', async (t) => {
  for (const [command, want] of CASES) {
    const r = await h.callHook('git-guard.cjs', { hook_event_name: 'PreToolUse', tool_name: 'Bash', tool_input: { command } }, { t });
    h.assertValidOutput(assert, r, command);
    assert.equal(h.decisionOf(r), want, command);
  }
});

test('git commands are judged inside nested command lines too', async (t) => {
  const rows = [["bash -c 'git push --force'", 'ask'], ['eval "git stash clear"', 'ask'], ['echo "$(git reset --hard)"', 'ask'],
    ['timeout 60 git clean -fdx', 'ask'], ["bash -c 'git status'", undefined], ['git log --grep="push --force"', undefined]];
  for (const [command, want] of rows) {
    const r = await h.callHook('git-guard.cjs', { hook_event_name: 'PreToolUse', tool_name: 'Bash', tool_input: { command } }, { t });
    h.assertValidOutput(assert, r, command);
    assert.equal(h.decisionOf(r), want, command);
  }
});
