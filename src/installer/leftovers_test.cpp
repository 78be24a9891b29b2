// What a killed run leaves of the tool's own (its lock file, an empty
// tarnwick/) goes with the next run, whatever that run finds to do; a copy
// of the user's below tarnwick/backups stays, named.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/disk.h"
#include "installer/installer.h"
#include "installer/internal.h"
#include "installer/test_support.h"

namespace tarnwick::installer {
namespace {

class Leftovers : public testing::HomeTest {};

TEST_F(Leftovers, TheNextRunRemovesALockNoOneHoldsAndATarnwickDirectoryThatHoldsNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the Claude directory
    std::vector<std::string> dirs;
    bool stays;                      // tarnwick/ stays (it holds a copy)
  };
  const std::vector<Case> cases = {
      {"a lock file a killed run left", {"tarnwick/install.lock"}, {}, false},
      {"an empty tarnwick/", {}, {"tarnwick"}, false},
      {"an empty backups directory and a lock", {"tarnwick/install.lock"}, {"tarnwick/backups"}, false},
      {"a copy no record lists", {"tarnwick/backups/20261215T193000Z/agents/p.md"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : c.dirs) ASSERT_TRUE(base::MkdirAll(base::Join(claude, d), 0755).has_value());
    for (const auto& f : c.files) Write(base::Join(claude, f), "x\n");
    Write(base::Join(claude, "CLAUDE.md"), "mine\n");
    auto r = Uninstall(claude, false);
    // No record: nothing to uninstall, said so.
    const std::string said = r ? (r->Failure ? r->Failure->Message() : "") : r.error().Message();
    EXPECT_NE(said.find("no manifest found"), std::string::npos) << said;
    EXPECT_EQ(base::Exists(base::Join(claude, "tarnwick")), c.stays);
    EXPECT_FALSE(base::Exists(base::Join(claude, "tarnwick/install.lock")));
    EXPECT_EQ(Read(base::Join(claude, "CLAUDE.md")), "mine\n");
    if (c.stays) {
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->Notices.size(), 1u);
      EXPECT_EQ(r->Notices[0].What, Notice::Unrecorded);
      EXPECT_EQ(Read(base::Join(claude, c.files[0])), "x\n");
    }
    ASSERT_TRUE(base::RemoveAll(claude).has_value());
  }
}

// An I/O error at any call of an uninstall: when the run leaves the tool's
// own directory behind (its removal is what failed, or a step before it),
// it says so and fails; it never reports a success with tarnwick/ left.
TEST_F(Leftovers, AnUninstallThatLeavesTheToolsOwnDirectoryFails) {
  embed::MemTree tree(testing::FixtureFiles());
  InstallOptions o;
  o.Components = {"agents", "commands"};
  bool sawItsRemovalFail = false;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("I/O error at call " + std::to_string(n));
    auto real = NewRealDisk();
    auto in = install(o, tree, base::Discard(), Session{real.get(), std::chrono::milliseconds(0)});
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(base::IsDir(base::Join(claude, "tarnwick")) || base::Exists(base::Join(claude, kManifestName)));
    FaultDisk faulty(n, FaultDisk::Mode::IOError);
    auto out = uninstall(claude, false, tree, Session{&faulty, std::chrono::milliseconds(0)});
    if (!faulty.Fired()) break;
    const bool left = base::IsDir(base::Join(claude, "tarnwick"));
    const bool failed = !out || out->Failure.has_value();
    EXPECT_TRUE(!left || failed) << "tarnwick/ left, yet the uninstall reported success";
    if (out && !base::Exists(base::Join(claude, kManifestName)) && left) sawItsRemovalFail = true;
    // The next uninstall finishes the job.
    auto again = uninstall(claude, false, tree, Session{real.get(), std::chrono::milliseconds(0)});
    EXPECT_FALSE(base::Exists(base::Join(claude, "tarnwick")));
    EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  }
  // Some call was the removal of tarnwick/ itself, after the record went.
  EXPECT_TRUE(sawItsRemovalFail);
}

}  // namespace
}  // namespace tarnwick::installer
