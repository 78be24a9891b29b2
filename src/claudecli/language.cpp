/*
 * Builds the language instruction that goes in front of a prompt, in English or Simplified
 * Chinese. The language is detected anew at each call and selects one of two constant blocks. The
 * prompt is trimmed, its secret values are masked, and it is appended after a blank line.
 */
#include <string>
#include <string_view>

#include "base/redact.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"

namespace tarnwick::claudecli {

namespace {

// Ends at the closing tag without a line break, since the caller adds the separator. Both blocks
// share one shape: opening tag, heading, rules starting with "- ", closing tag.
constexpr std::string_view kEnglishBlock =
    "<LANGUAGE_INSTRUCTION>\n"
    "Response language for this Claude invocation: English.\n"
    "- Write all user-facing prose in English: summaries, questions, recommendations, generated "
    "documentation, progress notes and final reports.\n"
    "- This applies even when the prompt, embedded workflow guidance or retrieved skill material "
    "is written in another language.\n"
    "- Write human-readable JSON and YAML string values in English, such as summary, next_action, "
    "findings, assumptions, open_questions, recommendations, expected, and actual.\n"
    "- Keep shell commands, file paths, code, JSON/YAML keys, API names, error texts as received "
    "and proper nouns unchanged when appropriate.\n"
    "- If the user explicitly asks for another language, follow that request.\n"
    "</LANGUAGE_INSTRUCTION>";

constexpr std::string_view kChineseBlock =
    "<LANGUAGE_INSTRUCTION>\n"
    "本次 Claude 调用的输出语言：简体中文。\n"
    "- 所有面向用户的文字（摘要、问题、建议、生成的文档、进度说明和最终报告）都使用简体中文。\n"
    "- 即使提示词、嵌入的工作流指引、OMC 与 Superpowers 资料或参考内容是英文，也照此执行。\n"
    "- 面向人阅读的 JSON 和 YAML 字符串值使用简体中文，例如 "
    "summary、next_action、findings、assumptions、open_questions、recommendations、expected、actual。\n"
    "- 生成的 SKILL.md、评估报告、评审结论、计划说明、验收标准和问题清单默认使用简体中文。\n"
    "- 命令、路径、代码、JSON/YAML 键名、API 名称、原样收到的错误文本和专有名词可以保持原样。\n"
    "- 如果用户明确要求使用其他语言，以用户的要求为准。\n"
    "</LANGUAGE_INSTRUCTION>";

}  // namespace

std::string LanguageInstruction() {
  // Only the exact result "en" selects English; any other result gets the Chinese block.
  return std::string(DetectResponseLanguage() == "en" ? kEnglishBlock : kChineseBlock);
}

std::string WithLanguageInstruction(std::string_view prompt) {
  std::string block = LanguageInstruction();
  std::string_view trimmed = base::TrimSpace(prompt);
  // A prompt of nothing but white space returns here, so no separator trails the block and no
  // redactor is built.
  if (trimmed.empty()) return block;
  // Every prompt reaches claude through here; whatever it quotes (logs,
  // model output, gate output, project files) forwards no secret value.
  std::string redacted = claudehome::StandardRedactor().Redact(trimmed);
  // One buffer of the final size: a prompt may be large.
  block.reserve(block.size() + 2 + redacted.size());
  // The first break ends the closing tag's line and the second makes the blank line; these are the
  // 2 extra bytes reserved above.
  block += "\n\n";
  block += redacted;
  return block;
}

}  // namespace tarnwick::claudecli
