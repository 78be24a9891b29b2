/*
 * Checks how ClaudeDir chooses between its argument, CLAUDE_CONFIG_DIR and HOME, and that
 * ClaudeConfigDirSet agrees. One table drives both, run from inside a temporary directory so that
 * the relative value has a known base.
 */
#include "base/claude_dir.h"

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "support/scoped_env.h"

namespace tarnwick::base {
namespace {

TEST(Env, ClaudeDirIsTheOneClaudeCodeReads) {
  auto t = TempDir::Create("tw-claude-dir-");
  ASSERT_TRUE(t.has_value());
  // Symlinks are resolved first, so that root matches the working directory as the system reports
  // it when the relative row is compared.
  const std::string root = *CanonicalPath(t->Path());
  auto before = Getwd();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::chdir(root.c_str()), 0);
  struct Case {
    const char* given;
    std::optional<std::string> home;       // nullopt: unset
    std::optional<std::string> configDir;  // nullopt: unset
    std::string want;
    bool configDirSet;
  } cases[] = {
      {"", "/home/u", std::nullopt, "/home/u/.claude", false},
      {"", "/home/u", "", "/home/u/.claude", false},
      {"", "/home/u", "/srv/claude cfg", "/srv/claude cfg", true},
      {"", "/home/u", "/srv/cfg/", "/srv/cfg", true},
      // A relative value is pinned to the directory it was given in.
      {"", "/home/u", "cfg/../rel", root + "/rel", true},
      {"", std::nullopt, "/srv/cfg", "/srv/cfg", true},
      {"", std::nullopt, std::nullopt, "", false},
      {"", "", "", "", false},
      // A directory given on the command line wins, as given.
      {"flag dir", "/home/u", "/srv/cfg", "flag dir", true},
      {"/given", std::nullopt, std::nullopt, "/given", false},
  };
  for (const auto& c : cases) {
    // Both variables are controlled in every row, so the caller's own environment cannot decide a
    // result.
    testsupport::ScopedEnv env({{"HOME", c.home}, {"CLAUDE_CONFIG_DIR", c.configDir}});
    EXPECT_EQ(ClaudeDir(c.given), c.want) << c.given << " " << c.home.value_or("(unset)") << " "
                                          << c.configDir.value_or("(unset)");
    // Depends on the variable alone: it stays true in the row where the given directory wins.
    EXPECT_EQ(ClaudeConfigDirSet(), c.configDirSet) << c.configDir.value_or("(unset)");
  }
  // The working directory is shared by the whole process, so it is put back for later tests.
  ASSERT_EQ(::chdir(before->c_str()), 0);
}

}  // namespace
}  // namespace tarnwick::base
