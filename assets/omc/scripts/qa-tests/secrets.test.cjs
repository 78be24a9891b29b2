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

// Runs of characters that start or continue a token, repeated up to the
// hook's 512 KiB cap and followed by a key: each scan answers well within a
// hook's time limit (measured: under 30 ms at 512 KiB for the slowest
// shape, where a scan that retried every start took minutes) and finds what
// the same shape finds when short.
test('scan time grows linearly with the content, whatever its shape', (t) => {
  const AWS = 'AKIAQ3ABCDEFGHIJKLMN';
  const shapes = ['-eyJ', 'eyJ' + 'a'.repeat(10) + '.', 'eyJa.', 'AKIA', 'sk-', 'sk-ant-', 'ghp_', 'github_pat_', 'xoxb-', 'xoxb--',
    'AIza-', '-----BEGIN ', 'token ', 'a'].map((unit) => ({ unit, head: '', tail: '' }));
  // One long quoted value: an example hint that reads from each "<" on.
  shapes.push({ head: "password='", unit: '<', tail: "'" });
  const text = (s, count) => `${s.head}${s.unit.repeat(count)}${s.tail} ${AWS}`;
  const ids = (s) => scan(s).map((f) => f.id).sort();
  const limitMs = 1000;
  let slowest = { ms: 0 };
  for (const size of [16 << 10, 128 << 10, 512 << 10]) {
    for (const s of shapes) {
      const big = text(s, Math.floor((size - 40) / s.unit.length));
      const started = process.hrtime.bigint();
      const found = ids(big);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (ms > slowest.ms) slowest = { ms, unit: s.unit, size: big.length };
      const label = `${JSON.stringify(s.head + s.unit)}, ${big.length} characters`;
      assert.ok(ms < limitMs, `${label}: ${ms.toFixed(0)} ms`);
      assert.ok(found.includes('aws-access-key'), `${label}: the key after the padding`);
      assert.deepEqual(found, ids(text(s, 16)), `${label}: the findings of a short text of that shape`);
    }
  }
  t.diagnostic(`slowest scan: ${slowest.ms.toFixed(1)} ms (${JSON.stringify(slowest.unit)}, ${slowest.size} characters)`);
});

test('a token right after a failed try is still found', () => {
  const jwt = 'eyJ' + 'a'.repeat(12) + '.eyJ' + 'b'.repeat(12) + '.' + 'c'.repeat(12);
  const cases = [
    { text: 'eyJa.' + jwt, id: 'jwt' },
    { text: '-eyJ'.repeat(50) + '.' + jwt, id: 'jwt' },
    // "_" ends a Slack token's body but not a JSON web token's.
    { text: 'xoxb-a_-xoxb-' + 'a'.repeat(10), id: 'slack-token' },
    { text: 'sk-ant-x.sk-ant-' + 'z'.repeat(20), id: 'anthropic-key' },
    { text: 'ghp_' + 'a'.repeat(10) + '-ghp_' + 'b'.repeat(36), id: 'github-token' },
  ];
  for (const c of cases) assert.ok(scan(c.text).some((f) => f.id === c.id), c.text);
  assert.deepEqual(scan('-eyJ'.repeat(50)), []);
});
