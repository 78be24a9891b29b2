#!/usr/bin/env python3
"""Fails when a component includes another component it does not declare.

Run as: check_deps.py <source dir>
Each src/<component>/ directory (sub-folders included) is read for
`#include "<other>/..."` lines, where <other> is another directory of src/.
Every such <other> must be named, as tw_<other>, in the DEPS of the
component's own tw_component(...) call in <source dir>/CMakeLists.txt. Only
direct DEPS count: a component reached through another one is not declared.
"""

import os
import re
import sys

COMPONENT_CALL = re.compile(r"^\s*tw_component\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.MULTILINE)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.MULTILINE)
SOURCE_SUFFIXES = (".h", ".cpp")


def declared_deps(cmake_text):
    """Component name -> the component names its DEPS list (tw_ prefix dropped)."""
    deps = {}
    for match in COMPONENT_CALL.finditer(cmake_text):
        name, args = match.group(1), re.sub(r"#[^\n]*", "", match.group(2)).split()
        listed = set()
        if "DEPS" in args:
            for token in args[args.index("DEPS") + 1:]:
                if token.isupper():  # the next keyword ends the list
                    break
                if token.startswith("tw_"):
                    listed.add(token[len("tw_"):])
        deps[name] = listed
    return deps


def sources(component_dir):
    """Every header and source below the directory, in a stable order."""
    found = []
    for root, dirs, files in os.walk(component_dir):
        dirs.sort()
        found.extend(os.path.join(root, f) for f in sorted(files) if f.endswith(SOURCE_SUFFIXES))
    return found


def problems(source_dir):
    """The undeclared includes below <source_dir>/src, as readable lines."""
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        deps = declared_deps(f.read())
    src = os.path.join(source_dir, "src")
    components = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    found = []
    for component in components:
        if component not in deps:
            found.append("src/%s: no tw_component(%s ...) in CMakeLists.txt" % (component, component))
            continue
        for path in sources(os.path.join(src, component)):
            with open(path, encoding="utf-8", errors="replace") as f:
                included = set(INCLUDE.findall(f.read()))
            for other in sorted(included):
                if other != component and other in components and other not in deps[component]:
                    found.append("%s: %s includes %s/ but does not declare tw_%s in its DEPS" %
                                 (os.path.relpath(path, source_dir), component, other, other))
    return found


def main():
    if len(sys.argv) != 2:
        print("usage: check_deps.py <source dir>", file=sys.stderr)
        return 2
    found = problems(sys.argv[1])
    if found:
        print("%d undeclared component dependencies:\n  %s" % (len(found), "\n  ".join(found)), file=sys.stderr)
        return 1
    print("every component declares what it includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
