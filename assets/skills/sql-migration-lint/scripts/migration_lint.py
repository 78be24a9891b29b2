#!/usr/bin/env python3
"""Lint SQL migration files for operations that lock, break or lose data.

Usage:
  migration_lint.py --input-dir MIGRATIONS [--output-dir OUT]

Rules are written for PostgreSQL but most apply to any database. Each finding has
a severity: "error" (data loss or a guaranteed outage) or "warning" (needs a
deliberate decision). File names must start with a sortable version
(0001_..., 20260301120000_..., V3__...) and versions must be unique.
Writes OUT/migration-lint.json. Exit status: 0 no errors, 1 errors found,
2 bad usage.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys

RULES = [
    ("error", "update-delete-without-where",
     re.compile(r"^\s*(UPDATE\s+\S+\s+SET|DELETE\s+FROM\s+\S+)(?!.*\bWHERE\b)", re.I | re.S),
     "UPDATE/DELETE without WHERE touches every row"),
    ("error", "add-not-null-without-default",
     re.compile(r"\bADD\s+(?:COLUMN\s+)?(?:IF\s+NOT\s+EXISTS\s+)?\S+\s+[^,;]*\bNOT\s+NULL\b(?![^,;]*\bDEFAULT\b)", re.I),
     "adding a NOT NULL column without DEFAULT fails on non-empty tables"),
    ("warning", "drop-table", re.compile(r"\bDROP\s+TABLE\b", re.I),
     "DROP TABLE is irreversible; make sure nothing reads the table and a backup exists"),
    ("warning", "drop-column", re.compile(r"\bDROP\s+COLUMN\b", re.I),
     "DROP COLUMN breaks running code that still selects it; deploy the code change first"),
    ("warning", "rename", re.compile(r"\bRENAME\s+(?:COLUMN\s+\S+\s+)?TO\b", re.I),
     "RENAME breaks old application versions during a rolling deploy; use add, copy, switch, drop"),
    ("warning", "alter-column-type", re.compile(r"\bALTER\s+COLUMN\s+\S+\s+(?:SET\s+DATA\s+)?TYPE\b", re.I),
     "changing a column type usually rewrites the table under an exclusive lock"),
    ("warning", "index-not-concurrent",
     re.compile(r"\bCREATE\s+(?:UNIQUE\s+)?INDEX\s+(?!CONCURRENTLY)", re.I),
     "CREATE INDEX without CONCURRENTLY blocks writes for the whole build"),
    ("warning", "set-not-null", re.compile(r"\bALTER\s+COLUMN\s+\S+\s+SET\s+NOT\s+NULL\b", re.I),
     "SET NOT NULL scans the table under lock; add a NOT VALID check constraint and validate it first"),
    ("warning", "foreign-key-validated",
     re.compile(r"\bADD\s+(?:CONSTRAINT\s+\S+\s+)?FOREIGN\s+KEY\b(?![^;]*\bNOT\s+VALID\b)", re.I),
     "adding a foreign key validates all rows under lock; add it NOT VALID, then VALIDATE CONSTRAINT"),
    ("warning", "truncate", re.compile(r"\bTRUNCATE\b", re.I), "TRUNCATE removes all rows"),
]
VERSION = re.compile(r"^(?:V)?(\d+)(?:[._-]|__)")


def statements(sql: str) -> list[tuple[int, str]]:
    """Split on semicolons outside quotes, comments and dollar-quoted bodies; keep start lines."""
    out, buf, line, start = [], [], 1, 1
    i, n = 0, len(sql)
    quote = None
    while i < n:
        c = sql[i]
        if quote:
            if sql.startswith(quote, i):
                buf.append(quote)
                i += len(quote)
                quote = None
                continue
        elif sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j
            continue
        elif sql.startswith("/*", i):
            j = sql.find("*/", i)
            line += sql[i:(n if j < 0 else j + 2)].count("\n")
            i = n if j < 0 else j + 2
            continue
        elif c in "'\"":
            quote = c
        elif c == "$":
            m = re.match(r"\$[A-Za-z_]*\$", sql[i:])
            if m:
                quote = m.group(0)
                buf.append(quote)
                i += len(quote)
                continue
        elif c == ";":
            text = "".join(buf).strip()
            if text:
                out.append((start, text))
            buf = []
            i += 1
            continue
        if not buf and c.isspace():
            line += c == "\n"
            start = line
            i += 1
            continue
        if not buf:
            start = line
        buf.append(c)
        line += c == "\n"
        i += 1
    text = "".join(buf).strip()
    if text:
        out.append((start, text))
    return out


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Lint SQL migrations.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    files = sorted(f for f in os.listdir(args.input_dir) if f.lower().endswith(".sql"))
    findings, versions = [], {}
    for name in files:
        m = VERSION.match(name)
        if not m:
            findings.append({"file": name, "line": 0, "severity": "error", "rule": "file-name",
                             "message": "file name must start with a version such as 0007_ or 20260301120000_"})
        else:
            v = int(m.group(1))
            if v in versions:
                findings.append({"file": name, "line": 0, "severity": "error", "rule": "duplicate-version",
                                 "message": f"version {v} is also used by {versions[v]}"})
            versions.setdefault(v, name)
        with open(os.path.join(args.input_dir, name), encoding="utf-8", errors="replace") as fh:
            sql = fh.read()
        in_tx = re.search(r"^\s*BEGIN\b", sql, re.I | re.M)
        for line, stmt in statements(sql):
            for severity, rule, rx, message in RULES:
                if rx.search(stmt):
                    findings.append({"file": name, "line": line, "severity": severity,
                                     "rule": rule, "message": message})
            if in_tx and re.search(r"\bCONCURRENTLY\b", stmt, re.I):
                findings.append({"file": name, "line": line, "severity": "error",
                                 "rule": "concurrently-in-transaction",
                                 "message": "CREATE/DROP INDEX CONCURRENTLY cannot run inside a transaction block"})
    errors = sum(1 for f in findings if f["severity"] == "error")
    for f in findings:
        print(f"{f['file']}:{f['line']}: {f['severity']}: [{f['rule']}] {f['message']}")
    print(f"{len(files)} migration(s), {errors} error(s), {len(findings) - errors} warning(s)")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        with open(os.path.join(args.output_dir, "migration-lint.json"), "w", encoding="utf-8") as fh:
            json.dump({"files": files, "errors": errors, "warnings": len(findings) - errors,
                       "findings": findings}, fh, indent=2)
            fh.write("\n")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
