#!/usr/bin/env python3
"""Check relative links and #anchors in Markdown files, offline.

Usage:
  md_links.py --input-dir DOCS [--output-dir OUT]

Checks inline links [text](target), images ![alt](target) and reference
definitions [id]: target. Relative targets must exist (inside DOCS); "#anchor"
fragments must match a heading of the target file, using the common slug rule
(lower-case, punctuation removed, spaces to "-", "-1", "-2" for repeats).
http(s), mailto and other scheme links are listed but not fetched.
Writes OUT/link-report.json. Exit status: 0 no broken links, 1 broken links,
2 bad usage.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys
from urllib.parse import unquote

INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+[\"'(][^)]*)?\)")
REFDEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def slugify(text: str) -> str:
    text = re.sub(r"<[^>]+>", "", text)               # inline HTML
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links keep their text
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def strip_code(lines: list[str]) -> list[str]:
    """Blank out fenced blocks and inline code so their content is not parsed."""
    out, fence = [], None
    for line in lines:
        m = re.match(r"^\s{0,3}(`{3,}|~{3,})", line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            out.append("")
            continue
        if m:
            fence = m.group(1)
            out.append("")
            continue
        out.append(re.sub(r"`[^`]*`", "", line))
    return out


def anchors_of(path: str, cache: dict) -> set[str]:
    if path not in cache:
        seen: dict[str, int] = {}
        result = set()
        with open(path, encoding="utf-8", errors="replace") as fh:
            for line in strip_code(fh.read().splitlines()):
                m = HEADING.match(line)
                if not m:
                    continue
                slug = slugify(m.group(2))
                n = seen.get(slug, 0)
                seen[slug] = n + 1
                result.add(slug if n == 0 else f"{slug}-{n}")
        for m in re.finditer(r"<a\s+(?:name|id)=\"([^\"]+)\"", open(path, encoding="utf-8", errors="replace").read()):
            result.add(m.group(1))
        cache[path] = result
    return cache[path]


def check(root: str) -> tuple[list[dict], int, int]:
    root = os.path.realpath(root)
    broken, external, total, cache = [], 0, 0, {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in {".git", "node_modules"})
        for name in sorted(filenames):
            if not name.lower().endswith((".md", ".markdown")):
                continue
            src = os.path.join(dirpath, name)
            rel_src = os.path.relpath(src, root)
            with open(src, encoding="utf-8", errors="replace") as fh:
                lines = strip_code(fh.read().splitlines())
            for lineno, line in enumerate(lines, 1):
                targets = [m.group(1) for m in INLINE.finditer(line)]
                m = REFDEF.match(line)
                if m:
                    targets.append(m.group(1))
                for target in targets:
                    total += 1
                    if SCHEME.match(target):
                        external += 1
                        continue
                    path_part, _, frag = target.partition("#")
                    dest = src if not path_part else os.path.normpath(
                        os.path.join(root if path_part.startswith("/") else dirpath,
                                     unquote(path_part).lstrip("/")))
                    problem = None
                    if os.path.commonpath([root, os.path.realpath(dest)]) != root:
                        problem = "target is outside the checked directory"
                    elif not os.path.exists(dest):
                        problem = "file not found"
                    elif frag and os.path.isfile(dest) and dest.lower().endswith((".md", ".markdown")):
                        if unquote(frag).lower() not in {a.lower() for a in anchors_of(dest, cache)}:
                            problem = f"anchor #{frag} not found"
                    if problem:
                        broken.append({"file": rel_src, "line": lineno, "target": target, "problem": problem})
    return broken, external, total


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Offline Markdown link checker.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    broken, external, total = check(args.input_dir)
    for b in broken:
        print(f"{b['file']}:{b['line']}: {b['target']}: {b['problem']}")
    print(f"{total} link(s) checked, {external} external (not fetched), {len(broken)} broken")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        with open(os.path.join(args.output_dir, "link-report.json"), "w", encoding="utf-8") as fh:
            json.dump({"links": total, "external": external, "broken_count": len(broken),
                       "broken": broken}, fh, indent=2)
            fh.write("\n")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
