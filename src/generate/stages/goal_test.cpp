/*
 * Compares the goal text with stored golden files, once without and once with a probe report, and
 * searches for fragments when the report is empty. The version is passed in as a literal, so the
 * goldens do not depend on the embedded one.
 */
#include "generate/stages/goal.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

// A golden that cannot be read becomes a text with its name, so the comparison fails and shows
// which file is missing.
std::string golden(const std::string& name) {
  return testsupport::ReadFile(std::string(testsupport::kSourceDir) + "/tests/fixtures/generate/" + name)
      .value_or("<missing golden " + name + ">");
}

TEST(GenerationGoal, WithoutProbeReport) {
  std::string g = buildSkillGenerationGoalText("/s/skills/csv-tool", "csv-tool", "turn CSV\ninto JSON", nullptr,
                                               "5.0.6");
  EXPECT_EQ(g, golden("goal-without-probe.txt"));
  EXPECT_EQ(g.find("快速 brainstorm probe 证据："), std::string::npos);
}

// Approach, risks and acceptance checks stay unset, so the golden also covers leaving out their
// labels.
TEST(GenerationGoal, WithProbeReport) {
  BrainstormProbeReport r;
  r.Summary.ValidatedUnderstanding = "reads CSV";
  r.Summary.KeyRequirements = {"header row", "UTF-8"};
  r.Summary.OpenQuestions = {"delimiter?"};
  std::string g = buildSkillGenerationGoalText("/s/skills/csv-tool", "csv-tool", "turn CSV into JSON", &r, "5.0.6");
  EXPECT_EQ(g, golden("goal-with-probe.txt"));
}

TEST(GenerationGoal, EmptyProbeSummaryKeepsHeadingAndClosingParagraph) {
  BrainstormProbeReport r;
  std::string g = buildSkillGenerationGoalText("d", "n", "x", &r, "unknown");
  // The two adjacent line breaks show that no bullet stands between heading and closing paragraph.
  EXPECT_NE(g.find("快速 brainstorm probe 证据：\n\n在 intake 阶段使用这些证据。"), std::string::npos) << g;
  EXPECT_NE(g.find("Superpowers 版本：unknown\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::generate
