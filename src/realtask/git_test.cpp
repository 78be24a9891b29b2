#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "realtask/internal.h"
#include "realtask/test_support.h"

namespace tarnwick::realtask {
namespace {

TEST(ParseGitStatusFiles, ShortStatusLines) {
  struct Case {
    std::string status;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // The first column is a blank for unstaged changes; it must survive.
      {" M src/app.py\n", {"src/app.py"}},
      {"R  old name.txt -> new name.txt\n", {"new name.txt"}},
      {"R  a -> b -> c\n", {"c"}},
      {"?? notes.md\nA  added.c\n", {"notes.md", "added.c"}},
      {" M dup\nM  dup\n", {"dup"}},
      {"?? trailing.txt   \r\n", {"trailing.txt"}},
      {"M  \"quoted name\"\n", {"\"quoted name\""}},
      {" M\n??\n\n M x\n", {"x"}},  // lines of three characters or fewer say nothing
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGitStatusFiles(c.status), c.want) << c.status;
}

TEST(GitRoot, TopLevelOrEmpty) {
  TempRoot root;
  const std::string repo = root / "repo";
  ASSERT_TRUE(base::MkdirAll(repo + "/a/b", 0755));
  git(repo, {"init", "-q"});
  EXPECT_EQ(gitRoot(repo + "/a/b"), repo);
  EXPECT_EQ(gitRoot(root / "missing"), "");
  EXPECT_EQ(gitRoot(root.Path()), "");
  EXPECT_EQ(gitRoot("  "), "");
}

TEST(RunGit, ErrorNamesTheCommand) {
  TempRoot root;
  auto r = runGit({}, root.Path(), {"status", "--short"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "git status --short: exit status 128: fatal:"))
      << r.error().Message();
}

// A repository whose configuration names programs for git to run: a clean
// and smudge filter (required) for *.txt, a long-running process filter for
// *.dat, the file-system monitor, an external diff, a diff driver's command
// and textconv, and hooks. Each program leaves a marker file. The tool's git
// runs must start none of them.
class HostileRepo : public ::testing::Test {
 protected:
  static constexpr const char* kPrograms[] = {"clean", "smudge", "process", "fsmonitor", "extdiff", "drvdiff",
                                              "textconv"};
  static constexpr const char* kHooks[] = {"post-index-change", "pre-commit", "post-checkout",
                                           "reference-transaction", "pre-auto-gc", "post-rewrite"};

  void SetUp() override {
    repo_ = root_ / "repo";
    ASSERT_TRUE(base::MkdirAll(repo_, 0755));
    git(repo_, {"init", "-q"});
    writeFile(repo_ + "/tracked.txt", "one\n");
    writeFile(repo_ + "/data.dat", "d1\n");
    writeFile(repo_ + "/same.md", "same\n");
    writeFile(repo_ + "/.gitattributes", "*.txt diff=evil filter=evil\n*.dat filter=proc\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-q", "-m", "init"});
    for (const char* kind : kPrograms) {
      // The clean filter passes its input on, so that a git that runs it
      // still works.
      program(kind, std::string_view(kind) == "clean" ? "cat\n" : "exit 0\n");
    }
    git(repo_, {"config", "filter.evil.clean", program("clean")});
    git(repo_, {"config", "filter.evil.smudge", program("smudge")});
    git(repo_, {"config", "filter.evil.required", "true"});
    git(repo_, {"config", "filter.proc.process", program("process")});
    git(repo_, {"config", "core.fsmonitor", program("fsmonitor")});
    git(repo_, {"config", "diff.external", program("extdiff")});
    git(repo_, {"config", "diff.evil.command", program("drvdiff")});
    git(repo_, {"config", "diff.evil.textconv", program("textconv")});
    for (const char* hook : kHooks) {
      const std::string path = repo_ + "/.git/hooks/" + hook;
      writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + marker(hook) + "'\n");
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // Content changes for both filtered files; same.md only looks changed
    // (a new modification time), so a status refresh rewrites the index.
    writeFile(repo_ + "/tracked.txt", "two\n");
    writeFile(repo_ + "/data.dat", "d2\n");
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes((repo_ + "/same.md").c_str(), old), 0);
  }

  std::string program(const std::string& kind, const std::string& tail = "") const {
    const std::string path = root_ / (kind + ".sh");
    if (!tail.empty()) {
      writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + marker(kind) + "'\n" + tail);
      EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    return path;
  }
  std::string marker(const std::string& kind) const { return root_ / ("ran-" + kind); }
  // Every marker left, by name: the fixture's own programs and hooks and
  // whatever a derived fixture adds.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    auto names = base::ReadDirNames(root_.Path());
    EXPECT_TRUE(names);
    if (!names) return out;
    for (const auto& n : *names) {
      if (base::HasPrefix(n, "ran-")) out.push_back(n.substr(4));
    }
    return out;
  }
  void forget() const {
    for (const auto& k : ran()) (void)base::Remove(marker(k));
  }
  // Plain git, whatever its exit status (a process filter that does not
  // speak the protocol makes it complain).
  void plainGit(const std::vector<std::string>& args) const {
    base::Command cmd;
    cmd.Argv = {"git", "-C", repo_};
    cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
    cmd.Ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    (void)base::Run(cmd);
  }

  TempRoot root_;
  std::string repo_;
};

TEST_F(HostileRepo, PlainGitWouldRunThePrograms) {
  // The fixture is real: git without the tool's options runs each program.
  // One proof at a time, the others switched off: the process filter does
  // not speak its protocol and may end git early, and the monitor's empty
  // answer may hide the changes from the rest.
  plainGit({"-c", "core.fsmonitor=false", "-c", "filter.proc.process=", "status"});
  EXPECT_EQ(ran(), (std::vector<std::string>{"clean", "post-index-change"}));
  forget();
  plainGit({"-c", "core.fsmonitor=false", "-c", "filter.evil.clean=", "-c", "filter.evil.required=false", "status"});
  EXPECT_TRUE(base::Exists(marker("process")));
  plainGit({"-c", "filter.proc.process=", "status"});
  EXPECT_TRUE(base::Exists(marker("fsmonitor")));
  plainGit({"-c", "core.fsmonitor=false", "-c", "filter.proc.process=", "diff"});
  EXPECT_TRUE(base::Exists(marker("extdiff")));
  EXPECT_TRUE(base::Exists(marker("drvdiff")));
  plainGit({"-c", "core.fsmonitor=false", "-c", "filter.proc.process=", "diff", "--no-ext-diff"});
  EXPECT_TRUE(base::Exists(marker("textconv")));
}

// What a round runs before and after claude: the top-level test, the status
// twice and the patch, plus a claude run that edits both filtered files.
TEST_F(HostileRepo, ARoundRunsNoConfiguredProgram) {
  StandIn standin;
  standin.Answer({{"files", {{"tracked.txt", "three\n"}, {"data.dat", "d3\n"}}}, {"stdout", "done\n"}});
  const std::string round = repo_ + "/.tarnwick/real-task/demo/runs/01";
  ExecutionOutcome out =
      RunExecution({}, "demo", root_ / "skill", "edit", repo_, 1, round, standin.Bin(), {}, false, true);
  ASSERT_TRUE(out.ok()) << out.Err->Message();
  EXPECT_EQ(ran(), std::vector<std::string>{});
  EXPECT_EQ(standin.CallCount(), 1);

  // The files were read as they are, unfiltered, and nothing failed.
  const SnapshotDelta& d = out.Result.Snapshot;
  EXPECT_EQ(readFile(d.GitBeforePath), " M data.dat\n M tracked.txt\n?? .tarnwick/\n");
  EXPECT_EQ(readFile(d.GitAfterPath), " M data.dat\n M tracked.txt\n?? .tarnwick/\n");
  const std::string patch = readFile(d.PatchPath);
  EXPECT_TRUE(base::Contains(patch, "-one\n+three\n")) << patch;
  EXPECT_TRUE(base::Contains(patch, "-d1\n+d3\n")) << patch;
  EXPECT_FALSE(base::Contains(patch, "same.md")) << patch;

  // No hooks directory of the tool's is left behind.
  auto tmp = base::ReadDirNames(base::SystemTempDir());
  ASSERT_TRUE(tmp);
  for (const auto& n : *tmp) EXPECT_FALSE(base::HasPrefix(n, "tarnwick-git-hooks-")) << n;
}

TEST_F(HostileRepo, ArtifactsRunNoConfiguredProgram) {
  const std::string round = root_ / "round";
  ASSERT_TRUE(base::MkdirAll(round, 0755));
  auto g = captureGitArtifacts({}, repo_, round);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(refreshGitArtifacts({}, repo_, *g));
  EXPECT_EQ(ran(), std::vector<std::string>{});
  const SnapshotDelta& d = g->Delta;
  EXPECT_EQ(d.GitBeforePath, round + "/git-status-before.txt");
  EXPECT_EQ(readFile(d.GitAfterPath), " M data.dat\n M tracked.txt\n");
  EXPECT_EQ(d.ChangedFiles, (std::vector<std::string>{"data.dat", "tracked.txt"}));
  const std::string patch = readFile(d.PatchPath);
  EXPECT_TRUE(base::Contains(patch, "-one\n+two\n")) << patch;
}

// The hostile repository with a checked-out submodule, sub, that holds a
// nested one, sub/inner. Only their own configurations name the programs:
// sub a required clean and smudge filter, a process filter, a diff driver's
// command, a textconv, the file-system monitor and an index hook; inner a
// clean filter and an external diff (in sub an external diff would take the
// place of the textconv and of inner's diff). The project asks for submodule changes as full diffs, which
// makes git start a diff in each submodule. Files change in both.
class HostileSubmodule : public HostileRepo {
 protected:
  void SetUp() override {
    HostileRepo::SetUp();
    if (HasFatalFailure()) return;
    const std::string inner = root_ / "inner-origin";
    writeFile(inner + "/inner.txt", "i1\n");
    writeFile(inner + "/.gitattributes", "*.txt filter=ievil\n");
    git(inner, {"init", "-q"});
    git(inner, {"add", "."});
    git(inner, {"commit", "-q", "-m", "inner"});
    const std::string sub = root_ / "sub-origin";
    writeFile(sub + "/sub.txt", "s1\n");
    writeFile(sub + "/sub.dat", "s1\n");
    writeFile(sub + "/same.md", "same\n");
    writeFile(sub + "/.gitattributes", "*.txt diff=sevil filter=sevil\n*.dat diff=stc filter=sproc\n");
    git(sub, {"init", "-q"});
    git(sub, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner, "inner"});
    git(sub, {"add", "."});
    git(sub, {"commit", "-q", "-m", "sub"});
    // The project's own programs are off while the fixture is built.
    const std::vector<std::string> quiet = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=" + (root_ / "none"),
                                            "-c", "filter.evil.clean=", "-c", "filter.evil.required=false",
                                            "-c", "filter.proc.process=", "-c", "protocol.file.allow=always"};
    auto withQuiet = [&](std::vector<std::string> args) {
      args.insert(args.begin(), quiet.begin(), quiet.end());
      return args;
    };
    git(repo_, withQuiet({"submodule", "add", "-q", sub, "sub"}));
    git(repo_, withQuiet({"submodule", "update", "-q", "--init", "--recursive"}));
    git(repo_, withQuiet({"commit", "-q", "-m", "sub"}));
    subHead_ = std::string(base::TrimSpace(git(repo_ + "/sub", {"rev-parse", "HEAD"})));
    ASSERT_EQ(ran(), std::vector<std::string>{});

    for (const char* kind : {"sub-clean", "inner-clean"}) program(kind, "cat\n");
    for (const char* kind : {"sub-smudge", "sub-process", "sub-fsmonitor", "sub-drvdiff", "sub-textconv",
                             "inner-extdiff"}) {
      program(kind, "exit 0\n");
    }
    git(repo_ + "/sub", {"config", "filter.sevil.clean", program("sub-clean")});
    git(repo_ + "/sub", {"config", "filter.sevil.smudge", program("sub-smudge")});
    git(repo_ + "/sub", {"config", "filter.sevil.required", "true"});
    git(repo_ + "/sub", {"config", "filter.sproc.process", program("sub-process")});
    git(repo_ + "/sub", {"config", "core.fsmonitor", program("sub-fsmonitor")});
    git(repo_ + "/sub", {"config", "diff.sevil.command", program("sub-drvdiff")});
    git(repo_ + "/sub", {"config", "diff.stc.textconv", program("sub-textconv")});
    git(repo_ + "/sub/inner", {"config", "filter.ievil.clean", program("inner-clean")});
    git(repo_ + "/sub/inner", {"config", "diff.external", program("inner-extdiff")});
    const std::string hook = repo_ + "/.git/modules/sub/hooks/post-index-change";
    writeFile(hook, "#!/bin/sh\necho \"$*\" >> '" + marker("sub-post-index-change") + "'\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    git(repo_, {"config", "diff.submodule", "diff"});

    writeFile(repo_ + "/sub/sub.txt", "s2\n");
    writeFile(repo_ + "/sub/sub.dat", "s2\n");
    writeFile(repo_ + "/sub/inner/inner.txt", "i2\n");
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes((repo_ + "/sub/same.md").c_str(), old), 0);
  }

  std::string subHead_;
};

TEST_F(HostileSubmodule, PlainGitWouldRunTheSubmodulesPrograms) {
  // As for the project: one proof at a time, the rest switched off. Options
  // given at the top reach the submodules' git runs too, so each proof only
  // switches off what it does not prove.
  struct Proof {
    std::vector<std::string> args;
    std::vector<std::string> markers;
  };
  const std::vector<std::string> projectOff = {"-c", "filter.proc.process=", "-c", "filter.evil.clean=",
                                               "-c", "filter.evil.required=false"};
  auto off = [&](std::vector<std::string> extra, std::vector<std::string> args) {
    std::vector<std::string> out = projectOff;
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), args.begin(), args.end());
    return out;
  };
  const std::vector<Proof> proofs = {
      {off({"-c", "core.fsmonitor=false", "-c", "filter.sproc.process="}, {"status"}),
       {"sub-clean", "inner-clean", "sub-post-index-change"}},
      {off({"-c", "core.fsmonitor=false", "-c", "filter.sevil.clean=", "-c", "filter.sevil.required=false"},
           {"status"}),
       {"sub-process"}},
      {off({"-c", "core.hooksPath=" + (root_ / "none"), "-c", "filter.sproc.process="}, {"status"}),
       {"sub-fsmonitor"}},
      {off({"-c", "core.fsmonitor=false", "-c", "filter.sproc.process="}, {"diff", "--no-ext-diff", "--no-textconv"}),
       {"sub-drvdiff", "sub-textconv", "inner-extdiff"}},
  };
  for (const Proof& p : proofs) {
    SCOPED_TRACE(base::Join(p.args, std::string_view(" ")));
    forget();
    plainGit(p.args);
    for (const auto& m : p.markers) EXPECT_TRUE(base::Exists(marker(m))) << m;
  }
}

TEST_F(HostileSubmodule, ARoundRunsNoConfiguredProgram) {
  StandIn standin;
  standin.Answer({{"files", {{"sub/sub.txt", "s3\n"}, {"tracked.txt", "three\n"}}}, {"stdout", "done\n"}});
  const std::string round = repo_ + "/.tarnwick/real-task/demo/runs/01";
  ExecutionOutcome out =
      RunExecution({}, "demo", root_ / "skill", "edit", repo_, 1, round, standin.Bin(), {}, false, true);
  ASSERT_TRUE(out.ok()) << out.Err->Message();
  EXPECT_EQ(ran(), std::vector<std::string>{});

  // The submodule with changed content is named in the status and shown in
  // the patch as git shows a submodule by default.
  const SnapshotDelta& d = out.Result.Snapshot;
  const std::string status = " M data.dat\n m sub\n M tracked.txt\n?? .tarnwick/\n";
  EXPECT_EQ(readFile(d.GitBeforePath), status);
  EXPECT_EQ(readFile(d.GitAfterPath), status);
  EXPECT_EQ(d.ChangedFiles, (std::vector<std::string>{"data.dat", "sub", "tracked.txt", ".tarnwick/"}));
  const std::string patch = readFile(d.PatchPath);
  EXPECT_TRUE(base::Contains(patch, "-Subproject commit " + subHead_ + "\n+Subproject commit " + subHead_ +
                                        "-dirty\n"))
      << patch;
  EXPECT_TRUE(base::Contains(patch, "-one\n+three\n")) << patch;
  EXPECT_TRUE(base::Contains(patch, "-d1\n+d2\n")) << patch;
}

// The work directory may be anywhere in the tree: below the project's top
// level, or inside the submodule, whose nested submodule git then looks into.
TEST_F(HostileSubmodule, FromAnyDirectoryOfTheTree) {
  ASSERT_TRUE(base::MkdirAll(repo_ + "/docs", 0755));
  struct Case {
    std::string dir;
    std::string status;
  };
  const std::vector<Case> cases = {
      {repo_, " M data.dat\n m sub\n M tracked.txt\n"},
      {repo_ + "/docs", " M ../data.dat\n m ../sub\n M ../tracked.txt\n"},
      {repo_ + "/sub", " m inner\n M sub.dat\n M sub.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto status = runGit({}, c.dir, {"status", "--short"});
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, c.status);
    auto patch = runGit({}, c.dir, {"diff", "--binary"});
    ASSERT_TRUE(patch) << patch.error().Message();
    EXPECT_TRUE(base::Contains(*patch, "-dirty\n")) << *patch;
    EXPECT_EQ(ran(), std::vector<std::string>{});
    forget();
  }
}

// A record that cannot be written fails with the file named, and is not
// named in the delta; the records before it stay.
TEST(GitArtifacts, UnwritableRecordsFailAndAreNotNamed) {
  struct Case {
    const char* blocked;  // made a directory in the round directory
    std::string error;    // after the round directory's path
    bool beforeNamed, afterNamed;
  };
  const std::vector<Case> cases = {
      {"git-status-before.txt", "write real task git status: rename %s/git-status-before.txt: is a directory", false,
       false},
      {"git-status-after.txt", "write real task git status: rename %s/git-status-after.txt: is a directory", true,
       false},
      {"changes.patch", "write real task patch: rename %s/changes.patch: is a directory", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempRoot root;
    const std::string repo = root / "repo";
    writeFile(repo + "/a.txt", "a\n");
    git(repo, {"init", "-q"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "init"});
    writeFile(repo + "/a.txt", "b\n");
    const std::string round = root / "round";
    ASSERT_TRUE(base::MkdirAll(round + "/" + c.blocked, 0755));
    const std::string want = base::ReplaceAll(c.error, "%s", round);

    auto g = captureGitArtifacts({}, repo, round);
    base::Status refreshed;
    if (g) refreshed = refreshGitArtifacts({}, repo, *g);
    const std::string got = !g ? g.error().Message() : !refreshed ? refreshed.error().Message() : "";
    EXPECT_EQ(got, want);
    if (!g) continue;
    EXPECT_EQ(g->Delta.GitBeforePath.empty(), !c.beforeNamed);
    EXPECT_EQ(g->Delta.GitAfterPath.empty(), !c.afterNamed);
    EXPECT_EQ(g->Delta.PatchPath, "");
  }
}

// At the round's level: an unwritable status before the run stops the round
// before claude acts on the project; one after it fails the round.
TEST(GitArtifacts, UnwritableRecordsFailTheRound) {
  for (const char* blocked : {"git-status-before.txt", "changes.patch"}) {
    SCOPED_TRACE(blocked);
    TempRoot root;
    StandIn standin;
    standin.Answer({{"stdout", "TARNWICK_REAL_TASK_EXECUTION_BEGIN\n{\"passed\": true}\nTARNWICK_REAL_TASK_EXECUTION_END\n"}});
    const std::string repo = root / "repo";
    writeFile(repo + "/a.txt", "a\n");
    git(repo, {"init", "-q"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "init"});
    const std::string round = root / "round";
    ASSERT_TRUE(base::MkdirAll(round + "/" + blocked, 0755));
    ExecutionOutcome out =
        RunExecution({}, "demo", root / "skill", "task", repo, 1, round, standin.Bin(), {}, false, false);
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(base::Contains(out.Err->Message(), round + "/" + blocked + ": is a directory")) << out.Err->Message();
    EXPECT_FALSE(out.Result.Passed);
    if (std::string_view(blocked) == "git-status-before.txt") {
      EXPECT_EQ(standin.CallCount(), 0);
      EXPECT_FALSE(base::Exists(round + "/execution-prompt.txt"));
    } else {
      EXPECT_EQ(standin.CallCount(), 1);
      EXPECT_EQ(out.Result.Snapshot.PatchPath, "");
      EXPECT_EQ(out.Result.Snapshot.GitAfterPath, round + "/git-status-after.txt");
      auto written = json::Parse(readFile(round + "/execution-result.json"));
      ASSERT_TRUE(written);
      EXPECT_EQ((*written)["passed"], false);
    }
  }
}

TEST(GitArtifacts, NoneOutsideAWorkTree) {
  TempRoot root;
  const std::string round = root / "round";
  ASSERT_TRUE(base::MkdirAll(round, 0755));
  auto g = captureGitArtifacts({}, root.Path(), round);
  ASSERT_TRUE(g);
  ASSERT_TRUE(refreshGitArtifacts({}, root.Path(), *g));
  EXPECT_FALSE(g->WorkTree);
  EXPECT_EQ(marshalIndented(toJSON(g->Delta), false), "{}");
  auto names = base::ReadDirNames(round);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace tarnwick::realtask
