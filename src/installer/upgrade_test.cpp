// Upgrades from Claude directories the previous release's own install left
// (its record, its copies, the bytes it wrote through the user's links): this
// release's install and uninstall over them give every byte of the user's
// back at its place, leave nothing of the tool's, and a second uninstall
// finds nothing to do.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "installer/earlier_release_fixture_test_support.h"
#include "installer/earlier_release_test_support.h"
#include "installer/fault_disk.h"
#include "installer/internal.h"
#include "installer/test_support.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

using base::json::ordered_json;
using base::json::sorted_json;
using testing::EarlierFixture;
using testsupport::TreeSnapshot;

// What this release runs over the earlier directory before the uninstall
// every case ends with.
struct Scenario {
  const char* name;
  int installs;
};
const Scenario kScenarios[] = {
    {"UninstallStraightAway", 0},
    {"InstallThenUninstall", 1},
    {"InstallTwiceThenUninstall", 2},
};

std::string shortText(const std::string& s, size_t n = 80) { return testing::ShortText(s, n); }
std::string describe(const testsupport::TreeNode& n) { return testing::DescribeNode(n, 80); }

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "\n  ") + s;
  return out;
}

// What an uninstall said, for a failing case's message.
std::string said(const Result& r) {
  static const char* const kinds[] = {"kept", "kept both", "copy gone", "copy stays", "unrecorded copy"};
  std::vector<std::string> out;
  for (const auto& b : r.Backups) out.push_back("put back " + b.Backup + " at " + (b.Landed.empty() ? b.Path : b.Landed));
  for (const auto& n : r.Notices) {
    out.push_back(base::Sprintf("%s: %s %s %s", kinds[n.What], n.Path, n.Backup, n.Why));
  }
  for (const auto& e : r.Errors) out.push_back("! " + e);
  if (r.Failure) out.push_back("failure: " + r.Failure->Message());
  return lines(out);
}

bool sameJSON(const ordered_json& a, const ordered_json& b) {
  return sorted_json::parse(a.dump()) == sorted_json::parse(b.dump());
}

// A home the earlier release's own install left, laid out from a fixture.
class EarlierHomeTest : public testing::HomeTest {
 protected:
  void From(const std::string& name) {
    auto fx = testing::LoadEarlierFixture(name, home, embed::Assets());
    ASSERT_TRUE(fx.has_value()) << fx.error().Message();
    fixture = std::move(*fx);
    ASSERT_EQ(testing::LayOutEarlierFixture(fixture, home), "");
    for (const auto& copy : fixture.Named) named.insert(base::Join(home, copy));
    // The collection's bytes, the earlier release's and today's.
    for (const auto& e : fixture.Disk)
      if (e.Kind == 'c') collection.insert(e.Data);
    (void)embed::Assets().Walk("", [&](const embed::Entry& e) -> base::Result<embed::WalkAction> {
      if (!e.IsDir) collection.insert(std::string(e.Data));
      return embed::WalkAction::Continue;
    });
    for (const auto& u : fixture.User)
      if (u.Kind == 'f') usersBytes.insert(u.Data);
  }

  // Copies below tarnwick/backups that text names: on screen, so named.
  void nameFromText(const std::string& text) {
    for (const auto& [copy, bytes] : Copies())
      if (base::Contains(text, copy)) named.insert(copy);
  }
  void nameFrom(const Result& r) {
    for (const auto& b : r.Backups)
      if (!b.Backup.empty()) named.insert(b.Backup);
    for (const auto& n : r.Notices) {
      if (!n.Backup.empty() && n.What != Notice::Kept) named.insert(n.Backup);
      nameFromText(n.Why);
    }
    for (const auto& e : r.Errors) nameFromText(e);
    if (r.Failure) nameFromText(r.Failure->Message());
  }

  // What is wrong with the home after the uninstall: the user's things
  // missing or changed, and whatever else is left.
  std::vector<std::string> Problems() {
    std::vector<std::string> problems;
    const TreeSnapshot pic = testsupport::SnapshotTree(home);
    std::set<std::string> accounted = {".claude/settings.json", ".claude.json"};
    for (const auto& u : fixture.User) {
      auto it = pic.find(u.Path);
      const bool there = it != pic.end() && it->second.Kind == u.Kind && (u.Kind == 'd' || it->second.Data == u.Data);
      const std::string now = it == pic.end() ? "nothing" : describe(it->second);
      if (!there) {
        const char* what = u.Kind == 'd' ? "directory" : u.Kind == 'l' ? "link" : "file";
        problems.push_back(base::Sprintf("lost: the user's %s %s; now there: %s", what, u.Path, now));
        continue;
      }
      accounted.insert(u.Path);
      if (u.Kind != 'l' && (it->second.Mode & 07777) != u.Mode) {
        problems.push_back(base::Sprintf("the user's %s is back with mode %o, not %o", u.Path,
                                         static_cast<unsigned>(it->second.Mode & 07777), static_cast<unsigned>(u.Mode)));
      }
    }
    for (const auto& [rel, node] : pic) {
      if (accounted.count(rel)) continue;
      // A directory left is named once, at the top of what is left.
      if (node.Kind == 'd' && !accounted.count(base::Dir(rel)) && base::Dir(rel) != ".") continue;
      std::string what = describe(node);
      if (base::HasPrefix(rel, ".claude/tarnwick/backups/") && node.Kind == 'f') {
        what += named.count(base::Join(home, rel)) ? " (a copy, named on screen)" : " (a copy no screen named)";
      } else if (node.Kind == 'f' && collection.count(node.Data)) {
        what += " (the collection's bytes)";
      }
      problems.push_back("left: " + rel + ", " + what);
    }
    CheckSettings(problems);
    CheckConfig(problems);
    return problems;
  }

  // settings.json holds the user's members and hook groups, and no group of
  // the tool's.
  void CheckSettings(std::vector<std::string>& problems) {
    auto mine = base::json::ParseObject(fixture.Settings);
    auto now = base::json::ParseObject(Read(base::Join(claude, "settings.json")));
    if (!mine || !now) {
      problems.push_back("settings.json: the user's or the one left does not parse");
      return;
    }
    ordered_json noHooks = *now;
    noHooks.erase("hooks");
    ordered_json myNoHooks = *mine;
    myNoHooks.erase("hooks");
    if (!sameJSON(noHooks, myNoHooks)) problems.push_back("settings.json: members not the user's: " + noHooks.dump());
    const ordered_json hooks = now->value("hooks", ordered_json::object());
    const ordered_json myHooks = mine->value("hooks", ordered_json::object());
    std::set<std::string> events;
    for (const auto* h : {&hooks, &myHooks})
      for (auto it = h->begin(); it != h->end(); ++it) events.insert(it.key());
    for (const auto& e : events) {
      const ordered_json got = hooks.value(e, ordered_json::array());
      const ordered_json want = myHooks.value(e, ordered_json::array());
      if (!sameJSON(got, want)) {
        problems.push_back("settings.json: hooks." + e + " holds " + shortText(got.dump(), 300) + "; the user's are " +
                           want.dump());
      }
    }
  }

  // .claude.json keeps every member of the user's and each server of theirs
  // (the servers a merge added stay, as uninstall leaves them).
  void CheckConfig(std::vector<std::string>& problems) {
    auto mine = base::json::ParseObject(fixture.Config);
    auto now = base::json::ParseObject(Read(base::Join(home, ".claude.json")));
    if (!mine || !now) {
      problems.push_back(".claude.json: the user's or the one left does not parse");
      return;
    }
    for (auto it = mine->begin(); it != mine->end(); ++it) {
      if (!now->contains(it.key())) {
        problems.push_back(".claude.json: the user's member " + it.key() + " is gone");
      } else if (it.key() == "mcpServers") {
        for (auto s = it.value().begin(); s != it.value().end(); ++s) {
          if (!(*now)["mcpServers"].contains(s.key()) || !sameJSON((*now)["mcpServers"][s.key()], s.value()))
            problems.push_back(".claude.json: the user's server " + s.key() + " changed or is gone");
        }
      } else if (!sameJSON((*now)[it.key()], it.value())) {
        problems.push_back(".claude.json: the user's member " + it.key() + " changed");
      }
    }
  }

  EarlierFixture fixture;
  std::set<std::string> named;       // copies some screen named (absolute paths)
  std::set<std::string> collection;  // the bytes of every file of either collection
  std::set<std::string> usersBytes;  // the bytes of every file of the user's
};

class UpgradeTest : public EarlierHomeTest, public ::testing::WithParamInterface<std::tuple<std::string, Scenario>> {
 protected:
  void SetUp() override {
    EarlierHomeTest::SetUp();
    From(std::get<0>(GetParam()));
  }
};

TEST_P(UpgradeTest, EveryByteOfTheUsersIsBackAndNothingOfTheToolsIsLeft) {
  for (int i = 0; i < std::get<1>(GetParam()).installs; ++i) {
    InstallOptions o;
    o.OMC = true;  // the command's default
    auto r = Install(o, embed::Assets(), base::Discard());
    ASSERT_TRUE(r.has_value()) << "install " << i + 1 << ": " << r.error().Message();
    nameFrom(*r);
    EXPECT_FALSE(r->Failure) << "install " << i + 1 << ": " << r->Failure->Message();
    EXPECT_EQ(lines(r->Errors), "") << "install " << i + 1;
    // The earlier release's files are the tool's: a copy aside holds only
    // what the user wrote.
    for (const auto& b : r->Backups) {
      EXPECT_TRUE(usersBytes.count(Read(b.Backup)))
          << "install " << i + 1 << " took " << b.Path << " for the user's: its copy " << b.Backup << " holds \""
          << shortText(Read(b.Backup)) << "\"";
    }
  }
  auto u = Uninstall(claude, false);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  nameFrom(*u);
  EXPECT_FALSE(u->Failure) << u->Failure->Message();
  const std::vector<std::string> problems = Problems();
  EXPECT_TRUE(problems.empty()) << "after uninstall:\n  " << lines(problems) << "\nuninstall said:\n  " << said(*u);

  const TreeSnapshot before = testsupport::SnapshotTree(home);
  auto again = Uninstall(claude, false);
  const std::string said = again ? (again->Failure ? again->Failure->Message() : "success") : again.error().Message();
  EXPECT_TRUE(base::HasPrefix(said, "no manifest found")) << "a second uninstall: " << said;
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(home)), "") << "a second uninstall changed the home";
}

// The earlier release copied the user's dev.md aside from behind their
// linked contexts/ and wrote the collection's there; its later --component
// run left that file out of the record, the pair (with the hash of what it
// wrote) stays. uninstall takes the file for the tool's by the pair's hash
// and puts the user's bytes back in their dotfiles.
TEST_F(EarlierHomeTest, ACopyBehindALinkedDirectoryGoesBackWhereTheRecordNoLongerListsItsPlace) {
  ASSERT_NO_FATAL_FAILURE(From("component-after-full"));
  std::string mine;
  for (const auto& u : fixture.User)
    if (u.Path == "dotfiles/contexts/dev.md") mine = u.Data;
  ASSERT_FALSE(mine.empty());
  auto u = Uninstall(claude, false);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  const std::string now = Read(base::Join(home, "dotfiles/contexts/dev.md"));
  EXPECT_TRUE(now == mine) << "dotfiles/contexts/dev.md holds \"" << shortText(now) << "\"\nuninstall said:\n  " << said(*u);
  for (const auto& n : u->Notices) EXPECT_NE(n.What, Notice::KeptBoth) << n.Path << " " << n.Backup;
  EXPECT_EQ(Copies().size(), 0u) << said(*u);
}

// This release's first install over the earlier directory is killed just
// after its plan is on disk, before it has rewritten anything: the earlier
// release's files still hold what that release wrote, other bytes than this
// run writes where its collection differs (omc/scripts/), and are still
// the tool's.
TEST_F(EarlierHomeTest, AFirstInstallKilledOnceItsPlanIsOnDiskLeavesTheEarlierFilesTheTools) {
  InstallOptions o;
  o.OMC = true;
  const std::chrono::milliseconds noWait(0);
  // Also where the user's directory at a place of omc/ ahead of its changed
  // scripts stops that tree before the run has looked at them: the plan
  // names the new bytes of places it has not judged.
  for (const std::string userDir : {"", ".claude/omc/agents/architect.md"}) {
    SCOPED_TRACE(userDir.empty() ? "the lived-in directory" : "a directory of the user's at " + userDir);
    auto start = [&] {
      for (const auto& name : Names(home)) ASSERT_TRUE(base::RemoveAll(base::Join(home, name)).has_value());
      ASSERT_NO_FATAL_FAILURE(From("lived-in"));
      if (userDir.empty()) return;
      ASSERT_TRUE(base::RemoveAll(base::Join(home, userDir)).has_value());
      ASSERT_TRUE(base::MkdirAll(base::Join(home, userDir), 0755).has_value());
    };
    // The call that puts the plan on disk: the run's first landmark.
    ASSERT_NO_FATAL_FAILURE(start());
    FaultDisk counting(0, FaultDisk::Mode::Kill);
    ASSERT_TRUE(install(o, embed::Assets(), base::Discard(), Session{&counting, noWait}).has_value());
    ASSERT_FALSE(counting.Landmarks().empty());
    const uint64_t plan = counting.Landmarks().front();

    ASSERT_NO_FATAL_FAILURE(start());
    FaultDisk killed(plan + 1, FaultDisk::Mode::Kill);
    (void)install(o, embed::Assets(), base::Discard(), Session{&killed, noWait});
    ASSERT_TRUE(killed.Fired());
    auto u = Uninstall(claude, false);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    nameFrom(*u);
    std::vector<std::string> problems = Problems();
    // The user's directory, and those that hold it, stay.
    std::erase_if(problems, [&](const std::string& p) {
      for (std::string d = userDir; !d.empty() && d != "."; d = base::Dir(d))
        if (base::HasPrefix(p, "left: " + d + ", ")) return true;
      return false;
    });
    EXPECT_TRUE(problems.empty()) << "after uninstall:\n  " << lines(problems) << "\nuninstall said:\n  " << said(*u);
  }
}

// This release's first install over the earlier directory rewrites the
// files of the collection that changed since (omc/scripts/), and the
// machine crashes once the run is over, before the kernel has flushed
// them: the collection's files are written without a sync, so they come
// back with the earlier release's bytes. The record is synced when copies
// it made are dropped, so the run's own record survives the crash: here
// the user has made agents/api-designer.md a link into a directory that is
// not there, so the agents/ copy stops at it and the copies of their files
// after it (planner.md, code-reviewer.md) are not needed. The rewritten
// files are still the tool's: the next install takes no copy of them, and
// uninstall removes them. (The dropped copies come back with the crash, as
// copies no record lists, which uninstall names and keeps.)
TEST_F(EarlierHomeTest, AFirstInstallWhoseRewritesACrashForgetsLeavesTheEarlierFilesTheTools) {
  InstallOptions o;
  o.OMC = true;
  const std::string script = base::Join(claude, "omc/scripts/run.cjs");
  auto today = embed::Assets().FileSha256("omc/scripts/run.cjs");
  ASSERT_TRUE(today.has_value());
  const std::string link = ".claude/agents/api-designer.md";
  const std::string nowhere = "../nowhere/api-designer.md";
  for (const int installs : {0, 1}) {
    SCOPED_TRACE(base::Sprintf("%d installs after the crash", installs));
    for (const auto& name : Names(home)) ASSERT_TRUE(base::RemoveAll(base::Join(home, name)).has_value());
    named.clear();
    ASSERT_NO_FATAL_FAILURE(From("lived-in"));
    const std::string earlier = Read(script);
    ASSERT_NE(base::Sha256Hex(earlier), std::string(*today)) << "the collection no longer changed at " << script;
    ASSERT_EQ(::unlink(base::Join(home, link).c_str()), 0);
    ASSERT_EQ(::symlink(nowhere.c_str(), base::Join(home, link).c_str()), 0);
    fixture.User.push_back({'l', 0, link, nowhere});

    FaultDisk crashed(0, FaultDisk::Mode::Crash);
    auto r = install(o, embed::Assets(), base::Discard(), Session{&crashed, std::chrono::milliseconds(0)});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    nameFrom(*r);
    ASSERT_TRUE(crashed.Forget().has_value());
    // What the crash left: the earlier bytes, under the run's own record.
    ASSERT_EQ(Read(script), earlier);
    const Manifest left = Recorded();
    ASSERT_TRUE(left.OMCInstalled) << "the crash left the plan, not the run's record";
    ASSERT_EQ(left.Sha256.count(script), 1u);
    ASSERT_EQ(left.Sha256.at(script), std::string(*today));

    for (int i = 0; i < installs; ++i) {
      auto again = Install(o, embed::Assets(), base::Discard());
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      nameFrom(*again);
      for (const auto& b : again->Backups) {
        EXPECT_TRUE(usersBytes.count(Read(b.Backup)))
            << "the install took " << b.Path << " for the user's: its copy " << b.Backup << " holds \""
            << shortText(Read(b.Backup)) << "\"";
      }
    }
    auto u = Uninstall(claude, false);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    nameFrom(*u);
    std::vector<std::string> problems = Problems();
    std::erase_if(problems, [](const std::string& p) {
      return base::HasSuffix(p, "(a copy, named on screen)") || p == "left: .claude/tarnwick, directory";
    });
    EXPECT_TRUE(problems.empty()) << "after uninstall:\n  " << lines(problems) << "\nuninstall said:\n  " << said(*u);
  }
}

// The earlier record of a component run lists only that run's files; the
// collection's other places count as the tool's only while they hold the
// collection's bytes (today's, or that release's where they have changed
// since). The user's edits at such places, one of a file whose bytes are
// the same in both releases and one of a file that changed, stay theirs:
// uninstall leaves them, and an install copies them aside and uninstall
// puts them back.
TEST_F(EarlierHomeTest, AfterAnEarlierComponentRunTheUsersEditsOfUnlistedPlacesStayTheirs) {
  const std::map<std::string, std::string> edits = {{".claude/commands/add-tests.md", "my add-tests\n"},
                                                    {".claude/omc/scripts/run.cjs", "// my run\n"}};
  for (const int installs : {0, 1}) {
    SCOPED_TRACE(base::Sprintf("%d installs", installs));
    for (const auto& name : Names(home)) ASSERT_TRUE(base::RemoveAll(base::Join(home, name)).has_value());
    ASSERT_NO_FATAL_FAILURE(From("component-after-full"));
    for (const auto& [rel, data] : edits) Write(base::Join(home, rel), data);
    for (int i = 0; i < installs; ++i) {
      InstallOptions o;
      o.OMC = true;
      auto r = Install(o, embed::Assets(), base::Discard());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      std::set<std::string> copied;
      for (const auto& b : r->Backups) copied.insert(Read(b.Backup));
      for (const auto& [rel, data] : edits) EXPECT_TRUE(copied.count(data)) << rel << " was not copied aside";
    }
    auto u = Uninstall(claude, false);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    for (const auto& [rel, data] : edits) EXPECT_EQ(Read(base::Join(home, rel)), data) << rel << "\n" << said(*u);
  }
}

// A record that shows no earlier run of that release wrote more than its
// last --component run (no copy of a place the last run did not write), or
// that hashes the places earlier runs wrote (it forgot nothing): a file of
// the user's holding the collection's bytes at a place it does not list
// was never replaced, and stays theirs.
TEST_F(EarlierHomeTest, UnderAnEarlierRecordThatForgotNothingAFileIdenticalToTheCollectionsStaysTheUsers) {
  const std::vector<std::vector<std::string>> cases = {{"agents"}, {"agents", "contexts"}};
  auto ours = embed::Assets().ReadFile("commands/add-tests.md");
  ASSERT_TRUE(ours.has_value());
  const std::string place = base::Join(claude, "commands/add-tests.md");
  for (const auto& runs : cases) {
    SCOPED_TRACE(base::Sprintf("%d component runs", runs.size()));
    for (const auto& name : Names(home)) ASSERT_TRUE(base::RemoveAll(base::Join(home, name)).has_value());
    Write(place, std::string(*ours));
    Write(base::Join(claude, "agents/planner.md"), "my planner\n");  // copied aside by the agents run
    for (const auto& component : runs) {
      InstallOptions o;
      o.Components = {component};
      auto r = Install(o, embed::Assets(), base::Discard());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    ASSERT_EQ(RecordAsPreviousRelease(claude), "");
    auto u = Uninstall(claude, false);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_FALSE(u->Failure) << said(*u);
    EXPECT_EQ(Read(place), std::string(*ours)) << said(*u);
    EXPECT_EQ(Read(base::Join(claude, "agents/planner.md")), "my planner\n") << said(*u);
  }
}

INSTANTIATE_TEST_SUITE_P(EarlierRelease, UpgradeTest,
                         ::testing::Combine(::testing::ValuesIn(testing::EarlierFixtureNames()),
                                            ::testing::ValuesIn(kScenarios)),
                         [](const auto& info) {
                           return base::ReplaceAll(std::get<0>(info.param), "-", "_") + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace tarnwick::installer
