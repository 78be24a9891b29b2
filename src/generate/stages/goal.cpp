/*
 * Assembles the Chinese goal text by appending fixed passages and formatted values in a set order.
 * One entry point takes name, description and probe report from the options and the version from
 * the superpowers library, then leaves the wording to the text builder. That builder adds the
 * probe evidence, itself made of bullets and nested lists, only when it is given a report. The
 * text functions depend on their arguments alone, so equal inputs give equal text, which
 * comparison with stored texts relies on.
 */
#include "generate/stages/goal.h"

#include "base/format.h"
#include "generate/generate.h"
#include "superpowers/superpowers.h"

namespace tarnwick::generate {

// Appends to out and leaves earlier text alone. The label "需求" with the single item "UTF-8" adds
// "- 需求:" and, on the next line, "  - UTF-8". Items are not escaped, so a line break inside one
// would break the list layout.
void writeGoalList(std::string& out, const std::string& label, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += base::Sprintf("- %s:\n", label);
  for (const auto& item : items) out += base::Sprintf("  - %s\n", item);
}

// An empty field or list leaves no label behind, so a summary with nothing in it gives an empty
// string.
std::string formatBrainstormProbeForGoal(const BrainstormProbeReport& report) {
  const auto& s = report.Summary;
  std::string out;
  if (!s.ValidatedUnderstanding.empty()) out += base::Sprintf("- 理解：%s\n", s.ValidatedUnderstanding);
  if (!s.RecommendedApproach.empty()) out += base::Sprintf("- 建议方案：%s\n", s.RecommendedApproach);
  writeGoalList(out, "需求", s.KeyRequirements);
  writeGoalList(out, "风险 / 假设", s.Risks);
  writeGoalList(out, "待确认问题", s.OpenQuestions);
  writeGoalList(out, "验收检查", s.AcceptanceChecks);
  return out;
}

std::string buildSkillGenerationGoalText(const std::string& skillDir, const std::string& name,
                                         const std::string& description, const BrainstormProbeReport* report,
                                         const std::string& superpowersVersion) {
  // The values follow the placeholders, not the parameter list: name and description come before
  // skillDir. The description goes in unchanged, line breaks included.
  std::string g = base::Sprintf(
      "实现 skill '%s'：%s\n\n"
      "skill 脚手架目录：%s\n"
      "Superpowers 版本：%s\n\n"
      "语言要求：遵循本次 Claude 调用开头的 LANGUAGE_INSTRUCTION；命令、路径、代码符号、API 名称和必要的格式字段保持原文。\n\n",
      name, description, skillDir, superpowersVersion);
  // Tests the pointer, not the content: a report with an empty summary still gets the heading and
  // the closing paragraph, with no bullets between them.
  if (report != nullptr) {
    g += "快速 brainstorm probe 证据：\n";
    g += formatBrainstormProbeForGoal(*report);
    g += "\n在 intake 阶段使用这些证据。如果 probe 暴露了待确认问题，请记录合理假设，并把这些选择设计成明确、易于用户修正的行为。\n\n";
  }
  // Step 4 keeps shell commands out of the loop because the validate, test and verify gates run
  // after it, outside the loop.
  g +=
      "你必须：\n"
      "1. 理解 skill 的目标、输入、输出和验收标准（intake/brainstorm phase）\n"
      "2. 编写详细的实现计划，拆分为原子化的 TDD 任务（plan phase）\n"
      "3. 严格按照 TDD（RED-GREEN-REFACTOR）实现（execute phase）\n"
      "4. 静态检查 SKILL.md、skill.contract.yaml、scripts、fixtures 和 evals，修复明显的 schema 或逻辑问题；"
      "不要在 loop 内运行 shell 命令，外层 tarnwick 会在 loop 后运行 validate/test/verify gates（verify phase）\n"
      "5. 评审完整实现的质量（review phase）\n"
      "\n"
      "需要实现的文件：\n";
  // Each path is given with skillDir in front, so the text names the files in full and not
  // relative to some working directory.
  g += base::Sprintf("- %s/%s — skill 文档，包含触发条件、I/O contract、用法\n", skillDir, "SKILL.md");
  g += base::Sprintf("- %s/%s — 可执行 contract（task_type、entrypoint、inputs、outputs、invariants）\n", skillDir,
                     "skill.contract.yaml");
  g += base::Sprintf("- %s/%s — 核心实现\n", skillDir, "scripts/run.py");
  g += base::Sprintf("- %s/%s — 测试数据文件\n", skillDir, "fixtures/");
  g += base::Sprintf("- %s/%s — verification suite，至少包含 3 个 checks\n", skillDir, "evals/smoke.yaml");
  // Appended directly, not through Sprintf, as it has no values to fill in. The ${output_dir} in
  // the examples must reach the reader literally, because it belongs to the contract and suite
  // syntax being shown.
  g +=
      "\n"
      "verification suite 约束：\n"
      "- skill.contract.yaml 的 inputs[] 和 outputs[] 每一项都必须有 name 和 type；输出文件的 type 用 file，"
      "输出目录用 directory，字符串参数用 string；不要省略 outputs[].type。\n"
      "- contract 中的文件输出还要给出 path，例如 path: ${output_dir}/interfaces.json。\n"
      "- scripts/run.py 必须能作为 Python 3 编译：不要在变量第一次被读取之后才声明 global；把 target_module "
      "这类运行参数作为局部变量传给函数；最终 gates 会运行 python3 scripts/run.py，出现 SyntaxError 即失败。\n"
      "- evals/smoke.yaml 只能使用当前 tarnwick 支持的 check 类型：file_exists、file_contains、json_equals、"
      "json_array_min_items、skill_eval。\n"
      "- expected_exit_codes 是 suite 的顶层字段，不是 check 类型。\n"
      "- file_contains 的 contains 必须是字符串组成的 YAML 列表，不能是标量；正确示例：contains: [\"Interface Name\"]。\n"
      "- json_equals 和 json_array_min_items 使用 JSON Pointer 字段 pointer，例如 pointer: /interfaces。\n"
      "- json_equals 使用字段 equals；不要用 expected、value 或 actual 代替。\n"
      "- json_equals 的正确示例：\n"
      "  - id: module-name\n"
      "    type: json_equals\n"
      "    path: ${output_dir}/interfaces.json\n"
      "    pointer: /module\n"
      "    equals: \"csv-to-json\"\n"
      "- json_array_min_items 的正确示例：\n"
      "  - id: interfaces-count\n"
      "    type: json_array_min_items\n"
      "    path: ${output_dir}/interfaces.json\n"
      "    pointer: /interfaces\n"
      "    min_items: 1\n"
      "- 不要使用不支持的 check 类型：exit_code、json_field_exists、json_assert、json_contains、json_not_contains。\n"
      "- 如果某个业务断言无法用支持的 check 表达，就修改 scripts/run.py 的输出结构，并用 json_equals、"
      "json_array_min_items、file_contains 或 skill_eval 验证。\n";
  return g;
}

// An unset probe report gives a null pointer here, which drops the evidence block. The pointer is
// only borrowed for the call; opts keeps the report.
std::string buildSkillGenerationGoal(const std::string& skillDir, const Options& opts) {
  return buildSkillGenerationGoalText(skillDir, opts.Name, opts.Description, opts.BrainstormProbeReport.get(),
                                      superpowers::Version());
}

}  // namespace tarnwick::generate
