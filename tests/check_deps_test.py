#!/usr/bin/env python3
"""Tests of check_deps.py over small fixture trees made in a temporary directory."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_deps.py")

CMAKE = """
tw_component(base DEPS tw_thirdparty)
tw_component(low DEPS tw_base)
# a call over two lines, with a keyword before DEPS
tw_component(mid TEST_TIMEOUT 120 DEPS tw_base
             tw_low)
tw_component(top DEPS tw_base tw_mid)
tw_component(generate DEPS tw_base)
"""


def run(files, cmake=CMAKE):
    """Writes the tree and runs the check on it: (exit code, stderr)."""
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(cmake)
        for name in ("base", "low", "mid", "top", "generate"):
            os.makedirs(os.path.join(root, "src", name), exist_ok=True)
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        return done.returncode, done.stderr


class CheckDepsTest(unittest.TestCase):
    def test_declared_includes_pass(self):
        code, err = run({
            "src/mid/mid.h": '#include "base/error.h"\n#include "low/low.h"\n#include "mid/internal.h"\n',
            "src/top/top.cpp": '#include <string>\n#include "mid/mid.h"\n#include "support/home.h"\n',
            "src/top/sub/deeper/x.cpp": '  #  include "base/fs.h"\n',
            "src/top/notes.txt": '#include "low/low.h"\n',  # not a source file
            "src/low/low_test.cpp": '// #include "top/top.h" in a comment\n',
        })
        self.assertEqual(code, 0, err)

    def test_undeclared_includes_fail_naming_component_file_and_dependency(self):
        cases = [
            # (files, the line the failure must show)
            ({"src/low/low.cpp": '#include "mid/mid.h"\n'},
             "src/low/low.cpp: low includes mid/ but does not declare tw_mid"),
            # Only direct DEPS count: top reaches low only through mid.
            ({"src/top/top.h": '#include "low/low.h"\n'},
             "src/top/top.h: top includes low/ but does not declare tw_low"),
            # Sub-folders are read too, and test files count.
            ({"src/top/stages/run_test.cpp": '#include "low/low.h"\n'},
             "src/top/stages/run_test.cpp: top includes low/ but does not declare tw_low"),
        ]
        for files, line in cases:
            with self.subTest(line=line):
                code, err = run(files)
                self.assertEqual(code, 1, err)
                self.assertIn(line, err)

    def test_every_undeclared_include_is_named(self):
        code, err = run({"src/base/a.h": '#include "low/x.h"\n', "src/base/b.h": '#include "top/y.h"\n'})
        self.assertEqual(code, 1, err)
        self.assertIn("2 undeclared component dependencies", err)
        self.assertIn("tw_low", err)
        self.assertIn("tw_top", err)

    def test_a_component_without_its_cmake_call_fails(self):
        code, err = run({"src/extra/extra.h": '#include "base/error.h"\n'})
        self.assertEqual(code, 1, err)
        self.assertIn("src/extra: no tw_component(extra ...) in CMakeLists.txt", err)

    def test_layered_groups_include_downwards(self):
        # The engine's top-level headers: one that maps the pipelines, one of no group.
        tree = {
            "src/generate/generate.h": '#include "base/error.h"\n',
            "src/generate/internal.h": '#include "generate/generate.h"\n#include "generate/pipelines/run.h"\n',
            "src/generate/pipelines/run.h": '#include "generate/internal.h"\n',  # a cycle through the map
        }
        code, err = run(dict(tree, **{
            "src/generate/pipelines/run.cpp": '#include "generate/stages/step.h"\n#include "generate/records/log.h"\n',
            "src/generate/stages/step.cpp": '#include "generate/generate.h"\n#include "generate/records/log.h"\n'
                                            '#include "generate/stages/deeper/x.h"\n',
            "src/generate/records/log_test.cpp": '#include "generate/records/log.h"\n#include "generate/other/y.h"\n',
        }))
        self.assertEqual(code, 0, err)
        cases = [
            ({"src/generate/stages/step.cpp": '#include "generate/pipelines/run.h"\n'},
             "src/generate/stages/step.cpp: generate/stages includes generate/pipelines/run.h, of pipelines/ above it"),
            # A top-level header stands as high as what it includes.
            ({"src/generate/stages/step.cpp": '#include "generate/internal.h"\n'},
             "src/generate/stages/step.cpp: generate/stages includes generate/internal.h, of pipelines/ above it"),
            # Sub-folders of a group and test files count.
            ({"src/generate/records/deep/log_test.cpp": '#include "generate/stages/step.h"\n'},
             "src/generate/records/deep/log_test.cpp: generate/records includes generate/stages/step.h, of stages/ above "
             "it"),
        ]
        for files, line in cases:
            with self.subTest(line=line):
                code, err = run(dict(tree, **files))
                self.assertEqual(code, 1, err)
                self.assertIn("1 includes that point up:\n  " + line + "\n", err)
                self.assertNotIn("undeclared", err)

    def test_base_names_no_claude_path_nor_variable(self):
        code, err = run({
            "src/base/dirs.cpp": '// the home directory\nstd::string HomeDir();\n',
            "src/base/redact.h": '// settings files a caller hands in; "claude" as a word is no path\n'
                                 '// "MAX_OUTPUT_TOKENS" or "SERVICE_MODEL" is no secret; MY_GLM_HELPER is ours\n',
            "src/base/file_lock.h": '// a lock file at a path the caller names\n',
            "src/low/home.cpp": 'Join(home, ".claude"); getenv("CLAUDE_CONFIG_DIR");\n',  # above base: fine
            "src/low/providers.cpp": '{"ANTHROPIC_BASE_URL", "DEEPSEEK_API_KEY"}; Join(d, "tarnwick", "install.lock");\n',
        })
        self.assertEqual(code, 0, err)
        cases = [
            ({"src/base/dirs.cpp": 'int a;\nreturn Join(home, ".claude");\n'},
             "src/base/dirs.cpp:2: names .claude, which only claudehome/ may know"),
            ({"src/base/sub/env_test.cpp": 'getenv("CLAUDE_CONFIG_DIR");\n'},
             "src/base/sub/env_test.cpp:1: names CLAUDE_CONFIG_DIR, which only claudehome/ may know"),
            ({"src/base/mcp.h": '// reads <home>/.claude.json\n'},
             "src/base/mcp.h:1: names .claude, which only claudehome/ may know"),
            # The provider variables, in a list, a comment or a test, any letter case.
            ({"src/base/redact.cpp": 'static const char* names[] = {\n  "ANTHROPIC_BASE_URL",\n};\n'},
             "src/base/redact.cpp:2: names ANTHROPIC_BASE_URL, which only claudehome/ may know"),
            ({"src/base/redact.h": '// "CLAUDE_MODEL" is no secret\n'},
             "src/base/redact.h:1: names CLAUDE_MODEL, which only claudehome/ may know"),
            ({"src/base/redact_test.cpp": 'IsSecretName("deepseek_api_key");\n'},
             "src/base/redact_test.cpp:1: names deepseek_api_key, which only claudehome/ may know"),
            ({"src/base/env.cpp": 'for (auto n : {"GLM_MODEL"})\n'},
             "src/base/env.cpp:1: names GLM_MODEL, which only claudehome/ may know"),
            ({"src/base/env.cpp": 'getenv("ZHIPUAI_API_KEY");\n'},
             "src/base/env.cpp:1: names ZHIPUAI_API_KEY, which only claudehome/ may know"),
            ({"src/base/env.cpp": 'getenv("BIGMODEL_BASE_URL");\n'},
             "src/base/env.cpp:1: names BIGMODEL_BASE_URL, which only claudehome/ may know"),
            # The run lock's path.
            ({"src/base/file_lock.cpp": 'Join(dir, "tarnwick", "install.lock");\n'},
             "src/base/file_lock.cpp:1: names install.lock, which only claudehome/ may know"),
        ]
        for files, line in cases:
            with self.subTest(line=line):
                code, err = run(files)
                self.assertEqual(code, 1, err)
                self.assertIn("1 places where base leans on what lies above it:\n  " + line + "\n", err)

    def test_base_declares_no_component(self):
        # Declared, so the include check alone would let it pass.
        code, err = run({"src/base/redact.cpp": '#include "low/low.h"\n'},
                        cmake=CMAKE.replace("tw_component(base DEPS tw_thirdparty)",
                                            "tw_component(base DEPS tw_thirdparty tw_low)"))
        self.assertEqual(code, 1, err)
        self.assertIn("CMakeLists.txt: base declares tw_low in its DEPS; base depends on no component", err)


if __name__ == "__main__":
    unittest.main()
