'use strict';
// Reads the tail of a Claude Code transcript (JSON lines). Only the last
// part is read so that long sessions cost the same as short ones.
const fs = require('fs');
const path = require('path');

function tailLines(file, maxBytes = 256 * 1024) {
  if (typeof file !== 'string' || !path.isAbsolute(file)) return [];
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const size = fs.fstatSync(fd).size;
    const start = Math.max(0, size - maxBytes);
    const buf = Buffer.alloc(size - start);
    fs.readSync(fd, buf, 0, buf.length, start);
    const lines = buf.toString('utf8').split('\n');
    if (start > 0) lines.shift();
    return lines.filter((l) => l.trim() !== '');
  } catch (_) {
    return [];
  } finally {
    if (fd !== undefined) try { fs.closeSync(fd); } catch (_) { /* ignore */ }
  }
}

function entries(file, maxBytes) {
  const out = [];
  for (const l of tailLines(file, maxBytes)) {
    try { out.push(JSON.parse(l)); } catch (_) { /* partial or foreign line */ }
  }
  return out;
}

// Tool names used in the read part of the transcript, with counts.
function toolCounts(file) {
  const counts = {};
  for (const e of entries(file)) {
    const content = e && e.message && Array.isArray(e.message.content) ? e.message.content : [];
    for (const c of content) {
      if (c && c.type === 'tool_use' && typeof c.name === 'string') counts[c.name] = (counts[c.name] || 0) + 1;
    }
  }
  return counts;
}

// The first bytes of the transcript: the opening prompt of the session.
function headText(file, maxBytes = 64 * 1024) {
  if (typeof file !== 'string' || !path.isAbsolute(file)) return '';
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const buf = Buffer.alloc(maxBytes);
    const n = fs.readSync(fd, buf, 0, maxBytes, 0);
    return buf.subarray(0, n).toString('utf8');
  } catch (_) {
    return '';
  } finally {
    if (fd !== undefined) try { fs.closeSync(fd); } catch (_) { /* ignore */ }
  }
}

module.exports = { tailLines, entries, toolCounts, headText };
