// Copies of the user's files that no record lists any more: whatever left
// them (two kills in a row, a record lost by hand), every uninstall names
// them and keeps them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/text.h"
#include "installer/internal.h"
#include "installer/test_support.h"
#include "support/runner.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

class UnrecordedCopies : public testing::HomeTest {
 protected:
  void SetUp() override {
    if (::access("/dev/shm", W_OK) == 0) vars.Set("TMPDIR", "/dev/shm");
    HomeTest::SetUp();
    tree = std::make_unique<embed::MemTree>(testing::FixtureFiles());
  }

  base::Result<Result> RunInstall(Disk& disk) {
    InstallOptions o;
    o.OMC = true;
    return install(o, *tree, base::Discard(), Session{&disk, std::chrono::milliseconds(0)});
  }
  base::Result<Result> RunUninstall(Disk& disk) {
    return uninstall(claude, false, *tree, Session{&disk, std::chrono::milliseconds(0)});
  }

  // The copies the record on disk lists.
  std::set<std::string> Listed() {
    std::set<std::string> out;
    auto m = ReadManifest(claude);
    if (m)
      for (const auto& b : m->Backups) out.insert(b.Backup);
    return out;
  }
  // Whether the run's report names copy: an Unrecorded notice (or any
  // notice that names it as its copy), or its text.
  static bool Names(const base::Result<Result>& r, const std::string& copy) {
    if (!r) return base::Contains(r.error().Message(), copy);
    for (const auto& n : r->Notices)
      if (n.Backup == copy && n.What != Notice::Kept) return true;
    for (const auto& e : r->Errors)
      if (base::Contains(e, copy)) return true;
    return r->Failure && base::Contains(r->Failure->Message(), copy);
  }

  void Reset() {
    ASSERT_TRUE(base::RemoveAll(claude).has_value());
    ASSERT_TRUE(base::RemoveAll(home + "/.claude.json").has_value());
    Write(claude + "/agents/planner.md", kMine, 0600);
  }

  static constexpr const char* kMine = "my own planner\n";
  std::unique_ptr<embed::MemTree> tree;
};

// An install killed after it copied the user's planner.md aside, then an
// uninstall killed at each of its calls: the next uninstall names every copy
// below tarnwick/backups that no record lists and keeps it, and the user's
// bytes are at their place or in such a named copy.
TEST_F(UnrecordedCopies, TwoKillsInARowLeaveNoCopyUnnamed) {
  // Where the install makes its copy and writes its records.
  Reset();
  FaultDisk counting(0, FaultDisk::Mode::Kill);
  ASSERT_TRUE(RunInstall(counting).has_value());
  const std::vector<uint64_t> marks = counting.Landmarks();
  ASSERT_GE(marks.size(), 2u);
  // Killed right after each landmark but the first (the plan), and at the
  // last (the final record not written).
  std::set<uint64_t> installKills;
  for (size_t i = 1; i < marks.size(); ++i) installKills.insert(marks[i] + 1);
  installKills.insert(marks.back());

  int unrecordedSeen = 0;
  for (uint64_t ik : installKills) {
    // How many calls the uninstall after that kill makes.
    Reset();
    {
      FaultDisk killed(ik, FaultDisk::Mode::Kill);
      (void)RunInstall(killed);
    }
    FaultDisk countUn(0, FaultDisk::Mode::Kill);
    (void)RunUninstall(countUn);
    const uint64_t total = countUn.Calls();
    ASSERT_GT(total, 0u);
    for (uint64_t uk = 1; uk <= total; ++uk) {
      const std::string where = base::Sprintf("install killed at call %d, uninstall at call %d of %d", ik, uk, total);
      Reset();
      {
        FaultDisk killed(ik, FaultDisk::Mode::Kill);
        (void)RunInstall(killed);
      }
      {
        FaultDisk killed(uk, FaultDisk::Mode::Kill);
        (void)RunUninstall(killed);
      }
      const auto copies = Copies();
      const auto listed = Listed();
      std::vector<std::string> unrecorded;
      for (const auto& [path, data] : copies)
        if (!listed.count(path)) unrecorded.push_back(path);
      if (!unrecorded.empty()) ++unrecordedSeen;

      auto real = NewRealDisk();
      auto next = RunUninstall(*real);
      for (const auto& c : unrecorded) {
        EXPECT_TRUE(Names(next, c)) << where << ": the next uninstall does not name " << c;
        EXPECT_EQ(testsupport::ReadFile(c), copies.at(c)) << where << ": " << c << " was not kept";
      }
      // The user's bytes: at their place, or in a copy that run named.
      const auto at = testsupport::ReadFile(claude + "/agents/planner.md");
      if (at != kMine) {
        bool kept = false;
        for (const auto& [path, data] : Copies())
          kept = kept || (data == kMine && Names(next, path));
        EXPECT_TRUE(kept) << where << ": the user's planner.md is neither at its place nor in a named copy";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("kill pairs that left a copy no record lists: %d\n", unrecordedSeen);
}

// The user's own planner.md holds the collection's bytes. An install killed
// at its copy aside leaves a record that lists the path with the tool's hash
// and a pair whose copy was never made; a run that does not write agents/
// then drops that pair. The file stays the user's: every later uninstall
// keeps it.
TEST_F(UnrecordedCopies, AnIdenticalFileWhoseCopyWasNeverMadeStaysTheUsers) {
  const std::string planner = claude + "/agents/planner.md";
  const std::string same = testing::FixtureFiles().at("agents/planner.md");
  auto reset = [&] {
    Reset();
    Write(planner, same, 0644);
  };
  reset();
  FaultDisk counting(0, FaultDisk::Mode::Kill);
  ASSERT_TRUE(RunInstall(counting).has_value());
  const std::vector<uint64_t> marks = counting.Landmarks();
  ASSERT_GE(marks.size(), 2u) << "no copy aside was made";
  const uint64_t copyCall = marks[1];  // the first landmark after the plan: the copy

  for (bool smallerRunFirst : {true, false}) {
    SCOPED_TRACE(smallerRunFirst ? "a run of rules between" : "uninstall straight after");
    reset();
    {
      FaultDisk killed(copyCall, FaultDisk::Mode::Kill);
      (void)RunInstall(killed);
    }
    ASSERT_EQ(testsupport::ReadFile(planner), same) << "replaced before its copy was made";
    auto real = NewRealDisk();
    if (smallerRunFirst) {
      InstallOptions o;
      o.Components = {"rules"};
      auto r = install(o, *tree, base::Discard(), Session{real.get(), std::chrono::milliseconds(0)});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    (void)RunUninstall(*real);
    EXPECT_EQ(testsupport::ReadFile(planner), same) << "the user's file went with the tool's";
  }
}

// The same through the user's file link, which the user re-points: the
// tool's planner.md landed at dot/, the user's identical one lies at dot2/.
// An install killed at its copy aside of dot2/planner.md leaves that place
// the user's, and only that place: back at dot/, the link leads to the
// tool's file, which the next install leaves on record and uninstall
// removes.
TEST_F(UnrecordedCopies, AnIdenticalFileBehindARepointedLinkStaysTheUsersAndTheToolsGoes) {
  const std::string link = claude + "/agents/planner.md";
  const std::string dot = home + "/dot/planner.md", dot2 = home + "/dot2/planner.md";
  const std::string same = testing::FixtureFiles().at("agents/planner.md");
  auto point = [&](const std::string& to) {
    (void)::unlink(link.c_str());
    ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
  };
  auto setup = [&] {
    Reset();
    ASSERT_TRUE(base::RemoveAll(home + "/dot").has_value());
    ASSERT_TRUE(base::MkdirAll(home + "/dot", 0755).has_value());
    Write(dot2, same, 0644);
    point(dot);  // dangling: the first install creates dot/planner.md
    auto real = NewRealDisk();
    ASSERT_TRUE(RunInstall(*real).has_value());
    ASSERT_EQ(testsupport::ReadFile(dot), same);
    point(dot2);
  };
  setup();
  FaultDisk counting(0, FaultDisk::Mode::Kill);
  ASSERT_TRUE(RunInstall(counting).has_value());
  const std::vector<uint64_t> marks = counting.Landmarks();
  ASSERT_GE(marks.size(), 2u) << "no copy aside was made";

  setup();
  {
    FaultDisk killed(marks[1], FaultDisk::Mode::Kill);
    (void)RunInstall(killed);
  }
  ASSERT_EQ(testsupport::ReadFile(dot2), same) << "replaced before its copy was made";
  point(dot);
  auto real = NewRealDisk();
  ASSERT_TRUE(RunInstall(*real).has_value());
  (void)RunUninstall(*real);
  EXPECT_EQ(testsupport::ReadFile(dot2), same) << "the user's file went";
  EXPECT_FALSE(base::Exists(dot)) << "the tool's file stayed, or came back as a copy";
  EXPECT_TRUE(base::IsSymlink(link));
}

// The same state made by hand: a copy below tarnwick/backups and no record
// at all. uninstall has nothing to remove, names the copy, keeps it and
// changes nothing else, every time it runs.
TEST_F(UnrecordedCopies, AnUninstallWithoutARecordNamesAndKeepsTheCopies) {
  Reset();
  const std::string copy = claude + "/tarnwick/backups/20261215T193000Z/agents/planner.md";
  const std::string other = claude + "/tarnwick/backups/20261215T193000Z/commands/go.md";
  Write(copy, kMine, 0600);  // its bytes are back at their place too
  Write(other, "my go command\n");
  const auto before = testsupport::SnapshotTree(home);
  for (int run = 0; run < 2; ++run) {
    auto real = NewRealDisk();
    auto r = RunUninstall(*real);
    EXPECT_TRUE(!r.has_value() || r->Failure.has_value()) << "run " << run << ": no manifest, yet a success";
    EXPECT_TRUE(Names(r, copy)) << "run " << run;
    EXPECT_TRUE(Names(r, other)) << "run " << run;
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(home)), "") << "run " << run;
  }
}

}  // namespace
}  // namespace tarnwick::installer
