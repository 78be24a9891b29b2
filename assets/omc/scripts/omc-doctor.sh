#!/bin/sh
# Checks an installed OMC tree: node is new enough, hooks.json decodes, every
# module it names exists, and the dispatcher answers each one with JSON.
# Usage: sh omc-doctor.sh [<omc root>]   (default: the tree holding this file)
# Exit status: 0 when every check passed, 1 otherwise.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=${1:-$(dirname "$here")}
fail=0
ok() { printf 'ok   %s\n' "$1"; }
bad() { printf 'FAIL %s\n' "$1"; fail=1; }

if ! command -v node >/dev/null 2>&1; then
  bad "node not found on PATH (hooks need Node.js 18 or newer)"
  exit 1
fi
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$major" -ge 18 ] 2>/dev/null; then ok "node $(node --version)"; else bad "node $(node --version) is older than 18"; fi

[ -f "$root/VERSION" ] && ok "OMC version $(cat "$root/VERSION")" || bad "missing $root/VERSION"
for d in agents skills scripts hooks; do
  [ -d "$root/$d" ] && ok "directory $d" || bad "missing directory $root/$d"
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
# One node process reads hooks.json and runs every module it names through
# the dispatcher at the same time, with a Stop event for an empty project.
node - "$root" "$tmp" <<'NODE' || fail=1
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const [root, tmp] = process.argv.slice(2);
let doc;
try {
  doc = JSON.parse(fs.readFileSync(path.join(root, 'hooks', 'hooks.json'), 'utf8'));
} catch (e) {
  console.log('FAIL hooks/hooks.json does not decode: ' + e.message);
  process.exit(1);
}
console.log('ok   hooks/hooks.json decodes');
const modules = new Set();
for (const groups of Object.values(doc.hooks || {})) for (const g of groups || []) for (const e of (g && g.hooks) || []) {
  const m = /scripts\/([A-Za-z0-9._-]+)$/.exec(String(e.command || ''));
  if (m) modules.add(m[1]);
}
const event = JSON.stringify({ hook_event_name: 'Stop', cwd: tmp });
function check(m) {
  const file = path.join(root, 'scripts', m);
  if (!fs.existsSync(file)) return Promise.resolve(`FAIL module ${m} missing`);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(root, 'scripts', 'run.cjs'), file], { cwd: tmp, stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    // Only a dispatcher that never answers meets this guard: its own watchdog
    // answers within its budget once node runs, and node's start (all the
    // modules at once, on a busy machine) must not count as a failure.
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (d) => { out += d; });
    child.on('close', () => {
      clearTimeout(timer);
      try {
        const v = JSON.parse(out);
        resolve(v && typeof v === 'object' && !Array.isArray(v) ? `ok   module ${m} answers` : `FAIL module ${m} gave no JSON object`);
      } catch (_) {
        resolve(`FAIL module ${m} gave no JSON answer`);
      }
    });
    child.stdin.end(event);
  });
}
Promise.all([...modules].sort().map(check)).then((lines) => {
  for (const l of lines) console.log(l);
  process.exit(lines.some((l) => l.startsWith('FAIL')) ? 1 : 0);
});
NODE
exit $fail
