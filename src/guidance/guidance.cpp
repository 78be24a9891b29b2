/*
 * Builds the guidance text for a phase from a SkillSet table and the embedded tree. PhasePrompt
 * looks up the phase's skills, writes the preamble and heading, then adds each text that LoadSkill
 * can read. The two sets differ only in their data, so the code below has no branch for either
 * one. The texts with % verbs are used as format strings, so their verbs must match the arguments
 * passed in LoadSkill and PhasePrompt.
 */
#include "guidance/guidance.h"

#include "base/format.h"
#include "base/text.h"

namespace tarnwick::guidance {

namespace {

// The preamble of both sets is this head, the set's own rules, then this tail.
constexpr std::string_view kPreambleHead =
    "<NON_INTERACTIVE_MODE>\n"
    "You are running in a non-interactive autonomous loop (claude -p).\n"
    "There is NO human to answer questions. You MUST:\n"
    "- Make all decisions autonomously from the goal and the project context\n"
    "- Never ask questions or wait for input, since nobody will answer\n"
    "- Analyse the codebase, make reasonable assumptions and proceed\n"
    "- Always output the structured result block (TARNWICK_RESULT_BEGIN/END) when done\n";

// Closes the tag that kPreambleHead opens, so the two must change together. A set's own rules land
// between them and must each end in a newline to stay separate list lines.
constexpr std::string_view kPreambleTail =
    "- When a skill says to use TodoWrite, Skill, Task or any other Claude Code tool,\n"
    "  adapt it silently for this single invocation. Do NOT print literal tool-call markup.\n"
    "- Never emit <tool_call>, </tool_call>, tool_use JSON, or pseudo-tool calls in your response.\n"
    "- Your final output must be ordinary text followed by exactly one structured result block.\n"
    "</NON_INTERACTIVE_MODE>\n\n";

}  // namespace

// Built on the first call and kept until the process ends, so callers may hold the reference. The
// string_view members point at literals, which live as long.
const SkillSet& OMC() {
  static const SkillSet set = {
      .Phases =
          {
              {"intake", {"autopilot", "deep-interview", "plan"}},
              {"plan", {"autopilot", "ralplan", "skillify"}},
              {"execute", {"skill", "skillify"}},
              {"verify", {"verify", "ultraqa"}},
              {"review", {"verify"}},
          },
      .SkillFile = "omc/skills/%s/SKILL.md",
      .LoadError = "read embedded omc skill %q: %w",
      .AskRule = "- If an OMC skill step says \"ask the user\" or \"wait for approval\", skip that step and decide "
                 "yourself\n",
      .ExtraRules = "- OMC skills that normally start sub-agents or tmux sessions must be adapted:\n"
                    "  do the work inline in this single invocation instead of starting new processes\n",
      .WorkflowTag = "OMC_WORKFLOW",
      .Heading = "You are in the %q phase. The following oh-my-claudecode (OMC) skills define the mandatory "
                 "workflow.\n",
      .Adapt = "Adapt any multi-agent or interactive steps for single-context autonomous execution.\n\n",
      .SkillTag = "omc_skill",
  };
  return set;
}

// With ExtraRules empty, the preamble goes straight from AskRule to the shared tail. The order of
// names in a phase is the order of their blocks in the prompt.
const SkillSet& Superpowers() {
  static const SkillSet set = {
      .Phases =
          {
              {"intake", {"using-superpowers", "brainstorming", "writing-skills"}},
              {"plan", {"writing-plans", "writing-skills", "test-driven-development"}},
              {"execute", {"test-driven-development", "subagent-driven-development", "systematic-debugging"}},
              {"verify", {"verification-before-completion"}},
              {"review", {"requesting-code-review", "finishing-a-development-branch"}},
          },
      .SkillFile = "superpowers/%s/SKILL.md",
      .LoadError = "read embedded skill %q: %w",
      .AskRule = "- If a Superpowers skill step says \"ask the user\" or \"wait for approval\", skip that step and "
                 "decide yourself\n",
      .ExtraRules = "",
      .WorkflowTag = "SUPERPOWERS_WORKFLOW",
      .Heading = "You are in the %q phase. The following Superpowers skills define the mandatory workflow.\n",
      .Adapt = "Follow them exactly, but adapt any interactive steps for autonomous execution.\n\n",
      .SkillTag = "skill",
  };
  return set;
}

base::Result<std::string> LoadSkill(const SkillSet& set, const embed::Tree& tree, std::string_view name) {
  // For the name plan, the OMC set reads omc/skills/plan/SKILL.md.
  auto data = tree.ReadFile(base::Sprintf(set.SkillFile, name));
  // The name comes before the read error, so a set's LoadError must keep its %q ahead of its %w.
  if (!data) return base::Fail(base::Errorf(set.LoadError, name, data.error()));
  return std::string(*data);
}

std::string PhasePrompt(const SkillSet& set, const embed::Tree& tree, std::string_view phase) {
  auto it = set.Phases.find(phase);
  // Returns before the preamble is added, so an unknown phase gives a truly empty string that
  // callers can test for.
  if (it == set.Phases.end()) return "";
  std::string out(kPreambleHead);
  out += set.AskRule;
  out += set.ExtraRules;
  out += kPreambleTail;
  out += base::Sprintf("<%s>\n", set.WorkflowTag);
  out += base::Sprintf(set.Heading, phase);
  out += set.Adapt;
  for (const std::string& name : it->second) {
    auto text = LoadSkill(set, tree, name);
    // The error is dropped here, so a misspelt name in a table shows only as an absent block. If
    // no skill loads, the result still holds the preamble, the heading and the workflow tag pair.
    if (!text) continue;
    out += base::Sprintf("<%s name=%q>\n", set.SkillTag, name);
    out += *text;
    // The leading newline puts the closing tag on its own line even when the skill text doesn't
    // end with one. For the verify phase, OMC gives two such blocks, verify then ultraqa, while
    // Superpowers gives one.
    out += base::Sprintf("\n</%s>\n\n", set.SkillTag);
  }
  out += base::Sprintf("</%s>", set.WorkflowTag);
  return out;
}

std::string SuperpowersVersion(const embed::Tree& tree) {
  auto data = tree.ReadFile("superpowers/VERSION");
  // Only a failed read gives this word; a file holding nothing but whitespace gives an empty
  // string.
  if (!data) return "unknown";
  return std::string(base::TrimSpace(*data));
}

}  // namespace tarnwick::guidance
