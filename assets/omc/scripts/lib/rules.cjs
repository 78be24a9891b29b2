'use strict';
// Project rules: Markdown files in <project>/.omc/rules/ and
// <project>/.claude/rules/ with a small front matter:
//   ---
//   description: one line
//   globs: src/**/*.ts, test/**/*.ts      (or a [list])
//   alwaysApply: false
//   ---
// Rules with alwaysApply are injected at session start; scoped rules when
// a matching file is first read or edited in a session.
const fs = require('fs');
const path = require('path');
const { readText } = require('./project.cjs');
const { matches } = require('./glob.cjs');

function parseFrontMatter(text) {
  const m = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)([\s\S]*)$/.exec(text);
  if (!m) return { meta: {}, body: text.trim() };
  const meta = {};
  let listKey = null;
  for (const raw of m[1].split(/\r?\n/)) {
    const item = /^\s+-\s+(.*)$/.exec(raw);
    if (item && listKey) { meta[listKey].push(unquote(item[1])); continue; }
    const kv = /^([A-Za-z_][\w-]*)\s*:\s*(.*)$/.exec(raw);
    if (!kv) continue;
    const key = kv[1];
    const val = kv[2].trim();
    listKey = null;
    if (val === '') { meta[key] = []; listKey = key; continue; }
    if (val.startsWith('[') && val.endsWith(']')) {
      meta[key] = val.slice(1, -1).split(',').map((x) => unquote(x.trim())).filter(Boolean);
    } else if (val === 'true' || val === 'false') meta[key] = val === 'true';
    else meta[key] = unquote(val);
  }
  return { meta, body: m[2].trim() };
}

function unquote(s) {
  const t = String(s).trim();
  if ((t.startsWith('"') && t.endsWith('"')) || (t.startsWith('\'') && t.endsWith('\''))) return t.slice(1, -1);
  return t;
}

function globsOf(meta) {
  const g = meta.globs !== undefined ? meta.globs : meta.paths;
  if (Array.isArray(g)) return g.map(String).filter(Boolean);
  if (typeof g === 'string') return g.split(',').map((x) => x.trim()).filter(Boolean);
  return [];
}

function loadRules(dir) {
  const out = [];
  for (const sub of [path.join('.omc', 'rules'), path.join('.claude', 'rules')]) {
    const base = path.join(dir, sub);
    let names = [];
    try { names = fs.readdirSync(base).filter((n) => n.endsWith('.md')).sort(); } catch (_) { continue; }
    for (const n of names.slice(0, 100)) {
      const text = readText(path.join(base, n), 32 * 1024);
      if (text === null) continue;
      const { meta, body } = parseFrontMatter(text);
      out.push({
        id: `${sub.split(path.sep).join('/')}/${n}`,
        description: typeof meta.description === 'string' ? meta.description : '',
        alwaysApply: meta.alwaysApply === true,
        globs: globsOf(meta),
        body,
      });
    }
  }
  return out;
}

function rulesForPath(rules, relPath) {
  return rules.filter((r) => !r.alwaysApply && r.globs.some((g) => matches(g, relPath)));
}

module.exports = { parseFrontMatter, loadRules, rulesForPath, globsOf };
