'use strict';
// Minimal glob matching for rule scopes: "**" crosses directories,
// "*" and "?" stay inside one path segment, "{a,b}" is an alternation.
// Paths are compared with forward slashes.

const cache = new Map();

function toRegExp(glob) {
  if (cache.has(glob)) return cache.get(glob);
  let re = '';
  let depth = 0;
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*') {
      if (glob[i + 1] === '*') {
        const slashAfter = glob[i + 2] === '/';
        re += slashAfter ? '(?:.*/)?' : '.*';
        i += slashAfter ? 2 : 1;
      } else {
        re += '[^/]*';
      }
    } else if (c === '?') re += '[^/]';
    else if (c === '{') { re += '(?:'; depth++; }
    else if (c === '}' && depth > 0) { re += ')'; depth--; }
    else if (c === ',' && depth > 0) re += '|';
    else if ('\\^$.|+()[]'.includes(c)) re += '\\' + c;
    else re += c;
  }
  while (depth-- > 0) re += ')';
  const out = new RegExp('^' + re + '$');
  cache.set(glob, out);
  return out;
}

// A glob without "/" matches the base name anywhere, as in .gitignore.
function matches(glob, relPath) {
  const p = String(relPath || '').replace(/\\/g, '/').replace(/^\.\//, '');
  const g = String(glob || '').trim().replace(/^\.\//, '');
  if (!g) return false;
  if (!g.includes('/')) return toRegExp(g).test(p.split('/').pop());
  return toRegExp(g).test(p);
}

module.exports = { toRegExp, matches };
