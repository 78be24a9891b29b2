#!/usr/bin/env python3
"""Lint an OpenAPI 3.x document for problems that break clients and generators.

Usage:
  openapi_lint.py --input-dir SPECS [--output-dir OUT]

Reads every *.json file in SPECS (YAML too, when PyYAML happens to be
installed). Errors: missing openapi/info fields, duplicate or missing
operationId, path template parameters not declared as "in: path" (or declared
but absent from the template), path parameters not required, operations
without any 2xx/3xx/default response, local $ref targets that do not exist.
Warnings: missing summary, no 4xx response, missing tags.
Writes OUT/openapi-lint.json. Exit status: 0 no errors, 1 errors, 2 bad usage
or unreadable document.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load(path: str):
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    if path.endswith(".json"):
        return json.loads(text)
    try:
        import yaml  # optional; the JSON path needs nothing outside the standard library
    except ImportError:
        raise ValueError("YAML needs PyYAML; convert with: python3 -c 'import json,yaml,sys; "
                         "print(json.dumps(yaml.safe_load(sys.stdin)))' < api.yaml > api.json")
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as exc:
        raise ValueError(f"invalid YAML: {exc}") from exc


def resolve_ref(doc, ref: str) -> bool:
    if not ref.startswith("#/"):
        return True  # external references are out of scope
    node = doc
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            return False
        node = node[part]
    return True


def walk_refs(node, where, doc, out):
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str) and not resolve_ref(doc, ref):
            out.append(("error", "unresolved-ref", where, f"$ref {ref} does not resolve"))
        for k, v in node.items():
            walk_refs(v, f"{where}/{k}", doc, out)
    elif isinstance(node, list):
        for i, v in enumerate(node):
            walk_refs(v, f"{where}/{i}", doc, out)


def deref(doc, obj):
    while isinstance(obj, dict) and isinstance(obj.get("$ref"), str) and resolve_ref(doc, obj["$ref"]):
        node = doc
        for part in obj["$ref"][2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        obj = node
    return obj


def lint(doc) -> list[tuple[str, str, str, str]]:
    out = []
    if not isinstance(doc, dict):
        return [("error", "not-an-object", "/", "document is not an object")]
    if not str(doc.get("openapi", "")).startswith("3."):
        out.append(("error", "openapi-version", "/openapi", "openapi must be a 3.x version string"))
    info = doc.get("info") if isinstance(doc.get("info"), dict) else {}
    for key in ("title", "version"):
        if not info.get(key):
            out.append(("error", "info-field", f"/info/{key}", f"info.{key} is required"))
    seen_ids = {}
    paths = doc.get("paths") or {}
    if not isinstance(paths, dict):
        return out + [("error", "paths", "/paths", "paths must be an object")]
    for path, item in paths.items():
        if not isinstance(item, dict):
            out.append(("error", "paths", path, "path item must be an object"))
            continue
        template = set(re.findall(r"\{([^}]+)\}", path))
        shared = [deref(doc, p) for p in item.get("parameters", [])]
        for method in METHODS:
            op = item.get(method)
            if not isinstance(op, dict):
                continue
            where = f"{method.upper()} {path}"
            op_id = op.get("operationId")
            if not op_id:
                out.append(("error", "operation-id", where, "operationId is missing"))
            elif op_id in seen_ids:
                out.append(("error", "operation-id", where, f"operationId {op_id} duplicates {seen_ids[op_id]}"))
            else:
                seen_ids[op_id] = where
            if not op.get("summary"):
                out.append(("warning", "summary", where, "summary is missing"))
            if not op.get("tags"):
                out.append(("warning", "tags", where, "no tags; generated clients group by tag"))
            params = shared + [deref(doc, p) for p in op.get("parameters", [])]
            declared = {p.get("name") for p in params if isinstance(p, dict) and p.get("in") == "path"}
            for name in sorted(template - declared):
                out.append(("error", "path-params", where, f"path parameter {{{name}}} is not declared"))
            for name in sorted(declared - template):
                out.append(("error", "path-params", where, f"parameter {name} is in: path but not in the template"))
            for p in params:
                if isinstance(p, dict) and p.get("in") == "path" and p.get("required") is not True:
                    out.append(("error", "path-params", where, f"path parameter {p.get('name')} must be required: true"))
            codes = [str(c) for c in (op.get("responses") or {})]
            if not any(c == "default" or c[:1] in "23" for c in codes):
                out.append(("error", "responses", where, "no success (2xx/3xx) or default response"))
            if not any(c[:1] == "4" or c == "4XX" for c in codes):
                out.append(("warning", "responses", where, "no 4xx response documented"))
    walk_refs(doc, "", doc, out)
    return out


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Lint OpenAPI 3 documents.")
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.input_dir):
        print(f"error: input directory not found: {args.input_dir}", file=sys.stderr)
        return 2
    names = sorted(n for n in os.listdir(args.input_dir) if n.endswith((".json", ".yaml", ".yml")))
    if not names:
        print(f"error: no .json/.yaml documents in {args.input_dir}", file=sys.stderr)
        return 2
    findings = []
    for name in names:
        try:
            doc = load(os.path.join(args.input_dir, name))
        except (OSError, ValueError) as exc:
            print(f"error: cannot read {name}: {exc}", file=sys.stderr)
            return 2
        for severity, rule, where, message in lint(doc):
            findings.append({"file": name, "severity": severity, "rule": rule,
                             "where": where, "message": message})
    errors = sum(1 for f in findings if f["severity"] == "error")
    for f in findings:
        print(f"{f['file']}: {f['severity']}: {f['where']}: {f['message']}")
    print(f"{len(names)} document(s), {errors} error(s), {len(findings) - errors} warning(s)")
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        with open(os.path.join(args.output_dir, "openapi-lint.json"), "w", encoding="utf-8") as fh:
            json.dump({"documents": names, "errors": errors, "warnings": len(findings) - errors,
                       "findings": findings}, fh, indent=2)
            fh.write("\n")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
