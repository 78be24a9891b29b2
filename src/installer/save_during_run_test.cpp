// The user saves a file while install or uninstall works on it: whenever
// the save lands (before the run looks, between its look and its write, at
// the copy it keeps aside, at the very step that puts its file in place or
// takes it away), the saved bytes end at their place or in a copy the run
// names, and uninstall gives them back.

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "support/runner.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

using diskstep::Kind;
using diskstep::Step;
using testing::FixtureFiles;

constexpr std::string_view kSave = "my save during the run\n";
constexpr std::string_view kMine = "my own planner\n";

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
    v1Planner = files.at("agents/planner.md");
    v2Planner = files["agents/planner.md"] = "---\nname: planner\n---\nplan, the next release\n";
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

  // The copies a run's screen names: those it made or moved back, and
  // those it left where they are.
  static void NameFrom(const Result& r, std::set<std::string>& named) {
    for (const auto& b : r.Backups)
      if (!b.Backup.empty()) named.insert(b.Backup);
    for (const auto& n : r.Notices)
      if (!n.Backup.empty()) named.insert(n.Backup);
  }

  // The save is at its place or in a copy named; a copy of it below the
  // backups that none named is a fault. (A kill after the save took a name
  // of its own beside the place, before the run moved it into the backups,
  // leaves it under that name: found there, not named.)
  // besideCounts: a save under a name of its own beside the place counts
  // too (as the run that named it leaves it, before it is kept as a copy).
  bool SaveIsKept(const std::set<std::string>& named, bool besideCounts = true) {
    bool kept = Holds(place) == kSave;
    for (const auto& n : named) kept = kept || Holds(n) == kSave;
    // (A copy a killed run never finished is under a temporary name.)
    for (const auto& [copy, bytes] : Copies())
      EXPECT_TRUE(bytes != kSave || named.count(copy) || base::Contains(copy, ".tmp-"))
          << "a copy of the save no one named: " << copy;
    if (!besideCounts) return kept;
    for (const auto& n : Names(base::Join(claude, "agents")))
      kept = kept || (n.find(".saved-") != std::string::npos && Holds(base::Join(claude, "agents", n)) == kSave);
    return kept;
  }

  // After an uninstall: no file of the tool's and no temporary file beside
  // the places.
  void CheckNothingOfTheToolsLeft() {
    EXPECT_FALSE(base::Exists(base::Join(claude, "commands/go.md")));
    EXPECT_FALSE(base::Exists(base::Join(claude, "agents/sub/reviewer.md")));
    for (const auto& [copy, bytes] : Copies()) EXPECT_FALSE(base::Contains(copy, ".tmp-")) << copy << " left";
    const std::string agents = base::Join(claude, "agents");
    if (!base::IsDir(agents)) return;
    for (const auto& n : Names(agents)) {
      EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n << " left beside the place";
      const std::string bytes = Holds(base::Join(agents, n));
      for (const std::string* tools : {&v1Planner, &v2Planner})
        EXPECT_NE(bytes, *tools) << n << " holds the tool's bytes";
    }
  }

  std::unique_ptr<embed::MemTree> v1, v2;
  std::string v1Planner, v2Planner;  // what each writes at the place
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
  // The save lands at the step that puts the next release's file in place
  // (an exchange), or at the one that takes the tool's file aside to remove
  // it; the run is then killed at each later step (the one between the
  // exchange and the save's own name among them: the save is then under the
  // killed writer's temporary name). The next run, an install or an
  // uninstall, and the uninstall after it keep the save at its place or in
  // a copy one of them names (a save the killed run had named beside the
  // place included), and leave nothing of the tool's.
  constexpr int64_t kGone = (int64_t{1} << 22) + 1;
  struct Killed {
    const char* name;
    std::function<void(Disk&)> run;
    std::function<bool(const Step&)> saveAt;
  };
  const Killed killedRuns[] = {
      {"install of the next release", [&](Disk& d) { (void)Install(d, *v2); }, putsPlanner},
      {"uninstall", [&](Disk& d) { (void)Uninstall(d); }, takesPlanner},
  };
  auto setup = [&] {
    Fresh();
    auto real = NewRealDisk();
    ASSERT_TRUE(Install(*real, *v1).has_value());
  };
  for (const Killed& killed : killedRuns) {
    const auto [at, total] = StepOf(setup, killed.run, killed.saveAt);
    for (uint64_t kill = at + 1; kill <= total + 1; ++kill) {
      for (const bool installNext : {true, false}) {
        const std::string where = base::Sprintf("%s killed at step %d of %d, then %s", killed.name, kill, total,
                                                installNext ? "install" : "uninstall");
        SCOPED_TRACE(where);
        setup();
        {
          FaultDisk disk(kill, FaultDisk::Mode::Kill, FaultDisk::Options{.steps = true, .writerPid = kGone});
          disk.Before([&](uint64_t n, const Step*) {
            if (n == at) SaveNow();
          });
          killed.run(disk);
        }
        std::set<std::string> named;
        auto real = NewRealDisk();
        if (installNext) {
          auto r = Install(*real, *v2);
          ASSERT_TRUE(r.has_value()) << r.error().Message();
          NameFrom(*r, named);
          EXPECT_TRUE(SaveIsKept(named, false)) << "after the install";
        }
        auto u = Uninstall(*real);
        ASSERT_TRUE(u.has_value()) << u.error().Message();
        NameFrom(*u, named);
        EXPECT_TRUE(SaveIsKept(named, false)) << "after the uninstall";
        CheckNothingOfTheToolsLeft();
        // A second uninstall finds no record, or nothing to name.
        auto again = Uninstall(*real);
        EXPECT_TRUE(!again || again->Notices.empty()) << "a second uninstall named more";
      }
    }
  }
}

TEST_F(SaveDuringRunTest, ADeadWritersFileGoesOnlyWhenItHoldsTheToolsBytes) {
  // What a killed writer left under its temporary name beside a place, as
  // the next run finds it: the tool's bytes (this release's, those on
  // record, a write of them cut short) go; anything else is the user's,
  // kept under a name of its own and named. Beside a place below the
  // Claude directory, and beside the file a link of the user's leads to.
  struct Case {
    const char* name;
    // The file's bytes, from what the next run's release writes there.
    std::function<std::string(const std::string& release)> bytes;
    bool tools;
    bool onRecord = false;  // the user's, and a copy on record holds them already
  };
  const Case cases[] = {
      {"the bytes on record", [&](const std::string&) { return v1Planner; }, true},
      {"the next run's release's bytes", [](const std::string& r) { return r; }, true},
      {"a write of them cut short", [](const std::string& r) { return r.substr(0, r.size() / 2); }, true},
      {"a write cut before its first byte", [](const std::string&) { return std::string(); }, true},
      {"the user's save", [](const std::string&) { return std::string(kSave); }, false},
      {"the bytes on record with the user's line added", [&](const std::string&) { return v1Planner + "mine\n"; },
       false},
      {"the user's file a copy on record holds", [](const std::string&) { return std::string(kMine); }, true, true},
  };
  const std::string dots = base::Join(home, "dotfiles");
  for (const bool linked : {false, true}) {
    for (const Case& c : cases) {
      for (const bool installNext : {true, false}) {
        const std::string where = base::Sprintf("%s%s, then %s", c.name, linked ? ", behind a link" : "",
                                                installNext ? "install" : "uninstall");
        SCOPED_TRACE(where);
        Fresh();
        ASSERT_TRUE(base::RemoveAll(dots).has_value());
        // The user's own file is there, which the install copies aside;
        // in their dotfiles, linked in, or at the place.
        std::string landed = place;
        if (linked) {
          landed = base::Join(dots, "planner.md");
          ASSERT_TRUE(base::MkdirAll(base::Join(claude, "agents"), 0755).has_value());
          ASSERT_EQ(::symlink(landed.c_str(), place.c_str()), 0);
        }
        Write(landed, std::string(kMine));
        auto real = NewRealDisk();
        ASSERT_TRUE(Install(*real, *v1).has_value());
        const std::string stale = landed + ".tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdef012345";
        const std::string bytes = c.bytes(installNext ? v2Planner : v1Planner);
        Write(stale, bytes);
        // The file is named by the run that finds it, and where uninstall
        // puts it back, it is at its place.
        auto kept = [&](const Result& r, bool putBack) {
          std::set<std::string> named;
          NameFrom(r, named);
          if (putBack) named.insert(landed);
          bool found = false;
          for (const auto& n : named) found = found || base::ReadFile(n).value_or("\x01") == bytes;
          return found;
        };
        if (installNext) {
          auto r = Install(*real, *v2);
          ASSERT_TRUE(r.has_value()) << r.error().Message();
          EXPECT_EQ(kept(*r, false), !c.tools) << (c.tools ? "the tool's bytes kept as the user's" : "not named");
        }
        auto u = Uninstall(*real);
        ASSERT_TRUE(u.has_value()) << u.error().Message();
        EXPECT_EQ(kept(*u, true), !c.tools || c.onRecord)
            << (c.onRecord ? "not put back" : c.tools ? "the tool's bytes kept as the user's" : "not named");
        EXPECT_FALSE(base::Exists(stale));
        for (const std::string& dir : {base::Join(claude, "agents"), dots}) {
          if (!base::IsDir(dir)) continue;
          for (const auto& n : Names(dir)) {
            const std::string bytes = Holds(base::Join(dir, n));
            EXPECT_TRUE(bytes != v1Planner && bytes != v2Planner) << n << " holds the tool's bytes";
            EXPECT_TRUE(!c.tools || n.find(".saved-") == std::string::npos) << n << " left beside the place";
          }
        }
      }
    }
  }
}

TEST_F(SaveDuringRunTest, ASaveBesideAFileTheCopyDoesNotReachStays) {
  // A save of the user's under a dead writer's temporary name, beside a
  // file the copy of its tree never reaches (the write of the file before
  // fails): no copy of this run stands for the save, so it stays where it
  // is (a copy of it the record would drop with the unwritten file would
  // leave it nowhere).
  auto files = FixtureFiles();
  files["agents/a-first.md"] = "first\n";
  const embed::MemTree tree(files);
  const std::string stale = place + ".tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdef012345";
  auto setup = [&] {
    Fresh();
    Write(base::Join(claude, "agents/mine.md"), "mine\n");
    Write(stale, std::string(kSave));
  };
  auto writesFirst = [](const Step& s) {
    return (s.dir != nullptr && base::Base(*s.dir) == "agents" && base::HasPrefix(s.name, "a-first.md")) ||
           (s.dir2 != nullptr && base::Base(*s.dir2) == "agents" && s.name2 == "a-first.md");
  };
  const uint64_t failAt = StepOf(setup, [&](Disk& d) { (void)Install(d, tree); }, writesFirst).first;
  setup();
  FaultDisk disk(failAt, FaultDisk::Mode::IOError, FaultDisk::Options{.steps = true});
  auto r = Install(disk, tree);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_FALSE(r->Errors.empty()) << "the write did not fail";
  EXPECT_FALSE(base::Exists(place)) << "the copy went past the file that failed";
  std::set<std::string> named;
  NameFrom(*r, named);
  bool kept = Holds(stale) == kSave;
  for (const auto& n : named) kept = kept || Holds(n) == kSave;
  EXPECT_TRUE(kept) << "the save is gone";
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
