/*
 * Builds the guidance text for one loop phase from skill files in an embedded tree. The phase is
 * looked up in a fixed table, each skill it lists is loaded, and the texts are wrapped in one
 * workflow block behind a common preamble. Functions ending in From take the tree as an argument;
 * their short forms pass the embedded assets.
 */
#include "superpowers/superpowers.h"

#include "base/format.h"
#include "base/text.h"

namespace tarnwick::superpowers {

namespace {

// Put before the skill texts, whose interactive steps it overrides. The blank line at its end sets
// it apart from the workflow block.
constexpr std::string_view kPreamble =
    "<NON_INTERACTIVE_MODE>\n"
    "You are running in a non-interactive autonomous loop (claude -p).\n"
    "There is NO human to answer questions. You MUST:\n"
    "- Make all decisions autonomously from the goal and the project context\n"
    "- Never ask questions or wait for input, since nobody will answer\n"
    "- Analyse the codebase, make reasonable assumptions and proceed\n"
    "- Always output the structured result block (TARNWICK_RESULT_BEGIN/END) when done\n"
    "- If a Superpowers skill step says \"ask the user\" or \"wait for approval\", skip that step and decide "
    "yourself\n"
    "- When a skill says to use TodoWrite, Skill, Task or any other Claude Code tool,\n"
    "  adapt it silently for this single invocation. Do NOT print literal tool-call markup.\n"
    "- Never emit <tool_call>, </tool_call>, tool_use JSON, or pseudo-tool calls in your response.\n"
    "- Your final output must be ordinary text followed by exactly one structured result block.\n"
    "</NON_INTERACTIVE_MODE>\n\n";

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. std::less<> lets find take a string_view without making a std::string. The order of
// the names is the order of the skills in the prompt.
const std::map<std::string, std::vector<std::string>, std::less<>>& phaseSkills() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"intake", {"using-superpowers", "brainstorming", "writing-skills"}},
      {"plan", {"writing-plans", "writing-skills", "test-driven-development"}},
      {"execute", {"test-driven-development", "subagent-driven-development", "systematic-debugging"}},
      {"verify", {"verification-before-completion"}},
      {"review", {"requesting-code-review", "finishing-a-development-branch"}},
  };
  return table;
}

// The name goes into the path as given: "writing-plans" reads superpowers/writing-plans/SKILL.md.
base::Result<std::string> LoadSkillFrom(const embed::Tree& tree, std::string_view name) {
  auto data = tree.ReadFile(base::Sprintf("superpowers/%s/SKILL.md", name));
  if (!data) return base::Fail(base::Errorf("read embedded skill %q: %w", name, data.error()));
  return std::string(*data);
}

base::Result<std::string> LoadSkill(std::string_view name) { return LoadSkillFrom(embed::Assets(), name); }

std::string PhasePromptFrom(const embed::Tree& tree, std::string_view phase) {
  auto it = phaseSkills().find(phase);
  if (it == phaseSkills().end()) return "";
  std::string out(kPreamble);
  out += "<SUPERPOWERS_WORKFLOW>\n";
  out += base::Sprintf(
      "You are in the %q phase. The following Superpowers skills define the mandatory workflow.\n", phase);
  out += "Follow them exactly, but adapt any interactive steps for autonomous execution.\n\n";
  for (const std::string& name : it->second) {
    auto text = LoadSkillFrom(tree, name);
    // A skill that cannot be read is left out without an error, and the others still follow. If
    // none can be read, the result holds just the preamble and the introduction inside the
    // workflow block, so it is not empty as for an unknown phase.
    if (!text) continue;
    out += base::Sprintf("<skill name=%q>\n", name);
    out += *text;
    out += "\n</skill>\n\n";
  }
  out += "</SUPERPOWERS_WORKFLOW>";
  return out;
}

std::string PhasePrompt(std::string_view phase) { return PhasePromptFrom(embed::Assets(), phase); }

// A file holding only white space gives an empty string, not "unknown", which stands for a failed
// read.
std::string VersionFrom(const embed::Tree& tree) {
  auto data = tree.ReadFile("superpowers/VERSION");
  if (!data) return "unknown";
  return std::string(base::TrimSpace(*data));
}

std::string Version() { return VersionFrom(embed::Assets()); }

}  // namespace tarnwick::superpowers
