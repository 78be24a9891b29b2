'use strict';
// Text helpers for prompt inspection.

// Remove fenced and inline code so that keywords quoted in code or logs
// do not count as requests.
function stripCode(text) {
  return String(text || '')
    .replace(/```[\s\S]*?(```|$)/g, ' ')
    .replace(/~~~[\s\S]*?(~~~|$)/g, ' ')
    .replace(/`[^`\n]*`/g, ' ');
}

function stripUrls(text) {
  return String(text || '').replace(/\b[a-z][a-z0-9+.-]*:\/\/\S+/gi, ' ');
}

// Prompts written by the tarnwick loop carry their own workflow text; hooks
// must never turn the words in it into modes.
const LOOP_MARKERS = ['<NON_INTERACTIVE_MODE>', '<OMC_WORKFLOW>', '<SUPERPOWERS_WORKFLOW>', '<CRITICAL_OUTPUT_FORMAT>', 'tarnwick.loop.result/v1'];

function isAutomatedPrompt(text) {
  const s = String(text || '');
  return LOOP_MARKERS.some((m) => s.includes(m));
}

function firstLines(text, maxLines, maxChars) {
  const lines = String(text || '').split('\n').slice(0, maxLines).join('\n');
  return lines.length > maxChars ? lines.slice(0, maxChars) + ' ...' : lines;
}

// Section of a Markdown document from a "## Title" heading to the next
// heading of the same or higher level.
function markdownSection(text, title) {
  const lines = String(text || '').split('\n');
  const want = title.toLowerCase();
  let start = -1;
  for (let i = 0; i < lines.length; i++) {
    const m = /^(#{1,6})\s+(.*)$/.exec(lines[i]);
    if (!m) continue;
    if (start >= 0 && m[1].length <= 2) return lines.slice(start + 1, i).join('\n').trim();
    if (start < 0 && m[2].trim().toLowerCase() === want) start = i;
  }
  return start >= 0 ? lines.slice(start + 1).join('\n').trim() : '';
}

module.exports = { stripCode, stripUrls, isAutomatedPrompt, firstLines, markdownSection, LOOP_MARKERS };
