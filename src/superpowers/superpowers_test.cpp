/*
 * Exercises how the guidance text for a phase is put together, from the embedded tree and from
 * small in-memory trees. LoadSkill, PhasePrompt and Version are called without a tree, while
 * PhasePromptFrom and VersionFrom take one, so a test can choose which files exist. blockNames
 * reads the skill names back out of a prompt, which lets the tests compare them with the phase
 * table.
 */
#include "superpowers/superpowers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace tarnwick::superpowers {
namespace {

using Files = std::map<std::string, std::string>;

// Returns the names in order of appearance, duplicates included. The search resumes one character
// past the last match, so an opening tag is counted once.
std::vector<std::string> blockNames(const std::string& prompt) {
  std::vector<std::string> names;
  const std::string open = "<skill name=\"";
  for (size_t at = prompt.find(open); at != std::string::npos; at = prompt.find(open, at + 1)) {
    size_t start = at + open.size();
    names.push_back(prompt.substr(start, prompt.find('"', start) - start));
  }
  return names;
}

TEST(Superpowers, EveryTableNameLoadsFromTheEmbeddedTree) {
  ASSERT_EQ(phaseSkills().size(), 5u);
  for (const auto& [phase, skills] : phaseSkills()) {
    for (const std::string& name : skills) {
      auto text = LoadSkill(name);
      // Stops the test on a failed load, because the next line dereferences the result.
      ASSERT_TRUE(text.has_value()) << phase << "/" << name << ": " << text.error().Message();
      EXPECT_FALSE(base::TrimSpace(*text).empty()) << name;
    }
    // Compares whole lists, so a missing, repeated or reordered block fails too.
    EXPECT_EQ(blockNames(PhasePrompt(phase)), skills) << phase;
  }
}

TEST(Superpowers, EmbeddedVersionIsKnown) {
  EXPECT_NE(Version(), "unknown");
  EXPECT_EQ(Version(), "5.0.6");
}

TEST(Superpowers, VersionIsTrimmedOrUnknown) {
  EXPECT_EQ(VersionFrom(embed::MemTree(Files{{"superpowers/VERSION", " 6.1.0\n"}})), "6.1.0");
  EXPECT_EQ(VersionFrom(embed::MemTree(Files{{"superpowers/x/SKILL.md", "x"}})), "unknown");
}

TEST(Superpowers, PhasesWithoutEntryGiveNoGuidance) {
  // "Intake" is here for its capital letter: phase names must match exactly.
  for (const char* phase : {"completed", "Intake", ""}) {
    EXPECT_EQ(PhasePrompt(phase), "") << phase;
  }
}

TEST(Superpowers, VerifyGuidanceEndsRightAfterItsOneBlock) {
  std::string p = PhasePrompt("verify");
  EXPECT_EQ(blockNames(p), std::vector<std::string>{"verification-before-completion"});
  EXPECT_TRUE(base::HasSuffix(p, "\n</skill>\n\n</SUPERPOWERS_WORKFLOW>"));
  EXPECT_TRUE(base::Contains(p, "<SUPERPOWERS_WORKFLOW>\nYou are in the \"verify\" phase. The following "
                                "Superpowers skills define the mandatory workflow.\nFollow them exactly, but "
                                "adapt any interactive steps for autonomous execution.\n\n<skill name="));
}

TEST(Superpowers, UnloadableSkillsAreLeftOut) {
  // Holds a single skill, so the others of the plan phase cannot load and drop out of the prompt.
  embed::MemTree tree(Files{{"superpowers/writing-skills/SKILL.md", "W"}});
  std::string plan = PhasePromptFrom(tree, "plan");
  EXPECT_EQ(blockNames(plan), std::vector<std::string>{"writing-skills"});
  EXPECT_TRUE(base::HasSuffix(plan, "<skill name=\"writing-skills\">\nW\n</skill>\n\n</SUPERPOWERS_WORKFLOW>"));
  // No verify skill is in this tree, yet the wrapper and both preambles are still written around
  // an empty list.
  std::string verify = PhasePromptFrom(tree, "verify");
  EXPECT_TRUE(base::HasSuffix(verify, "autonomous execution.\n\n</SUPERPOWERS_WORKFLOW>"));
  EXPECT_TRUE(base::HasPrefix(verify, "<NON_INTERACTIVE_MODE>\n"));
  EXPECT_TRUE(base::Contains(verify, "</NON_INTERACTIVE_MODE>\n\n<SUPERPOWERS_WORKFLOW>\n"));
  EXPECT_TRUE(base::Contains(verify, "If a Superpowers skill step says"));
  EXPECT_FALSE(base::Contains(verify, "tmux"));  // the sub-agent rule is the OMC preamble's alone

  auto missing = LoadSkill("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "read embedded skill \"nope\": "));
}

}  // namespace
}  // namespace tarnwick::superpowers
