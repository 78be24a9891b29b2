#!/usr/bin/env python3
"""Fails when a component includes another component it does not declare.

Run as: check_deps.py <source dir>
Each src/<component>/ directory (sub-folders included) is read for
`#include "<other>/..."` lines, where <other> is another directory of src/.
Every such <other> must be named, as tw_<other>, in the DEPS of the
component's own tw_component(...) call in <source dir>/CMakeLists.txt. Only
direct DEPS count: a component reached through another one is not declared.

A component whose sub-folders are layered (LAYERS) is read once more: a file
in one of its groups includes the component's own headers only from its own
group and the groups below it, so that dependencies point down.

The base layer (src/base/) depends on no component (its DEPS name none) and
knows nothing of Claude Code: no file of it names Claude Code's paths
(FOREIGN_TO_BASE), the variables it or its providers read (PROVIDER_VARIABLE:
CLAUDE_CONFIG_DIR, ANTHROPIC_API_KEY, DEEPSEEK_MODEL, in any letter case) or
the path of the tool's run lock in a Claude directory; claudehome/ is where
they belong.
"""

import os
import re
import sys

COMPONENT_CALL = re.compile(r"^\s*tw_component\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.MULTILINE)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.MULTILINE)
SOURCE_SUFFIXES = (".h", ".cpp")
OWN_INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([^"]+)"', re.MULTILINE)

# The groups of a component's sub-folders, from the top down. A header at the
# component's top level stands as high as the highest group it includes
# (generate/internal.h includes the pipelines' headers, so it is one of them);
# one that includes none (generate/generate.h) may be included from any group.
LAYERS = {"generate": ("pipelines", "stages", "records")}

# Texts that only the component knowing Claude Code's files may hold.
FOREIGN_TO_BASE = (".claude", "install.lock")
# The variables Claude Code and the providers it talks to read: a name that
# starts with one of these words and an underscore.
PROVIDER_VARIABLE = re.compile(r"\b(?:ANTHROPIC|CLAUDE|DEEPSEEK|GLM|BIGMODEL|ZHIPUAI|ZHIPU)_\w*", re.IGNORECASE)
BASE = "base"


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


def own_includes(path, component):
    """The headers of component that the file includes, relative to the component's directory."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return [rest for other, rest in OWN_INCLUDE.findall(f.read()) if other == component]


def layer_problems(src, component, groups):
    """The includes of a layered component that point up, as readable lines."""
    root = os.path.join(src, component)
    rank = {group: i for i, group in enumerate(groups)}  # 0 is the top
    top_level = {}

    def level(header):
        """The rank of one of the component's headers; None when it belongs to no group."""
        group, _, rest = header.partition("/")
        if rest:
            return rank.get(group)
        if header not in top_level:
            top_level[header] = None  # an include cycle ends here
            path = os.path.join(root, header)
            if os.path.isfile(path):
                ranks = [r for r in map(level, own_includes(path, component)) if r is not None]
                top_level[header] = min(ranks) if ranks else None
        return top_level[header]

    found = []
    for group in groups:
        for path in sources(os.path.join(root, group)):
            for header in own_includes(path, component):
                above = level(header)
                if above is not None and above < rank[group]:
                    found.append("%s: %s/%s includes %s/%s, of %s/ above it" %
                                 (os.path.relpath(path, os.path.dirname(src)), component, group, component, header,
                                  groups[above]))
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


def upward_includes(source_dir):
    """The includes of the layered components that point up, as readable lines."""
    src = os.path.join(source_dir, "src")
    found = []
    for component, groups in sorted(LAYERS.items()):
        if os.path.isdir(os.path.join(src, component)):
            found.extend(layer_problems(src, component, groups))
    return found


def base_problems(source_dir):
    """Where the base layer leans on a component or on Claude Code's files, as readable lines."""
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        deps = declared_deps(f.read())
    found = ["CMakeLists.txt: base declares tw_%s in its DEPS; base depends on no component" % d
             for d in sorted(deps.get(BASE, ())) if d != "thirdparty"]
    base_dir = os.path.join(source_dir, "src", BASE)
    if not os.path.isdir(base_dir):
        return found
    for path in sources(base_dir):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                named = [text for text in FOREIGN_TO_BASE if text in line]
                for name in PROVIDER_VARIABLE.findall(line):
                    if name not in named:
                        named.append(name)
                for text in named:
                    found.append("%s:%d: names %s, which only claudehome/ may know" %
                                 (os.path.relpath(path, source_dir), number, text))
    return found


def main():
    if len(sys.argv) != 2:
        print("usage: check_deps.py <source dir>", file=sys.stderr)
        return 2
    found, upward, base = problems(sys.argv[1]), upward_includes(sys.argv[1]), base_problems(sys.argv[1])
    if found:
        print("%d undeclared component dependencies:\n  %s" % (len(found), "\n  ".join(found)), file=sys.stderr)
    if upward:
        print("%d includes that point up:\n  %s" % (len(upward), "\n  ".join(upward)), file=sys.stderr)
    if base:
        print("%d places where base leans on what lies above it:\n  %s" % (len(base), "\n  ".join(base)),
              file=sys.stderr)
    if found or upward or base:
        return 1
    print("every component declares what it includes, the layered ones include downwards, "
          "and base knows no component nor Claude Code's files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
