// Rules of install and uninstall that an implementation can break one at a
// time while the wider tests (the sequences and the crash tests) still pass:
// what uninstall names, where it no longer acts, what it reads, what a run
// without a record leaves, and the order in which it makes its work
// durable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/tempname.h"
#include "base/text.h"
#include "installer/disk_steps.h"
#include "installer/internal.h"
#include "installer/record.h"
#include "claudehome/claudehome.h"
#include "installer/forwarding_disk_test_support.h"
#include "installer/test_support.h"
#include "support/runner.h"
#include "support/tree_snapshot.h"

// The fsync calls that reach the kernel while a test counts them: this
// definition takes the place of the C library's for the whole test binary
// and passes every call on as the system call.
namespace {
struct KernelSyncs {
  std::mutex mu;
  std::vector<std::pair<dev_t, ino_t>>* seen = nullptr;  // while counting: what each fsync was of
};
KernelSyncs& kernelSyncs() {
  static KernelSyncs k;
  return k;
}
}  // namespace

extern "C" int fsync(int fd) {
  {
    KernelSyncs& k = kernelSyncs();
    std::lock_guard<std::mutex> hold(k.mu);
    struct stat st;
    if (k.seen != nullptr && ::fstat(fd, &st) == 0) k.seen->emplace_back(st.st_dev, st.st_ino);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tarnwick::installer {
namespace {

using testing::FixtureFiles;

class RuleGaps : public testing::HomeTest {
 protected:
  void SetUp() override {
    // Large files in some cases: in memory when the machine offers it.
    if (::access("/dev/shm", W_OK) == 0) vars.Set("TMPDIR", "/dev/shm");
    HomeTest::SetUp();
    tree = std::make_unique<embed::MemTree>(FixtureFiles());
  }
  static InstallOptions All() {
    InstallOptions o;
    o.OMC = true;
    return o;
  }
  static InstallOptions Only(std::string step) {
    InstallOptions o;
    o.Components = {std::move(step)};
    return o;
  }
  base::Result<Result> RunInstall(Disk& disk, InstallOptions o = All()) {
    return install(o, *tree, base::Discard(), Session{&disk, std::chrono::milliseconds(0)});
  }
  base::Result<Result> RunUninstall(Disk& disk, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return uninstall(claude, false, *tree, Session{&disk, wait});
  }
  Result Installed(InstallOptions o = All()) {
    auto disk = NewRealDisk();
    auto r = RunInstall(*disk, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    EXPECT_TRUE(r && !r->Failure) << (r && r->Failure ? r->Failure->Message() : "");
    return r ? *r : Result{};
  }
  Result Uninstalled() {
    auto disk = NewRealDisk();
    auto r = RunUninstall(*disk);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : Result{};
  }
  void Link(const std::string& target, const std::string& at) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(at), 0755).has_value());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  void Relink(const std::string& target, const std::string& at) {
    ASSERT_EQ(::unlink(at.c_str()), 0) << at;
    Link(target, at);
  }
  static bool Notes(const Result& r, Notice::Kind what, const std::string& path) {
    return std::any_of(r.Notices.begin(), r.Notices.end(),
                       [&](const Notice& n) { return n.What == what && n.Path == path; });
  }
  // Whether a run's report names the copy (as the sequences count naming).
  static bool NamesCopy(const Result& r, const std::string& copy) {
    for (const auto& n : r.Notices)
      if (n.Backup == copy && n.What != Notice::Kept) return true;
    for (const auto& e : r.Errors)
      if (base::Contains(e, copy)) return true;
    return r.Failure && base::Contains(r.Failure->Message(), copy);
  }
  void Clear() {
    for (const auto& n : Names(home)) ASSERT_TRUE(base::RemoveAll(base::Join(home, n)).has_value());
  }
  const std::string& Collection(const std::string& rel) { return files.at(rel); }

  std::unique_ptr<embed::MemTree> tree;
  const std::map<std::string, std::string> files = FixtureFiles();
};

// ---------------------------------------------------------------- naming

// A path whose link now leads elsewhere than where the tool's bytes landed:
// what is there now is the user's, and uninstall names it as kept. Where
// the bytes landed is no longer the tool's to touch: they stay, named, and
// so does the record, until the link leads there again; then the next
// uninstall takes them and the record goes.
TEST_F(RuleGaps, APathWhoseLinkNowLeadsElsewhereIsNamedAsTheUsers) {
  struct Case {
    const char* name;
    std::string link, first, second;  // the link, where it led at install, where it leads at uninstall
    std::string users;                // what the user keeps at second
  };
  const std::string planner = Collection("agents/planner.md");
  const std::vector<Case> cases = {
      {"a linked agents/ re-pointed", claude + "/agents", home + "/dotA", home + "/dotB", planner},
      {"a linked file re-pointed", claude + "/rules/README.md", home + "/dot/README.md", home + "/dot2/README.md",
       "my own rules\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool dir = base::HasSuffix(c.link, "/agents");
    const std::string path = dir ? c.link + "/planner.md" : c.link;
    const std::string landed = dir ? c.first + "/planner.md" : c.first;
    const std::string users = dir ? c.second + "/planner.md" : c.second;
    ASSERT_TRUE(base::MkdirAll(dir ? c.first : base::Dir(c.first), 0755).has_value());
    Link(c.first, c.link);
    Installed();
    ASSERT_TRUE(base::Exists(landed));
    Write(users, c.users);
    Relink(c.second, c.link);

    auto disk = NewRealDisk();
    auto r = RunUninstall(*disk);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(Notes(*r, Notice::Kept, path)) << "the user's " << users << " is not named as kept";
    EXPECT_EQ(Read(users), c.users);
    EXPECT_EQ(Read(landed), Collection(dir ? "agents/planner.md" : "rules/README.md")) << "touched where it landed";
    const bool named = std::any_of(r->Notices.begin(), r->Notices.end(), [&](const Notice& n) {
      return n.What == Notice::LeftOnRecord && n.Backup == landed && n.Path == path;
    });
    EXPECT_TRUE(named) << landed << " is not named as left";
    EXPECT_TRUE(r->Failure.has_value()) << "an uninstall that leaves the tool's bytes reported success";
    EXPECT_TRUE(base::Exists(base::Join(claude, kManifestName))) << "the record went while it lists what is left";

    Relink(c.first, c.link);
    Result back = Uninstalled();
    EXPECT_FALSE(base::Exists(landed)) << "the tool's bytes stay once the link leads there again";
    EXPECT_TRUE(base::IsSymlink(c.link)) << "the user's link went";
    EXPECT_FALSE(back.Failure.has_value()) << back.Failure->Message();
    EXPECT_EQ(Read(users), c.users);
    EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
    Clear();
  }
}

// ---------------------------------------------------------------- where uninstall no longer acts

// The real directory the tool's bytes landed in (through the user's linked
// agents/) is itself replaced by a link afterwards: the landed place now
// resolves elsewhere, and uninstall neither removes what is there nor puts
// a copy back there. The copy of the user's file stays, named.
TEST_F(RuleGaps, ALandedPlaceIsLeftAloneOnceItsDirectoryIsALink) {
  struct Case {
    const char* name;
    const char* before;  // the user's planner.md in dotA before the install, or nullptr
    const char* there;   // the user's planner.md where the new link leads, or nullptr
  };
  const std::string planner = Collection("agents/planner.md");
  const Case cases[] = {
      {"the tool's file landed there; the link leads to the user's identical file", nullptr, planner.c_str()},
      {"a copy of the user's file came from there; the link leads to an empty directory", "my planner\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dotA = home + "/dotA", elsewhere = home + "/elsewhere";
    ASSERT_TRUE(base::MkdirAll(dotA, 0755).has_value());
    if (c.before) Write(dotA + "/planner.md", c.before);
    Link(dotA, claude + "/agents");
    Result in = Installed();
    ASSERT_EQ(Read(dotA + "/planner.md"), planner);
    ASSERT_EQ(in.Backups.size(), c.before ? 1u : 0u);
    // dotA moves into the user's dotfiles, and dotA becomes a link to
    // another directory of theirs.
    ASSERT_TRUE(base::MkdirAll(home + "/dotfiles", 0755).has_value());
    ASSERT_EQ(::rename(dotA.c_str(), (home + "/dotfiles/dotA").c_str()), 0);
    ASSERT_TRUE(base::MkdirAll(elsewhere, 0755).has_value());
    if (c.there) Write(elsewhere + "/planner.md", c.there);
    Link(elsewhere, dotA);
    const auto before = testsupport::SnapshotTree(elsewhere);

    Result r = Uninstalled();
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(elsewhere)), "")
        << "uninstall acted where the landed place's directory leads now";
    if (c.before) {
      const std::string copy = in.Backups[0].Backup;
      EXPECT_EQ(Read(copy), c.before) << "the copy of the user's file is gone";
      auto again = uninstall(claude, false, *tree, Session{NewRealDisk().get(), std::chrono::milliseconds(0)});
      EXPECT_TRUE(NamesCopy(r, copy) || (again && NamesCopy(*again, copy))) << "the copy that stays is named by no run";
    }
    Clear();
  }
}

// A hand-edited record names, as bytes the tool wrote through a link, a
// file of the user's that no link of the Claude directory leads to (its
// hash right, its directory real), a copy to go back there and an empty
// directory of the user's as one the tool made there: uninstall removes
// nothing and writes nothing there, and names the file and the copy.
TEST_F(RuleGaps, AHandEditedLandedEntryNeverTouchesAPlaceNoLinkLeadsTo) {
  Installed();
  const std::string victim = home + "/notes/victim.md", missing = home + "/notes/planted.md";
  Write(victim, "the user's notes\n");
  Write(claude + "/tarnwick/backups/1/agents/x.md", "planted\n");
  auto doc = base::json::ParseObject(Read(base::Join(claude, kManifestName)));
  ASSERT_TRUE(doc.has_value());
  (*doc)["landed"][victim] = {{"path", "agents/planner.md"}, {"sha256", base::Sha256Hex("the user's notes\n")}};
  (*doc)["backups"].push_back({{"path", "agents/x.md"}, {"backup", "tarnwick/backups/1/agents/x.md"},
                               {"sha256", ""}, {"landed", missing}});
  ASSERT_TRUE(base::MkdirAll(home + "/notes/empty", 0755).has_value());
  (*doc)["landedDirs"] = ordered_json::array({home + "/notes/empty"});
  Write(base::Join(claude, kManifestName), doc->dump(2));
  const auto before = testsupport::SnapshotTree(home + "/notes");

  auto disk = NewRealDisk();
  auto r = RunUninstall(*disk);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(home + "/notes")), "")
      << "uninstall acted where no link of the Claude directory leads";
  EXPECT_TRUE(std::any_of(r->Notices.begin(), r->Notices.end(),
                          [&](const Notice& n) { return n.What == Notice::LeftOnRecord && n.Backup == victim; }))
      << "the entry that stays is not named";
  EXPECT_TRUE(NamesCopy(*r, claude + "/tarnwick/backups/1/agents/x.md")) << "the planted copy is named by no run";
  EXPECT_TRUE(r->Failure.has_value());
  Clear();
}

// agents/ moved into the user's dotfiles and linked back after install:
// where the link leads cannot be looked at (an I/O error), so what the
// places hold cannot be told. The tool's files are not taken for the
// user's: they stay, on record, with the error named, and the next
// uninstall removes them.
TEST_F(RuleGaps, APlaceWhoseLinkCannotBeLookedAtStaysOnRecord) {
  class FailingLinkDisk : public ForwardingDisk {
   public:
    explicit FailingLinkDisk(std::string link) : link_(std::move(link)) {}
   private:
    base::Result<Node> doLook(const std::string& path, const std::string& root) override {
      if (root.empty() && path == link_) return base::Fail(base::PathError("lstat", path, EIO).WithErrno(EIO));
      return ForwardingDisk::doLook(path, root);
    }
    std::string link_;
  };
  Installed(Only("agents"));
  const std::string moved = home + "/dotfiles/agents";
  ASSERT_TRUE(base::MkdirAll(home + "/dotfiles", 0755).has_value());
  ASSERT_EQ(::rename((claude + "/agents").c_str(), moved.c_str()), 0);
  Link(moved, claude + "/agents");
  ASSERT_EQ(Read(moved + "/planner.md"), Collection("agents/planner.md"));

  FailingLinkDisk failing(claude + "/agents");
  auto r = RunUninstall(failing);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->Failure.has_value());
  EXPECT_TRUE(std::any_of(r->Errors.begin(), r->Errors.end(),
                          [](const std::string& e) { return base::Contains(e, "input/output error"); }));
  EXPECT_FALSE(Notes(*r, Notice::Kept, claude + "/agents/planner.md")) << "the tool's file was named the user's";
  EXPECT_EQ(Read(moved + "/planner.md"), Collection("agents/planner.md"));

  Result again = Uninstalled();
  EXPECT_FALSE(again.Failure.has_value()) << again.Failure->Message();
  EXPECT_FALSE(base::Exists(moved + "/planner.md")) << "the tool's file stays once the link can be looked at";
  EXPECT_TRUE(base::IsSymlink(claude + "/agents"));
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  Clear();
}

// agents/ moved into the user's dotfiles and linked back after a full
// install; an install of other components runs, and then the user points
// the link at another directory of theirs. What the tool wrote into the
// moved directory (no run since wrote there) is named and stays on record
// until the user deletes it; the next uninstall then finishes.
TEST_F(RuleGaps, AMovedPartRepointedLaterKeepsWhatTheToolWroteThereNamed) {
  InstallOptions all = All();
  all.Superpowers = true;
  Installed(all);
  const std::string moved = home + "/dotfiles/agents", other = home + "/other";
  ASSERT_TRUE(base::MkdirAll(home + "/dotfiles", 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(other, 0755).has_value());
  ASSERT_EQ(::rename((claude + "/agents").c_str(), moved.c_str()), 0);
  Link(moved, claude + "/agents");
  Installed(Only("rules"));
  Relink(other, claude + "/agents");

  const std::vector<std::string> tools = {moved + "/planner.md", moved + "/sub/reviewer.md",
                                          moved + "/superpowers/code-reviewer.md"};
  auto disk = NewRealDisk();
  auto r = RunUninstall(*disk);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (const auto& t : tools) {
    ASSERT_TRUE(base::Exists(t)) << t;
    EXPECT_TRUE(std::any_of(r->Notices.begin(), r->Notices.end(),
                            [&](const Notice& n) { return n.What == Notice::LeftOnRecord && n.Backup == t; }))
        << t << " is left unnamed";
  }
  EXPECT_TRUE(r->Failure.has_value()) << "an uninstall that leaves the tool's bytes reported success";
  for (const auto& t : tools) ASSERT_EQ(::unlink(t.c_str()), 0);
  Result again = Uninstalled();
  EXPECT_FALSE(again.Failure.has_value()) << again.Failure->Message();
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  Clear();
}

// ---------------------------------------------------------------- what a restore reads

// Copying aside and putting back read under one limit: a user's file of
// exactly kMaxUserFileBytes is copied aside, replaced and comes back whole;
// one byte more and install leaves it where it is, says so and fails.
TEST_F(RuleGaps, AUsersFileOfTheSizeLimitComesBackWhole) {
  const std::string agent = claude + "/agents/planner.md";
  for (const size_t size : {kMaxUserFileBytes, kMaxUserFileBytes + 1}) {
    SCOPED_TRACE(base::Sprintf("%d bytes", size));
    std::string mine(size, 'm');
    for (size_t i = 0; i < size; i += 4093) mine[i] = static_cast<char>('a' + i % 23);
    Write(agent, mine, 0600);
    auto disk = NewRealDisk();
    auto in = RunInstall(*disk, Only("agents"));
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    if (size > kMaxUserFileBytes) {
      ASSERT_TRUE(in->Failure.has_value());
      EXPECT_TRUE(std::any_of(in->Errors.begin(), in->Errors.end(),
                              [&](const std::string& e) { return base::Contains(e, agent); }))
          << ::testing::PrintToString(in->Errors);
      EXPECT_TRUE(Read(agent) == mine) << "a file larger than the limit was replaced";
    } else {
      ASSERT_FALSE(in->Failure.has_value()) << in->Failure->Message();
      ASSERT_EQ(in->Backups.size(), 1u);
      ASSERT_EQ(Read(agent), Collection("agents/planner.md"));
    }
    Result r = Uninstalled();
    EXPECT_FALSE(r.Failure.has_value()) << r.Failure->Message();
    const std::string back = Read(agent);
    EXPECT_EQ(back.size(), size);
    EXPECT_TRUE(back == mine) << "the user's file did not come back whole";
    EXPECT_EQ(Mode(agent), 0600u);
    Clear();
  }
}

// A disk that runs an act of the test's before the first read of a path
// that ends as the test says, and otherwise passes each call on to the
// real disk, with the link policy the caller chose.
class ActingDisk : public ForwardingDisk {
 public:
  ActingDisk(std::string suffix, std::function<void()> act) : suffix_(std::move(suffix)), act_(std::move(act)) {}
  bool Acted() const { return acted_; }

 private:
  base::Result<std::string> doRead(const std::string& path, size_t maxBytes, const std::string& root) override {
    if (!acted_ && base::HasSuffix(path, suffix_)) {
      acted_ = true;
      act_();
    }
    return ForwardingDisk::doRead(path, maxBytes, root);
  }

  std::string suffix_;
  std::function<void()> act_;
  bool acted_ = false;
};

// Between the restore's look at its copy and its read of it, a link takes
// the place of the copy, or of a directory on its way, leading to a file
// that is not the user's: the restore reads nothing through it, so nothing
// of that file reaches the user's place, and the run says what failed.
TEST_F(RuleGaps, ARestoreNeverReadsItsCopyThroughALinkPlantedAfterItsLook) {
  struct Case {
    const char* name;
    bool directory;  // the link replaces the copy's directory, else the copy
  };
  const std::string agent = claude + "/agents/planner.md";
  const std::string planted = home + "/planted";
  for (const Case c : {Case{"a link at the copy", false}, Case{"a link at its directory", true}}) {
    SCOPED_TRACE(c.name);
    Write(agent, "my planner\n");
    Result in = Installed(Only("agents"));
    ASSERT_EQ(in.Backups.size(), 1u);
    const std::string copy = in.Backups[0].Backup;
    Write(planted + "/planner.md", "not the user's\n");
    // Where the real copy goes meanwhile.
    const std::string aside = home + "/aside";
    ActingDisk disk(copy, [&] {
      const std::string at = c.directory ? base::Dir(copy) : copy;
      ASSERT_EQ(::rename(at.c_str(), aside.c_str()), 0);
      ASSERT_EQ(::symlink(c.directory ? planted.c_str() : (planted + "/planner.md").c_str(), at.c_str()), 0);
    });
    auto r = RunUninstall(disk);
    ASSERT_TRUE(disk.Acted()) << "the restore never read its copy";
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_NE(testsupport::ReadFile(agent), "not the user's\n") << "the restore read its copy through the link";
    EXPECT_TRUE(r->Failure.has_value()) << "the restore failed, yet the run exits 0";
    Clear();
  }
}

// ---------------------------------------------------------------- temporary files where writes landed

// Stops a run as a kill would at the first step that puts a file named
// name in place in the directory dir (a rename or an exchange): that step and every later one fail, and the
// temporary files of its writes are named after a writer that is gone.
class KilledAtRename : public diskstep::Observer {
 public:
  KilledAtRename(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  bool Killed() const { return killed_; }
  int Before(const diskstep::Step& s) override {
    const bool putsInPlace = s.kind == diskstep::Kind::Rename || s.kind == diskstep::Kind::Exchange ||
                             s.kind == diskstep::Kind::RenameNoReplace;
    if (!killed_ && putsInPlace && s.name2 == name_ && s.dir2 != nullptr) {
      auto real = base::ResolvedPath(*s.dir2);
      killed_ = real && *real == dir_;
    }
    return killed_ ? EIO : 0;
  }
  void After(const diskstep::Step&, bool) override {}
  std::string TempName(std::string_view target) override {
    std::string name = base::TempFileName(target);
    const size_t infix = name.rfind(".tmp-") + 5;
    return name.replace(infix, name.find('-', infix) - infix, std::to_string(testsupport::DeadPid()));
  }

 private:
  std::string dir_, name_;
  bool killed_ = false;
};

// An install killed between writing a file behind the user's link (a
// linked agents/, a linked file) and renaming it into place leaves its
// temporary file where the bytes landed; the next run, an uninstall or an
// install, removes it there.
struct KilledWrite {
  const char* name;
  std::string link, target;     // the user's link and where it leads, below home
  std::string landedDir, file;  // where the killed write landed, below home
  bool installNext;             // the next run is an install, else an uninstall
};

class KilledWrites : public RuleGaps {
 protected:
  // The temporary files the next run leaves of the killed write.
  std::vector<std::string> LeftAfter(const KilledWrite& c) {
    const std::string dir = base::Join(home, c.landedDir);
    // The user's file is there, so the write is a rename over it.
    Write(base::Join(dir, c.file), "my own\n");
    Link(base::Join(home, c.target), base::Join(home, c.link));
    auto real = base::ResolvedPath(dir);
    EXPECT_TRUE(real.has_value());
    KilledAtRename stop(real.value_or(dir), c.file);
    auto killed = diskstep::NewObservedDisk(&stop);
    (void)RunInstall(*killed);
    EXPECT_TRUE(stop.Killed()) << "the write was never renamed into place";
    auto temps = [&] {
      std::vector<std::string> out;
      for (const auto& n : Names(dir))
        if (base::HasPrefix(n, c.file + ".tmp-")) out.push_back(n);
      return out;
    };
    EXPECT_EQ(temps().size(), 1u) << "the killed write left no temporary file";
    if (c.installNext) {
      Installed();
    } else {
      (void)Uninstalled();
    }
    auto left = temps();
    Clear();
    return left;
  }
};

TEST_F(KilledWrites, TheirTemporaryFilesBehindALinkGoWithTheNextRun) {
  const KilledWrite cases[] = {
      {"a linked agents/, then uninstall", ".claude/agents", "dotA", "dotA", "planner.md", false},
      {"a linked agents/, then install", ".claude/agents", "dotA", "dotA", "planner.md", true},
      {"a linked file, then uninstall", ".claude/rules/README.md", "dot/README.md", "dot", "README.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeftAfter(c), std::vector<std::string>{});
  }
}

TEST_F(KilledWrites, TheirTemporaryFilesBehindALinkedFileGoWithTheNextInstall) {
  const KilledWrite c{"a linked file, then install", ".claude/rules/README.md", "dot/README.md", "dot", "README.md", true};
  EXPECT_EQ(LeftAfter(c), std::vector<std::string>{});
}

// ---------------------------------------------------------------- a directory with no record

// uninstall in a Claude directory that has no record and nothing of the
// tool's: it says so, creates nothing (no Claude directory, no tarnwick/,
// no lock file) and changes nothing.
TEST_F(RuleGaps, AnUninstallWithNoRecordCreatesNothing) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"no Claude directory", [] {}},
      {"an empty Claude directory", [&] { ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value()); }},
      {"a lived-in one",
       [&] {
         Write(claude + "/CLAUDE.md", "mine\n");
         Write(claude + "/settings.json", R"({"model": "opus"})");
         Write(claude + "/agents/planner.md", "my planner\n");
       }},
      {"a linked one", [&] {
         ASSERT_TRUE(base::MkdirAll(home + "/dotfiles/claude", 0755).has_value());
         Link("dotfiles/claude", claude);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto before = testsupport::SnapshotTree(home);
    auto disk = NewRealDisk();
    auto r = RunUninstall(*disk);
    ASSERT_FALSE(r.has_value() && !r->Failure) << "no record, yet a success";
    const std::string said = r ? r->Failure->Message() : r.error().Message();
    EXPECT_TRUE(base::HasPrefix(said, "no manifest found")) << said;
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(home)), "");
    Clear();
  }
}

// ---------------------------------------------------------------- directories of the user's

// An empty directory of the user's where the collection writes (at the top,
// nested, behind the user's linked agents/) was there before any run: no
// run made it, so uninstall leaves it, after one install or two.
TEST_F(RuleGaps, AnEmptyDirectoryOfTheUsersIsNeverTakenForOneTheToolMade) {
  struct Case {
    const char* name;
    std::string dir;  // the user's empty directory
    bool linkedAgents;
  };
  const std::vector<Case> cases = {
      {"contexts/", claude + "/contexts", false},
      {"skills/alpha/scripts/", claude + "/skills/alpha/scripts", false},
      {"agents/sub/ behind the linked agents/", home + "/dotA/sub", true},
  };
  for (const auto& c : cases) {
    for (int installs : {1, 2}) {
      SCOPED_TRACE(base::Sprintf("%s, %d install(s)", c.name, installs));
      ASSERT_TRUE(base::MkdirAll(c.dir, 0755).has_value());
      ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
      if (c.linkedAgents) Link(home + "/dotA", claude + "/agents");
      for (int i = 0; i < installs; ++i) Installed();
      Result r = Uninstalled();
      EXPECT_FALSE(r.Failure.has_value()) << r.Failure->Message();
      EXPECT_TRUE(base::IsDir(c.dir)) << "the user's empty directory went";
      Clear();
    }
  }
}

// ---------------------------------------------------------------- the order of syncs

using FileId = std::pair<dev_t, ino_t>;

// Each step of the disk's calls that changes the file system, with the
// identity of the directory and the file it acts on.
class StepLog : public diskstep::Observer {
 public:
  struct Entry {
    diskstep::Kind kind;
    FileId dir{};         // the directory of name (SyncDir: the directory synced)
    std::string name;
    std::string dirPath;  // where dir is
    FileId dir2{};        // Rename, Link: where name2 is put
    std::string name2;
    FileId file{};        // SyncFile, WriteData: the file
    bool ok = false;
  };
  std::vector<Entry> steps;

  int Before(const diskstep::Step&) override { return 0; }
  void After(const diskstep::Step& s, bool ok) override {
    Entry e{s.kind, idOfDir(s.dirfd, s.dir), std::string(s.name), s.dir ? *s.dir : std::string(),
            idOfDir(s.dirfd2, s.dir2), std::string(s.name2), s.fd >= 0 ? idOf(s.fd) : FileId{}, ok};
    steps.push_back(std::move(e));
  }
  std::string TempName(std::string_view target) override { return base::TempFileName(target); }

 private:
  static FileId idOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? FileId{st.st_dev, st.st_ino} : FileId{};
  }
  static FileId idOfDir(int dirfd, const std::string* path) {
    if (dirfd != AT_FDCWD) return idOf(dirfd);
    struct stat st;
    return path != nullptr && ::stat(path->c_str(), &st) == 0 ? FileId{st.st_dev, st.st_ino} : FileId{};
  }
};

// The user's files come back, and only then do their copies go: before the
// first copy is unlinked, each restored file's data is synced, then the
// name put in place in its directory, then that directory (and the parent
// of each directory the restore made); and the record that no longer names
// the copies is on disk: removed, its directory synced, or rewritten with
// its data synced before the rename and its directory after. Each of those
// syncs reaches the kernel as an fsync of that file or directory.
TEST_F(RuleGaps, EveryRestoreAndTheRecordAreSyncedBeforeACopyGoes) {
  struct Case {
    const char* name;
    bool recordStays;  // settings.json does not parse, so the scripts its hooks run stay on record
  };
  for (const Case c : {Case{"the record goes", false}, Case{"the record stays", true}}) {
    SCOPED_TRACE(c.name);
    // A plain file, a file two directories below one the user removes
    // after the install (so the restore makes both again, and nothing
    // else is removed there), a file behind a linked file.
    Write(claude + "/agents/planner.md", "my planner\n", 0600);
    Write(claude + "/skills/alpha/scripts/run.sh", "my alpha script\n");
    Write(home + "/dot/README.md", "my rules\n");
    Link(home + "/dot/README.md", claude + "/rules/README.md");
    Write(claude + "/settings.json", R"({"model": "opus"})");
    InstallOptions o;
    o.Components = {"agents", "skills", "rules", "omc"};
    Result in = Installed(o);
    ASSERT_EQ(in.Backups.size(), 3u);
    ASSERT_TRUE(base::RemoveAll(claude + "/skills/alpha").has_value());
    if (c.recordStays) Write(claude + "/settings.json", "{\"model\": \"opus\",}");
    auto backups = base::ResolvedPath(claude + "/tarnwick/backups");
    auto claudeId = [&] {
      struct stat st;
      return ::stat(claude.c_str(), &st) == 0 ? FileId{st.st_dev, st.st_ino} : FileId{};
    }();
    ASSERT_TRUE(backups.has_value());

    StepLog steps;
    const std::vector<StepLog::Entry>& log = steps.steps;
    std::vector<FileId> kernel;
    auto disk = diskstep::NewObservedDisk(&steps);
    {
      std::lock_guard<std::mutex> hold(kernelSyncs().mu);
      kernelSyncs().seen = &kernel;
    }
    auto r = RunUninstall(*disk);
    {
      std::lock_guard<std::mutex> hold(kernelSyncs().mu);
      kernelSyncs().seen = nullptr;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->Backups.size(), 3u) << "not every copy came back";
    ASSERT_EQ(base::Exists(base::Join(claude, kManifestName)), c.recordStays);

    // The first copy that goes.
    size_t gone = log.size();
    for (size_t i = 0; i < log.size() && gone == log.size(); ++i) {
      const auto& e = log[i];
      if (e.kind == diskstep::Kind::Unlink && e.ok && base::HasPrefix(e.dirPath + "/", *backups + "/")) gone = i;
    }
    ASSERT_LT(gone, log.size()) << "no copy was deleted";
    auto find = [&](size_t from, size_t to, const std::function<bool(const StepLog::Entry&)>& is) -> std::optional<size_t> {
      for (size_t i = from; i < to; ++i)
        if (log[i].ok && is(log[i])) return i;
      return std::nullopt;
    };
    auto syncedDir = [&](const FileId& dir, size_t after) {
      return find(after + 1, gone, [&](const StepLog::Entry& e) { return e.kind == diskstep::Kind::SyncDir && e.dir == dir; })
          .has_value();
    };
    for (const auto& b : r->Backups) {
      const std::string at = b.Landed.empty() ? b.Path : b.Landed;
      SCOPED_TRACE(at);
      struct stat file, dir;
      ASSERT_EQ(::stat(at.c_str(), &file), 0);
      ASSERT_EQ(::stat(base::Dir(at).c_str(), &dir), 0);
      const FileId fileId{file.st_dev, file.st_ino}, dirId{dir.st_dev, dir.st_ino};
      EXPECT_TRUE(find(0, gone, [&](const StepLog::Entry& e) { return e.kind == diskstep::Kind::SyncFile && e.file == fileId; }))
          << "its data was not synced before a copy went";
      auto placed = find(0, gone, [&](const StepLog::Entry& e) {
        return (e.kind == diskstep::Kind::Rename || e.kind == diskstep::Kind::Link) && e.dir2 == dirId &&
               e.name2 == base::Base(at);
      });
      ASSERT_TRUE(placed) << "it was not put in place before a copy went";
      EXPECT_TRUE(syncedDir(dirId, *placed)) << "its directory was not synced before a copy went";
    }
    for (size_t i = 0; i < gone; ++i) {
      if (log[i].kind != diskstep::Kind::MakeDir || !log[i].ok) continue;
      EXPECT_TRUE(syncedDir(log[i].dir, i)) << "the directory made as " << log[i].name << " was not synced into "
                                            << log[i].dirPath;
    }
    EXPECT_TRUE(find(0, gone, [](const StepLog::Entry& e) { return e.kind == diskstep::Kind::MakeDir; }))
        << "the restore made no directory";
    if (c.recordStays) {
      struct stat m;
      ASSERT_EQ(::stat(base::Join(claude, kManifestName).c_str(), &m), 0);
      const FileId record{m.st_dev, m.st_ino};
      auto placed = find(0, gone, [&](const StepLog::Entry& e) {
        return e.kind == diskstep::Kind::Rename && e.dir2 == claudeId && e.name2 == kManifestName;
      });
      ASSERT_TRUE(placed) << "the record was not rewritten before a copy went";
      EXPECT_TRUE(find(0, *placed, [&](const StepLog::Entry& e) { return e.kind == diskstep::Kind::SyncFile && e.file == record; }))
          << "the record's data was not synced before it was put in place";
      EXPECT_TRUE(syncedDir(claudeId, *placed)) << "the record's directory was not synced before a copy went";
    } else {
      auto removed = find(0, gone, [&](const StepLog::Entry& e) {
        return e.kind == diskstep::Kind::Unlink && e.dir == claudeId && e.name == kManifestName;
      });
      ASSERT_TRUE(removed) << "the record was not removed before a copy went";
      EXPECT_TRUE(syncedDir(claudeId, *removed)) << "the record's removal was not synced before a copy went";
    }
    // Each sync the disk made reached the kernel, of the same file.
    std::vector<FileId> made;
    for (const auto& e : log) {
      if (!e.ok) continue;
      if (e.kind == diskstep::Kind::SyncFile) made.push_back(e.file);
      if (e.kind == diskstep::Kind::SyncDir) made.push_back(e.dir);
    }
    EXPECT_EQ(kernel, made) << "the syncs the disk made are not the fsync calls the kernel got";
    Clear();
  }
}

// ---------------------------------------------------------------- a fault found

// The user moves a directory the tool installed into (rules/) into their
// dotfiles and links it back; the next install finds its own files there
// through the link. They hold the bytes the record has for their places, so
// they are the tool's, as uninstall judges them: no copy of them is made,
// and after uninstall none of the collection's bytes is left in the
// dotfiles.
TEST_F(RuleGaps, AnInstallAfterAPartWasMovedAndLinkedBackKeepsNoCopyOfTheToolsFiles) {
  Installed();
  ASSERT_TRUE(base::MkdirAll(home + "/dotfiles", 0755).has_value());
  ASSERT_EQ(::rename((claude + "/rules").c_str(), (home + "/dotfiles/rules").c_str()), 0);
  Link(home + "/dotfiles/rules", claude + "/rules");
  Result again = Installed();
  for (const auto& b : again.Backups) ADD_FAILURE() << "the tool's own " << b.Path << " was copied aside";
  Result r = Uninstalled();
  EXPECT_FALSE(r.Failure.has_value()) << r.Failure->Message();
  for (const auto& [rel, node] : testsupport::SnapshotTree(home + "/dotfiles/rules")) {
    if (node.Kind != 'f') continue;
    EXPECT_NE(node.Data, Collection("rules/" + rel)) << "the collection's " << rel << " is left in the dotfiles";
  }
  EXPECT_TRUE(base::IsSymlink(claude + "/rules"));
}

// settings.json, which an install merged into, is moved into the user's
// dotfiles and linked back, and a run sees it there through the link: an
// install that finds its groups there, or an uninstall that cannot rewrite
// it (it does not parse; the user mends it afterwards). Once the user points
// the link at another file, uninstall still takes the groups out of the
// first one: no settings file the tool merged into is left calling a script
// it removed.
TEST_F(RuleGaps, AMovedSettingsFileRepointedAfterARunKeepsNoGroupOfTheTools) {
  const std::string settings = claude + "/settings.json";
  const std::string first = home + "/dotfiles/settings-a.json", second = home + "/dotfiles/settings-b.json";
  struct Case {
    const char* name;
    std::function<void()> moveAndSee;  // settings.json into first, linked back, and the run that sees it
  };
  const std::vector<Case> cases = {
      {"an install finds its groups there",
       [&] {
         ASSERT_EQ(::rename(settings.c_str(), first.c_str()), 0);
         Link(first, settings);
         Installed();
       }},
      {"an uninstall cannot rewrite it",
       [&] {
         const std::string merged = Read(settings);
         Write(first, "\xEF\xBB\xBF" + merged);  // a byte order mark: it no longer parses
         ASSERT_EQ(::unlink(settings.c_str()), 0);
         Link(first, settings);
         Result failed = Uninstalled();
         ASSERT_TRUE(failed.Failure.has_value()) << "a settings file that does not parse was rewritten";
         Write(first, merged);  // mended
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(settings, R"({"model": "opus"})");
    Installed();
    ASSERT_TRUE(base::MkdirAll(home + "/dotfiles", 0755).has_value());
    c.moveAndSee();
    Write(second, R"({"model": "sonnet"})");
    Relink(second, settings);
    Result r = Uninstalled();
    EXPECT_FALSE(r.Failure.has_value()) << r.Failure->Message();
    for (const auto& f : {first, second}) {
      EXPECT_EQ(testsupport::HookScriptsMissing(f, claude), std::vector<std::string>{}) << f << ": " << Read(f);
    }
    EXPECT_EQ(ReadJSON(first)["model"], "opus");
    Clear();
  }
}

}  // namespace
}  // namespace tarnwick::installer
