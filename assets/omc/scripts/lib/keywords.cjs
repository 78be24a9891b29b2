'use strict';
// Words in a user prompt that switch on a workflow. Matching is on whole
// words, case-insensitive, after code spans and URLs are removed.
const { stripCode, stripUrls } = require('./text.cjs');

// Order matters: the first rule that matches an intent wins, and "cancel"
// is checked before everything else.
const RULES = Object.freeze([
  { id: 'cancel', kind: 'cancel', patterns: [/\b(cancel|stop|end|exit)\s+(omc|autopilot|persist(?:\s+mode)?|ultraqa|all\s+modes)\b/i, /\bomc\s+cancel\b/i] },
  { id: 'autopilot', kind: 'mode', skill: 'autopilot', patterns: [/\bautopilot\b/i] },
  { id: 'persist', kind: 'mode', skill: 'persist', patterns: [/\bpersist\s+mode\b/i, /\bdon'?t\s+stop\s+until\b/i, /\bkeep\s+going\s+until\s+(it'?s\s+)?done\b/i] },
  { id: 'ultraqa', kind: 'mode', skill: 'ultraqa', patterns: [/\bultraqa\b/i, /\bfix\s+until\s+(all\s+)?(tests\s+)?(are\s+)?(green|passing|pass)\b/i] },
  { id: 'parallel-work', kind: 'mode', skill: 'parallel-work', patterns: [/\bparallel[- ]work\b/i] },
  { id: 'team', kind: 'mode', skill: 'team', patterns: [/\bomc\s+team\b/i, /\bteam\s+mode\b/i] },
  { id: 'ralplan', kind: 'skill', skill: 'ralplan', patterns: [/\bralplan\b/i, /\bconsensus\s+plan\b/i] },
  { id: 'deep-interview', kind: 'skill', skill: 'deep-interview', patterns: [/\bdeep[- ]interview\b/i, /\binterview\s+me\b/i] },
  { id: 'plan', kind: 'skill', skill: 'plan', patterns: [/\bplan\s+(this|it|the\s+\w+)\b/i, /\bmake\s+a\s+plan\b/i] },
  { id: 'tdd', kind: 'skill', skill: 'tdd', patterns: [/\btdd\b/i, /\btest[- ]first\b/i] },
  { id: 'skillify', kind: 'skill', skill: 'skillify', patterns: [/\bskillify\b/i, /\bturn\s+(this|that)\s+into\s+a\s+skill\b/i] },
  { id: 'code-review', kind: 'skill', skill: 'code-review', patterns: [/\bcode\s+review\b/i, /\breview\s+(my|this|the)\s+(code|diff|changes|pr)\b/i] },
  { id: 'security-review', kind: 'skill', skill: 'security-review', patterns: [/\bsecurity\s+(review|audit)\b/i] },
  { id: 'debug', kind: 'skill', skill: 'debug', patterns: [/\broot\s+cause\b/i, /\bdebug\s+(this|it)\b/i] },
  { id: 'handoff', kind: 'skill', skill: 'handoff', patterns: [/\bhandoff\b/i, /\bhand\s+off\b/i] },
]);

function detect(prompt) {
  const clean = stripUrls(stripCode(prompt));
  const hits = [];
  const seen = new Set();
  for (const rule of RULES) {
    if (seen.has(rule.skill || rule.id)) continue;
    if (rule.patterns.some((re) => re.test(clean))) {
      hits.push(rule);
      seen.add(rule.skill || rule.id);
    }
  }
  // A cancel request overrides any mode named in the same sentence.
  if (hits.some((h) => h.kind === 'cancel')) return hits.filter((h) => h.kind === 'cancel');
  return hits;
}

module.exports = { RULES, detect };
