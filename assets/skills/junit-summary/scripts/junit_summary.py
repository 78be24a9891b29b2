#!/usr/bin/env python3
"""Summarise JUnit-style XML test reports.

Usage:
  junit_summary.py --input-dir REPORTS [--output-dir OUT] [--slowest 5] [--no-fail]

Reads every *.xml file holding <testsuites> or <testsuite> elements (as written
by pytest --junitxml, Maven Surefire, Gradle, Jest/Vitest reporters, go-junit-report,
ctest --output-junit). Counts passed, failed, errored and skipped test cases,
lists failures with their first message line, and the slowest cases.
Writes OUT/junit-summary.json and OUT/junit-summary.md.
Exit status: 0 all passed (or --no-fail), 1 failures or errors, 2 bad usage or
no readable report.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import xml.etree.ElementTree as ET


def first_line(text: str) -> str:
    for line in (text or "").splitlines():
        if line.strip():
            return line.strip()[:300]
    return ""


def collect(path: str) -> list[dict]:
    root = ET.parse(path).getroot()
    suites = root.iter("testsuite")          # includes root itself and nested suites
    cases = []
    for suite in suites:
        for case in suite.findall("testcase"):
            status, message = "passed", ""
            for tag in ("failure", "error"):
                el = case.find(tag)
                if el is not None:
                    status = "failed" if tag == "failure" else "error"
                    message = first_line(el.get("message") or "") or first_line(el.text or "")
                    break
            else:
                if case.find("skipped") is not None:
                    status = "skipped"
                    message = first_line(case.find("skipped").get("message") or "")
            try:
                seconds = float(case.get("time") or 0)
            except ValueError:
                seconds = 0.0
            cases.append({"suite": suite.get("name", ""), "class": case.get("classname", ""),
                          "name": case.get("name", ""), "status": status, "time": seconds,
                          "message": message, "report": os.path.basename(path)})
    return cases


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Summarise JUnit XML reports.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    ap.add_argument("--slowest", type=int, default=5)
    ap.add_argument("--no-fail", action="store_true", help="exit 0 even when tests failed")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    cases, reports = [], 0
    for dirpath, dirnames, filenames in os.walk(args.input_dir):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.lower().endswith(".xml"):
                continue
            path = os.path.join(dirpath, name)
            try:
                found = collect(path)
            except ET.ParseError as exc:
                print(f"error: {os.path.relpath(path, args.input_dir)} is not valid XML: {exc}", file=sys.stderr)
                return 2
            reports += 1
            cases += found
    if not reports:
        print(f"error: no .xml test reports in {args.input_dir}", file=sys.stderr)
        return 2

    totals = {s: sum(1 for c in cases if c["status"] == s) for s in ("passed", "failed", "error", "skipped")}
    totals["total"] = len(cases)
    totals["time"] = round(sum(c["time"] for c in cases), 3)
    broken = [c for c in cases if c["status"] in ("failed", "error")]
    slowest = sorted(cases, key=lambda c: c["time"], reverse=True)[:max(args.slowest, 0)]
    md = ["# Test summary", "",
          f"**{totals['total']} tests**: {totals['passed']} passed, {totals['failed']} failed, "
          f"{totals['error']} errors, {totals['skipped']} skipped in {totals['time']:.2f}s", ""]
    if broken:
        md += ["## Failures", ""]
        md += [f"- `{c['class']}.{c['name']}` ({c['status']}): {c['message']}" for c in broken]
        md.append("")
    if slowest:
        md += ["## Slowest", ""] + [f"- {c['time']:.2f}s `{c['class']}.{c['name']}`" for c in slowest]
    text = "\n".join(md) + "\n"
    print(text, end="")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        with open(os.path.join(args.output_dir, "junit-summary.json"), "w", encoding="utf-8") as fh:
            json.dump({"reports": reports, "totals": totals, "failures": broken,
                       "slowest": slowest}, fh, indent=2)
            fh.write("\n")
        with open(os.path.join(args.output_dir, "junit-summary.md"), "w", encoding="utf-8") as fh:
            fh.write(text)
    return 1 if broken and not args.no_fail else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
