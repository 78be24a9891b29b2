'use strict';
// Patterns of credentials that must not be written into project files.
// Findings carry a masked preview only; the secret itself is never echoed.

const PATTERNS = Object.freeze([
  { id: 'private-key', label: 'private key block', re: /-----BEGIN (?:RSA |EC |DSA |OPENSSH |ENCRYPTED |PGP )?PRIVATE KEY(?: BLOCK)?-----/ },
  { id: 'aws-access-key', label: 'AWS access key id', re: /\b(?:AKIA|ASIA)[0-9A-Z]{16}\b/ },
  { id: 'github-token', label: 'GitHub token', re: /\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{40,})\b/ },
  { id: 'slack-token', label: 'Slack token', re: /\bxox[abprs]-[A-Za-z0-9-]{10,}\b/ },
  { id: 'anthropic-key', label: 'Anthropic API key', re: /\bsk-ant-[A-Za-z0-9_-]{20,}/ },
  { id: 'openai-style-key', label: 'sk- API key', re: /\bsk-(?:proj-)?[A-Za-z0-9]{32,}\b/ },
  { id: 'google-api-key', label: 'Google API key', re: /\bAIza[0-9A-Za-z_-]{35}\b/ },
  { id: 'stripe-live-key', label: 'Stripe live key', re: /\b(?:sk|rk)_live_[A-Za-z0-9]{20,}\b/ },
  { id: 'jwt', label: 'JSON web token', re: /\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b/ },
  { id: 'password-assignment', label: 'hard-coded password', re: /\b(?:password|passwd|pwd|secret|api_?key|token)\s*[:=]\s*["'][^"'\s$]{12,}["']/i },
]);

// Values that look like credentials but are obviously examples.
const EXAMPLE_HINT = /(example|placeholder|dummy|changeme|your[_-]|_here\b|xxxx|<[^>]+>|\.\.\.)/i;

function mask(s) {
  if (s.length <= 8) return '*'.repeat(s.length);
  return s.slice(0, 4) + '*'.repeat(Math.min(12, s.length - 6)) + s.slice(-2);
}

function scan(text) {
  const found = [];
  const s = String(text || '');
  if (!s) return found;
  for (const p of PATTERNS) {
    const m = p.re.exec(s);
    if (!m) continue;
    if (p.id !== 'private-key' && EXAMPLE_HINT.test(m[0])) continue;
    found.push({ id: p.id, label: p.label, preview: p.id === 'private-key' ? m[0] : mask(m[0]) });
  }
  return found;
}

module.exports = { PATTERNS, scan, mask };
