'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { scan, mask } = require('../lib/secrets.cjs');

test('each credential shape is found and masked', () => {
  const samples = {
    'aws-access-key': 'id=AKIAQ3ABCDEFGHIJKLMN',
    'github-token': 'ghp_' + 'a'.repeat(36),
    'slack-token': 'xoxb-1234567890-abcdef',
    'anthropic-key': 'sk-ant-api03-' + 'Z'.repeat(30),
    'google-api-key': 'AIza' + 'b'.repeat(35),
    'stripe-live-key': 'sk_live_' + 'c'.repeat(24),
    'password-assignment': 'password = "hunter2hunter2hunter2"',
  };
  for (const [id, text] of Object.entries(samples)) {
    const f = scan(text);
    assert.ok(f.some((x) => x.id === id), id);
    for (const x of f) if (x.id !== 'private-key') assert.ok(!text.includes(x.preview) || x.preview.includes('*'), `${id} preview must be masked`);
  }
});

test('masking keeps only a short prefix and suffix', () => {
  assert.equal(mask('abcdefgh'), '********');
  const m = mask('AKIAQ3ABCDEFGHIJKLMN');
  assert.ok(m.startsWith('AKIA') && m.endsWith('MN') && m.includes('*'));
  assert.ok(!m.includes('ABCDEFGH'));
});

test('examples, environment lookups and short values are not findings', () => {
  for (const s of ['token = "<your token>"', 'secret: "changeme-changeme"', 'api_key = os.environ["KEY"]', 'password = "short"', '']) {
    assert.deepEqual(scan(s), [], s);
  }
});
