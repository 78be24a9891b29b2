#!/bin/sh
# Compare a .env file with its committed template (.env.example) without ever
# printing values.
#
# Usage: env_check.sh --input-dir DIR [--output-dir OUT] [--env NAME] [--example NAME]
#
# Errors: malformed lines, duplicate keys, keys declared in the template but
# missing from the env file. Warnings: keys not in the template, empty values,
# unquoted values with spaces (they break `. ./.env` in a shell).
# Writes OUT/env-check.txt. Exit status: 0 no errors, 1 errors, 2 bad usage.
set -eu

usage() { echo "usage: $0 --input-dir DIR [--output-dir OUT] [--env NAME] [--example NAME]" >&2; exit 2; }

input_dir="" output_dir="" env_name=".env" example_name=".env.example"
while [ $# -gt 0 ]; do
  case "$1" in
    --input-dir) [ $# -ge 2 ] || usage; input_dir=$2; shift 2 ;;
    --output-dir) [ $# -ge 2 ] || usage; output_dir=$2; shift 2 ;;
    --env) [ $# -ge 2 ] || usage; env_name=$2; shift 2 ;;
    --example) [ $# -ge 2 ] || usage; example_name=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "error: unknown argument: $1" >&2; usage ;;
  esac
done
[ -n "$input_dir" ] || usage
[ -d "$input_dir" ] || { echo "error: input directory not found: $input_dir" >&2; exit 2; }
env_file="$input_dir/$env_name"
example_file="$input_dir/$example_name"
[ -f "$env_file" ] || { echo "error: env file not found: $env_file" >&2; exit 2; }
[ -f "$example_file" ] || { echo "error: template not found: $example_file" >&2; exit 2; }

report=$(awk -v envname="$env_name" -v exname="$example_name" '
  function parse(line,   s) {
    sub(/\r$/, "", line)
    if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*#/) return "skip"
    s = line
    sub(/^[ \t]*export[ \t]+/, "", s)
    if (s !~ /^[A-Za-z_][A-Za-z0-9_]*=/) return "bad"
    key = substr(s, 1, index(s, "=") - 1)
    val = substr(s, index(s, "=") + 1)
    return "ok"
  }
  FNR == NR {                                   # first file: the template
    r = parse($0)
    if (r == "bad") printf "error: %s:%d: malformed line (expected KEY=value)\n", exname, FNR
    if (r == "ok" && !(key in declared)) { declared[key] = 1; order[++n] = key }
    next
  }
  {                                             # second file: the env file
    r = parse($0)
    if (r == "skip") next
    if (r == "bad") { printf "error: %s:%d: malformed line (expected KEY=value)\n", envname, FNR; next }
    if (key in seen) printf "error: %s:%d: duplicate key %s (first on line %d)\n", envname, FNR, key, seen[key]
    else seen[key] = FNR
    if (!(key in declared)) printf "warning: %s:%d: key %s is not in %s\n", envname, FNR, key, exname
    if (val == "" || val == "\"\"" || val == "\x27\x27") printf "warning: %s:%d: key %s has an empty value\n", envname, FNR, key
    else if (val !~ /^["\x27]/ && val ~ /[ \t]/ && val !~ /^[^ \t]*[ \t]+#/) printf "warning: %s:%d: key %s has an unquoted value with spaces\n", envname, FNR, key
  }
  END {
    for (i = 1; i <= n; i++)
      if (!(order[i] in seen)) printf "error: %s: missing key %s (declared in %s)\n", envname, order[i], exname
  }
' "$example_file" "$env_file")

errors=$(printf '%s\n' "$report" | grep -c '^error:' || true)
warnings=$(printf '%s\n' "$report" | grep -c '^warning:' || true)
summary="env-check: $errors error(s), $warnings warning(s)"
[ -n "$report" ] && printf '%s\n' "$report"
echo "$summary"
if [ -n "$output_dir" ]; then
  mkdir -p "$output_dir"
  { [ -n "$report" ] && printf '%s\n' "$report"; echo "$summary"; } > "$output_dir/env-check.txt"
fi
[ "$errors" -eq 0 ]
