#!/bin/sh
# Print the commit range for a review: the merge base with the base branch,
# the head commit, the commits in between and the diff stat.
# Usage: sh review-range.sh [<base branch>]   (default: main, else master)
# Run inside the repository. Exit 1 outside a git work tree.
set -u
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "error: not inside a git work tree" >&2
  exit 1
fi
base_branch=${1:-}
if [ -z "$base_branch" ]; then
  for candidate in main master; do
    if git rev-parse --verify --quiet "$candidate" >/dev/null; then base_branch=$candidate; break; fi
  done
fi
if [ -z "$base_branch" ] || ! git rev-parse --verify --quiet "$base_branch" >/dev/null; then
  echo "error: base branch not found (give it as the first argument)" >&2
  exit 1
fi
head=$(git rev-parse HEAD)
base=$(git merge-base "$base_branch" HEAD)
echo "BASE_SHA=$base"
echo "HEAD_SHA=$head"
echo
if [ "$base" = "$head" ]; then
  echo "no commits between $base_branch and HEAD"
else
  git --no-pager log --oneline "$base..$head"
  echo
  git --no-pager diff --stat "$base..$head"
fi
dirty=$(git status --porcelain | wc -l | tr -d ' ')
if [ "$dirty" != "0" ]; then
  echo
  echo "note: $dirty uncommitted change(s) are not part of this range"
fi
