#!/bin/sh
# Checks the OMC installation inside a Claude configuration directory.
# Usage: sh check-install.sh [<claude dir> [<report file>]]
# Default directory: $CLAUDE_CONFIG_DIR, else ~/.claude. The report goes to
# stdout and, when a report file is given, to that file as well.
# Exit 0 when no problem was found, 1 otherwise.
set -u
claude_dir=${1:-${CLAUDE_CONFIG_DIR:-$HOME/.claude}}
report=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
omc="$claude_dir/omc"
problems=0
lines=""
say() {
  line=$(printf '%-7s %s' "$1" "$2")
  printf '%s\n' "$line"
  lines="$lines$line
"
}
problem() { say "PROBLEM" "$1"; problems=$((problems + 1)); }

have_node=0
if command -v node >/dev/null 2>&1; then
  have_node=1
  say "ok" "node $(node --version)"
else
  problem "node is not on PATH; OMC hooks need Node.js 18 or newer"
fi

if [ -f "$omc/VERSION" ]; then
  say "ok" "OMC $(cat "$omc/VERSION") at $omc"
  for d in agents skills scripts hooks; do
    [ -d "$omc/$d" ] || problem "missing $omc/$d"
  done
else
  problem "no OMC tree at $omc (run: tarnwick install --component omc)"
fi

settings="$claude_dir/settings.json"
if [ ! -f "$settings" ]; then
  problem "no $settings; OMC hook groups are not merged"
elif [ "$have_node" -eq 1 ]; then
  out=$(node "$here/check-settings.cjs" "$settings")
  rc=$?
  printf '%s\n' "$out"
  lines="$lines$out
"
  [ "$rc" -eq 0 ] || problems=$((problems + 1))
fi

if [ "$problems" -eq 0 ]; then say "ok" "no problems found"; else say "result" "$problems problem(s)"; fi
if [ -n "$report" ]; then
  mkdir -p "$(dirname "$report")" && printf '%s' "$lines" > "$report"
fi
[ "$problems" -eq 0 ]
