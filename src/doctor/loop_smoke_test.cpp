/*
 * Runs the loop state check directly on a temporary Claude directory, twice in a row and then on a
 * path that cannot hold one.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/file_info.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "doctor/internal.h"
#include "doctor/test_support.h"

namespace tarnwick::doctor {
namespace {

class LoopSmoke : public DoctorFixture {};

TEST_F(LoopSmoke, RunsAgainAfterAnEarlierRun) {
  // The second pass succeeds only because the check deletes the loop left by the first.
  for (int i = 0; i < 2; ++i) {
    Check c = checkLoopStateSmoke(claudeDir);
    EXPECT_TRUE(c.Passed) << c.Detail;
    EXPECT_EQ(c.Detail, preflightStateDir(claudeDir));
  }
  EXPECT_TRUE(base::IsRegular(base::Join(preflightStateDir(claudeDir), "doctor-smoke", "state.json")));

  // A state directory that cannot be created fails the check.
  const std::string blocked = base::Join(root, "blocked");
  // With a file as the Claude directory, creating the skill directory fails first.
  ASSERT_TRUE(base::WriteFile(blocked, "x", 0644));
  Check bad = checkLoopStateSmoke(blocked);
  EXPECT_FALSE(bad.Passed);
  EXPECT_EQ(bad.Classification.Kind, "config");
}

}  // namespace
}  // namespace tarnwick::doctor
