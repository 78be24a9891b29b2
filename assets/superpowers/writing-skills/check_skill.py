#!/usr/bin/env python3
"""Structural check of a skill directory (standard library only).

Usage: python3 check_skill.py <skill dir> [<skill dir> ...]

Checks the SKILL.md front matter and sections, looks for template
leftovers, and, when scripts/ holds files, that a contract and at least
one eval suite exist and that the paths they name are present. Prints one
line per problem; exit status 0 when no problem was found, 1 otherwise,
2 on a usage error.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

SPLIT = re.compile(r"\A---[ \t]*\n(.*?)\n---[ \t]*\n(.*)\Z", re.S)
TRIGGERS = ("When to", "when to", "Activate", "Use when", "Trigger")
PATTERNS = ("```", "    ", "## Workflow", "## Quality Gates", "## Core Patterns", "## Failure Modes")
LEFTOVERS = ("[describe", "[name]", "[description of", "describe what this skill does", "lorem ipsum")
NAME_RE = re.compile(r"^[a-z0-9][a-z0-9-]*$")


def front_matter_fields(text: str) -> dict[str, str]:
    """Top-level 'key: value' pairs; folded or block values count as present."""
    fields: dict[str, str] = {}
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z_][\w-]*)\s*:\s*(.*)$", line)
        if m:
            fields[m.group(1)] = m.group(2).strip().strip("'\"") or "(block)"
    return fields


def yaml_scalar(text: str, key: str) -> str | None:
    m = re.search(rf"^\s*{re.escape(key)}\s*:\s*(\S.*?)\s*$", text, re.M)
    return m.group(1).strip("'\"") if m else None


def dataset_paths(contract_text: str) -> list[str]:
    """The 'path' values of the items under the top-level 'datasets' key."""
    paths: list[str] = []
    inside = False
    for line in contract_text.splitlines():
        if re.match(r"^\S", line):
            inside = line.split(":", 1)[0].strip() == "datasets"
            continue
        m = re.match(r"^\s*(?:-\s*)?path\s*:\s*(\S+)\s*$", line)
        if inside and m:
            paths.append(m.group(1))
    return paths


def check_skill(skill: Path) -> list[str]:
    problems: list[str] = []
    doc = skill / "SKILL.md"
    if not doc.is_file():
        return [f"{skill}: no SKILL.md"]
    text = doc.read_text(encoding="utf-8").replace("\r\n", "\n")
    m = SPLIT.match(text)
    if not m:
        problems.append(f"{doc}: must start with YAML front matter between '---' lines")
        body = text.strip()
    else:
        fields = front_matter_fields(m.group(1))
        body = m.group(2).strip()
        name = fields.get("name", "")
        if not name:
            problems.append(f"{doc}: front matter has no name")
        elif name != skill.name:
            problems.append(f"{doc}: name '{name}' differs from directory '{skill.name}'")
        elif not NAME_RE.match(name):
            problems.append(f"{doc}: name '{name}' should be lowercase letters, digits and hyphens")
        if not fields.get("description"):
            problems.append(f"{doc}: front matter has no description")
    if len(body.encode("utf-8")) <= 50:
        problems.append(f"{doc}: body is too short")
    if not any(t in body for t in TRIGGERS):
        problems.append(f"{doc}: no trigger wording (add a '## When to Use' section)")
    if not any(p in body for p in PATTERNS):
        problems.append(f"{doc}: no workflow steps, code blocks or quality gates")
    lowered = text.lower()
    for phrase in LEFTOVERS:
        if phrase in lowered:
            problems.append(f"{doc}: template leftover '{phrase}'")

    scripts = skill / "scripts"
    has_scripts = scripts.is_dir() and any(p.name != ".gitkeep" for p in scripts.iterdir())
    contract = next((p for p in (skill / "skill.contract.yaml", skill / "contract.yaml") if p.exists()), None)
    if has_scripts and contract is None:
        problems.append(f"{skill}: scripts/ has files but there is no skill.contract.yaml")
    if contract is not None:
        ctext = contract.read_text(encoding="utf-8")
        if yaml_scalar(ctext, "schema") != "tarnwick.contract/v1":
            problems.append(f"{contract}: schema must be tarnwick.contract/v1")
        script = yaml_scalar(ctext, "script")
        if script and not (skill / script).exists():
            problems.append(f"{contract}: entrypoint script {script} does not exist")
        for ds in dataset_paths(ctext):
            target = (skill / ds.strip("'\"")).resolve()
            if skill.resolve() not in (target, *target.parents):
                problems.append(f"{contract}: dataset path {ds} leaves the skill directory")
            elif not target.is_dir():
                problems.append(f"{contract}: dataset path {ds} is not a directory")
    suites = sorted(p for p in (skill / "evals").glob("*") if p.suffix.lower() in (".yaml", ".yml") and p.is_file()) if (skill / "evals").is_dir() else []
    if has_scripts and not suites:
        problems.append(f"{skill}: scripts/ has files but evals/ has no suite")
    for suite in suites:
        stext = suite.read_text(encoding="utf-8")
        if yaml_scalar(stext, "schema") != "tarnwick.eval/v1":
            problems.append(f"{suite}: schema must be tarnwick.eval/v1")
        if "expected_exit_codes" not in stext:
            problems.append(f"{suite}: expected_exit_codes missing")
        ids = re.findall(r"^\s*-\s*id\s*:\s*(\S+)", stext, re.M)
        if not ids:
            problems.append(f"{suite}: no checks")
        dupes = sorted({i for i in ids if ids.count(i) > 1})
        if dupes:
            problems.append(f"{suite}: duplicate check ids {', '.join(dupes)}")
    return problems


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems: list[str] = []
    for arg in argv:
        path = Path(arg)
        if path.is_file():
            path = path.parent
        problems.extend(check_skill(path))
    for p in problems:
        print(p)
    if not problems:
        print("ok: no problems found")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
