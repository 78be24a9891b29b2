#!/bin/sh
# Create a git worktree on a new branch, refusing unsafe locations.
# Usage: sh make-worktree.sh <branch> [<worktrees directory>]
# Default directory: .worktrees in the repository root. A directory inside
# the repository must be ignored by git. The worktree is created at
# <directory>/<branch> (slashes in the branch name become "-").
# Exit 0 on success, 1 on a refused location or git failure, 2 on usage errors.
set -u
if [ "$#" -lt 1 ] || [ -z "$1" ]; then
  echo "usage: sh make-worktree.sh <branch> [<worktrees directory>]" >&2
  exit 2
fi
branch=$1
root=$(git rev-parse --show-toplevel 2>/dev/null) || { echo "error: not inside a git work tree" >&2; exit 1; }
if ! git check-ref-format --branch "$branch" >/dev/null 2>&1; then
  echo "error: '$branch' is not a valid branch name" >&2
  exit 2
fi
dir=${2:-$root/.worktrees}
case "$dir" in
  /*) ;;
  *) dir=$root/$dir ;;
esac
case "$dir/" in
  "$root"/*)
    rel=${dir#"$root"/}
    # The trailing slash lets directory-only patterns ("/.worktrees/") match
    # a directory that does not exist yet.
    if ! (cd "$root" && git check-ignore -q "$rel/"); then
      echo "error: $rel is inside the repository but not ignored; add '/$rel/' to .gitignore first" >&2
      exit 1
    fi
    ;;
esac
target=$dir/$(printf '%s' "$branch" | tr '/' '-')
if [ -e "$target" ]; then
  echo "error: $target already exists" >&2
  exit 1
fi
if git rev-parse --verify --quiet "refs/heads/$branch" >/dev/null; then
  echo "error: branch $branch already exists; use 'git worktree add $target $branch' to check it out" >&2
  exit 1
fi
mkdir -p "$dir" || exit 1
git worktree add "$target" -b "$branch" || exit 1
echo "worktree: $target"
echo "branch:   $branch"
echo "next:     install dependencies and run the tests in $target"
