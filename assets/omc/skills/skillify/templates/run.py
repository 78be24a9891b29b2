#!/usr/bin/env python3
"""Entry point template for a generated skill.

Reads every *.txt file of --input-dir, counts its non-empty lines, and
writes summary.json into --output-dir. Replace count_records() with the
skill's real work; keep the argument names, the exit codes and the
deterministic output.
"""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path


def count_records(path: Path) -> int:
    with path.open(encoding="utf-8") as handle:
        return sum(1 for line in handle if line.strip())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input-dir", type=Path, required=True)
    parser.add_argument("--output-dir", type=Path, required=True)
    args = parser.parse_args(argv)

    if not args.input_dir.is_dir():
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    files = sorted(p for p in args.input_dir.rglob("*.txt") if p.is_file())
    try:
        records = sum(count_records(p) for p in files)
    except (OSError, UnicodeDecodeError) as exc:
        print(f"error: cannot read input: {exc}", file=sys.stderr)
        return 1

    args.output_dir.mkdir(parents=True, exist_ok=True)
    summary = {
        "files": [p.relative_to(args.input_dir).as_posix() for p in files],
        "records": records,
    }
    (args.output_dir / "summary.json").write_text(
        json.dumps(summary, indent=2, sort_keys=True) + "\n", encoding="utf-8"
    )
    print(f"{records} records in {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
