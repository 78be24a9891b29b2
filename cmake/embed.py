"""Generates the embedded-tree sources: an assembler file that pulls every file
under assets/ in with .incbin, and a C++ index {path, dir flag, offset, size,
SHA-256} in walk order (per-directory lexical order of names, depth first).
The digests let install record what it wrote without hashing at run time."""

import hashlib
import os
import sys


def walk(root, rel=""):
    here = os.path.join(root, rel) if rel else root
    for name in sorted(os.listdir(here), key=lambda n: n.encode("utf-8", "surrogateescape")):
        path = os.path.join(here, name)
        relpath = f"{rel}/{name}" if rel else name
        if os.path.islink(path):
            # Links are not part of a tree: embed what they name as a file.
            if os.path.isdir(path):
                continue
        if os.path.isdir(path):
            yield relpath, True, path
            yield from walk(root, relpath)
        elif os.path.isfile(path):
            yield relpath, False, path


def c_string(s):
    out = []
    for b in s.encode("utf-8", "surrogateescape"):
        if b in (0x22, 0x5C):
            out.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def main():
    assets, out_s, out_cpp = sys.argv[1:4]
    entries = list(walk(assets)) if os.path.isdir(assets) else []
    offset = 0
    asm = [
        '.section .rodata.tarnwick_embed,"a",@progbits',
        ".balign 16",
        ".globl tarnwick_embed_blob",
        "tarnwick_embed_blob:",
    ]
    index = []
    for rel, is_dir, path in entries:
        if is_dir:
            index.append((rel, True, 0, 0, ""))
            continue
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        if size:
            asm.append(".incbin " + c_string(os.path.abspath(path)))
        index.append((rel, False, offset, size, hashlib.sha256(data).hexdigest()))
        offset += size
    asm.append(".byte 0")
    asm.append('.section .note.GNU-stack,"",@progbits')

    cpp = [
        "// Generated from assets/ at build time. Do not edit.",
        "#include <cstddef>",
        '#include "embed/generated_index.h"',
        'extern "C" const char tarnwick_embed_blob[];',
        "namespace tarnwick::embed::generated {",
        "const char* Blob() { return tarnwick_embed_blob; }",
        "const IndexEntry kIndex[] = {",
    ]
    for rel, is_dir, off, size, digest in index:
        cpp.append(f"  {{{c_string(rel)}, {len(rel.encode('utf-8', 'surrogateescape'))}, "
                   f"{'true' if is_dir else 'false'}, {off}, {size}, \"{digest}\"}},")
    if not index:
        cpp.append('  {"", 0, true, 0, 0, ""},')
    cpp.append("};")
    cpp.append(f"const size_t kIndexSize = {len(index)};")
    cpp.append("}  // namespace tarnwick::embed::generated")

    for path, text in ((out_s, "\n".join(asm) + "\n"), (out_cpp, "\n".join(cpp) + "\n")):
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


if __name__ == "__main__":
    main()
