#!/usr/bin/env python3
"""Summarise application logs by level and by recurring message.

Usage:
  log_summary.py --input-dir LOGS [--output-dir OUT] [--top 10]

Reads every *.log, *.txt and *.jsonl file (plain text or one JSON object per
line with a "level"/"severity"/"lvl" field and a "msg"/"message" field).
Messages are grouped after replacing numbers, hex ids, UUIDs, IPs and quoted
values with placeholders, so "user 42 not found" and "user 97 not found" count
as one pattern. Writes OUT/log-summary.json and OUT/log-summary.md.
Exit status: 0 on success, 2 on bad usage or when no log file is found.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys
from collections import Counter

LEVELS = ["TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"]
ALIASES = {"WARNING": "WARN", "ERR": "ERROR", "CRITICAL": "FATAL", "CRIT": "FATAL",
           "PANIC": "FATAL", "SEVERE": "ERROR", "NOTICE": "INFO", "DBG": "DEBUG", "TRC": "TRACE"}
LEVEL_WORD = re.compile(r"\b(TRACE|DEBUG|DBG|INFO|NOTICE|WARN|WARNING|ERROR|ERR|SEVERE|FATAL|CRITICAL|CRIT|PANIC)\b", re.I)
TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?")
NORMALISERS = [
    (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", re.I), "<uuid>"),
    (re.compile(r"\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b"), "<ip>"),
    (re.compile(r"\b0x[0-9a-f]+\b|\b[0-9a-f]{12,}\b", re.I), "<hex>"),
    (re.compile(r"\"[^\"]*\"|'[^']*'"), "<str>"),
    (re.compile(r"\b\d+(?:\.\d+)?(?:ms|s|kb|mb|gb)?\b", re.I), "<n>"),
]


def normalise(msg: str) -> str:
    for rx, repl in NORMALISERS:
        msg = rx.sub(repl, msg)
    return re.sub(r"\s+", " ", msg).strip()[:200]


def canon(level: str) -> str:
    level = level.upper()
    return ALIASES.get(level, level) if ALIASES.get(level, level) in LEVELS else "UNKNOWN"


def parse_line(line: str) -> tuple[str, str, str]:
    line = line.rstrip("\n")
    if line.startswith("{"):
        try:
            obj = json.loads(line)
        except json.JSONDecodeError:
            obj = None
        if isinstance(obj, dict):
            lvl = str(obj.get("level") or obj.get("severity") or obj.get("lvl") or "")
            msg = str(obj.get("msg") or obj.get("message") or "")
            ts = str(obj.get("time") or obj.get("timestamp") or obj.get("ts") or "")
            return canon(lvl) if lvl else "UNKNOWN", msg, ts
    ts_m = TIMESTAMP.search(line)
    lvl_m = LEVEL_WORD.search(line[:120])
    if not lvl_m:
        return "UNKNOWN", line, ts_m.group(0) if ts_m else ""
    msg = line[lvl_m.end():].lstrip(" ]:|-\t")
    return canon(lvl_m.group(1)), msg, ts_m.group(0) if ts_m else ""


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Summarise logs by level.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    ap.add_argument("--top", type=int, default=10, help="number of top error/warning patterns")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    if args.top < 1:
        print("error: --top must be at least 1", file=sys.stderr)
        return 2

    counts: Counter = Counter()
    patterns: dict[str, Counter] = {"ERROR": Counter(), "WARN": Counter(), "FATAL": Counter()}
    first_ts = last_ts = ""
    files = 0
    for dirpath, dirnames, filenames in os.walk(args.input_dir):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith((".log", ".txt", ".jsonl")):
                continue
            files += 1
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as fh:
                for line in fh:
                    if not line.strip():
                        continue
                    level, msg, ts = parse_line(line)
                    counts[level] += 1
                    if level in patterns:
                        patterns[level][normalise(msg)] += 1
                    if ts:
                        first_ts = min(first_ts, ts) if first_ts else ts
                        last_ts = max(last_ts, ts)
    if files == 0:
        print(f"error: no .log, .txt or .jsonl files in {args.input_dir}", file=sys.stderr)
        return 2

    total = sum(counts.values())
    by_level = {lvl: counts.get(lvl, 0) for lvl in LEVELS + ["UNKNOWN"]}
    top = {lvl: [{"pattern": p, "count": n} for p, n in c.most_common(args.top)]
           for lvl, c in patterns.items()}
    summary = {"files": files, "lines": total, "first_timestamp": first_ts,
               "last_timestamp": last_ts, "by_level": by_level, "top_patterns": top}
    md = ["# Log summary", "", f"{total} lines in {files} file(s)"
          + (f", {first_ts} .. {last_ts}" if first_ts else ""), "",
          "| Level | Lines | Share |", "|---|---|---|"]
    for lvl, n in by_level.items():
        if n:
            md.append(f"| {lvl} | {n} | {100 * n / total:.1f}% |")
    for lvl in ("FATAL", "ERROR", "WARN"):
        if top[lvl]:
            md += ["", f"## Top {lvl} patterns", ""]
            md += [f"- {t['count']} x `{t['pattern']}`" for t in top[lvl]]
    text = "\n".join(md) + "\n"
    print(text, end="")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        with open(os.path.join(args.output_dir, "log-summary.json"), "w", encoding="utf-8") as fh:
            json.dump(summary, fh, indent=2)
            fh.write("\n")
        with open(os.path.join(args.output_dir, "log-summary.md"), "w", encoding="utf-8") as fh:
            fh.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
