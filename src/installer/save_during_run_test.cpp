// The user saves a file while install or uninstall works on it: whenever
// the save lands (before the run looks, between its look and its write, at
// the copy it keeps aside, at the very step that puts its file in place or
// takes it away), the saved bytes end at their place or in a copy the run
// names, and uninstall gives them back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/rand.h"
#include "base/text.h"
#include "installer/disk_steps.h"
#include "installer/fault_disk.h"
#include "installer/internal.h"
#include "installer/test_support.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

using diskstep::Kind;
using diskstep::Step;
using testing::FixtureFiles;

constexpr std::string_view kSave = "my save during the run\n";

// Whether a step names agents/planner.md (as name, or as name2) in the
// Claude directory's agents/.
bool namesPlanner(const Step& s, bool second) {
  const std::string* dir = second ? s.dir2 : s.dir;
  const std::string_view name = second ? s.name2 : s.name;
  return dir != nullptr && base::Base(*dir) == "agents" && name == "planner.md";
}

// The step that puts agents/planner.md in place: whatever gives the name
// "planner.md" a file (an exchange, a rename, a link of a new file).
bool putsPlanner(const Step& s) {
  return (s.kind == Kind::Exchange || s.kind == Kind::Rename || s.kind == Kind::RenameNoReplace ||
          s.kind == Kind::Link) &&
         namesPlanner(s, true);
}

// The first step of a copy of agents/planner.md kept below the backups.
bool copiesPlanner(const Step& s) {
  return s.kind == Kind::Create && s.dir != nullptr && s.dir->find("/tarnwick/backups/") != std::string::npos &&
         base::HasPrefix(s.name, "planner.md.tmp-");
}

// The first step that takes agents/planner.md away.
bool takesPlanner(const Step& s) {
  return (s.kind == Kind::Unlink || s.kind == Kind::RenameNoReplace || s.kind == Kind::Rename) &&
         namesPlanner(s, false);
}

class SaveDuringRunTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    v1 = std::make_unique<embed::MemTree>(FixtureFiles());
    auto files = FixtureFiles();
    files["agents/planner.md"] = "---\nname: planner\n---\nplan, the next release\n";
    v2 = std::make_unique<embed::MemTree>(files);
    place = base::Join(claude, "agents/planner.md");
  }

  base::Result<Result> Install(Disk& disk, const embed::Tree& tree) {
    InstallOptions o;
    o.Components = {"agents", "commands"};
    return install(o, tree, base::Discard(), Session{&disk, std::chrono::milliseconds(0)});
  }
  base::Result<Result> Uninstall(Disk& disk) {
    return uninstall(claude, false, *v1, Session{&disk, std::chrono::milliseconds(0)});
  }

  void Fresh() {
    ASSERT_TRUE(base::RemoveAll(claude).has_value());
    ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  }

  // What a file holds; "" when there is none.
  static std::string Holds(const std::string& path) {
    auto data = base::ReadFile(path);
    return data ? *data : std::string();
  }

  // The user's save, as an editor writes in place.
  void SaveNow() { ASSERT_TRUE(base::WriteFile(place, std::string(kSave), 0644).has_value()); }

  // The number of the first step of op (after setup) that want picks, and
  // of its last step: counted on a disk that only counts.
  std::pair<uint64_t, uint64_t> StepOf(const std::function<void()>& setup, const std::function<void(Disk&)>& op,
                                       const std::function<bool(const Step&)>& want) {
    setup();
    FaultDisk counting(0, FaultDisk::Mode::Kill, FaultDisk::Options{.steps = true});
    uint64_t found = 0;
    counting.Before([&](uint64_t n, const Step* s) {
      if (found == 0 && s != nullptr && want(*s)) found = n;
    });
    op(counting);
    EXPECT_NE(found, 0u) << "no such step";
    return {found, counting.Calls()};
  }

  // The moments a save lands at: the chosen steps, and a seeded draw of the
  // steps and calls before the last of them (the run's looks among them).
  static std::vector<uint64_t> Moments(std::vector<uint64_t> chosen, uint64_t seed) {
    uint64_t last = 0;
    for (uint64_t n : chosen) last = std::max(last, n);
    base::SplitMix64 rand(seed);
    for (int i = 0; i < 8; ++i) chosen.push_back(1 + rand.Below(last));
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
  }

  // The saved bytes are at the place or in a copy the run named.
  void CheckSaveKept(const Result& r, const std::string& where) {
    bool kept = Read(place) == kSave;
    for (const auto& b : r.Backups) kept = kept || (b.Path == place && Read(b.Backup) == kSave);
    EXPECT_TRUE(kept) << where << ": the save is neither at its place nor in a copy the run named";
    for (const auto& n : Names(base::Join(claude, "agents")))
      EXPECT_EQ(n.find(".saved-"), std::string::npos) << where << ": " << n << " left beside the place";
  }

  // Uninstall (twice) gives the save back and leaves nothing of the tool's.
  void CheckUninstallGivesItBack(const std::string& where) {
    auto real = NewRealDisk();
    for (int pass = 0; pass < 2; ++pass) {
      auto u = Uninstall(*real);
      if (pass == 0) {
        ASSERT_TRUE(u.has_value()) << where << ": " << u.error().Message();
        EXPECT_EQ(u->Errors, std::vector<std::string>{}) << where;
      }
      EXPECT_EQ(Read(place), kSave) << where << ", uninstall " << pass + 1;
      EXPECT_FALSE(base::Exists(base::Join(claude, "agents/sub/reviewer.md"))) << where;
      EXPECT_FALSE(base::Exists(base::Join(claude, "commands/go.md"))) << where;
    }
  }

  std::unique_ptr<embed::MemTree> v1, v2;
  std::string place;
};

TEST_F(SaveDuringRunTest, InstallKeepsASaveMadeAtAnyMoment) {
  struct Case {
    const char* name;
    std::function<void()> before;  // the Claude directory before the run
    const embed::Tree* tree;       // what the run installs
  };
  const Case cases[] = {
      {"the tool's file, replaced by the next release",
       [&] {
         auto real = NewRealDisk();
         ASSERT_TRUE(Install(*real, *v1).has_value());
       },
       v2.get()},
      {"the user's own file, copied aside", [&] { Write(place, "my own planner\n", 0600); }, v1.get()},
      {"a place where nothing was", [&] { Write(base::Join(claude, "agents/mine.md"), "mine\n"); }, v1.get()},
  };
  for (const Case& c : cases) {
    auto setup = [&] {
      Fresh();
      c.before();
    };
    auto op = [&](Disk& d) { (void)Install(d, *c.tree); };
    std::vector<uint64_t> chosen = {StepOf(setup, op, putsPlanner).first};
    if (std::string(c.name).find("copied aside") != std::string::npos) {
      chosen.push_back(StepOf(setup, op, copiesPlanner).first);
    }
    for (uint64_t at : Moments(chosen, 0x5a7e)) {
      const std::string where = base::Sprintf("%s, save before step %d", c.name, at);
      SCOPED_TRACE(where);
      setup();
      FaultDisk disk(0, FaultDisk::Mode::Kill, FaultDisk::Options{.steps = true});
      disk.Before([&](uint64_t n, const Step*) {
        if (n == at) SaveNow();
      });
      auto r = Install(disk, *c.tree);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_FALSE(r->Failure.has_value()) << (r->Failure ? r->Failure->Message() : "");
      CheckSaveKept(*r, where);
      CheckUninstallGivesItBack(where);
    }
  }
}

TEST_F(SaveDuringRunTest, ASaveKeptAsACopyIsNamedWhereverAKillEndsTheRun) {
  // The save lands at the exchange; the run is then killed at each later
  // step, the move of the save into the backups and the final record among
  // them. A later uninstall gives the save back or names the copy holding
  // it (one no record lists).
  constexpr int64_t kGone = (int64_t{1} << 22) + 1;
  auto setup = [&] {
    Fresh();
    auto real = NewRealDisk();
    ASSERT_TRUE(Install(*real, *v1).has_value());
  };
  auto op = [&](Disk& d) { (void)Install(d, *v2); };
  const auto [at, total] = StepOf(setup, op, putsPlanner);
  for (uint64_t kill = at + 1; kill <= total + 1; ++kill) {
    const std::string where = base::Sprintf("killed at step %d of %d", kill, total);
    SCOPED_TRACE(where);
    setup();
    bool atTheKeep = false;
    {
      FaultDisk disk(kill, FaultDisk::Mode::Kill, FaultDisk::Options{.steps = true, .writerPid = kGone});
      disk.Before([&](uint64_t n, const Step* s) {
        if (n == at) SaveNow();
        atTheKeep = atTheKeep || (n == kill && s != nullptr && s->kind == Kind::RenameNoReplace &&
                                  s->name2.find(".saved-") != std::string_view::npos);
      });
      (void)Install(disk, *v2);
    }
    if (atTheKeep) {
      // Killed between the exchange and the rename that gives the save a
      // name of its own: it is under the write's temporary name, which the
      // next run's sweep of a dead writer's files would take (a window of
      // one step this run cannot close).
      bool beside = false;
      for (const auto& n : Names(base::Join(claude, "agents")))
        beside = beside || (n.find(".tmp-") != std::string::npos && Holds(base::Join(claude, "agents", n)) == kSave);
      EXPECT_TRUE(beside);
      continue;
    }
    auto real = NewRealDisk();
    auto u = Uninstall(*real);
    bool kept = Holds(place) == kSave;
    std::set<std::string> named;
    if (u) {
      for (const auto& n : u->Notices) named.insert(n.Backup);
      for (const auto& b : u->Backups) named.insert(b.Backup);
    }
    const std::string backups = base::Join(claude, "tarnwick/backups");
    if (base::IsDir(backups)) {
      for (const auto& [rel, node] : testsupport::SnapshotTree(backups)) {
        if (node.Kind != 'f' || node.Data != kSave) continue;
        EXPECT_TRUE(named.count(base::Join(backups, rel))) << "a copy of the save no one named: " << rel;
        kept = true;
      }
    }
    for (const auto& n : Names(base::Join(claude, "agents"))) {
      if (n.find(".saved-") != std::string::npos && Holds(base::Join(claude, "agents", n)) == kSave) kept = true;
    }
    EXPECT_TRUE(kept) << "the save is gone; uninstall: " << (u ? base::Sprintf("%v", u->Errors) : u.error().Message());
    EXPECT_FALSE(base::Exists(base::Join(claude, "commands/go.md")));
  }
}

TEST_F(SaveDuringRunTest, UninstallPutsBackASaveMadeAtAnyMoment) {
  auto setup = [&] {
    Fresh();
    auto real = NewRealDisk();
    ASSERT_TRUE(Install(*real, *v1).has_value());
  };
  auto op = [&](Disk& d) { (void)Uninstall(d); };
  for (uint64_t at : Moments({StepOf(setup, op, takesPlanner).first}, 0x0dd5)) {
    const std::string where = base::Sprintf("save before step %d", at);
    SCOPED_TRACE(where);
    setup();
    FaultDisk disk(0, FaultDisk::Mode::Kill, FaultDisk::Options{.steps = true});
    disk.Before([&](uint64_t n, const Step*) {
      if (n == at) SaveNow();
    });
    auto u = Uninstall(disk);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(Read(place), kSave);
    // What the run could not take away stays on record: the next uninstall
    // finds the user's file and leaves it.
    auto real = NewRealDisk();
    (void)Uninstall(*real);
    EXPECT_EQ(Read(place), kSave);
    EXPECT_FALSE(base::Exists(base::Join(claude, "agents/sub/reviewer.md")));
    for (const auto& n : Names(base::Join(claude, "agents")))
      EXPECT_EQ(n.find(".saved-"), std::string::npos) << n << " left beside the place";
  }
}

}  // namespace
}  // namespace tarnwick::installer
