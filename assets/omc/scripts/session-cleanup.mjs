// SessionEnd: prunes .omc/ state that no session needs any more. It never
// touches the files of the ending session (session-end.mjs reads them at
// the same moment); it removes per-session files of other sessions older
// than a week, closed or abandoned mode files, and summaries beyond the
// newest fifty.
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';
const require = createRequire(import.meta.url);
const out = require('./lib/hook-output.cjs');
const { projectDir, stateDir, sessionKey, hasOmc } = require('./lib/project.cjs');
const { listFiles, mtimeMs, remove, readJson } = require('./lib/state.cjs');
const modes = require('./lib/modes.cjs');

const WEEK_MS = 7 * 24 * 60 * 60 * 1000;
const KEEP_SUMMARIES = 50;
const PER_SESSION = /^(session|failures|rules-seen)-([A-Za-z0-9_-]+)\.json$/;

export async function handle(input, ctx) {
  const dir = projectDir(input);
  if (!dir || !hasOmc(dir)) return out.pass();
  const nowMs = ctx.now.getTime();
  const mine = sessionKey(input);
  const sdir = stateDir(dir);
  let removed = 0;
  for (const n of listFiles(sdir)) {
    const f = path.join(sdir, n);
    const m = PER_SESSION.exec(n);
    if (m && m[2] !== mine && nowMs - mtimeMs(f) > WEEK_MS) { if (remove(f)) removed++; continue; }
    if (/\.tmp$/.test(n) && nowMs - mtimeMs(f) > 60 * 60 * 1000) { if (remove(f)) removed++; continue; }
    const mode = /^(.+)-state\.json$/.exec(n);
    if (mode && modes.MODES[mode[1]]) {
      const st = readJson(f, null);
      const closedLongAgo = st && st.active === false && nowMs - mtimeMs(f) > WEEK_MS;
      const abandoned = st && st.active === true && !modes.isLive(st, nowMs);
      if (closedLongAgo || abandoned) { if (remove(f)) removed++; }
    }
  }
  const sess = path.join(dir, '.omc', 'sessions');
  const summaries = listFiles(sess).filter((n) => /^\d{4}-\d{2}-\d{2}-.+\.md$/.test(n)).sort();
  for (const n of summaries.slice(0, Math.max(0, summaries.length - KEEP_SUMMARIES))) if (remove(path.join(sess, n))) removed++;
  try { fs.rmdirSync(path.join(sdir, 'checkpoints')); } catch (_) { /* not empty or absent */ }
  return removed ? out.notice(`OMC cleanup: removed ${removed} stale state file(s).`) : out.pass();
}
