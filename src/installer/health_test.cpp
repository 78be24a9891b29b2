/*
 * Checks the health report against real installs of a small fixture tree, made in the home that
 * HomeTest sets up. Most tests run Install first, some then damage the result, and CheckHealth's
 * two lists are compared with the expected lines. Where a list is compared whole, its order counts
 * as well as its texts. One test writes the manifest by hand instead, to fix values that an
 * install would choose itself.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "installer/test_support.h"
#include "installer/internal.h"

namespace tarnwick::installer {
namespace {

using testing::FixtureFiles;
using Lines = std::vector<std::string>;

class HealthTest : public testing::HomeTest {
 protected:
  // The base class's set-up has to be called by name, as this override replaces it.
  void SetUp() override {
    HomeTest::SetUp();
    tree = std::make_unique<embed::MemTree>(FixtureFiles());
  }
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it; the test runs on
  // with whatever is on disk.
  void InstallWith(InstallOptions o) {
    auto r = Install(o, *tree, base::Discard());
    ASSERT_TRUE(r.has_value());
  }
  // The manifest's time as the report shows it.
  std::string Shown() {
    // The manifest is used without a check, so an install must have come first. The sum is the
    // same as in shownTime; the test with the hand-written manifest holds that to a literal time.
    auto m = ReadManifest(claude);
    int off = 0;
    auto t = base::ParseRFC3339(m->InstalledAt, &off);
    auto c = base::ToCivil(t->UnixSec + off);
    return base::Sprintf("%04d-%02d-%02d %02d:%02d", c.Year, c.Month, c.Day, c.Hour, c.Minute);
  }
  std::unique_ptr<embed::MemTree> tree;
};

TEST_F(HealthTest, NoInstallation) {
  auto r = CheckHealth("");
  EXPECT_EQ(r.OK, Lines{});
  EXPECT_EQ(r.Problems, Lines{"No manifest found — run 'tarnwick install' first"});
}

TEST_F(HealthTest, FullInstallIsInOrder) {
  InstallOptions o;
  // With no components listed, omcWanted and skillLogsWanted follow these flags alone, so both
  // must be set for their lines to appear.
  o.OMC = true;
  o.SkillLogs = true;
  InstallWith(o);
  auto m = ReadManifest(claude);
  auto r = CheckHealth("");
  EXPECT_EQ(r.Problems, Lines{});
  // The file count is taken from the manifest, so adding a fixture file does not break this list.
  EXPECT_EQ(r.OK, (Lines{
                      "Manifest found (installed at " + Shown() + ")",
                      base::Sprintf("All %d installed files present", m->Files.size()),
                      "Directory exists: " + base::Join(claude, "agents"),
                      "Directory exists: " + base::Join(claude, "skills"),
                      "Directory exists: " + base::Join(claude, "commands"),
                      "Directory exists: " + base::Join(claude, "rules"),
                      "Hooks merged into settings.json",
                      "MCP servers merged into .claude.json",
                      "oh-my-claudecode (OMC) installed, version 4.13.6",
                      "OMC hooks merged into settings.json",
                      "Skill improvement session logs hook installed",
                      "Skill improvement session logs hook merged into settings.json",
                  }));
}

TEST_F(HealthTest, DamagedInstallNamesEachProblem) {
  InstallOptions o;
  o.OMC = true;
  o.SkillLogs = true;
  InstallWith(o);
  // The session-log script lands below tarnwick/scripts, not omc/scripts, so it outlives this
  // removal.
  ASSERT_TRUE(base::RemoveAll(base::Join(claude, "omc/scripts")).has_value());
  ASSERT_TRUE(base::RemoveAll(base::Join(claude, "rules")).has_value());
  // The session-log group removed by hand; the script stays.
  Write(base::Join(claude, "settings.json"), "{}");
  auto r = CheckHealth(claude);
  // Every fixture file under omc/scripts/ and rules/ is now missing.
  size_t gone = 0;
  // The omc and rules trees keep their paths below the Claude directory, so a fixture path with
  // one of these prefixes stands for one file removed above.
  for (const auto& [p, d] : FixtureFiles()) {
    (void)d;
    if (base::HasPrefix(p, "omc/scripts/") || base::HasPrefix(p, "rules/")) ++gone;
  }
  // A removed directory shows twice: its files in the count, and itself by name. Emptying
  // settings.json adds no line for the other hooks, whose state is read from the manifest's flags.
  EXPECT_EQ(r.Problems, (Lines{
                            base::Sprintf("%d installed files are missing — run 'tarnwick install' to repair", gone),
                            "Directory missing: " + base::Join(claude, "rules"),
                            "OMC scripts directory missing: " + base::Join(claude, "omc/scripts"),
                            "Skill improvement session logs hook not merged — run 'tarnwick install --component "
                            "skill-logs'",
                        }));
  // The script is still there, so its line stays in OK although its hook is in Problems.
  EXPECT_TRUE(std::find(r.OK.begin(), r.OK.end(), "oh-my-claudecode (OMC) installed, version 4.13.6") != r.OK.end());
  EXPECT_TRUE(std::find(r.OK.begin(), r.OK.end(), "Skill improvement session logs hook installed") != r.OK.end());
}

TEST_F(HealthTest, PartialInstallOfOnlyMCP) {
  InstallOptions o;
  // A list that is not empty switches off each step it does not name, so no tree is copied.
  o.Components = {"mcp"};
  InstallWith(o);
  auto r = CheckHealth(claude);
  // No copied tree means no recorded files, hence the count of 0. The two parts left out stand
  // here, not under Problems, because they are optional.
  EXPECT_EQ(r.OK, (Lines{"Manifest found (installed at " + Shown() + ")", "All 0 installed files present",
                         "MCP servers merged into .claude.json",
                         "oh-my-claudecode (OMC) not installed (opt-out or --no-omc used)",
                         "Skill improvement session logs hook not installed (opt-in)"}));
  EXPECT_EQ(r.Problems, (Lines{"Directory missing: " + base::Join(claude, "agents"),
                               "Directory missing: " + base::Join(claude, "skills"),
                               "Directory missing: " + base::Join(claude, "commands"),
                               "Directory missing: " + base::Join(claude, "rules"),
                               "Hooks not merged — run 'tarnwick install --component hooks'"}));
}

TEST_F(HealthTest, RecordedOffsetAndFlagsFromAHandWrittenManifest) {
  // The null file list and the absent version and OMC hooks flag are part of the test: the report
  // must cope with each. Only the manifest is written, so the OMC directories are missing.
  Write(base::Join(claude, kManifestName),
        R"({"installedAt":"2026-03-01T23:59:59.5-05:00","files":null,"MergedHooks":true,"omcInstalled":true})");
  auto r = CheckHealth(claude);
  // In UTC this moment is already 04:59 on 2 March, so the line is right only if the recorded
  // offset is applied. The manifest line is the first one added, hence index 0.
  EXPECT_EQ(r.OK[0], "Manifest found (installed at 2026-03-01 23:59)");
  EXPECT_TRUE(std::find(r.OK.begin(), r.OK.end(), "Hooks merged into settings.json") != r.OK.end());
  EXPECT_TRUE(std::find(r.OK.begin(), r.OK.end(), "oh-my-claudecode (OMC) installed, version unknown") != r.OK.end());
  EXPECT_TRUE(std::find(r.Problems.begin(), r.Problems.end(),
                        "OMC hooks not merged — run 'tarnwick install --component omc'") != r.Problems.end());
  EXPECT_TRUE(std::find(r.Problems.begin(), r.Problems.end(),
                        "OMC agents directory missing: " + base::Join(claude, "omc/agents")) != r.Problems.end());
}

}  // namespace
}  // namespace tarnwick::installer
