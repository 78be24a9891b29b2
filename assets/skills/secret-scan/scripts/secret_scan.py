#!/usr/bin/env python3
"""Look for committed credentials in a directory tree.

Usage:
  secret_scan.py --input-dir SRC [--output-dir OUT] [--min-entropy 3.5]

Findings are printed with the matched value masked; OUT/secret-report.json holds
the same masked findings. Exit status: 0 clean, 1 findings, 2 bad usage.
A line containing "secret-scan: allow" is skipped (for documented test values).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys

RULES = [
    ("aws-access-key-id", re.compile(r"\b((?:AKIA|ASIA)[0-9A-Z]{16})\b")),
    ("github-token", re.compile(r"\b(gh[pousr]_[A-Za-z0-9]{36,255})\b")),
    ("slack-token", re.compile(r"\b(xox[abprs]-[A-Za-z0-9-]{10,})\b")),
    ("stripe-live-key", re.compile(r"\b((?:sk|rk)_live_[A-Za-z0-9]{20,})\b")),
    ("google-api-key", re.compile(r"\b(AIza[0-9A-Za-z_-]{35})\b")),
    ("private-key-block", re.compile(r"(-----BEGIN (?:RSA |EC |OPENSSH |DSA |PGP )?PRIVATE KEY(?: BLOCK)?-----)")),
    ("url-credentials", re.compile(r"\b[a-z][a-z0-9+.-]*://[^/\s:@]+:([^/\s@]{6,})@[^\s/]+")),
]
# key = "value" style assignments; value judged by entropy to avoid "changeme".
ASSIGN = re.compile(
    r"""(?i)\b([a-z0-9_.-]*(?:password|passwd|secret|token|api[_-]?key|access[_-]?key|private[_-]?key)[a-z0-9_.-]*)"""
    r"""\s*[:=]\s*["']?([^\s"'#,;]{8,})""")
PLACEHOLDER = re.compile(r"(?i)^(\$\{.*\}|\$[A-Z_]+|<.*>|x+|\*+|changeme|example\w*|dummy\w*|your[_-].*|redacted|none|null|true|false)$")
SKIP_DIRS = {".git", "node_modules", "vendor", ".venv", "venv", "__pycache__", "dist", "build"}
SKIP_EXT = {".png", ".jpg", ".jpeg", ".gif", ".ico", ".pdf", ".zip", ".gz", ".woff", ".woff2", ".lock"}


def entropy(s: str) -> float:
    counts = {c: s.count(c) for c in set(s)}
    return -sum(n / len(s) * math.log2(n / len(s)) for n in counts.values())


def mask(value: str) -> str:
    return value[:4] + "*" * min(8, max(4, len(value) - 4))


def scan_line(line: str, min_entropy: float) -> list[tuple[str, str]]:
    hits = []
    for rule, rx in RULES:
        for m in rx.finditer(line):
            hits.append((rule, m.group(1)))
    if not hits:
        for m in ASSIGN.finditer(line):
            value = m.group(2)
            if PLACEHOLDER.match(value) or entropy(value) < min_entropy:
                continue
            hits.append(("generic-assignment:" + m.group(1).lower(), value))
    return hits


def scan(root: str, min_entropy: float) -> list[dict]:
    findings = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.splitext(name)[1].lower() in SKIP_EXT or os.path.islink(path):
                continue
            try:
                with open(path, "rb") as fh:
                    data = fh.read(5 * 1024 * 1024)
            except OSError as exc:
                print(f"warning: cannot read {path}: {exc.strerror}", file=sys.stderr)
                continue
            if b"\0" in data[:4096]:
                continue
            rel = os.path.relpath(path, root)
            for lineno, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
                if "secret-scan: allow" in line:
                    continue
                for rule, value in scan_line(line, min_entropy):
                    findings.append({"file": rel, "line": lineno, "rule": rule, "match": mask(value)})
    return findings


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Scan a tree for committed secrets.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    ap.add_argument("--min-entropy", type=float, default=3.5,
                    help="Shannon entropy (bits/char) a generic assigned value needs to count")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    findings = scan(args.input_dir, args.min_entropy)
    for f in findings:
        print(f"{f['file']}:{f['line']}: {f['rule']} {f['match']}")
    print(f"{len(findings)} potential secret(s) found")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        rules = sorted({f["rule"] for f in findings})
        with open(os.path.join(args.output_dir, "secret-report.json"), "w", encoding="utf-8") as fh:
            json.dump({"count": len(findings), "rules": rules, "findings": findings}, fh, indent=2)
            fh.write("\n")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
