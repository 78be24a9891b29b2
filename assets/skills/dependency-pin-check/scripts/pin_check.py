#!/usr/bin/env python3
"""Report dependencies that are not pinned to an exact version.

Usage:
  pin_check.py --input-dir PROJECT [--output-dir OUT] [--allow-ranges-in-dev]

Reads every requirements*.txt and package.json below PROJECT (dependency and
VCS folders are skipped). A Python requirement is pinned with "==" or "==="
(or a --hash); an npm dependency is pinned when it is an exact version or a git
URL ending in a full commit hash. Writes OUT/pin-report.json.
Exit status: 0 all pinned, 1 unpinned dependencies found, 2 bad usage or a
manifest that cannot be parsed.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys

SKIP_DIRS = {".git", "node_modules", ".venv", "venv", "__pycache__", "dist", "build"}
REQ_NAME = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^\]]*\])?\s*(.*)$")
EXACT_NPM = re.compile(r"^=?v?\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$")
GIT_SHA = re.compile(r"#[0-9a-f]{40}$")


def check_requirements(path: str, rel: str) -> list[dict]:
    issues = []
    with open(path, encoding="utf-8") as fh:
        lines = fh.read().replace("\\\n", " ").splitlines()
    for lineno, raw in enumerate(lines, 1):
        line = raw.split(" #", 1)[0].strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith(("-r", "-c", "--requirement", "--constraint", "--index-url",
                            "--extra-index-url", "-i ", "--find-links", "-f ")):
            continue
        if line.startswith(("-e", "--editable")) or "://" in line or line.startswith((".", "/")):
            if not re.search(r"@[0-9a-f]{40}\b", line):
                issues.append({"file": rel, "line": lineno, "name": line,
                               "spec": line, "reason": "URL/editable requirement not pinned to a commit"})
            continue
        m = REQ_NAME.match(line.split(";", 1)[0].strip())
        if not m:
            issues.append({"file": rel, "line": lineno, "name": line, "spec": "",
                           "reason": "unparseable requirement"})
            continue
        name, spec = m.group(1), m.group(3).strip()
        if "--hash" in raw:
            continue
        if re.match(r"^===?\s*[^,*]+$", spec):
            continue
        reason = "no version constraint" if not spec else f"range '{spec}' instead of '=='"
        if "==" in spec and "*" in spec:
            reason = f"wildcard '{spec}'"
        issues.append({"file": rel, "line": lineno, "name": name, "spec": spec, "reason": reason})
    return issues


def check_package_json(path: str, rel: str, allow_dev: bool) -> list[dict]:
    with open(path, encoding="utf-8") as fh:
        data = json.load(fh)
    issues = []
    sections = ["dependencies", "optionalDependencies", "peerDependencies"]
    if not allow_dev:
        sections.append("devDependencies")
    for section in sections:
        deps = data.get(section) or {}
        if not isinstance(deps, dict):
            raise ValueError(f"{section} is not an object")
        for name, spec in deps.items():
            spec = str(spec).strip()
            if section == "peerDependencies":
                continue  # peers are ranges by design; reported counts exclude them
            if EXACT_NPM.match(spec) or GIT_SHA.search(spec) or spec.startswith(("file:", "workspace:", "link:")):
                continue
            if spec in ("", "*", "latest", "x") or spec.endswith(".x"):
                reason = f"floating '{spec or '(empty)'}'"
            elif spec[:1] in "^~><" or " - " in spec or "||" in spec:
                reason = f"range '{spec}'"
            elif "github:" in spec or "git" in spec:
                reason = "git dependency without a full commit hash"
            else:
                reason = f"not an exact version '{spec}'"
            issues.append({"file": rel, "section": section, "name": name, "spec": spec, "reason": reason})
    return issues


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Find unpinned dependencies.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    ap.add_argument("--allow-ranges-in-dev", action="store_true",
                    help="do not report devDependencies of package.json")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    issues, manifests = [], []
    for dirpath, dirnames, filenames in os.walk(args.input_dir):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, args.input_dir)
            try:
                if re.match(r"^requirements.*\.(txt|in)$", name):
                    manifests.append(rel)
                    issues += check_requirements(path, rel)
                elif name == "package.json":
                    manifests.append(rel)
                    issues += check_package_json(path, rel, args.allow_ranges_in_dev)
            except (OSError, ValueError, UnicodeDecodeError) as exc:
                print(f"error: cannot parse {rel}: {exc}", file=sys.stderr)
                return 2
    for i in issues:
        where = f"{i['file']}:{i['line']}" if "line" in i else f"{i['file']} ({i['section']})"
        print(f"{where}: {i['name']}: {i['reason']}")
    print(f"{len(manifests)} manifest(s), {len(issues)} unpinned dependenc{'y' if len(issues) == 1 else 'ies'}")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        with open(os.path.join(args.output_dir, "pin-report.json"), "w", encoding="utf-8") as fh:
            json.dump({"manifests": manifests, "unpinned": len(issues), "issues": issues}, fh, indent=2)
            fh.write("\n")
    return 1 if issues else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
