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

modules=$(node -e '
  const fs = require("fs");
  const doc = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
  const seen = new Set();
  for (const groups of Object.values(doc.hooks || {})) for (const g of groups) for (const e of g.hooks || []) {
    const m = /scripts\/([A-Za-z0-9._-]+)$/.exec(String(e.command || ""));
    if (m) seen.add(m[1]);
  }
  process.stdout.write([...seen].sort().join("\n"));
' "$root/hooks/hooks.json" 2>/dev/null) || { bad "hooks/hooks.json does not decode"; exit 1; }
ok "hooks/hooks.json decodes"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
for m in $modules; do
  if [ ! -f "$root/scripts/$m" ]; then bad "module $m missing"; continue; fi
  answer=$(cd "$tmp" && printf '{"hook_event_name":"Stop","cwd":"%s"}' "$tmp" | node "$root/scripts/run.cjs" "$root/scripts/$m" 2>/dev/null)
  if printf '%s' "$answer" | node -e 'JSON.parse(require("fs").readFileSync(0, "utf8"))' 2>/dev/null; then
    ok "module $m answers"
  else
    bad "module $m gave no JSON answer"
  fi
done
exit $fail
