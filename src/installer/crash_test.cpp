// Install and uninstall ended at every file-system call (a kill, a full disk,
// an I/O error): the next runs with the real disk give every byte the user
// had back and leave nothing of the tool's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "base/format.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "installer/internal.h"
#include "installer/record.h"
#include "installer/test_support.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

using testing::FixtureFiles;

// What a directory holds: each path below it with its kind and content
// (a link's text, a file's bytes).
using Snapshot = std::map<std::string, std::string>;

void snap(const std::string& root, const std::string& rel, Snapshot& out) {
  auto names = base::ReadDirNames(rel.empty() ? root : base::Join(root, rel));
  ASSERT_TRUE(names.has_value()) << rel;
  for (const auto& n : *names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    const std::string p = base::Join(root, r);
    auto st = base::Lstat(p);
    ASSERT_TRUE(st.has_value()) << p;
    if (base::IsSymlink(p)) {
      char buf[4096];
      ssize_t len = ::readlink(p.c_str(), buf, sizeof buf);
      ASSERT_GT(len, 0);
      out[r] = "link:" + std::string(buf, static_cast<size_t>(len));
    } else if (base::IsDir(p)) {
      out[r] = "dir";
      snap(root, r, out);
    } else {
      auto data = base::ReadFile(p);
      ASSERT_TRUE(data.has_value()) << p;
      out[r] = "file:" + *data;
    }
  }
}

class CrashTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // Thousands of short runs, each with a few syncs: in memory when the
    // machine offers it.
    if (::access("/dev/shm", W_OK) == 0) vars.Set("TMPDIR", "/dev/shm");
    HomeTest::SetUp();
    fixture = std::make_unique<embed::MemTree>(FixtureFiles());
    tree = fixture.get();
  }

  // Over the embedded collection instead of the small fixture: the user's
  // identical file and the edited one at paths the collection has.
  void UseTheCollection() {
    tree = &embed::Assets();
    identical = "commands/adr.md";
    editedSkill = "skills/docker-compose-dev";
  }

  // A Claude directory as users have it: their own file at a collection
  // path, one identical to the collection's, a linked file, a linked
  // directory holding their file, notes and a hook of their own.
  void PrepareUsersDirectory() {
    Write(base::Join(claude, "agents/planner.md"), "my planner\n", 0600);
    auto same = tree->ReadFile(identical);
    ASSERT_TRUE(same.has_value()) << identical;
    Write(base::Join(claude, identical), std::string(*same));
    Write(base::Join(claude, "CLAUDE.md"), "notes\n");
    Write(base::Join(home, "dot/README.md"), "dot readme\n");
    ASSERT_TRUE(base::MkdirAll(base::Join(claude, "rules"), 0755).has_value());
    ASSERT_EQ(::symlink(base::Join(home, "dot/README.md").c_str(), base::Join(claude, "rules/README.md").c_str()), 0);
    Write(base::Join(home, "dotctx/dev.md"), "my dev\n");
    Write(base::Join(home, "dotctx/other.md"), "other\n");
    ASSERT_EQ(::symlink(base::Join(home, "dotctx").c_str(), base::Join(claude, "contexts").c_str()), 0);
    Write(base::Join(claude, "settings.json"),
          R"({"hooks": {"Stop": [{"matcher": "*", "hooks": [{"type": "command", "command": "my-hook.sh"}]}]}})");
  }
  void EditInstalledFile() { Write(base::Join(claude, editedSkill, "SKILL.md"), "my edit of alpha\n"); }

  // Everything of the user's: the Claude directory but for the files the
  // merges change, and the directories the links lead to.
  Snapshot UsersBytes() {
    Snapshot s;
    snap(claude, "", s);
    s.erase("settings.json");
    s.erase("tarnwick");
    s.erase("tarnwick/install.lock");
    Snapshot dot, ctx;
    snap(base::Join(home, "dot"), "", dot);
    snap(base::Join(home, "dotctx"), "", ctx);
    for (const auto& [k, v] : dot) s["~dot/" + k] = v;
    for (const auto& [k, v] : ctx) s["~dotctx/" + k] = v;
    return s;
  }

  base::Result<Result> Install(Disk& disk, std::vector<std::string> components = {}) {
    InstallOptions o;
    o.OMC = true;
    o.SkillLogs = components.empty();
    o.Components = std::move(components);
    return install(o, *tree, base::Discard(), Session{&disk, std::chrono::milliseconds(0)});
  }
  base::Result<Result> Uninstall(Disk& disk) {
    return uninstall(claude, false, *tree, Session{&disk, std::chrono::milliseconds(0)});
  }

  // The hooks left in settings.json run only what exists; the user's stays.
  void CheckSettings(const std::string& where) {
    const std::string path = base::Join(claude, "settings.json");
    auto settings = ReadJSON(path);
    EXPECT_NE(settings.dump().find("my-hook.sh"), std::string::npos) << where;
    for (const auto& missing : testsupport::HookScriptsMissing(path, claude))
      ADD_FAILURE() << where << ": a hook runs the missing " << missing;
  }

  // Recovery with the real disk: an uninstall (after an install, in the
  // second pass) must leave exactly the user's bytes, and a repeated
  // uninstall find nothing on record.
  void Recover(const Snapshot& want, bool installFirst, const std::string& where, const Snapshot* orAfterOp = nullptr) {
    auto real = NewRealDisk();
    if (installFirst) {
      auto i = Install(*real);
      ASSERT_TRUE(i.has_value()) << where << ": " << i.error().Message();
      EXPECT_FALSE(i->Failure.has_value()) << where;
    }
    auto u = Uninstall(*real);
    // Copies of the user's files that a stopped run left without a record
    // stay, named: their bytes are the user's.
    std::set<std::string> named;
    if (u) {
      for (const auto& n : u->Notices)
        if (n.What == Notice::Unrecorded) named.insert(n.Backup);
      const bool onlyUnrecorded = u->Failure && base::HasPrefix(u->Failure->Message(), "no manifest found");
      if (!onlyUnrecorded) {
        EXPECT_FALSE(u->Failure.has_value()) << where << ": " << (u->Failure ? u->Failure->Message() : "");
      }
      for (const auto& e : u->Errors) ADD_FAILURE() << where << ": " << e;
      EXPECT_EQ(u->Errors, std::vector<std::string>{}) << where;
    } else {
      // The faulted run had already finished its work.
      EXPECT_TRUE(base::HasPrefix(u.error().Message(), "no manifest found")) << where << ": " << u.error().Message();
    }
    Snapshot got = UsersBytes();
    std::set<std::string> userContent;
    for (const auto& [path, what] : want) userContent.insert(what);
    for (auto it = got.begin(); it != got.end();) {
      if (!base::HasPrefix(it->first, "tarnwick/backups")) {
        ++it;
        continue;
      }
      if (it->second != "dir") {
        EXPECT_TRUE(named.count(base::Join(claude, it->first))) << where << ": unnamed copy " << it->first;
        EXPECT_TRUE(userContent.count(it->second)) << where << ": " << it->first << " holds none of the user's files";
      }
      it = got.erase(it);
    }
    if (orAfterOp == nullptr) {
      EXPECT_EQ(got, want) << where;
    } else if (installFirst) {
      // Files an earlier run wrote that the last record does not name look
      // like the user's to a later install, which keeps them: every byte of
      // the user's is there, and maybe more.
      for (const auto& [path, what] : want) {
        auto it = got.find(path);
        EXPECT_TRUE(it != got.end() && it->second == what) << where << ": " << path;
      }
    } else if (got != *orAfterOp) {
      EXPECT_EQ(got, want) << where;
    }
    CheckSettings(where);
    const Snapshot before = UsersBytes();
    auto again = Uninstall(*real);
    if (again) {
      // Nothing on record: only the unrecorded copies are named again.
      ASSERT_TRUE(again->Failure.has_value()) << where;
      EXPECT_TRUE(base::HasPrefix(again->Failure->Message(), "no manifest found")) << where;
      for (const auto& n : again->Notices) EXPECT_EQ(n.What, Notice::Unrecorded) << where;
    }
    EXPECT_EQ(UsersBytes(), before) << where;
  }

  // For each call the operation makes and each way of failing there: the
  // operation (after setup) ends at that call; then recovery, twice.
  // perRun: the operation records only its own files (install --component),
  // so an uninstall after it completes leaves the earlier run's other files,
  // as it does without a fault.
  // sampled: only the calls around each manifest write and each copy of a
  // user's file, and every 50th (for the whole collection, whose runs make
  // thousands of calls).
  void EveryCall(const std::function<void()>& setup, const std::function<void(Disk&)>& op,
                 const std::function<void()>& userChange, bool perRun = false, bool sampled = false) {
    uint64_t total = 0;
    std::set<uint64_t> calls;
    Snapshot afterOp;
    {
      Reset();
      PrepareUsersDirectory();
      setup();
      FaultDisk counting(0, FaultDisk::Mode::Kill);
      op(counting);
      total = counting.Calls();
      ASSERT_GT(total, 10u);
      for (uint64_t n = 1; n <= total; ++n)
        if (!sampled || n % 50 == 0) calls.insert(n);
      if (sampled) {
        ASSERT_FALSE(counting.Landmarks().empty());
        for (uint64_t mark : counting.Landmarks())
          for (uint64_t n = mark - 1; n <= mark + 1; ++n)
            if (n >= 1 && n <= total) calls.insert(n);
      }
      auto real = NewRealDisk();
      (void)Uninstall(*real);
      afterOp = UsersBytes();
    }
    // Sampled over the collection: a kill and a full disk (a single I/O
    // error at every call is the small fixture's).
    std::vector<FaultDisk::Mode> modes = {FaultDisk::Mode::Kill, FaultDisk::Mode::Full};
    if (!sampled) modes.push_back(FaultDisk::Mode::IOError);
    for (auto mode : modes) {
      for (uint64_t n : calls) {
        for (bool installFirst : {false, true}) {
          const std::string where = base::Sprintf("mode %d, call %d of %d%s", static_cast<int>(mode), n, total,
                                                  installFirst ? ", install then uninstall" : "");
          Reset();
          PrepareUsersDirectory();
          // The user's bytes as the faulted run found them.
          setup();
          Snapshot want = Original();
          if (userChange) {
            want["skills"] = want[editedSkill] = "dir";
            want[editedSkill + "/SKILL.md"] = "file:my edit of alpha\n";
          }
          FaultDisk faulty(n, mode);
          op(faulty);
          Recover(want, installFirst, where, perRun ? &afterOp : nullptr);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }

  // The user's directory before any run, with the directories its files
  // need.
  Snapshot Original() { return original; }

  void Reset() {
    ASSERT_TRUE(base::RemoveAll(claude).has_value());
    ASSERT_TRUE(base::RemoveAll(base::Join(home, "dot")).has_value());
    ASSERT_TRUE(base::RemoveAll(base::Join(home, "dotctx")).has_value());
    ASSERT_TRUE(base::RemoveAll(base::Join(home, ".claude.json")).has_value());
  }

  void RecordOriginal() {
    Reset();
    PrepareUsersDirectory();
    original = UsersBytes();
    Reset();
  }

  std::unique_ptr<embed::MemTree> fixture;
  const embed::Tree* tree = nullptr;
  std::string identical = "commands/go.md";  // the user's file identical to the collection's
  std::string editedSkill = "skills/alpha";  // the installed skill the user edits
  Snapshot original;
};

TEST_F(CrashTest, FirstInstall) {
  RecordOriginal();
  EveryCall([] {}, [&](Disk& d) { (void)Install(d); }, nullptr);
}

TEST_F(CrashTest, SecondInstallOverAnEditedFile) {
  RecordOriginal();
  auto setup = [&] {
    auto real = NewRealDisk();
    ASSERT_TRUE(Install(*real).has_value());
    EditInstalledFile();
  };
  EveryCall(setup, [&](Disk& d) { (void)Install(d); }, [] {});
}

TEST_F(CrashTest, ComponentInstallAfterAFullOne) {
  RecordOriginal();
  auto setup = [&] {
    auto real = NewRealDisk();
    ASSERT_TRUE(Install(*real).has_value());
    EditInstalledFile();
  };
  EveryCall(setup, [&](Disk& d) { (void)Install(d, {"agents"}); }, [] {}, true);
}

TEST_F(CrashTest, Uninstall) {
  RecordOriginal();
  auto setup = [&] {
    auto real = NewRealDisk();
    ASSERT_TRUE(Install(*real).has_value());
    EditInstalledFile();
  };
  EveryCall(setup, [&](Disk& d) { (void)Uninstall(d); }, [] {});
}

// The same four runs over the whole collection, at the sampled calls.
class CollectionCrashTest : public CrashTest {
 protected:
  void SetUp() override {
    CrashTest::SetUp();
    UseTheCollection();
    RecordOriginal();
  }
  void Installed() {
    auto real = NewRealDisk();
    ASSERT_TRUE(Install(*real).has_value());
    EditInstalledFile();
  }
};

TEST_F(CollectionCrashTest, FirstInstall) {
  EveryCall([] {}, [&](Disk& d) { (void)Install(d); }, nullptr, false, true);
}

TEST_F(CollectionCrashTest, SecondInstallOverAnEditedFile) {
  EveryCall([&] { Installed(); }, [&](Disk& d) { (void)Install(d); }, [] {}, false, true);
}

TEST_F(CollectionCrashTest, ComponentInstallAfterAFullOne) {
  EveryCall([&] { Installed(); }, [&](Disk& d) { (void)Install(d, {"agents"}); }, [] {}, true, true);
}

TEST_F(CollectionCrashTest, Uninstall) {
  EveryCall([&] { Installed(); }, [&](Disk& d) { (void)Uninstall(d); }, [] {}, false, true);
}

}  // namespace
}  // namespace tarnwick::installer
