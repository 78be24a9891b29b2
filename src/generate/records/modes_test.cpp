#include "generate/generate.h"

#include <gtest/gtest.h>

namespace tarnwick::generate {
namespace {

// The defaults every mode applies where an option is zero or negative; the
// pipelines, the manifest and the command all read them from the table.
TEST(ModeTable, DefaultsOfEveryMode) {
  struct Case {
    Mode mode;
    std::string_view command, name;
    int64_t timeoutSeconds, loopIters, qa, early;
  };
  const Case cases[] = {
      {Mode::Legacy, "legacy", "legacy", 600, 0, 0, 0},
      {Mode::TestSkill, "test-skill", "test-skill", 900, 0, 5, 3},
      {Mode::Superpowers, "superpowers", "superpowers", 900, 25, 0, 0},
      {Mode::OMCPipeline, "omc", "omc-pipeline", 900, 25, 0, 0},
      {Mode::Adversarial, "adversarial", "adversarial", 900, 0, 0, 0},
  };
  ASSERT_EQ(modeTable().size(), std::size(cases));
  for (const auto& c : cases) {
    const ModeDefaults& d = defaultsOf(c.mode);
    EXPECT_EQ(d.Kind, c.mode) << c.name;
    EXPECT_EQ(d.CommandName, c.command);
    EXPECT_EQ(d.Name, c.name);
    EXPECT_EQ(d.Timeout, base::Seconds(c.timeoutSeconds)) << c.name;
    EXPECT_EQ(d.LoopMaxIters, c.loopIters) << c.name;
    EXPECT_EQ(d.MaxQACycles, c.qa) << c.name;
    EXPECT_EQ(d.EarlyExitThreshold, c.early) << c.name;
    EXPECT_EQ(modeNamed(c.name), c.mode);
    EXPECT_EQ(modeForCommand(c.command), c.mode);
  }
}

TEST(ModeTable, CommandAndReportNamesAreNotMixed) {
  // The command chooses the OMC pipeline as "omc"; only the records say
  // "omc-pipeline".
  EXPECT_EQ(modeNamed("omc"), std::nullopt);
  EXPECT_EQ(modeForCommand("omc-pipeline"), std::nullopt);
  EXPECT_EQ(modeNamed("Legacy"), std::nullopt);
  EXPECT_EQ(modeNamed(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::generate
