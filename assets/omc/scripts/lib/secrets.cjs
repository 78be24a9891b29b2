'use strict';
// Patterns of credentials that must not be written into project files.
// Findings carry a masked preview only; the secret itself is never echoed.
//
// The scan must answer within a hook's time limit on any content, so its
// cost grows linearly with the text. Each pattern is split into `start`
// (where a match may begin) and `rest`; only the places where `start`
// matches are tried, each with the whole pattern anchored there. A pattern
// whose body is an unbounded run of characters that also make up its start
// and may follow one another ("-eyJ-eyJ-eyJ...") names that class as `run`:
// after a failed try the scan resumes past the run it read, since a start
// inside that run reads the same run to the same end and fails the same way
// (only shorter). Tried at every place, such a text costs quadratic time.

const TOKEN = '[A-Za-z0-9_-]';

const PATTERNS = Object.freeze([
  { id: 'private-key', label: 'private key block', start: '-----BEGIN ', rest: '(?:RSA |EC |DSA |OPENSSH |ENCRYPTED |PGP )?PRIVATE KEY(?: BLOCK)?-----' },
  { id: 'aws-access-key', label: 'AWS access key id', start: '\\b(?:AKIA|ASIA)', rest: '[0-9A-Z]{16}\\b' },
  { id: 'github-token', label: 'GitHub token', start: '\\b(?=gh[pousr]_|github_pat_)', rest: '(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{40,})\\b' },
  { id: 'slack-token', label: 'Slack token', start: '\\bxox[abprs]-', rest: '[A-Za-z0-9-]{10,}\\b', run: '[A-Za-z0-9-]' },
  { id: 'anthropic-key', label: 'Anthropic API key', start: '\\bsk-ant-', rest: `${TOKEN}{20,}`, run: TOKEN },
  { id: 'openai-style-key', label: 'sk- API key', start: '\\bsk-', rest: '(?:proj-)?[A-Za-z0-9]{32,}\\b' },
  { id: 'google-api-key', label: 'Google API key', start: '\\bAIza', rest: `${TOKEN}{35}\\b` },
  { id: 'stripe-live-key', label: 'Stripe live key', start: '\\b(?:sk|rk)_live_', rest: '[A-Za-z0-9]{20,}\\b' },
  { id: 'jwt', label: 'JSON web token', start: '\\beyJ', rest: `${TOKEN}{10,}\\.eyJ${TOKEN}{10,}\\.${TOKEN}{10,}\\b`, run: TOKEN },
  { id: 'password-assignment', label: 'hard-coded password', flags: 'i', start: '\\b(?:password|passwd|pwd|secret|api_?key|token)', rest: '\\s*[:=]\\s*["\'][^"\'\\s$]{12,}["\']' },
].map((p) => Object.freeze({
  ...p,
  // Fresh copies are made per scan (lastIndex is state).
  startRe: new RegExp(p.start, 'g' + (p.flags || '')),
  wholeRe: new RegExp(`${p.start}(?:${p.rest})`, 'y' + (p.flags || '')),
  runRe: p.run ? new RegExp(`${p.run}*`, 'y') : null,
})));

// The first match of p in s, or null. The same match as the whole pattern
// searched unanchored, found in linear time.
function firstMatch(p, s) {
  const starts = new RegExp(p.startRe);
  const whole = new RegExp(p.wholeRe);
  const run = p.runRe && new RegExp(p.runRe);
  for (let m = starts.exec(s); m; m = starts.exec(s)) {
    whole.lastIndex = m.index;
    const hit = whole.exec(s);
    if (hit) return hit[0];
    let next = m.index + 1;
    if (run) {
      run.lastIndex = m.index;
      run.exec(s);
      next = Math.max(next, run.lastIndex);
    }
    starts.lastIndex = next;
  }
  return null;
}

// Values that look like credentials but are obviously examples. An angle
// bracketed word ("<your token>") is looked for apart: a pattern `<[^>]+>`
// reads from every "<" to the next ">", quadratic in a run of "<".
const EXAMPLE_HINT = /(example|placeholder|dummy|changeme|your[_-]|_here\b|xxxx|\.\.\.)/i;

function looksLikeExample(s) {
  if (EXAMPLE_HINT.test(s)) return true;
  // "<" with something other than ">" after it, and a ">" later still: the
  // first such "<" has a ">" after it whenever any later one does.
  const open = s.search(/<[^>]/);
  return open >= 0 && s.indexOf('>', open + 2) >= 0;
}

function mask(s) {
  if (s.length <= 8) return '*'.repeat(s.length);
  return s.slice(0, 4) + '*'.repeat(Math.min(12, s.length - 6)) + s.slice(-2);
}

function scan(text) {
  const found = [];
  const s = String(text || '');
  if (!s) return found;
  for (const p of PATTERNS) {
    const m = firstMatch(p, s);
    if (m === null) continue;
    if (p.id !== 'private-key' && looksLikeExample(m)) continue;
    found.push({ id: p.id, label: p.label, preview: p.id === 'private-key' ? m : mask(m) });
  }
  return found;
}

module.exports = { PATTERNS, scan, mask };
