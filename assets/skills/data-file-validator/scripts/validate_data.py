#!/usr/bin/env python3
"""Validate JSON, JSON Lines and CSV/TSV files under a directory.

Usage:
  validate_data.py --input-dir DATA [--output-dir OUT] [--delimiter ,]

Checks: JSON parses (with line and column of the first error); every JSONL line
is one JSON value; CSV has a non-empty, unique header and every row has as many
fields as the header. Writes OUT/validation-report.json. Exit status: 0 when all
files are valid, 1 when any file is invalid, 2 on bad usage.
"""
from __future__ import annotations

import argparse
import csv
import json
import os
import sys

MAX_ERRORS_PER_FILE = 20


def check_json(path: str) -> list[str]:
    try:
        with open(path, encoding="utf-8-sig") as fh:
            json.load(fh)
    except json.JSONDecodeError as exc:
        return [f"line {exc.lineno} column {exc.colno}: {exc.msg}"]
    except UnicodeDecodeError as exc:
        return [f"not UTF-8 at byte {exc.start}"]
    return []


def check_jsonl(path: str) -> list[str]:
    errors = []
    with open(path, encoding="utf-8-sig") as fh:
        for lineno, line in enumerate(fh, 1):
            if not line.strip():
                continue
            try:
                json.loads(line)
            except json.JSONDecodeError as exc:
                errors.append(f"line {lineno}: {exc.msg}")
                if len(errors) >= MAX_ERRORS_PER_FILE:
                    break
    return errors


def check_csv(path: str, delimiter: str) -> list[str]:
    errors = []
    with open(path, encoding="utf-8-sig", newline="") as fh:
        reader = csv.reader(fh, delimiter=delimiter, strict=True)
        try:
            header = next(reader)
        except StopIteration:
            return ["file is empty (no header row)"]
        except csv.Error as exc:
            return [f"header: {exc}"]
        names = [h.strip() for h in header]
        for i, name in enumerate(names, 1):
            if not name:
                errors.append(f"header column {i} is blank")
        dupes = sorted({n for n in names if n and names.count(n) > 1})
        if dupes:
            errors.append(f"duplicate header name(s): {', '.join(dupes)}")
        try:
            for row in reader:
                if not row:
                    continue
                if len(row) != len(header):
                    errors.append(f"line {reader.line_num}: {len(row)} field(s), header has {len(header)}")
                    if len(errors) >= MAX_ERRORS_PER_FILE:
                        break
        except csv.Error as exc:
            errors.append(f"line {reader.line_num}: {exc}")
    return errors


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Validate JSON/JSONL/CSV files.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    ap.add_argument("--delimiter", default=",", help="CSV delimiter (.tsv files always use a tab)")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    if len(args.delimiter) != 1:
        print("error: --delimiter must be a single character", file=sys.stderr)
        return 2

    results = []
    for dirpath, dirnames, filenames in os.walk(args.input_dir):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            ext = os.path.splitext(name)[1].lower()
            try:
                if ext == ".json":
                    kind, errors = "json", check_json(path)
                elif ext in (".jsonl", ".ndjson"):
                    kind, errors = "jsonl", check_jsonl(path)
                elif ext in (".csv", ".tsv"):
                    kind = "csv"
                    errors = check_csv(path, "\t" if ext == ".tsv" else args.delimiter)
                else:
                    continue
            except UnicodeDecodeError as exc:
                kind, errors = ext.lstrip("."), [f"not UTF-8 at byte {exc.start}"]
            except OSError as exc:
                kind, errors = ext.lstrip("."), [f"cannot read: {exc.strerror}"]
            rel = os.path.relpath(path, args.input_dir)
            results.append({"file": rel, "kind": kind, "valid": not errors, "errors": errors})
            status = "ok" if not errors else "INVALID"
            print(f"{status:8} {rel}")
            for e in errors:
                print(f"         {e}")

    invalid = sum(1 for r in results if not r["valid"])
    print(f"{len(results)} file(s) checked, {invalid} invalid")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        report = {"checked": len(results), "valid": len(results) - invalid,
                  "invalid": invalid, "files": results}
        with open(os.path.join(args.output_dir, "validation-report.json"), "w", encoding="utf-8") as fh:
            json.dump(report, fh, indent=2)
            fh.write("\n")
    return 1 if invalid else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
