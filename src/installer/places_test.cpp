// The record names places below the Claude directory: a directory moved,
// reached by another name or spelled with bytes JSON cannot carry keeps its
// whole record, an earlier release's record of absolute paths is read at
// the places it meant, and a record naming anything but places is refused
// before anything changes.

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "installer/installer.h"
#include "installer/internal.h"
#include "installer/record.h"
#include "installer/earlier_release_test_support.h"
#include "installer/test_support.h"

namespace tarnwick::installer {
namespace {

using base::json::ordered_json;
using testing::FixtureFiles;

class RecordPlaces : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    tree = std::make_unique<embed::MemTree>(FixtureFiles());
  }
  // Uninstall with the collection the installs here wrote (the fixture),
  // as the tool uninstalls with its own.
  base::Result<Result> Uninstall(const std::string& dir, bool dryRun) {
    auto disk = NewRealDisk();
    return uninstall(dir, dryRun, *tree, Session{disk.get(), std::chrono::milliseconds(10000)});
  }
  base::Result<Result> InstallInto(const std::string& dir) {
    InstallOptions o;
    o.ClaudeDir = dir;
    o.OMC = true;
    o.SkillLogs = true;
    return Install(o, *tree, base::Discard());
  }
  // The user's own files in a Claude directory before the first install.
  void LivedIn(const std::string& dir) {
    Write(base::Join(dir, "agents/planner.md"), "my planner\n");
    Write(base::Join(dir, "CLAUDE.md"), "my notes\n");
  }
  // A regular file below dir that holds bytes of the collection.
  std::vector<std::string> CollectionLeft(const std::string& dir) {
    std::set<std::string> contents;
    for (const auto& [path, data] : FixtureFiles()) {
      if (data != "{}") contents.insert(data);  // what a settings file may hold too
    }
    std::vector<std::string> left;
    for (const auto& [rel, node] : testsupport::SnapshotTree(dir)) {
      if (node.Kind == 'f' && contents.count(node.Data)) left.push_back(rel);
    }
    return left;
  }
  // Rewrites dir's record as an earlier release wrote it: every place as an
  // absolute path below spelled, and no format member.
  void AsEarlierRecord(const std::string& dir, const std::string& spelled) {
    const std::string path = base::Join(dir, kManifestName);
    auto doc = base::json::ParseObject(Read(path));
    ASSERT_TRUE(doc.has_value());
    auto abs = [&](const ordered_json& place) { return base::Join(spelled, place.get<std::string>()); };
    ordered_json hashes = ordered_json::object();
    for (auto it = (*doc)["sha256"].begin(); it != (*doc)["sha256"].end(); ++it) {
      hashes[base::Join(spelled, it.key())] = it.value();
    }
    (*doc)["sha256"] = hashes;
    for (auto& d : (*doc)["dirs"]) d = abs(d);
    if (doc->contains("backups")) {
      for (auto& b : (*doc)["backups"]) {
        b["path"] = abs(b["path"]);
        b["backup"] = abs(b["backup"]);
      }
    }
    doc->erase("recordFormat");
    auto text = base::json::Marshal(*doc, {});
    ASSERT_TRUE(text.has_value());
    Write(path, *text);
  }
  void AsPreviousRelease(const std::string& dir) {
    const std::string failed = RecordAsPreviousRelease(dir);
    ASSERT_EQ(failed, "");
  }
  // A second uninstall finds nothing to do; home is emptied for the next case.
  void NothingLeftToDo(const std::string& dir) {
    auto again = Uninstall(dir, false);
    EXPECT_FALSE(again.has_value() && !again->Failure.has_value());
    for (const auto& n : Names(home)) ASSERT_TRUE(base::RemoveAll(base::Join(home, n)).has_value());
  }
  // The directories below dir, relative to it.
  std::set<std::string> DirsBelow(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& [rel, node] : testsupport::SnapshotTree(dir))
      if (node.Kind == 'd') out.insert(rel);
    return out;
  }
  std::unique_ptr<embed::MemTree> tree;
};

TEST_F(RecordPlaces, TheRecordSpellsPlacesAndTheFilesListStaysAbsolute) {
  LivedIn(claude);
  ASSERT_TRUE(InstallInto(claude).has_value());
  auto doc = base::json::ParseObject(Read(base::Join(claude, kManifestName)));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["recordFormat"], kPlacesFormat);
  EXPECT_TRUE((*doc)["sha256"].contains("agents/sub/reviewer.md"));
  for (auto it = (*doc)["sha256"].begin(); it != (*doc)["sha256"].end(); ++it) EXPECT_TRUE(ValidPlace(it.key()));
  for (const auto& d : (*doc)["dirs"]) EXPECT_TRUE(ValidPlace(d.get<std::string>())) << d;
  ASSERT_EQ((*doc)["backups"].size(), 1u);
  EXPECT_EQ((*doc)["backups"][0]["path"], "agents/planner.md");
  EXPECT_TRUE(base::HasPrefix((*doc)["backups"][0]["backup"].get<std::string>(), "tarnwick/backups/"));
  for (const auto& f : (*doc)["files"]) EXPECT_TRUE(base::HasPrefix(f.get<std::string>(), claude + "/")) << f;
}

// The Claude directory is installed into, then reached another way; the
// uninstall through the name the user uses now finds every file of the
// collection and gives back the user's own, with the record of either
// format.
TEST_F(RecordPlaces, AClaudeDirectoryMovedOrReachedAnotherWayKeepsItsWholeRecord) {
  struct Case {
    const char* name;
    // Makes the directory to install into (the user's files in it) and
    // returns it.
    std::function<std::string()> before;
    // The user's act after the install; returns the name to uninstall by.
    std::function<std::string(const std::string& installed)> act;
  };
  const std::string dotfiles = base::Join(home, "dotfiles/claude");
  const std::vector<Case> cases = {
      {"moved into dotfiles and linked back",
       [&] {
         LivedIn(claude);
         return claude;
       },
       [&](const std::string& installed) {
         Write(base::Join(home, "dotfiles/.keep"), "");
         EXPECT_EQ(::rename(installed.c_str(), dotfiles.c_str()), 0);
         EXPECT_EQ(::symlink("dotfiles/claude", claude.c_str()), 0);
         return claude;
       }},
      {"a linked directory re-pointed to a copy",
       [&] {
         const std::string a = base::Join(home, "a");
         LivedIn(a);
         EXPECT_EQ(::symlink("a", claude.c_str()), 0);
         return claude;
       },
       [&](const std::string&) {
         EXPECT_EQ(::system(("cp -a '" + home + "/a' '" + home + "/b'").c_str()), 0);
         EXPECT_EQ(::unlink(claude.c_str()), 0);
         EXPECT_EQ(::symlink("b", claude.c_str()), 0);
         return claude;
       }},
      {"its agents/ moved into dotfiles and linked back",
       [&] {
         LivedIn(claude);
         return claude;
       },
       [&](const std::string& installed) {
         Write(base::Join(home, "dotfiles/.keep"), "");
         const std::string agents = base::Join(home, "dotfiles/agents");
         EXPECT_EQ(::rename(base::Join(installed, "agents").c_str(), agents.c_str()), 0);
         EXPECT_EQ(::symlink(agents.c_str(), base::Join(installed, "agents").c_str()), 0);
         return claude;
       }},
      {"a byte JSON cannot carry in its path",
       [&] {
         const std::string odd = base::Join(home, "cl\xff" "aude");
         LivedIn(odd);
         return odd;
       },
       [&](const std::string& installed) { return installed; }},
  };
  for (const bool earlier : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", an earlier release's record" : ""));
      const std::string installed = c.before();
      auto in = InstallInto(installed);
      ASSERT_TRUE(in.has_value());
      ASSERT_FALSE(in->Failure.has_value()) << in->Failure->Message();
      auto real = ResolveClaudeDir(installed);
      ASSERT_TRUE(real.has_value());
      if (earlier) AsEarlierRecord(*real, *real);
      const std::string name = c.act(installed);
      auto now = ResolveClaudeDir(name);
      ASSERT_TRUE(now.has_value());
      auto out = Uninstall(name, false);
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_FALSE(out->Failure.has_value()) << out->Failure->Message();
      EXPECT_EQ(out->Errors, std::vector<std::string>{});
      // Anywhere in the home (dotfiles too), but for the directory the
      // user re-pointed away from: that is theirs now, as it is.
      std::vector<std::string> left;
      for (const auto& f : CollectionLeft(home))
        if (!base::HasPrefix(f, "a/")) left.push_back(f);
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(Read(base::Join(*now, "agents/planner.md")), "my planner\n");
      EXPECT_EQ(Read(base::Join(*now, "CLAUDE.md")), "my notes\n");
      EXPECT_FALSE(base::Exists(base::Join(*now, "tarnwick")));
      EXPECT_FALSE(base::Exists(base::Join(*now, kManifestName)));
      NothingLeftToDo(name);
    }
  }
}

// The release before this one recorded what it wrote through the user's
// links by the paths below the Claude directory, and kept no directories.
// After it, this release's uninstall (and an install, then an uninstall)
// take none of its files for the user's, leave none of the collection's
// bytes in the user's dotfiles, give every file of the user's back, and
// leave no directory of the collection's behind.
TEST_F(RecordPlaces, AfterTheReleaseBeforeNothingOfItsIsTakenForTheUsers) {
  struct Case {
    const char* name;
    std::function<void()> livedIn;        // before the previous release's install
    std::vector<std::string> components;  // of that install
    std::function<void()> after;          // the user's act after it
    std::map<std::string, std::string> users;  // what must be at each place (below home) at the end
  };
  const std::string dot = base::Join(home, "dotfiles");
  const std::vector<Case> cases = {
      {"a linked contexts/",
       [&] {
         Write(base::Join(dot, "contexts/dev.md"), "my dev\n");
         ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
         ASSERT_EQ(::symlink(base::Join(dot, "contexts").c_str(), base::Join(claude, "contexts").c_str()), 0);
       },
       {}, nullptr, {{"dotfiles/contexts/dev.md", "my dev\n"}}},
      {"a linked file",
       [&] {
         Write(base::Join(dot, "planner.md"), "my planner\n");
         ASSERT_TRUE(base::MkdirAll(base::Join(claude, "agents"), 0755).has_value());
         ASSERT_EQ(::symlink(base::Join(dot, "planner.md").c_str(), base::Join(claude, "agents/planner.md").c_str()), 0);
       },
       {}, nullptr, {{"dotfiles/planner.md", "my planner\n"}}},
      {"an edit of an installed file", [&] { LivedIn(claude); }, {},
       [&] { Write(base::Join(claude, "commands/go.md"), "my go\n"); },
       {{".claude/commands/go.md", "my go\n"}, {".claude/agents/planner.md", "my planner\n"}}},
      {"a component run", [&] { LivedIn(claude); }, {"agents"}, nullptr,
       {{".claude/agents/planner.md", "my planner\n"}, {".claude/CLAUDE.md", "my notes\n"}}},
      {"a linked agents/, the collection's directories made below it",
       [&] {
         Write(base::Join(dot, "agents/mine.md"), "my agent\n");
         ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
         ASSERT_EQ(::symlink(base::Join(dot, "agents").c_str(), base::Join(claude, "agents").c_str()), 0);
       },
       {}, nullptr, {{"dotfiles/agents/mine.md", "my agent\n"}}},
      {"the directory moved into dotfiles and linked back after it", [&] { LivedIn(claude); }, {},
       [&] {
         ASSERT_TRUE(base::MkdirAll(dot, 0755).has_value());
         ASSERT_EQ(::rename(claude.c_str(), base::Join(dot, "claude").c_str()), 0);
         ASSERT_EQ(::symlink("dotfiles/claude", claude.c_str()), 0);
       },
       {{"dotfiles/claude/agents/planner.md", "my planner\n"}, {"dotfiles/claude/CLAUDE.md", "my notes\n"}}},
  };
  for (const bool installAgain : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (installAgain ? ", then this release's install" : ""));
      c.livedIn();
      const auto dirsBefore = DirsBelow(home);
      InstallOptions o;
      o.ClaudeDir = claude;
      o.Components = c.components;
      o.OMC = true;
      o.SkillLogs = true;
      auto previous = Install(o, *tree, base::Discard());
      ASSERT_TRUE(previous.has_value());
      AsPreviousRelease(claude);
      if (c.after) c.after();
      if (installAgain) {
        auto in = InstallInto(claude);
        ASSERT_TRUE(in.has_value());
        EXPECT_FALSE(in->Failure.has_value()) << in->Failure->Message();
      }
      auto out = Uninstall(claude, false);
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_FALSE(out->Failure.has_value()) << out->Failure->Message();
      EXPECT_EQ(out->Errors, std::vector<std::string>{});
      for (const auto& n : out->Notices) EXPECT_NE(n.What, Notice::KeptBoth) << n.Path << " " << n.Backup;
      for (const auto& [rel, data] : c.users) EXPECT_EQ(Read(base::Join(home, rel)), data) << rel;
      EXPECT_EQ(CollectionLeft(home), std::vector<std::string>{});
      // No hook of the tool's is left to call a script that is gone.
      const std::string settings = base::Join(claude, "settings.json");
      if (base::Exists(settings)) {
        EXPECT_FALSE(base::Contains(Read(settings), "session-log")) << Read(settings);
        EXPECT_FALSE(base::Contains(Read(settings), "run.cjs")) << Read(settings);
      }
      // The directories there before (moved with the Claude directory when
      // the user moved it), and those that hold the user's files.
      std::set<std::string> dirs;
      const std::string movedTo = base::IsSymlink(claude) ? "dotfiles/claude" : ".claude";  // as the case links it
      for (const auto& d : dirsBefore)
        dirs.insert(d == ".claude" || base::HasPrefix(d, ".claude/") ? movedTo + d.substr(7) : d);
      for (const auto& [rel, data] : c.users)
        for (std::string d = base::Dir(rel); d != "." && !d.empty(); d = base::Dir(d)) dirs.insert(d);
      EXPECT_EQ(DirsBelow(home), dirs);
      NothingLeftToDo(claude);
    }
  }
}

// A record is a file anyone can edit: one that names anything but places
// below the Claude directory (or link targets that are absolute) is
// refused whole, by install and uninstall alike, and nothing changes.
TEST_F(RecordPlaces, ARecordNamingAnythingButPlacesIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    const char* named;  // in the error
  };
  const std::vector<Case> cases = {
      {"a hash of a place above it", [](ordered_json& d) { d["sha256"]["../victim.md"] = std::string(64, 'a'); },
       "../victim.md"},
      {"a hash of an absolute path", [](ordered_json& d) { d["sha256"]["/etc/hostname"] = std::string(64, 'a'); },
       "/etc/hostname"},
      {"a hash of a place with a dot", [](ordered_json& d) { d["sha256"]["agents/./x.md"] = "x"; }, "agents/./x.md"},
      {"a hash of a place with an empty element", [](ordered_json& d) { d["sha256"]["agents//x.md"] = "x"; },
       "agents//x.md"},
      {"a hash of no place", [](ordered_json& d) { d["sha256"][""] = "x"; }, "sha256"},
      {"a hash of a place with NUL", [](ordered_json& d) { d["sha256"][std::string("a\0b", 3)] = "x"; }, "sha256"},
      {"a directory above it", [](ordered_json& d) { d["dirs"].push_back("agents/../.."); }, "agents/../.."},
      {"a directory at its parent", [](ordered_json& d) { d["dirs"].push_back(".."); }, "dirs"},
      {"a copy outside", [](ordered_json& d) {
         d["backups"] = ordered_json::array({{{"path", "agents/x.md"}, {"backup", "/tmp/x"}, {"sha256", ""}}});
       },
       "/tmp/x"},
      {"a copy's place above it", [](ordered_json& d) {
         d["backups"] = ordered_json::array({{{"path", "../../victim"}, {"backup", "tarnwick/backups/1/x"}, {"sha256", ""}}});
       },
       "../../victim"},
      {"a landed file at a place above it", [](ordered_json& d) {
         d["landed"] = {{"/tmp/x.md", {{"path", "agents/../../x.md"}, {"sha256", "x"}}}};
       },
       "agents/../../x.md"},
      {"a landed target that is relative", [](ordered_json& d) {
         d["landed"] = {{"tmp/x.md", {{"path", "agents/x.md"}, {"sha256", "x"}}}};
       },
       "tmp/x.md"},
      {"a landed directory that is relative", [](ordered_json& d) { d["landedDirs"] = ordered_json::array({"tmp/d"}); },
       "tmp/d"},
      {"a replaced hash at a place above it", [](ordered_json& d) { d["replacing"]["agents/../../x.md"] = "x"; },
       "agents/../../x.md"},
      {"a replaced hash at a target that is not clean", [](ordered_json& d) { d["replacing"]["/tmp/../x.md"] = "x"; },
       "/tmp/../x.md"},
      {"a format this release does not know", [](ordered_json& d) { d["recordFormat"] = 3; }, "recordFormat 3"},
  };
  LivedIn(claude);
  ASSERT_TRUE(InstallInto(claude).has_value());
  const std::string path = base::Join(claude, kManifestName);
  const std::string good = Read(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = base::json::ParseObject(good);
    ASSERT_TRUE(doc.has_value());
    c.edit(*doc);
    auto text = base::json::Marshal(*doc, {});
    ASSERT_TRUE(text.has_value());
    Write(path, *text);
    const auto before = testsupport::SnapshotTree(home);
    auto out = Uninstall(claude, false);
    const std::string said = out ? (out->Failure ? out->Failure->Message() : "") : out.error().Message();
    EXPECT_NE(said.find(c.named), std::string::npos) << said;
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(home)), "");
    auto in = InstallInto(claude);
    ASSERT_FALSE(in.has_value());
    EXPECT_NE(in.error().Message().find(c.named), std::string::npos) << in.error().Message();
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(home)), "");
  }
  Write(path, good);
  auto out = Uninstall(claude, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->Failure.has_value());
  EXPECT_EQ(CollectionLeft(claude), std::vector<std::string>{});
}

// An earlier release's record that forgot all but its last --component
// run: the collection's bytes at a place it does not list are taken for
// its own only while a copy it kept is of a place that still holds the
// collection's bytes (the file that run wrote over the user's). After an
// uninstall that removed that file and is yet to put its copy back, a
// user's file it already put back, identical to the collection's, stays
// the user's.
TEST_F(RecordPlaces, AnEarlierRecordClaimsUnlistedPlacesOnlyWhileAnEarlierRunsFileIsThere) {
  const std::string agents = base::Join(claude, "agents/planner.md");  // the last run's
  const std::string command = base::Join(claude, "commands/go.md");     // unlisted
  const std::string copied = base::Join(claude, "rules/README.md");     // an earlier run's, copied aside
  const std::map<std::string, std::string> bytes = {
      {agents, "planner\n"}, {command, "go\n"}, {copied, "rules\n"}};
  CollectionDigests collection;
  for (const auto& [path, data] : bytes) collection[path] = base::Sha256Hex(data);
  struct Case {
    const char* name;
    bool copiedPlaceHoldsTheTools;  // else it is empty: an uninstall took it
    bool claimed;
  };
  const Case cases[] = {
      {"after a component run", true, true},
      {"after an uninstall that has yet to put a copy back", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(agents, bytes.at(agents));
    Write(command, bytes.at(command));
    if (c.copiedPlaceHoldsTheTools) Write(copied, bytes.at(copied));
    else (void)::unlink(copied.c_str());
    Manifest m;
    m.HasDirs = false;
    m.Places = false;
    m.Files = {agents};
    m.Sha256[agents] = collection.at(agents);
    m.Backups.push_back({copied, base::Join(claude, "tarnwick/backups/1/rules/README.md"), collection.at(copied), ""});
    auto disk = NewRealDisk();
    ClaimUnlisted(*disk, m, claude, collection);
    EXPECT_EQ(m.Sha256.count(command) == 1, c.claimed);
  }
}

}  // namespace
}  // namespace tarnwick::installer
