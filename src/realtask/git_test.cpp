#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/text.h"
#include "realtask/internal.h"
#include "realtask/test_helpers.h"

namespace tarnwick::realtask {
namespace {

using testing::git;
using testing::readFile;
using testing::TempRoot;
using testing::writeFile;

TEST(ParseGitStatusFiles, ShortStatusLines) {
  struct Case {
    std::string status;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // The first column is a blank for unstaged changes; it must survive.
      {" M src/app.py\n", {"src/app.py"}},
      {"R  old name.txt -> new name.txt\n", {"new name.txt"}},
      {"R  a -> b -> c\n", {"c"}},
      {"?? notes.md\nA  added.c\n", {"notes.md", "added.c"}},
      {" M dup\nM  dup\n", {"dup"}},
      {"?? trailing.txt   \r\n", {"trailing.txt"}},
      {"M  \"quoted name\"\n", {"\"quoted name\""}},
      {" M\n??\n\n M x\n", {"x"}},  // lines of three characters or fewer say nothing
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGitStatusFiles(c.status), c.want) << c.status;
}

TEST(GitRoot, TopLevelOrEmpty) {
  TempRoot root;
  const std::string repo = root / "repo";
  ASSERT_TRUE(base::MkdirAll(repo + "/a/b", 0755));
  git(repo, {"init", "-q"});
  EXPECT_EQ(gitRoot(repo + "/a/b"), repo);
  EXPECT_EQ(gitRoot(root / "missing"), "");
  EXPECT_EQ(gitRoot(root.Path()), "");
  EXPECT_EQ(gitRoot("  "), "");
}

TEST(RunGit, ErrorNamesTheCommand) {
  TempRoot root;
  auto r = runGit({}, root.Path(), {"status", "--short"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "git status --short: exit status 128: fatal:"))
      << r.error().Message();
}

// A repository whose configuration names programs for status and diff. The
// tool's git runs must not start any of them.
class HostileRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = root_ / "repo";
    ASSERT_TRUE(base::MkdirAll(repo_, 0755));
    git(repo_, {"init", "-q"});
    writeFile(repo_ + "/tracked.txt", "one\n");
    writeFile(repo_ + "/.gitattributes", "*.txt diff=evil\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-q", "-m", "init"});
    for (const char* kind : {"fsmonitor", "extdiff", "textconv"}) {
      const std::string hook = root_ / (std::string(kind) + ".sh");
      writeFile(hook, "#!/bin/sh\necho \"$*\" >> '" + marker(kind) + "'\nexit 0\n");
      ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    }
    git(repo_, {"config", "core.fsmonitor", root_ / "fsmonitor.sh"});
    git(repo_, {"config", "diff.evil.command", root_ / "extdiff.sh"});
    git(repo_, {"config", "diff.evil.textconv", root_ / "textconv.sh"});
    writeFile(repo_ + "/tracked.txt", "two\n");
  }
  std::string marker(const std::string& kind) const { return root_ / ("ran-" + kind); }
  bool anyRan() const {
    return base::Exists(marker("fsmonitor")) || base::Exists(marker("extdiff")) || base::Exists(marker("textconv"));
  }

  TempRoot root_;
  std::string repo_;
};

TEST_F(HostileRepo, PlainGitWouldRunTheHooks) {
  // The fixture is real: git without the tool's options runs each program.
  git(repo_, {"status", "--short"});
  EXPECT_TRUE(base::Exists(marker("fsmonitor")));
  git(repo_, {"-c", "core.fsmonitor=false", "diff"});
  EXPECT_TRUE(base::Exists(marker("extdiff")));
  git(repo_, {"-c", "core.fsmonitor=false", "diff", "--no-ext-diff"});
  EXPECT_TRUE(base::Exists(marker("textconv")));
}

TEST_F(HostileRepo, ArtifactsRunNoConfiguredProgram) {
  const std::string round = root_ / "round";
  ASSERT_TRUE(base::MkdirAll(round, 0755));
  SnapshotDelta d = captureGitArtifacts({}, repo_, round);
  d = refreshGitArtifacts({}, repo_, d);
  EXPECT_FALSE(anyRan());
  EXPECT_EQ(d.GitBeforePath, round + "/git-status-before.txt");
  EXPECT_EQ(readFile(d.GitAfterPath), " M tracked.txt\n");
  EXPECT_EQ(d.ChangedFiles, (std::vector<std::string>{"tracked.txt"}));
  const std::string patch = readFile(d.PatchPath);
  EXPECT_TRUE(base::Contains(patch, "-one\n+two\n")) << patch;
}

TEST(GitArtifacts, NoneOutsideAWorkTree) {
  TempRoot root;
  const std::string round = root / "round";
  ASSERT_TRUE(base::MkdirAll(round, 0755));
  SnapshotDelta d = refreshGitArtifacts({}, root.Path(), captureGitArtifacts({}, root.Path(), round));
  EXPECT_EQ(marshalIndented(toJSON(d), false), "{}");
  auto names = base::ReadDirNames(round);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace tarnwick::realtask
