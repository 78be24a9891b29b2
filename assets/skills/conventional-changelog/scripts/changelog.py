#!/usr/bin/env python3
"""Build a changelog section from Conventional Commit subjects.

Usage:
  changelog.py --input-dir DIR [--output-dir OUT] [--version 1.4.0] [--date 2026-03-01]
               [--range v1.3.0..HEAD] [--all]

Commits come from DIR/commits.txt when it exists (lines "<hash> <subject>", as
printed by: git log --format='%h %s' v1.3.0..HEAD), otherwise from `git log`
run in DIR when DIR is a git work tree. A "BREAKING CHANGE:" footer cannot be
seen in one-line input; use "feat!:" style subjects, or let the script read git.
Writes OUT/CHANGELOG.md and OUT/changelog.json. Exit status: 0 on success,
2 when no commits can be read.
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import re
import subprocess
import sys

SUBJECT = re.compile(r"^(?P<type>[a-zA-Z]+)(?:\((?P<scope>[^)]+)\))?(?P<bang>!)?: (?P<desc>.+)$")
SECTIONS = [("breaking", "Breaking Changes"), ("feat", "Features"), ("fix", "Bug Fixes"),
            ("perf", "Performance"), ("revert", "Reverts")]
HIDDEN = {"docs", "style", "refactor", "test", "build", "ci", "chore"}


def read_commits(input_dir: str, rng: str) -> list[dict]:
    listing = os.path.join(input_dir, "commits.txt")
    commits = []
    if os.path.isfile(listing):
        with open(listing, encoding="utf-8") as fh:
            for line in fh:
                line = line.rstrip("\n")
                if not line.strip() or line.startswith("#"):
                    continue
                sha, _, subject = line.partition(" ")
                commits.append({"hash": sha, "subject": subject.strip(), "body": ""})
        return commits
    cmd = ["git", "-C", input_dir, "log", "--no-merges", "--format=%h%x1f%s%x1f%b%x1e"]
    if rng:
        cmd.append(rng)
    try:
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as exc:
        detail = getattr(exc, "stderr", "") or str(exc)
        raise SystemExit(f"error: no commits.txt in {input_dir} and git log failed: {detail.strip()}")
    for record in out.split("\x1e"):
        parts = record.strip("\n").split("\x1f")
        if len(parts) == 3:
            commits.append({"hash": parts[0], "subject": parts[1], "body": parts[2]})
    return commits


def classify(commits: list[dict], include_all: bool) -> tuple[dict, list[dict]]:
    groups: dict[str, list[dict]] = {key: [] for key, _ in SECTIONS}
    groups["other"] = []
    skipped = []
    for c in commits:
        m = SUBJECT.match(c["subject"])
        if not m:
            skipped.append(c)
            continue
        ctype = m.group("type").lower()
        entry = {"hash": c["hash"], "type": ctype, "scope": m.group("scope") or "",
                 "description": m.group("desc").strip()}
        breaking = m.group("bang") or re.search(r"^BREAKING[ -]CHANGE:", c["body"], re.M)
        if breaking:
            # Listed once, under the section readers must not miss.
            groups["breaking"].append(entry)
        elif ctype in groups and ctype not in ("breaking", "other"):
            groups[ctype].append(entry)
        elif include_all and ctype in HIDDEN:
            groups["other"].append(entry)
    return groups, skipped


def render(version: str, date: str, groups: dict) -> str:
    lines = [f"## {version} ({date})", ""]
    titles = SECTIONS + [("other", "Other Changes")]
    for key, title in titles:
        entries = groups.get(key) or []
        if not entries:
            continue
        lines += [f"### {title}", ""]
        for e in entries:
            scope = f"**{e['scope']}:** " if e["scope"] else ""
            lines.append(f"- {scope}{e['description']} ({e['hash']})")
        lines.append("")
    if len(lines) == 2:
        lines += ["No user-facing changes.", ""]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Changelog from Conventional Commits.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    ap.add_argument("--version", default="Unreleased")
    ap.add_argument("--date", default=dt.date.today().isoformat())
    ap.add_argument("--range", default="", help="git revision range, e.g. v1.2.0..HEAD")
    ap.add_argument("--all", action="store_true", help="also list docs/refactor/chore/... commits")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    try:
        commits = read_commits(args.input_dir, args.range)
    except SystemExit as exc:
        print(exc, file=sys.stderr)
        return 2
    if not commits:
        print("error: no commits found", file=sys.stderr)
        return 2
    groups, skipped = classify(commits, args.all)
    text = render(args.version, args.date, groups)
    print(text)
    for c in skipped:
        print(f"note: not a conventional commit, left out: {c['hash']} {c['subject']}", file=sys.stderr)
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        with open(os.path.join(args.output_dir, "CHANGELOG.md"), "w", encoding="utf-8") as fh:
            fh.write(text)
        summary = {"version": args.version, "date": args.date, "commits": len(commits),
                   "skipped": [c["hash"] for c in skipped],
                   "sections": {k: v for k, v in groups.items() if v}}
        with open(os.path.join(args.output_dir, "changelog.json"), "w", encoding="utf-8") as fh:
            json.dump(summary, fh, indent=2)
            fh.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
