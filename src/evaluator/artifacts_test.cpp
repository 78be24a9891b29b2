/*
 * Checks how the evaluator's artefacts behave on a real file system, with each test working in its
 * own temporary tree. The tests plant links, plain files, a FIFO and an oversized file where
 * artefacts are written or read, then call the writers and the loader. They look at the resulting
 * files as well as at the returned status, because a write through a link would also report
 * success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "evaluator/internal.h"
#include "support/env.h"
#include "support/runner.h"

namespace tarnwick::evaluator {
namespace {

using testsupport::ScopedTestHome;

// Each test starts with a skill directory and, outside it, a victim file whose content must
// survive.
class ArtifactsTest : public ::testing::Test {
 protected:
  // Members are initialised before the constructor body runs, so env_ already provides the root
  // that WriteTree fills.
  ArtifactsTest() { testsupport::WriteTree(root(), {{"demo/SKILL.md", "x"}, {"victim.txt", "precious\n"}}); }

  std::string root() const { return env_.Root(); }
  std::string skill() const { return base::Join(root(), "demo"); }
  std::string victim() const { return base::Join(root(), "victim.txt"); }

  ScopedTestHome env_{"en"};
};

TEST_F(ArtifactsTest, FilesPlantedInTheDirectoryAreReplacedNeverWrittenThrough) {
  ASSERT_TRUE(base::MkdirAll(base::Join(skill(), ".adversarial"), 0755));
  const std::string contract = base::Join(skill(), ".adversarial", "contract.json");
  const std::string report = base::Join(skill(), ".adversarial", "diff-report.json");
  ASSERT_EQ(::symlink(victim().c_str(), contract.c_str()), 0);
  // A hard link is not a symbolic link, so a check for links alone would miss it; truncating the
  // file in place would change the victim too.
  ASSERT_EQ(::link(victim().c_str(), report.c_str()), 0);

  Contract c;
  c.Accepted = true;
  c.Rounds = 1;
  ASSERT_TRUE(writeContractArtifact(skill(), c));
  ASSERT_TRUE(writeDiffReportArtifact(skill(), diff::DiffReport{0.5, {}, "s"}));

  EXPECT_EQ(testsupport::ReadFile(victim()).value_or(""), "precious\n");
  EXPECT_FALSE(base::IsSymlink(contract));
  EXPECT_EQ(testsupport::ReadFile(contract).value_or(""), contractJSON(c));
  // Pins the exact bytes: key order, two-space indentation, an empty list as [] and no final
  // newline.
  EXPECT_EQ(testsupport::ReadFile(report).value_or(""), "{\n  \"score\": 0.5,\n  \"diffs\": [],\n  \"summary\": \"s\"\n}");
}

TEST_F(ArtifactsTest, OnlyARealDirectoryServes) {
  testsupport::WriteTree(skill(), {{".adversarial", "a file"}});
  auto dir = adversarialDir(skill());
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Message().find("not a directory"), std::string::npos) << dir.error().Message();

  ASSERT_TRUE(base::Remove(base::Join(skill(), ".adversarial")));
  // The link dangles, so this covers a link that leads to no directory at all.
  ASSERT_EQ(::symlink("/nonexistent-target", base::Join(skill(), ".adversarial").c_str()), 0);
  EXPECT_FALSE(adversarialDir(skill()));

  // Missing parents are made.
  auto made = adversarialDir(base::Join(root(), "new/skill"));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(base::IsDir(*made));
  ASSERT_TRUE(base::Stat(*made));
  EXPECT_EQ(base::Stat(*made)->perm & 0777, 0755u);
}

TEST_F(ArtifactsTest, LoadContractMarkdown) {
  // The default file missing: no contract, no error (also without .adversarial).
  auto none = loadContractMarkdown(skill(), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  testsupport::WriteTree(skill(), {{".adversarial/contract.json", "{\"accepted\": true}"}});
  EXPECT_EQ(loadContractMarkdown(skill(), "").value_or(""), "{\"accepted\": true}");

  struct Bad {
    const char* name;
    std::string path;
    std::string wantSuffix;
  };
  const std::string fifo = base::Join(root(), "fifo.json");
  // Nothing ever opens the FIFO for writing, so a loader that opened it in blocking mode would
  // hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string big = base::Join(root(), "big.json");
  // One byte over the limit, 1048577 in all, is the smallest size that must be refused.
  ASSERT_TRUE(base::WriteFile(big, std::string(kContractFileLimit + 1, ' '), 0644));
  Bad cases[] = {
      {"named and missing", base::Join(root(), "nope.json"), "no such file or directory"},
      {"a FIFO is refused without blocking", fifo, "not a regular file"},
      {"a directory", skill(), "not a regular file"},
      {"too large", big, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto got = loadContractMarkdown(skill(), c.path);
    ASSERT_FALSE(got) << c.name;
    // A match at position 0 means the message starts with this prefix, whichever check refused the
    // file.
    EXPECT_EQ(got.error().Message().rfind("read contract artifact: ", 0), 0u) << c.name;
    EXPECT_TRUE(got.error().Message().ends_with(c.wantSuffix)) << c.name << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace tarnwick::evaluator
