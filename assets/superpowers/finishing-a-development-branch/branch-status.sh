#!/bin/sh
# Summarise the current branch before finishing it: its base, commits ahead
# of and behind the base, uncommitted changes and worktrees.
# Usage: sh branch-status.sh [<base branch>]   (default: main, else master)
# Exit 1 outside a git work tree or when no base branch is found.
set -u
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "error: not inside a git work tree" >&2
  exit 1
fi
branch=$(git symbolic-ref --short -q HEAD || echo "(detached HEAD)")
base=${1:-}
if [ -z "$base" ]; then
  for candidate in main master; do
    if git rev-parse --verify --quiet "$candidate" >/dev/null; then base=$candidate; break; fi
  done
fi
if [ -z "$base" ] || ! git rev-parse --verify --quiet "$base" >/dev/null; then
  echo "error: base branch not found (give it as the first argument)" >&2
  exit 1
fi
ahead=$(git rev-list --count "$base..HEAD")
behind=$(git rev-list --count "HEAD..$base")
changes=$(git status --porcelain | wc -l | tr -d ' ')
echo "branch:      $branch"
echo "base:        $base"
echo "ahead:       $ahead commit(s)"
echo "behind:      $behind commit(s)"
echo "uncommitted: $changes file(s)"
if [ "$ahead" -gt 0 ]; then
  echo
  echo "commits on this branch:"
  git --no-pager log --oneline "$base..HEAD"
fi
echo
echo "worktrees:"
git worktree list
if [ "$branch" = "$base" ]; then
  echo
  echo "note: you are on the base branch itself"
fi
