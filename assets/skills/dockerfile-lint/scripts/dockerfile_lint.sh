#!/bin/sh
# Lint Dockerfiles for image-size, reproducibility and security problems.
#
# Usage: dockerfile_lint.sh --input-dir DIR [--output-dir OUT]
#
# Lints every file under DIR named Dockerfile, Dockerfile.* or *.Dockerfile.
# Continuation lines are joined, so findings carry the line where the
# instruction starts. Writes OUT/dockerfile-lint.txt.
# Exit status: 0 no errors, 1 errors found, 2 bad usage or no Dockerfile.
set -eu

usage() { echo "usage: $0 --input-dir DIR [--output-dir OUT]" >&2; exit 2; }
input_dir="" output_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --input-dir) [ $# -ge 2 ] || usage; input_dir=$2; shift 2 ;;
    --output-dir) [ $# -ge 2 ] || usage; output_dir=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "error: unknown argument: $1" >&2; usage ;;
  esac
done
[ -n "$input_dir" ] || usage
[ -d "$input_dir" ] || { echo "error: input directory not found: $input_dir" >&2; exit 2; }

files=$(cd "$input_dir" && find . -type f \( -name Dockerfile -o -name 'Dockerfile.*' -o -name '*.Dockerfile' \) | sed 's|^\./||' | LC_ALL=C sort)
[ -n "$files" ] || { echo "error: no Dockerfile found under $input_dir" >&2; exit 2; }

lint_one() {
  awk -v file="$1" '
  function out(sev, rule, msg) { printf "%s: %s:%d: [%s] %s\n", sev, file, start, rule, msg }
  function check(ins,   word, rest, img, n, parts) {
    word = toupper(ins); sub(/[ \t].*/, "", word)
    rest = ins; sub(/^[^ \t]+[ \t]*/, "", rest)
    if (word == "FROM") {
      n = split(rest, parts, /[ \t]+/)
      img = parts[1]
      for (i = 1; i <= n; i++) if (parts[i] ~ /^--/) img = parts[i + 1]; else break
      if (img ~ /^--/) img = parts[n]
      if (toupper(parts[n - 1]) == "AS") stages[parts[n]] = 1
      last_user = ""; stage_has_user = 0
      if (img == "scratch" || (img in stages) || img ~ /^\$/) return
      if (img ~ /:latest$/) out("warning", "pinned-base", "base image " img " uses :latest; pin a version (and ideally a digest)")
      else if (img !~ /[:@]/ || img ~ /:[0-9]+\/[^:]*$/) out("warning", "pinned-base", "base image " img " has no tag; pin a version")
    } else if (word == "RUN") {
      if (rest ~ /apt-get[ \t]+update/ && rest !~ /apt-get[ \t]+(-[^ \t]+[ \t]+)*install/)
        out("error", "apt-update-alone", "apt-get update without install in the same RUN leaves a stale package cache layer")
      if (rest ~ /apt-get[ \t]+(-[^ \t]+[ \t]+)*install/) {
        if (rest !~ /(^|[ \t])(-y|--yes|-[a-z]*y[a-z]*|--assume-yes)([ \t]|$)/)
          out("error", "apt-noninteractive", "apt-get install without -y stops the build waiting for input")
        if (rest !~ /--no-install-recommends/)
          out("warning", "apt-recommends", "add --no-install-recommends to keep the image small")
        if (rest !~ /rm[ \t]+-[a-z]*r[a-z]*f?[a-z]*[ \t]+\/var\/lib\/apt\/lists/)
          out("warning", "apt-lists", "remove /var/lib/apt/lists/* in the same RUN")
      }
      if (rest ~ /pip3?[ \t]+install/ && rest !~ /--no-cache-dir/)
        out("warning", "pip-cache", "pip install without --no-cache-dir keeps the wheel cache in the layer")
      if (rest ~ /(curl|wget)[^|]*\|[ \t]*(sudo[ \t]+)?(ba|z|da)?sh/)
        out("warning", "pipe-to-shell", "download piped to a shell; fetch, verify a checksum, then run")
      if (rest ~ /(^|[ \t;&|])sudo[ \t]/)
        out("warning", "sudo", "sudo in RUN; the build already runs as root until USER")
    } else if (word == "ADD") {
      if (rest !~ /(https?:\/\/|\.tar(\.[a-z0-9]+)?([ \t]|$)|\.tgz([ \t]|$)|git@)/)
        out("warning", "add-vs-copy", "ADD for local files; use COPY (ADD also fetches URLs and unpacks archives)")
    } else if (word == "ENV" || word == "ARG") {
      if (toupper(rest) ~ /(^|[ \t_])[A-Z0-9_]*(PASSWORD|PASSWD|SECRET|TOKEN|API_KEY|PRIVATE_KEY)[A-Z0-9_]*[ \t]*=/ || toupper(rest) ~ /^[A-Z0-9_]*(PASSWORD|PASSWD|SECRET|TOKEN|API_KEY|PRIVATE_KEY)[A-Z0-9_]*[ \t]+[^ \t=]/)
        out("error", "secret-in-image", word " bakes a secret into the image history; use build secrets (RUN --mount=type=secret)")
    } else if (word == "USER") {
      last_user = rest; stage_has_user = 1
    } else if (word == "MAINTAINER") {
      out("warning", "maintainer", "MAINTAINER is deprecated; use LABEL org.opencontainers.image.authors=...")
    } else if (word == "CMD" || word == "ENTRYPOINT") {
      if (rest !~ /^\[/)
        out("warning", "exec-form", word " in shell form does not forward signals to the process; use the JSON form")
    } else if (word == "WORKDIR") {
      if (rest !~ /^(\/|\$)/) out("warning", "workdir-absolute", "WORKDIR should be an absolute path")
    }
  }
  {
    sub(/\r$/, "")
    if (buf == "") {
      if ($0 ~ /^[ \t]*(#|$)/) next
      start = NR
    } else if ($0 ~ /^[ \t]*#/) next
    line = $0
    if (line ~ /\\[ \t]*$/) { sub(/\\[ \t]*$/, "", line); buf = buf line " "; next }
    buf = buf line
    sub(/^[ \t]+/, "", buf)
    check(buf)
    buf = ""
  }
  END {
    if (buf != "") check(buf)
    start = NR
    if (!stage_has_user || last_user ~ /^(root|0)(:|$)/)
      out("warning", "non-root", "final stage runs as root; add a USER instruction")
  }' "$input_dir/$1"
}

report=""
for f in $files; do
  report="$report$(lint_one "$f")
"
done
report=$(printf '%s' "$report" | sed '/^$/d')
errors=$(printf '%s\n' "$report" | grep -c '^error:' || true)
warnings=$(printf '%s\n' "$report" | grep -c '^warning:' || true)
count=$(printf '%s\n' "$files" | wc -l | tr -d ' ')
summary="dockerfile-lint: $count file(s), $errors error(s), $warnings warning(s)"
[ -n "$report" ] && printf '%s\n' "$report"
echo "$summary"
if [ -n "$output_dir" ]; then
  mkdir -p "$output_dir"
  { [ -n "$report" ] && printf '%s\n' "$report"; echo "$summary"; } > "$output_dir/dockerfile-lint.txt"
fi
[ "$errors" -eq 0 ]
