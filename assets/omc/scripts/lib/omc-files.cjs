'use strict';
// Readers for the human-edited files under .omc/: the notepad and plans.
const fs = require('fs');
const path = require('path');
const { readText } = require('./project.cjs');
const { markdownSection } = require('./text.cjs');

function notepadPriority(dir, maxChars = 1200) {
  const text = readText(path.join(dir, '.omc', 'notepad.md'), 64 * 1024);
  if (!text) return '';
  const sec = markdownSection(text, 'Priority');
  return sec.length > maxChars ? sec.slice(0, maxChars) + ' ...' : sec;
}

// Newest plan in .omc/plans/ by modification time: {file, title}.
function latestPlan(dir) {
  const base = path.join(dir, '.omc', 'plans');
  let best = null;
  try {
    for (const n of fs.readdirSync(base)) {
      if (!n.endsWith('.md')) continue;
      const f = path.join(base, n);
      const st = fs.statSync(f);
      if (!st.isFile()) continue;
      if (!best || st.mtimeMs > best.mtimeMs) best = { file: f, name: n, mtimeMs: st.mtimeMs };
    }
  } catch (_) {
    return null;
  }
  if (!best) return null;
  const text = readText(best.file, 16 * 1024) || '';
  const h = /^#\s+(.+)$/m.exec(text);
  const open = (text.match(/^\s*[-*]\s+\[ \]/gm) || []).length;
  const done = (text.match(/^\s*[-*]\s+\[[xX]\]/gm) || []).length;
  return { file: path.relative(dir, best.file).split(path.sep).join('/'), title: h ? h[1].trim() : best.name, open, done };
}

module.exports = { notepadPriority, latestPlan };
