#!/bin/sh
# Find the test that leaves a file or directory behind.
# Runs each test file on its own and reports the first one after which the
# given path exists.
#
# Usage: sh find-polluter.sh <path that should not appear> <test command> <test file>...
# Example: sh find-polluter.sh .tmp-cache "python3 -m pytest -q" tests/test_*.py
# The test command is run once per file as: <test command> <file>.
# Exit status: 0 when a polluter was found, 1 when none was, 2 on usage errors.
set -u
if [ "$#" -lt 3 ]; then
  echo "usage: sh find-polluter.sh <path> <test command> <test file>..." >&2
  exit 2
fi
target=$1
cmd=$2
shift 2
if [ -e "$target" ]; then
  echo "error: $target already exists; remove it first so the run starts clean" >&2
  exit 2
fi
total=$#
n=0
for file in "$@"; do
  n=$((n + 1))
  if [ ! -f "$file" ]; then
    echo "skip [$n/$total] $file (not a file)"
    continue
  fi
  echo "run  [$n/$total] $file"
  # The command is split into words deliberately: it is a program with its options.
  # shellcheck disable=SC2086
  $cmd "$file" >/dev/null 2>&1 || true
  if [ -e "$target" ]; then
    echo "polluter: $file creates $target"
    exit 0
  fi
done
echo "no polluter found: $target never appeared"
exit 1
