/*
 * Holds the text that `create` puts into a new skill directory and checks the name that is filled
 * into it. The fixed templates go through base::Sprintf with the name or a title made from it,
 * while the smoke suite and the Python script are used unfilled. The four texts depend on one
 * another: the contract names the script and the fixtures directory, and the suite checks the file
 * the script writes. CheckSkillName has to pass first, because the document functions insert the
 * name without looking at it.
 */
#include "cmd/scaffold_templates.h"

#include <re2/re2.h>

#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/yaml.h"

namespace tarnwick::cmd {

// The slots are filled by position, so moving a %s means changing the argument order in
// SkillDocument too. "When to Activate" and "## Workflow" also satisfy the trigger and pattern
// checks of `test`.
const std::string_view kSkillTemplate = R"TPL(---
name: %s
description: |
  面向 %s 的专用 skill，提供可重复、可验证的执行流程。
license: MIT
compatibility: claude-code, cursor
---

# %s

## When to Activate / 何时使用

当用户需要处理 %s 相关的任务，并且希望得到一套可重复、可验证的执行流程时，使用这个 skill。

不要把它用于无关的请求、闲聊，或者已有更具体的 skill 能够处理的任务。

## Required Inputs / 必要输入

| 输入 | 是否必需 | 说明 |
|---|---|---|
| task | 是 | 用户要完成的具体任务、期望结果和约束。 |

## Workflow / 工作流程

1. 确认目标、期望输出和约束条件。
2. 在做任何修改之前，先检查输入内容。
3. 执行能完成任务的最小、最安全的流程。
4. 对照质量门逐项验证结果。
5. 报告改动内容、已验证的部分和剩余风险。

## Quality Gates / 质量门

报告完成之前，确认以下各项都已满足：

- 输出符合用户要求的格式。
- 必需的文件已在预期位置创建。
- 已考虑边界情况和失败模式。
- 验证已经通过；如有跳过的检查，说明跳过的原因。

## Failure Modes / 失败模式

- 缺少必要输入时，停下来向用户询问。
- 覆盖用户数据之前，先征得用户同意。
- 验证失败时，先修复根本原因，再报告成功。

## References / 参考资料

只添加这个 skill 真正需要的参考资料，关键说明保留在本文件中。
)TPL";

const std::string_view kContractTemplate = R"TPL(schema: tarnwick.contract/v1
name: %s
description: 描述这个 skill 的可执行 contract。
task_type: transform
entrypoint:
  kind: python
  script: scripts/run.py
inputs:
  - name: input_dir
    type: directory
    required: true
    description: 任务的主要输入目录。
outputs:
  - name: output_dir
    type: directory
    required: true
    description: 生成 artifact 的主要输出目录。
invariants:
  - id: happy-path-completes
    severity: error
    description: smoke 路径应无需人工介入即可完成。
datasets:
  - id: smoke
    path: fixtures
    description: 用于确定性验证的最小 fixture。
)TPL";

// The ${...} words stay in the text as they are. All three checks read result.txt: the script's
// line "result: ok" contains both "ok" and "result", so changing that line can break the suite.
const std::string_view kSmokeSuite = R"TPL(schema: tarnwick.eval/v1
name: smoke
description: 这个 skill 的确定性 smoke 验证。
expected_exit_codes:
  - 0
dataset:
  path: fixtures
command:
  args:
    - --input-dir
    - ${input_dir}
    - --output-dir
    - ${output_dir}
checks:
  - id: output-file-exists
    type: file_exists
    path: ${output_dir}/result.txt
  - id: output-confirms-success
    type: file_contains
    path: ${output_dir}/result.txt
    contains:
      - ok
  - id: output-not-empty
    type: file_contains
    path: ${output_dir}/result.txt
    contains:
      - result
)TPL";

// --input-dir is accepted because the smoke suite passes it, but its value is not read.
const std::string_view kRunScript = R"TPL(#!/usr/bin/env python3
from __future__ import annotations

import argparse
from pathlib import Path


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--input-dir", type=Path, default=None)
    parser.add_argument("--output-dir", type=Path, required=True)
    args = parser.parse_args()

    args.output_dir.mkdir(parents=True, exist_ok=True)
    (args.output_dir / "result.txt").write_text("result: ok\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
)TPL";

std::string SkillDocument(std::string_view name) {
  return base::Sprintf(kSkillTemplate, name, name, toTitleCase(name), name);
}

std::string ContractDocument(std::string_view name) { return base::Sprintf(kContractTemplate, name); }

std::string toTitleCase(std::string_view text) {
  // Splitting at runs of blanks drops empty words: "a--b-" becomes "a  b ", then the words "a" and
  // "b", and so "A B".
  std::vector<std::string> words = base::Fields(base::ReplaceAll(text, "-", " "));
  for (std::string& w : words) {
    // The test looks at one byte. A UTF-8 letter beyond ASCII starts with a byte outside a to z,
    // so "émile" is left whole.
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  }
  return base::Join(words, std::string_view(" "));
}

base::Status CheckSkillName(std::string_view name) {
  if (!base::ValidComponentName(name)) {
    return base::Fail(base::Sprintf("invalid skill name %q: it must be one directory name (not empty, "
                                    "\".\" or \"..\", no \"/\" or \"\\\")",
                                    name));
  }
  // Letters and combining marks of any script, decimal digits, "-", "_", ".".
  static const RE2 allowed(R"(^[\p{L}\p{M}\p{Nd}_.\-]+$)");
  // FullMatch also refuses text that is not valid UTF-8, such as "a\xff".
  if (!RE2::FullMatch(name, allowed)) {
    return base::Fail(base::Sprintf(
        "invalid skill name %q: use only letters, digits, \"-\", \"_\" and \".\"", name));
  }
  // The name goes unquoted into "name: <name>" lines; it must come back as
  // the same text, not as null, a bool or a number.
  std::string line = "name: " + std::string(name) + "\n";
  // "123" passes the character rule but parses as a number and is refused here, while "1.2.3"
  // stays text.
  base::Result<base::YamlDoc> doc = base::ParseYaml(line);
  if (!doc || doc->Root().Get("name").Kind() != base::YamlKind::Text ||
      doc->Root().Get("name").Scalar() != name) {
    return base::Fail(base::Sprintf(
        "invalid skill name %q: YAML would not read it back as a name (it looks like null, a bool or a number)",
        name));
  }
  return {};
}

}  // namespace tarnwick::cmd
