/*
 * Checks the guidance text that a phase name yields, partly against the embedded skill tree and
 * partly against small in-memory trees whose content the test sets. The prompt is read back as
 * plain text: blockNames pulls the skill names out of the opening tags in order of appearance, and
 * count tells how often a marker occurs. Tests on the embedded tree compare names, so rewording a
 * skill does not break them, while tests on the in-memory trees pin the exact layout.
 */
#include "omc/omc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace tarnwick::omc {
namespace {

using Files = std::map<std::string, std::string>;

// Matches never overlap, because the search resumes behind the last one. sub must not be empty:
// the position would then stand still and the loop would not end.
size_t count(const std::string& s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

std::vector<std::string> blockNames(const std::string& prompt) {
  std::vector<std::string> names;
  const std::string open = "<omc_skill name=\"";
  for (size_t at = prompt.find(open); at != std::string::npos; at = prompt.find(open, at + 1)) {
    size_t start = at + open.size();
    names.push_back(prompt.substr(start, prompt.find('"', start) - start));
  }
  return names;
}

TEST(OMC, EveryTableNameLoadsFromTheEmbeddedTree) {
  ASSERT_EQ(phaseSkills().size(), 5u);
  for (const auto& [phase, skills] : phaseSkills()) {
    for (const std::string& name : skills) {
      auto text = LoadSkill(name);
      // The assertion stops the test before *text is read without a value. text.error() is
      // evaluated only on failure, since gtest runs the streamed part in the failing branch.
      ASSERT_TRUE(text.has_value()) << phase << "/" << name << ": " << text.error().Message();
      EXPECT_FALSE(base::TrimSpace(*text).empty()) << name;
    }
    // Every skill of the phase appears in its guidance, in table order.
    EXPECT_EQ(blockNames(PhasePrompt(phase)), skills) << phase;
  }
}

TEST(OMC, PhasesWithoutEntryGiveNoGuidance) {
  // The lookup is exact: "intake" is a phase, but a capital letter or a trailing blank already
  // makes it unknown.
  for (const char* phase : {"completed", "Intake", "", "intake "}) {
    EXPECT_EQ(PhasePrompt(phase), "") << phase;
  }
}

TEST(OMC, ReviewAndExecuteBlocks) {
  EXPECT_EQ(blockNames(PhasePrompt("review")), std::vector<std::string>{"verify"});
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(blockNames(PhasePrompt("execute")), (std::vector<std::string>{"skill", "skillify"}));
}

TEST(OMC, LoadSkillNamesTheSkillInItsError) {
  auto r = LoadSkill("no-such-skill");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "read embedded omc skill \"no-such-skill\": open omc/skills/no-such-skill/SKILL.md: no such file "
            "or directory");
}

TEST(OMC, GuidanceShapeWithMissingSkillLeftOut) {
  // "review" has one skill; "plan" has three, of which only ralplan exists here.
  embed::MemTree tree({
      {"omc/skills/verify/SKILL.md", "V1\nV2"},
      {"omc/skills/ralplan/SKILL.md", "R\n"},
  });
  std::string review = PhasePromptFrom(tree, "review");
  const std::string tail =
      "</NON_INTERACTIVE_MODE>\n\n"
      "<OMC_WORKFLOW>\n"
      "You are in the \"review\" phase. The following oh-my-claudecode (OMC) skills define the mandatory "
      "workflow.\n"
      "Adapt any multi-agent or interactive steps for single-context autonomous execution.\n\n"
      "<omc_skill name=\"verify\">\nV1\nV2\n</omc_skill>\n\n"
      "</OMC_WORKFLOW>";
  // "V1\nV2" has no final newline, so the one before the closing tag comes from the guidance code.
  ASSERT_TRUE(base::HasSuffix(review, tail)) << review;
  EXPECT_TRUE(base::HasPrefix(review, "<NON_INTERACTIVE_MODE>\n"
                                      "You are running in a non-interactive autonomous loop (claude -p).\n"
                                      "There is NO human to answer questions. You MUST:\n- "));
  EXPECT_EQ(count(review, "<NON_INTERACTIVE_MODE>"), 1u);

  std::string plan = PhasePromptFrom(tree, "plan");
  // The two plan skills that are absent from the tree leave neither an empty block nor an error
  // text behind.
  EXPECT_EQ(blockNames(plan), std::vector<std::string>{"ralplan"});
  // "R\n" keeps its own newline and gets another, hence the blank line: skill text goes in
  // untrimmed.
  EXPECT_TRUE(base::Contains(plan, "<omc_skill name=\"ralplan\">\nR\n\n</omc_skill>\n\n</OMC_WORKFLOW>"));

  // No skill loads at all: preamble, tags and the two heading lines remain.
  std::string intake = PhasePromptFrom(tree, "intake");
  EXPECT_TRUE(base::HasSuffix(intake, "single-context autonomous execution.\n\n</OMC_WORKFLOW>")) << intake;
  EXPECT_TRUE(blockNames(intake).empty());
}

TEST(OMC, PreambleNamesTheResultBlockOnceAndForbidsToolMarkup) {
  // The tree holds one file that is no skill, so what is searched below is the fixed text alone.
  embed::MemTree empty(Files{{"omc/VERSION", "x"}});
  std::string p = PhasePromptFrom(empty, "verify");
  EXPECT_EQ(count(p, "TARNWICK_RESULT_BEGIN"), 1u);
  EXPECT_EQ(count(p, "TARNWICK_RESULT_END"), 0u);  // only as part of "BEGIN/END"
  for (const char* line : {
           "- Always output the structured result block (TARNWICK_RESULT_BEGIN/END) when done\n",
           "Do NOT print literal tool-call markup.\n",
           "- Never emit <tool_call>, </tool_call>, tool_use JSON, or pseudo-tool calls in your response.\n",
           "- Your final output must be ordinary text followed by exactly one structured result block.\n",
           "tmux",
       }) {
    EXPECT_TRUE(base::Contains(p, line)) << line;
  }
}

}  // namespace
}  // namespace tarnwick::omc
