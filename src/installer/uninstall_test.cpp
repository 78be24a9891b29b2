#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>

#include "base/format.h"
#include "base/dirs.h"
#include "base/text.h"
#include "base/sha256.h"
#include "claudehome/claudehome.h"
#include "installer/forwarding_disk_test_support.h"
#include "installer/test_support.h"
#include "installer/internal.h"
#include "installer/record.h"
#include "support/file_size_limit.h"
#include "support/runner.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

using base::json::ordered_json;
using testing::FixtureFiles;

class UninstallTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    tree = std::make_unique<embed::MemTree>(FixtureFiles());
  }
  Result InstallAll() {
    InstallOptions o;
    o.OMC = true;
    o.SkillLogs = true;
    auto r = Install(o, *tree, base::Discard());
    EXPECT_TRUE(r.has_value());
    return r ? *r : Result{};
  }
  // A manifest listing files as the tool's: each with the hash of what it
  // holds now (one that cannot be read, with a hash nothing has).
  void WriteManifestFiles(std::vector<std::string> files) {
    Manifest m;
    m.InstalledAt = "2026-12-15T19:30:00Z";
    for (const auto& f : files) {
      auto data = base::ReadRegularFile(f, 1 << 20);
      m.Sha256[f] = data ? base::Sha256Hex(*data) : std::string(64, '0');
    }
    m.Files = std::move(files);
    ASSERT_TRUE(WriteManifest(claude, m).has_value());
  }
  // The same in the record an earlier release wrote, of absolute paths,
  // which may name places outside the Claude directory (one of this
  // release's cannot).
  void WriteEarlierManifestFiles(const std::vector<std::string>& files) {
    base::json::ordered_json doc = {{"installedAt", "2026-12-15T19:30:00Z"}, {"version", "hrd-embedded"},
                                    {"files", files}, {"mergedHooks", false}, {"mergedMCP", false}};
    doc["sha256"] = base::json::ordered_json::object();
    for (const auto& f : files) {
      auto data = base::ReadRegularFile(f, 1 << 20);
      doc["sha256"][f] = data ? base::Sha256Hex(*data) : std::string(64, '0');
    }
    doc["dirs"] = base::json::ordered_json::array();
    auto text = base::json::Marshal(doc, {});
    ASSERT_TRUE(text.has_value());
    Write(base::Join(claude, kManifestName), *text);
  }
  std::unique_ptr<embed::MemTree> tree;
};

TEST_F(UninstallTest, RemovesInstalledFilesAndTheirHookGroupsKeepsUserThings) {
  Write(base::Join(claude, "settings.json"), R"({
    "model": "opus",
    "hooks": {
      "SessionEnd": [{"matcher": "*", "hooks": [{"type": "command", "command": "my-hook.sh"}]}],
      "Notification": [{"hooks": [{"type": "command", "command": "notify-send hi"}]}]
    }})");
  Write(base::Join(home, ".claude.json"), R"({"mcpServers": {"mine": {"command": "x"}}, "numStartups": 3})");
  Write(base::Join(claude, "agents/my-agent.md"), "mine\n");
  Write(base::Join(claude, "CLAUDE.md"), "user notes\n");

  InstallAll();
  auto manifest = ReadManifest(claude);
  ASSERT_TRUE(manifest.has_value());
  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Errors, std::vector<std::string>{});
  ASSERT_EQ(r->Installed.size(), manifest->Files.size());
  for (size_t i = 0; i < manifest->Files.size(); ++i) {
    EXPECT_EQ(r->Installed[i], "removed: " + manifest->Files[i]);
    EXPECT_FALSE(base::Exists(manifest->Files[i])) << manifest->Files[i];
  }
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));

  // The user's own files, keys, hook groups and servers are untouched; the
  // groups that ran the removed OMC and session-log scripts are gone.
  EXPECT_EQ(Read(base::Join(claude, "agents/my-agent.md")), "mine\n");
  EXPECT_EQ(Read(base::Join(claude, "CLAUDE.md")), "user notes\n");
  auto settings = ReadJSON(base::Join(claude, "settings.json"));
  EXPECT_EQ(settings["model"], "opus");
  auto want = *base::json::Parse(R"({
      "Notification": [{"hooks": [{"command": "notify-send hi", "type": "command"}]}],
      "SessionEnd": [{"hooks": [{"command": "my-hook.sh", "type": "command"}], "matcher": "*"}]})");
  EXPECT_EQ(settings["hooks"].dump(), want.dump());
  auto config = ReadJSON(base::Join(home, ".claude.json"));
  EXPECT_EQ(config["numStartups"], 3);
  EXPECT_EQ(config["mcpServers"]["mine"]["command"], "x");
  EXPECT_EQ(config["mcpServers"].size(), 4u);  // merged servers stay
  // The directories the removals emptied go; those holding the user's
  // files stay.
  EXPECT_FALSE(base::Exists(base::Join(claude, "omc")));
  EXPECT_TRUE(base::IsDir(base::Join(claude, "agents")));
}

TEST_F(UninstallTest, SettingsWithOnlyOurGroupsLosesItsHooksMember) {
  InstallAll();
  ASSERT_TRUE(Uninstall(claude, false).has_value());
  auto settings = ReadJSON(base::Join(claude, "settings.json"));
  EXPECT_EQ(settings.dump(), "{}");
}

TEST_F(UninstallTest, PathsOutsideTheClaudeDirectoryAreNotRemoved) {
  const std::string victim = base::Join(home, "victim.txt");
  const std::string inside = base::Join(claude, "agents/a.md");
  Write(victim, "keep\n");
  Write(inside, "a\n");
  // A link inside the Claude directory to a file outside: the tool never
  // writes a link, so it stays (named), and so does the file it names.
  const std::string link = base::Join(claude, "agents/link.md");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  WriteEarlierManifestFiles({victim, base::Join(claude, "../victim.txt"), claude, "/", inside, link});
  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Read(victim), "keep\n");
  EXPECT_FALSE(base::Exists(inside));
  EXPECT_TRUE(base::IsSymlink(link));
  EXPECT_TRUE(base::IsDir(claude));
  EXPECT_EQ(r->Installed, (std::vector<std::string>{"removed: " + inside}));
  EXPECT_EQ(r->Notices, (std::vector<Notice>{{Notice::Kept, link, ""}}));
  EXPECT_EQ(r->Errors, (std::vector<std::string>{
                           "remove " + victim + ": outside the Claude directory " + claude + ", not removed",
                           "remove " + claude + ": outside the Claude directory " + claude + ", not removed",
                           "remove /: outside the Claude directory " + claude + ", not removed"}));
  EXPECT_TRUE(r->Failure.has_value());
  // The refused entries are named once and leave the record, so that the
  // next uninstall has nothing left to do.
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
}

TEST_F(UninstallTest, SymlinkedSubDirectoryKeepsWorking) {
  const std::string real = base::Join(home, "real-agents");
  ASSERT_TRUE(base::MkdirAll(real, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  ASSERT_EQ(symlink(real.c_str(), base::Join(claude, "agents").c_str()), 0);
  InstallOptions o;
  o.Components = {"agents"};
  ASSERT_TRUE(Install(o, *tree, base::Discard()).has_value());
  EXPECT_TRUE(base::Exists(base::Join(real, "planner.md")));
  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, std::vector<std::string>{});
  EXPECT_FALSE(base::Exists(base::Join(real, "planner.md")));
  EXPECT_TRUE(base::IsSymlink(base::Join(claude, "agents")));
}

TEST_F(UninstallTest, FilesGoneByHandCountAsRemovedFailuresStayInTheManifest) {
  const std::string gone = base::Join(claude, "agents/gone.md");
  const std::string dir = base::Join(claude, "skills/a-directory");
  const std::string file = base::Join(claude, "skills/x (copy).md");
  ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
  Write(file, "x");
  WriteManifestFiles({gone, dir, file});
  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  // A path holding " (" is a file like any other; a directory at a listed
  // path is not the tool's file: it stays, named.
  EXPECT_EQ(r->Installed, (std::vector<std::string>{"removed: " + gone, "removed: " + file}));
  EXPECT_EQ(r->Errors, std::vector<std::string>{});
  EXPECT_EQ(r->Notices, (std::vector<Notice>{{Notice::Kept, dir, ""}}));
  EXPECT_FALSE(base::Exists(file));
  EXPECT_TRUE(base::IsDir(dir));
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
}

// A listed file that does not hold what the tool wrote there is the user's:
// it stays, is named, and leaves the record, so a second run finds nothing.
TEST_F(UninstallTest, AnEditedInstalledFileStaysAndIsNamed) {
  InstallAll();
  const std::string edited = base::Join(claude, "skills/alpha/SKILL.md");
  Write(edited, "---\nname: alpha\n---\nmy notes\n");
  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Failure.has_value());
  EXPECT_EQ(r->Notices, (std::vector<Notice>{{Notice::Kept, edited, ""}}));
  EXPECT_EQ(Read(edited), "---\nname: alpha\n---\nmy notes\n");
  EXPECT_FALSE(base::Exists(base::Join(claude, "skills/alpha/scripts")));  // emptied, so gone
  EXPECT_FALSE(base::Exists(base::Join(claude, "commands")));
  EXPECT_TRUE(base::IsDir(claude));
  EXPECT_FALSE(Uninstall(claude, false).has_value());  // nothing left on record
}

TEST_F(UninstallTest, DryRunRemovesNothing) {
  InstallAll();
  std::string settings = Read(base::Join(claude, "settings.json"));
  auto m = ReadManifest(claude);
  ASSERT_TRUE(m.has_value());
  auto r = Uninstall(claude, true);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Installed.size(), m->Files.size());
  EXPECT_EQ(r->Installed[0], "would remove: " + m->Files[0]);
  for (const auto& f : m->Files) EXPECT_TRUE(base::Exists(f)) << f;
  EXPECT_TRUE(base::Exists(base::Join(claude, kManifestName)));
  EXPECT_EQ(Read(base::Join(claude, "settings.json")), settings);
}

TEST_F(UninstallTest, NoManifest) {
  auto r = Uninstall(claude, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().Message(),
                              "no manifest found — nothing to uninstall (run 'install' first): open "))
      << r.error().Message();
}

// Only a missing record is "nothing to uninstall". One that is there but
// cannot be read or decoded is named with its reason, and nothing changes:
// not the tool's files it would have listed, not the copy of the user's
// file it would have given back, not the record itself.
TEST_F(UninstallTest, AManifestThatCannotBeReadIsNamedAndNothingChanges) {
  const std::string manifest = base::Join(claude, kManifestName);
  struct Case {
    const char* name;
    const char* text;     // the manifest's content; nullptr: none ("dir": a directory there)
    const char* readSays; // how readManifest fails: its message starts "<this> <manifest path>: "
    const char* reason;   // and goes on with this
  } cases[] = {
      {"missing", nullptr, "open", "no such file or directory"},
      {"a directory", "dir", "read", "not a regular file"},
      {"empty file", "", "decode", "unexpected end of JSON input"},
      {"not JSON", "installed everything\n", "decode", "invalid character 'i' looking for beginning of value"},
      {"a member of the wrong type", "{\"files\": \"x\"}", "decode", "json: cannot unmarshal string into field \"files\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(claude).has_value());
    Write(base::Join(claude, "agents/planner.md"), "my own planner\n", 0600);
    InstallAll();
    ASSERT_TRUE(base::RemoveAll(manifest).has_value());
    const bool missing = c.text == nullptr;
    if (!missing && std::string_view(c.text) == "dir") {
      ASSERT_EQ(::mkdir(manifest.c_str(), 0755), 0);
    } else if (!missing) {
      Write(manifest, c.text);
    }

    auto read = ReadManifest(claude);
    ASSERT_FALSE(read.has_value());
    const std::string said = read.error().Message();
    EXPECT_EQ(read.error().Errno() == ENOENT, missing) << said;
    EXPECT_TRUE(base::HasPrefix(said, std::string(c.readSays) + " " + manifest + ": " + c.reason)) << said;

    const auto before = testsupport::SnapshotTree(home);
    auto r = Uninstall(claude, false);
    if (missing) {
      // The copy of the user's planner.md is one no record lists now:
      // named, and kept.
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->Failure.has_value());
      EXPECT_EQ(r->Failure->Message(), "no manifest found — nothing to uninstall (run 'install' first): " + said);
      ASSERT_EQ(r->Notices.size(), 1u);
      EXPECT_EQ(r->Notices[0].What, Notice::Unrecorded);
    } else {
      // The record may well list the copies below tarnwick/backups: none
      // is called unrecorded.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "the manifest cannot be read: " + said + "; nothing was changed");
    }
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(home)), "");
    EXPECT_NE(Read(base::Join(claude, "agents/planner.md")), "my own planner\n");  // the tool's, still there
  }
}

// The real disk, except that its Nth removal throws, as a failed
// allocation would: the one failure no call returns as an error.
class ThrowingDisk : public ForwardingDisk {
 public:
  explicit ThrowingDisk(int throwAt) : throwAt_(throwAt) {}

 private:
  base::Status doRemove(const std::string& path, const std::string& root) override {
    if (++removals_ == throwAt_) throw std::runtime_error("out of memory");
    return ForwardingDisk::doRemove(path, root);
  }
  base::Status doRemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes,
                               const std::string& root) override {
    if (++removals_ == throwAt_) throw std::runtime_error("out of memory");
    return ForwardingDisk::doRemoveIfHolds(path, sha256, bytes, root);
  }
  int throwAt_;
  int removals_ = 0;
};

// Whatever stops a run halfway is its outcome, reported with what was done
// so far: the lock goes, the record still lists what is left, and the next
// uninstall finishes the job.
TEST_F(UninstallTest, ARunStoppedHalfwayReportsWhatItDidAndTheNextFinishes) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  Write(agent, "my own planner\n", 0600);
  InstallAll();
  const std::string manifest = Read(base::Join(claude, kManifestName));

  ThrowingDisk disk(3);
  auto r = uninstall(claude, false, *tree, Session{&disk, std::chrono::milliseconds(0)});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Failure.has_value());
  EXPECT_EQ(r->Failure->Message(), "uninstall stopped: out of memory");
  EXPECT_EQ(r->Errors, std::vector<std::string>{"uninstall stopped: out of memory"});
  EXPECT_EQ(r->Installed.size(), 2u);  // the two removals before the third
  EXPECT_FALSE(base::Exists(claudehome::InstallLockPath(claude)));
  EXPECT_EQ(Read(base::Join(claude, kManifestName)), manifest);

  auto again = Uninstall(claude, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Failure.has_value()) << again->Failure->Message();
  EXPECT_EQ(Read(agent), "my own planner\n");
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  EXPECT_FALSE(base::Exists(base::Join(claude, "tarnwick")));
}

// settings.json is rewritten before any script goes. When it cannot be —
// it does not parse, or no new file fits — every script its hooks may run
// stays and stays on record, and the run fails; the rest goes.
TEST_F(UninstallTest, SettingsThatCannotBeRewrittenKeepsTheScriptsAndFails) {
  struct Case {
    const char* name;
    bool breakFile;      // replace settings.json by text that does not parse
    uint64_t sizeLimit;  // 0: none; else no file larger than this can be written
    const char* reason;
  } cases[] = {
      {"does not parse", true, 0, "settings.json: parse existing settings.json: "},
      {"cannot be written", false, 256, "settings.json: write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string settings = base::Join(claude, "settings.json");
    // The user's own settings, larger than the limit even without our groups.
    Write(settings, "{\"model\": \"" + std::string(600, 'm') + "\"}");
    InstallAll();
    const std::string merged = Read(settings);
    if (c.breakFile) Write(settings, "{oops");
    const std::string before = Read(settings);
    auto all = ReadManifest(claude);
    ASSERT_TRUE(all.has_value());

    base::Result<Result> r;
    {
      std::optional<testsupport::FileSizeLimit> limit;
      if (c.sizeLimit != 0) limit.emplace(c.sizeLimit);
      r = Uninstall(claude, false);
    }
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->Failure.has_value());
    EXPECT_TRUE(base::HasPrefix(r->Failure->Message(), "settings.json cannot be rewritten, so the scripts its hooks run were kept: "))
        << r->Failure->Message();
    ASSERT_FALSE(r->Errors.empty());
    EXPECT_TRUE(base::HasPrefix(r->Errors[0], c.reason)) << r->Errors[0];
    EXPECT_EQ(Read(settings), before);

    // The scripts the hooks run are there; what no hook runs is gone.
    for (const char* p : {"omc/scripts/run.cjs", "omc/scripts/start.mjs", "tarnwick/scripts/session-log.mjs"}) {
      EXPECT_TRUE(base::Exists(base::Join(claude, p))) << p;
    }
    EXPECT_FALSE(base::Exists(base::Join(claude, "agents/planner.md")));
    // The manifest on disk still lists them, so a later run can finish.
    auto m = ReadManifest(claude);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_NE(std::find(m->Files.begin(), m->Files.end(), base::Join(claude, "omc/scripts/run.cjs")), m->Files.end());
    EXPECT_NE(std::find(m->Files.begin(), m->Files.end(), base::Join(claude, "tarnwick/scripts/session-log.mjs")),
              m->Files.end());
    if (c.sizeLimit == 0) {
      // Rewritten to list only what stays.
      for (const auto& f : m->Files) {
        EXPECT_TRUE(base::HasPrefix(f, base::Join(claude, "omc") + "/") ||
                    base::HasPrefix(f, base::Join(claude, "tarnwick/scripts") + "/"))
            << f;
        EXPECT_TRUE(base::Exists(f)) << f;
      }
    }

    // Once the file can be rewritten, a second run drops the groups, the
    // scripts and the manifest.
    Write(settings, merged);
    r = Uninstall(claude, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Failure.has_value());
    EXPECT_EQ(r->Errors, std::vector<std::string>{});
    auto rewritten = ReadJSON(settings);
    EXPECT_FALSE(rewritten.contains("hooks")) << rewritten.dump();
    EXPECT_EQ(rewritten["model"], std::string(600, 'm'));
    EXPECT_FALSE(base::Exists(base::Join(claude, "omc/scripts/run.cjs")));
    EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  }
}

// A user's agent and a user's skill at the collection's paths survive
// install, install again and uninstall, byte for byte and mode.
TEST_F(UninstallTest, UsersFilesReplacedByInstallComeBack) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  const std::string skill = base::Join(claude, "skills/alpha/SKILL.md");
  Write(agent, "my own planner\n", 0600);
  Write(skill, "my own alpha skill, longer than the collection's\n", 0751);
  InstallAll();
  InstallAll();
  EXPECT_EQ(Read(agent), "---\nname: planner\n---\nplan\n");

  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, std::vector<std::string>{});
  ASSERT_EQ(r->Backups.size(), 2u);
  EXPECT_EQ(r->Backups[0].Path, agent);
  EXPECT_EQ(r->Backups[1].Path, skill);
  EXPECT_EQ(Read(agent), "my own planner\n");
  EXPECT_EQ(Mode(agent), 0600u);
  EXPECT_EQ(Read(skill), "my own alpha skill, longer than the collection's\n");
  EXPECT_EQ(Mode(skill), 0751u);
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  // The copies were moved, and their directories went with them.
  EXPECT_FALSE(base::Exists(base::Join(claude, "tarnwick/backups")));
}

// A place the user edited between two installs has two copies: the older
// and the newer content. Whichever call of an uninstall fails with an I/O
// error, the place ends with the user's newer content once later uninstalls
// are done, and every copy that stays is named: an older copy never
// takes the place while the newer one waits for a later run. Over a plain
// file and over a file behind the user's link.
TEST_F(UninstallTest, AnOlderCopyNeverTakesThePlaceOfANewerOneThatWaits) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  const std::string linked = base::Join(home, "dotfiles/planner.md");
  for (const bool viaLink : {false, true}) {
    const std::string place = viaLink ? linked : agent;
    for (uint64_t call = 1;; ++call) {
      SCOPED_TRACE(base::Sprintf("%s, I/O error at call %d", viaLink ? "linked" : "plain", call));
      ASSERT_TRUE(base::RemoveAll(claude).has_value());
      ASSERT_TRUE(base::RemoveAll(base::Join(home, "dotfiles")).has_value());
      ASSERT_TRUE(base::RemoveAll(base::Join(home, ".claude.json")).has_value());
      if (viaLink) {
        Write(linked, "older\n");
        ASSERT_TRUE(base::MkdirAll(base::Join(claude, "agents"), 0755).has_value());
        ASSERT_EQ(::symlink(linked.c_str(), agent.c_str()), 0);
      } else {
        Write(agent, "older\n");
      }
      InstallAll();
      Write(place, "newer\n");
      InstallAll();
      ASSERT_EQ(Recorded().Backups.size(), 2u);

      FaultDisk disk(call, FaultDisk::Mode::IOError);
      auto faulted = uninstall(claude, false, *tree, Session{&disk, std::chrono::milliseconds(0)});
      if (!disk.Fired()) break;
      std::vector<Notice> notices = faulted ? faulted->Notices : std::vector<Notice>{};
      for (int again = 0; again < 3 && ReadManifest(claude); ++again) {
        auto r = Uninstall(claude, false);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        notices.insert(notices.end(), r->Notices.begin(), r->Notices.end());
      }
      ASSERT_FALSE(ReadManifest(claude).has_value());
      EXPECT_EQ(Read(place), "newer\n");
      // A copy that stays is named: by the run that kept it, or by the next
      // one, which finds it on no record.
      auto last = Uninstall(claude, false);
      if (last) notices.insert(notices.end(), last->Notices.begin(), last->Notices.end());
      for (const auto& [copy, bytes] : Copies()) {
        EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const Notice& n) { return n.Backup == copy; }))
            << copy << " is named by no run";
      }
    }
  }
}

// A user's agent that is a symbolic link to a file of theirs elsewhere:
// install writes through the link and keeps it; uninstall gives the target
// its content back and leaves the link as it was.
TEST_F(UninstallTest, AUsersLinkedFileComesBackThroughItsLink) {
  const std::string target = base::Join(home, "dotfiles/planner.md");
  const std::string agent = base::Join(claude, "agents/planner.md");
  Write(target, "my linked planner\n", 0640);
  ASSERT_TRUE(base::MkdirAll(base::Join(claude, "agents"), 0755).has_value());
  ASSERT_EQ(::symlink(target.c_str(), agent.c_str()), 0);
  InstallAll();
  EXPECT_EQ(Read(target), "---\nname: planner\n---\nplan\n");

  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, std::vector<std::string>{});
  struct stat st;
  ASSERT_EQ(::lstat(agent.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(target), "my linked planner\n");
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  EXPECT_FALSE(base::Exists(base::Join(claude, "tarnwick/backups")));
}

// A pair whose copy is gone is dropped with a line saying so. The file at
// its path stays: without its copy in place install never replaced it, so it
// may be the user's own, whatever it holds.
TEST_F(UninstallTest, APairWhoseCopyIsGoneIsDroppedAndNamed) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  Write(agent, "mine\n");
  InstallAll();
  const Manifest m = Recorded();
  ASSERT_EQ(m.Backups.size(), 1u);
  const std::string copy = m.Backups[0].Backup;
  ASSERT_TRUE(base::Remove(copy).has_value());

  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, std::vector<std::string>{});
  EXPECT_EQ(r->Notices, (std::vector<Notice>{{Notice::Kept, agent, ""}, {Notice::BackupGone, agent, copy}}));
  EXPECT_TRUE(base::Exists(agent));
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
}

// A manifest is a file anyone can edit: a copy is taken only from below
// tarnwick/backups, reached without a link (a planted link "evil" there
// leads outside), and nothing is moved over the user's newer file, which
// stays with its copy beside it.
TEST_F(UninstallTest, BackupPathsAreCheckedAndNothingIsOverwritten) {
  const std::string victim = base::Join(home, "victim.md");
  const std::string outside = base::Join(home, "outside");
  const std::string target = base::Join(claude, "agents/x.md");
  const std::string linked = base::Join(claude, "agents/y.md");
  const std::string present = base::Join(claude, "agents/present.md");
  const std::string root = base::Join(claude, "tarnwick/backups");
  const std::string copy = base::Join(root, "20261215T193000Z/agents/present.md");
  Write(victim, "keep\n");
  Write(base::Join(outside, "victim.txt"), "outside\n");
  Write(present, "the user's new file\n");
  Write(copy, "old copy\n");
  ASSERT_EQ(::symlink(outside.c_str(), base::Join(root, "evil").c_str()), 0);
  Manifest mf;
  mf.InstalledAt = "2026-12-15T19:30:00Z";
  const std::string evil = base::Join(root, "evil/victim.txt");
  // A copy outside the backups that is still a place below the Claude
  // directory (a record cannot name one outside it: see RecordPlaces).
  const std::string stray = base::Join(claude, "stray.md");
  Write(stray, "keep\n");
  mf.Backups = {{target, stray, ""}, {linked, evil, ""}, {present, copy, ""}};
  ASSERT_TRUE(WriteManifest(claude, mf).has_value());
  auto r = Uninstall(claude, false);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Errors.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(r->Errors[0], "backup " + evil + " of " + linked + " is not below " + root))
      << r->Errors[0];
  EXPECT_EQ(r->Errors[1], "backup " + stray + " of " + target + " is not below " + root + ", not restored");
  EXPECT_EQ(r->Notices, (std::vector<Notice>{{Notice::KeptBoth, present, copy}}));
  EXPECT_EQ(Read(stray), "keep\n");
  EXPECT_TRUE(r->Failure.has_value());
  EXPECT_EQ(Read(victim), "keep\n");
  EXPECT_EQ(Read(base::Join(outside, "victim.txt")), "outside\n");
  EXPECT_FALSE(base::Exists(target));
  EXPECT_FALSE(base::Exists(linked));
  EXPECT_EQ(Read(present), "the user's new file\n");
  EXPECT_EQ(Read(copy), "old copy\n");
}

TEST_F(UninstallTest, StaleTempFilesOfKilledRunsAreRemoved) {
  InstallAll();
  // What runs killed between creating and renaming their files leave behind,
  // next to look-alikes that are not the installer's own.
  const std::vector<std::string> stale = {
      base::Join(claude, ".settings.json.tmp-abcdef012345"),
      base::Join(claude, ".tarnwick-manifest-Ab3xY9.tmp"),
      base::Join(home, "..claude.json.tmp-0123456789ab"),
      // Today's names carry the writer's pid: these writers are gone.
      base::Join(claude, "settings.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdef012345"),
      base::Join(home, ".claude.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-0123456789ab"),
  };
  const std::vector<std::string> kept = {
      // A rewrite still going (this process stands for its writer).
      base::Join(claude, "settings.json.tmp-" + std::to_string(::getpid()) + "-abcdef012345"),
      base::Join(claude, ".settings.json.tmp-short"),
      base::Join(claude, ".settings.json.tmp-ABCDEF012345"),
      base::Join(claude, "notes.tmp"),
      base::Join(home, ".settings.json.tmp-abcdef012345"),  // not beside its file
  };
  for (const auto& p : stale) Write(p, "{");
  for (const auto& p : kept) Write(p, "{");
  ASSERT_TRUE(Uninstall(claude, true).has_value());  // a dry run touches nothing
  for (const auto& p : stale) EXPECT_TRUE(base::Exists(p)) << p;
  ASSERT_TRUE(Uninstall(claude, false).has_value());
  for (const auto& p : stale) EXPECT_FALSE(base::Exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(base::Exists(p)) << p;

  // Install cleans up the same way. While another run holds the lock, a run
  // waits, then fails saying so, and touches nothing; a dry run takes no
  // lock.
  Write(stale[0], "{");
  {
    auto disk = NewRealDisk();
    auto other = RunLock::Take(*disk, claude, std::chrono::milliseconds(0));
    ASSERT_TRUE(other.has_value());
    const Session waiting{disk.get(), std::chrono::milliseconds(30)};
    InstallOptions o;
    o.OMC = true;
    // The one message of every run that takes this lock (the provider
    // repair's too).
    const std::string busy = "another install or uninstall is running in " + claude + " (" +
                             base::Join(claude, "tarnwick/install.lock") + " stayed locked for 30ms)";
    auto i = install(o, *tree, base::Discard(), waiting);
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error().Message(), busy);
    auto u = uninstall(claude, false, *tree, waiting);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), busy);
    EXPECT_TRUE(base::Exists(stale[0]));
    o.DryRun = true;
    EXPECT_TRUE(install(o, *tree, base::Discard(), waiting).has_value());
  }
  InstallAll();
  EXPECT_FALSE(base::Exists(stale[0]));
}

TEST(CommandRunsRemoved, Forms) {
  const std::string omc = "/h/.c/omc";
  const std::string scripts = "/h/.c/tarnwick/scripts";
  const std::vector<std::string> dirs = {omc, scripts};
  const std::vector<std::string> removed = {"/h/.c/omc/scripts/run.cjs", "/h/.c/tarnwick/scripts/session-log.mjs"};
  struct Case {
    const char* command;
    bool want;
  } cases[] = {
      {"node '/h/.c/omc'/scripts/run.cjs '/h/.c/omc'/scripts/x.mjs", true},
      {"node \"/h/.c/omc\"/scripts/run.cjs", true},
      {"node /h/.c/omc/scripts/run.cjs --flag", true},
      {"TARNWICK_CLAUDE_DIR='/h/.c' node '/h/.c/tarnwick/scripts/session-log.mjs'", true},
      {"node '/h/.c/omc'/scripts/run.cjsx", false},
      {"node /x/h/.c/omc/scripts/run.cjs", false},
      {"node '/h/.c/omc'/scripts/other.cjs", false},
      {"my-hook.sh", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandRunsRemoved(c.command, removed, dirs), c.want) << c.command;
}

TEST(LexicallyInside, Cases) {
  EXPECT_TRUE(lexicallyInside("/a/b", "/a/b/c"));
  EXPECT_FALSE(lexicallyInside("/a/b", "/a/b"));
  EXPECT_FALSE(lexicallyInside("/a/b", "/a/bc"));
  EXPECT_FALSE(lexicallyInside("/a/b", "/a"));
  EXPECT_TRUE(lexicallyInside("/", "/x"));
  EXPECT_FALSE(lexicallyInside("/", "/"));
}

}  // namespace
}  // namespace tarnwick::installer
