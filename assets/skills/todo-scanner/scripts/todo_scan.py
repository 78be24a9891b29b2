#!/usr/bin/env python3
"""Scan a source tree for TODO/FIXME/HACK/XXX/BUG markers and write a report.

Usage:
  todo_scan.py --input-dir SRC [--output-dir OUT] [--fail-on FIXME,BUG]

Writes OUT/todo-report.json and OUT/todo-report.md when --output-dir is given,
prints a one-line-per-item summary on stdout. Exit status: 0 normally, 1 when a
marker listed in --fail-on was found, 2 on bad usage or unreadable input.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys

TAGS = ("TODO", "FIXME", "HACK", "XXX", "BUG")
# A marker is the upper-case word, an optional (owner) and a colon:
#   # TODO(alice): drop after v2    // FIXME: off by one    /* XXX: race */
# Requiring the colon keeps prose like "the TODO scanner" out of the report.
MARKER = re.compile(r"\b(" + "|".join(TAGS) + r")(?:\(([^)]{1,40})\))?:\s*(.*)")
SKIP_DIRS = {".git", ".hg", ".svn", "node_modules", "vendor", "dist", "build",
             "__pycache__", ".venv", "venv", ".tox", "target"}
MAX_BYTES = 2 * 1024 * 1024


def is_binary(path: str) -> bool:
    try:
        with open(path, "rb") as fh:
            return b"\0" in fh.read(4096)
    except OSError:
        return True


def scan_file(path: str, rel: str) -> list[dict]:
    items = []
    try:
        with open(path, encoding="utf-8", errors="replace") as fh:
            for lineno, line in enumerate(fh, 1):
                m = MARKER.search(line)
                if not m:
                    continue
                text = m.group(3).strip().rstrip("*/").rstrip("-->").strip()
                items.append({"file": rel, "line": lineno, "tag": m.group(1),
                              "owner": m.group(2) or "", "text": text})
    except OSError as exc:
        print(f"warning: cannot read {rel}: {exc.strerror}", file=sys.stderr)
    return items


def scan(root: str) -> list[dict]:
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            if os.path.getsize(path) > MAX_BYTES or is_binary(path):
                continue
            found.extend(scan_file(path, os.path.relpath(path, root)))
    return found


def write_reports(out: str, items: list[dict]) -> None:
    os.makedirs(out, exist_ok=True)
    by_tag = {t: sum(1 for i in items if i["tag"] == t) for t in TAGS}
    report = {"total": len(items), "by_tag": by_tag, "items": items}
    with open(os.path.join(out, "todo-report.json"), "w", encoding="utf-8") as fh:
        json.dump(report, fh, indent=2)
        fh.write("\n")
    lines = ["# TODO report", "", f"Total markers: {len(items)}", ""]
    lines += [f"- {t}: {n}" for t, n in by_tag.items() if n]
    lines += ["", "| File | Line | Tag | Owner | Text |", "|---|---|---|---|---|"]
    for i in items:
        text = i["text"].replace("|", "\\|")
        lines.append(f"| {i['file']} | {i['line']} | {i['tag']} | {i['owner']} | {text} |")
    with open(os.path.join(out, "todo-report.md"), "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Scan a tree for TODO-style markers.")
    ap.add_argument("--input-dir", required=True, help="directory to scan")
    ap.add_argument("--output-dir", help="where to write todo-report.json/.md")
    ap.add_argument("--fail-on", default="", help="comma-separated tags that make the run exit 1")
    args = ap.parse_args(argv)

    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    fail_on = {t.strip().upper() for t in args.fail_on.split(",") if t.strip()}
    unknown = fail_on - set(TAGS)
    if unknown:
        print(f"error: --fail-on has unknown tag(s): {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2

    items = scan(args.input_dir)
    for i in items:
        owner = f"({i['owner']})" if i["owner"] else ""
        print(f"{i['file']}:{i['line']}: {i['tag']}{owner} {i['text']}")
    print(f"{len(items)} marker(s) found")
    if args.output_dir:
        try:
            write_reports(args.output_dir, items)
        except OSError as exc:
            print(f"error: cannot write report to {args.output_dir}: {exc.strerror}", file=sys.stderr)
            return 2
    return 1 if any(i["tag"] in fail_on for i in items) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
