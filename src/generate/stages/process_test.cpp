#include "generate/stages/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "generate/stages/skill_claim.h"
#include "support/fake_claude.h"
#include "support/file_size_limit.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick::generate {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::StandinEnv;

// Run with this variable naming a directory, the test program is a tool
// that claims <dir>/skills/demo and runs create into it with <dir>/fake-self
// standing for its own executable, then waits to be interrupted.
constexpr const char* kClaimHelperVar = "TW_GENERATE_TEST_CLAIM_DIR";

[[maybe_unused]] const bool claimHelperMode = [] {
  const char* dir = std::getenv(kClaimHelperVar);
  if (dir == nullptr) return false;
  const std::string d(dir);
  base::InstallInterruptForwarding();
  base::SetSelfExeForTesting(d + "/fake-self");
  auto claim = skillDirClaim::take(d + "/skills/demo");
  if (claim) (void)runCreate("demo", d + "/skills");
  ::_exit(claim ? 0 : 2);  // reached only when the interrupt did not end the tool
}();

// The stand-in claude playing a scenario in a fresh HOME and TMPDIR.
class ChildProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { base::SetSelfExeForTesting(""); }

  void scenario(const std::string& json) { box.SetScenario(json); }
  // The record of call n (from 1), or null when there is none.
  base::json::ordered_json call(size_t n) const {
    auto calls = box.Calls();
    return n <= calls.size() ? calls[n - 1] : base::json::ordered_json();
  }
  // An executable shell script in the sandbox.
  std::string script(const std::string& name, const std::string& body) const {
    std::string path = base::Join(box.Root(), name);
    EXPECT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body, 0755).has_value());
    return path;
  }
  // The tarnwick-output-* files left in the temporary directory.
  std::vector<std::string> leftovers() const { return box.TmpEntries("tarnwick-output-"); }

  StandinEnv box;
};

TEST_F(ChildProcessTest, ClaudeGetsTheFixedArgumentsAndThePromptOnStdin) {
  scenario(R"({"default": {"stdout": "line\n\n", "stderr": "noise\n"}})");
  runOutput out = runClaude(StandinEnv::Claude(), "  Write the skill.\n", box.Work(), 30s);
  ASSERT_TRUE(out.ok()) << out.Err->Message();
  EXPECT_EQ(out.Output, "line\n\n");  // success: standard error dropped

  auto rec = call(1);
  ASSERT_FALSE(rec.is_null());
  std::vector<std::string> argv = rec["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv, (std::vector<std::string>{"-p", "--dangerously-skip-permissions", "--allowedTools", "Read(*)",
                                            "--allowedTools", "Write(*)", "--allowedTools", "Edit(*)",
                                            "--allowedTools", "Glob(*)", "--allowedTools", "Grep(*)",
                                            "--allowedTools", "LS(*)"}));
  EXPECT_EQ(rec["cwd"], box.Work());
  EXPECT_EQ(rec["stdin"], claudecli::LanguageInstruction() + "\n\nWrite the skill.");
  EXPECT_TRUE(rec["stdin"].get<std::string>().starts_with("<LANGUAGE_INSTRUCTION>"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ChildProcessTest, TheNextRunRemovesTheCaptureOfAKilledGenerationRunOnly) {
  const std::string dead = std::to_string(testsupport::DeadPid());
  const std::string generation = box.Tmp() + "/tarnwick-output-" + dead + "-Ab3xY9.txt";
  const std::string loop = box.Tmp() + "/tarnwick-loop-" + dead + "-Ab3xY9.txt";
  for (const auto& p : {loop, generation}) ASSERT_TRUE(base::WriteFile(p, "left by a killed run", 0600));
  scenario(R"({"default": {"stdout": "x"}})");
  ASSERT_TRUE(runClaude(StandinEnv::Claude(), "p", box.Work(), 30s).ok());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(base::Exists(loop)) << "a loop run's capture is not generation's to remove";
}

TEST_F(ChildProcessTest, AuthenticationArgumentsFollowTheFixedPair) {
  testsupport::WriteTree(box.Home(), {{".claude/settings.json", R"({"env":{"ANTHROPIC_API_KEY":"k"}})"}});
  scenario("{}");
  ASSERT_TRUE(runClaude(StandinEnv::Claude(), "p", box.Work(), 30s).ok());
  std::vector<std::string> argv = call(1)["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"-p", "--dangerously-skip-permissions", "--bare", "--settings",
                                      base::Join(box.Home(), ".claude/settings.json")}));
}

TEST_F(ChildProcessTest, FailureAppendsStandardErrorUnlessBlank) {
  struct Case {
    const char* what;
    const char* response;
    const char* wantOutput;
  } cases[] = {
      {"stderr appended", R"({"stdout": "line\n\n", "stderr": "boom\n", "exit": 2})", "line\nboom\n"},
      {"blank stderr", R"({"stdout": "line\n\n", "stderr": " \n\n", "exit": 2})", "line\n\n"},
  };
  for (const auto& c : cases) {
    scenario(std::string(R"({"default": )") + c.response + "}");
    runOutput out = runClaude(StandinEnv::Claude(), "p", box.Work(), 30s);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.Err->Message(), "exit status 2") << c.what;
    EXPECT_EQ(out.Output, c.wantOutput) << c.what;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ChildProcessTest, LargePromptToAChildThatDoesNotRead) {
  scenario(R"({"ignore_stdin": true, "default": {"stdout": "ignored-input\n"}})");
  std::string prompt(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  runOutput out = runClaude(StandinEnv::Claude(), prompt, box.Work(), 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
  ASSERT_TRUE(out.ok()) << out.Err->Message();
  EXPECT_EQ(out.Output, "ignored-input\n");
  EXPECT_EQ(call(1)["stdin"], "");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ChildProcessTest, TimeLimitEndsTheChildAndItsGrandchild) {
  // A shell stand-in starts at once, so the limit cannot expire before it has
  // printed and started its grandchild, however loaded the machine is.
  const std::string pids = base::Join(box.Root(), "pids");
  std::string fake = script("slow-claude", "cat > /dev/null\nsleep 600 &\necho \"$$ $!\" > '" + pids +
                                               "'\necho partial\necho late >&2\nwait\n");
  runOutput out = runClaude(fake, "p", box.Work(), 2s);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.Err->Message().starts_with("context deadline exceeded")) << out.Err->Message();
  EXPECT_TRUE(base::Is(*out.Err, base::ErrDeadlineExceeded()));
  EXPECT_EQ(out.Output, "partial\nlate\n");

  auto words = base::Fields(ReadFile(pids).value_or(""));
  ASSERT_EQ(words.size(), 2u);
  // Both were killed (a SIGKILL lands asynchronously, so wait a little).
  for (const auto& w : words) EXPECT_TRUE(testsupport::ProcessGone(std::stoll(w), 10000)) << w;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ChildProcessTest, LimitOfZeroNeverStartsTheChild) {
  scenario("{}");
  for (base::Duration limit : {base::Duration(0), -base::kSecond}) {
    runOutput out = runClaude(StandinEnv::Claude(), "p", box.Work(), limit);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.Err->Message(), "context deadline exceeded");
    EXPECT_EQ(out.Output, "");
  }
  EXPECT_TRUE(call(1).is_null());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ChildProcessTest, UnwritableTempDirectoryStartsNothing) {
  box.SetEnv("TMPDIR", base::Join(box.Root(), "missing"));
  scenario("{}");
  runOutput out = runClaude(StandinEnv::Claude(), "p", box.Work(), 30s);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.Err->Message().starts_with("create output temp file: ")) << out.Err->Message();
  EXPECT_TRUE(call(1).is_null());
}

TEST_F(ChildProcessTest, ACaptureThatCannotBeWrittenFailsTheRun) {
  testsupport::FakeClaude fake;
  fake.Respond = [](const claudecli::RunRequest&) {
    testsupport::FakeReply r;
    r.Stdout = std::string(200000, 'x');
    return r;
  };
  runOutput out;
  {
    // The capture file cannot grow past 64 KiB, as on a full TMPDIR.
    testsupport::FileSizeLimit full(64 << 10);
    out = runClaude("claude", "p", box.Work(), 30s);
  }
  ASSERT_FALSE(out.ok()) << "a partial capture never passes";
  EXPECT_TRUE(out.Err->Message().starts_with("write captured output: write " + box.Tmp() + "/tarnwick-output-"))
      << out.Err->Message();
  EXPECT_TRUE(out.Err->Message().ends_with(".txt: file too large")) << out.Err->Message();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ChildProcessTest, ABoundedCaptureRecordsTheWholeSize) {
  claudecli::SetCaptureKeepBytesForTesting(8);
  testsupport::FakeClaude fake;
  fake.Respond = [](const claudecli::RunRequest&) {
    testsupport::FakeReply r;
    r.Stdout = "0123456789abcdefghij\n";  // 21 bytes
    r.Stderr = "ERR-0123456789-TAIL";   // 19 bytes
    r.Exit = 1;
    return r;
  };
  runOutput failed = runClaude("claude", "p", box.Work(), 30s);
  fake.Respond = [](const claudecli::RunRequest&) {
    testsupport::FakeReply r;
    r.Stdout = "0123456789abcdefghij\n";
    return r;
  };
  runOutput passed = runClaude("claude", "p", box.Work(), 30s);
  claudecli::SetCaptureKeepBytesForTesting(0);

  EXPECT_EQ(passed.Output, "01234567" + claudecli::DroppedMarker(5) + "defghij\n");
  EXPECT_EQ(passed.Bytes(), 21);
  // On failure the kept standard error follows; the size counts both whole.
  EXPECT_EQ(failed.Output, "01234567" + claudecli::DroppedMarker(5) + "defghij\n" + "ERR-0123" +
                               claudecli::DroppedMarker(3) + "789-TAIL");
  EXPECT_EQ(failed.Bytes(), 20 + 1 + 19);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ChildProcessTest, ToolCopyKeepsTheOrderOfBothStreams) {
  base::SetSelfExeForTesting(script("fake-self", R"(echo "args:$*"
echo out1
echo err1 >&2
echo out2
echo err2 >&2
exit 3
)"));
  runOutput out = runTarnwick({"validate", "/skills/x"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Err->Message(), "exit status 3");
  EXPECT_EQ(out.Output, "args:validate /skills/x\nout1\nerr1\nout2\nerr2\n");
}

TEST_F(ChildProcessTest, LeftoverBackgroundProcessCannotHangAGate) {
  base::SetSelfExeForTesting(script("fake-self", "sleep 60 &\necho done\n"));
  auto start = std::chrono::steady_clock::now();
  runOutput out = runTarnwick({"test", "x"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(out.ok()) << out.Err->Message();
  EXPECT_EQ(out.Output, "done\n");
}

TEST_F(ChildProcessTest, CreateFailureCarriesTheCombinedOutput) {
  base::SetSelfExeForTesting(script("fake-self", "echo \"Error: directory already exists: $4/$2\" >&2\nexit 1\n"));
  runOutput out = runCreate("demo", "/skills");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Err->Message(),
            "tarnwick create failed: exit status 1\nError: directory already exists: /skills/demo\n");
  EXPECT_EQ(out.Output, "Error: directory already exists: /skills/demo\n");
}

TEST_F(ChildProcessTest, CreateFillsTheRunsClaimAndNamesItInItsOutput) {
  // Stands for create: refuses an existing directory, makes the scaffold.
  base::SetSelfExeForTesting(script("fake-self", R"(d="$4/$2"
[ -e "$d" ] && { echo "Error: directory already exists: $d" >&2; exit 1; }
mkdir "$d" "$d/evals" && echo x > "$d/SKILL.md" && echo "created $d" && echo "validate with: tarnwick validate $d"
)"));
  const std::string skills = base::Join(box.Root(), "skills");
  const std::string dir = base::Join(skills, "demo");
  {
    auto claim = skillDirClaim::take(dir);  // also makes the skills directory
    ASSERT_TRUE(claim.has_value()) << claim.error().Message();
    auto second = skillDirClaim::take(dir);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Message(), skillDirExistsError(dir).Message());

    runOutput out = runCreate("demo", skills);
    ASSERT_TRUE(out.ok()) << out.Err->Message();
    EXPECT_EQ(out.Output, "created " + dir + "\nvalidate with: tarnwick validate " + dir + "\n");
    ASSERT_TRUE(base::ReadDirNames(dir));
    EXPECT_EQ(*base::ReadDirNames(dir), (std::vector<std::string>{"SKILL.md", "evals"}));
  }
  // The claim holds the scaffold now: it stays.
  EXPECT_EQ(ReadFile(base::Join(dir, "SKILL.md")), "x\n");

  // A claim whose create fails, or that never gets one, is gone again.
  base::SetSelfExeForTesting(script("failing-self", "echo 'Error: no' >&2\nexit 1\n"));
  const std::string other = base::Join(skills, "other");
  {
    auto claim = skillDirClaim::take(other);
    ASSERT_TRUE(claim.has_value());
    runOutput out = runCreate("other", skills);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.Err->Message(), "tarnwick create failed: exit status 1\nError: no\n");
    ASSERT_TRUE(base::ReadDirNames(other));
    EXPECT_TRUE(base::ReadDirNames(other)->empty());
  }
  EXPECT_FALSE(base::Exists(other));
  { auto claim = skillDirClaim::take(other); }
  EXPECT_FALSE(base::Exists(other));

  // Something at the path already, a dangling link included, is refused.
  ASSERT_EQ(::symlink("nowhere", base::Join(skills, "dangling").c_str()), 0);
  EXPECT_FALSE(skillDirClaim::take(base::Join(skills, "dangling")).has_value());
  EXPECT_TRUE(base::IsSymlink(base::Join(skills, "dangling")));
}

// A claim whose directory cannot be made for a reason other than "exists"
// is an error naming the directory and the cause, not a run without a claim.
TEST_F(ChildProcessTest, AClaimThatCannotBeMadeIsAnError) {
  const std::string file = base::Join(box.Root(), "plain");
  ASSERT_TRUE(base::WriteFile(file, "x", 0644));
  struct Case {
    std::string dir;
    int err;
  };
  const Case cases[] = {
      {base::Join(file, "demo"), ENOTDIR},                          // the skills directory is a file
      {base::Join(file, "skills", "demo"), ENOTDIR},                // so is a parent of it
      {base::Join(box.Root(), std::string(300, 'n')), ENAMETOOLONG},  // no such name can exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto claim = skillDirClaim::take(c.dir);
    ASSERT_FALSE(claim.has_value());
    EXPECT_TRUE(base::HasErrno(claim.error(), c.err)) << claim.error().Message();
    EXPECT_TRUE(base::HasPrefix(claim.error().Message(), "create skill directory: mkdir ")) << claim.error().Message();
    EXPECT_FALSE(base::HasErrno(claim.error(), EEXIST));
  }
  // Present already: the refusal of a taken name, told apart by its errno.
  auto taken = skillDirClaim::take(file);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), skillDirExistsError(file).Message());
  EXPECT_TRUE(base::HasErrno(taken.error(), EEXIST));
}

// An interrupt while create fills the claim removes the claim with what
// create had put in it: no half-made skill directory blocks the next run.
TEST_F(ChildProcessTest, AnInterruptDuringCreateLeavesNoClaim) {
  const std::string d = box.Root();
  const std::string filling = base::Join(d, "filling");
  // Stands for create: writes part of a scaffold, tells the test the pid of
  // the tool that runs it, and waits to be ended: it reads a FIFO that the
  // test holds open for writing, so no end of file comes until the test ends.
  const std::string hold = base::Join(d, "hold");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const int holdFd = ::open(hold.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holdFd, 0);
  script("fake-self", "d=\"$4/$2\"\nmkdir \"$d\" && echo x > \"$d/SKILL.md\" || exit 1\n"
                      "echo $PPID > '" + filling + ".tmp' && mv '" + filling + ".tmp' '" + filling + "'\n"
                      "read -r line < '" + hold + "'\n");
  ASSERT_TRUE(base::MkdirAll(base::Join(d, "skills"), 0755));
  auto self = base::SelfExe();
  ASSERT_TRUE(self);
  base::Command helper;
  helper.Argv = {*self};
  helper.Env = base::MergeEnv(base::Environ(), {std::string(kClaimHelperVar) + "=" + d});
  helper.Ctx = base::WithTimeout(base::Context(), 60s);
  std::thread signaller([&] {
    if (!testsupport::WaitForFile(filling)) return;
    const int pid = std::atoi(ReadFile(filling).value_or("0").c_str());
    if (pid > 1) ::kill(pid, SIGINT);
  });
  base::ProcResult r = base::Run(helper);
  signaller.join();
  ::close(holdFd);
  EXPECT_TRUE(base::Exists(filling)) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.Signal, SIGINT) << "exit " << r.ExitCode << "\n" << r.Stdout << r.Stderr;
  EXPECT_FALSE(base::Exists(base::Join(d, "skills", "demo")));
  EXPECT_EQ(base::ReadDirNames(base::Join(d, "skills")).value_or(std::vector<std::string>{"unreadable"}),
            std::vector<std::string>{});
}

// Records the writes of the spinner and wakes a waiter once a text shows up.
class WatchWriter : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    cv_.notify_all();
    return {};
  }
  bool waitFor(const std::string& needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

TEST_F(ChildProcessTest, SpinnerWrapperUsesTheDefaultTextForABlankOne) {
  const std::string go = base::Join(box.Root(), "go");
  base::SetSelfExeForTesting(script("fake-self", "while [ ! -e '" + go + "' ]; do sleep 0.01; done\necho ok\n"));
  auto watch = std::make_shared<WatchWriter>();
  setSpinnerOutputForTesting(watch);
  std::thread release([&] {
    // The child waits until the spinner has drawn its working text.
    watch->waitFor("Running verification...");
    (void)base::WriteFile(go, "", 0644);
  });
  runOutput out = runTarnwickWithSpinner({"verify"}, "   ");
  release.join();
  setSpinnerOutputForTesting(nullptr);
  ASSERT_TRUE(out.ok());
  std::string shown = watch->text();
  EXPECT_NE(shown.find("Running verification..."), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("  \x1b[32m✓\x1b[0m Check passed\n")) << shown;
}

TEST_F(ChildProcessTest, ResolveClaudeBinary) {
  std::string bin = base::Join(box.Root(), "bin");
  ASSERT_TRUE(base::MkdirAll(bin, 0755).has_value());
  ASSERT_TRUE(base::WriteFile(base::Join(bin, "claude"), "#!/bin/sh\n", 0755).has_value());

  box.SetEnv("PATH", "/nonexistent");
  auto none = resolveClaudeBinary("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "claude CLI not found in PATH; install it or use --claude-bin to specify the path");

  box.SetEnv("PATH", bin);
  EXPECT_EQ(resolveClaudeBinary(""), base::Join(bin, "claude"));
  EXPECT_EQ(resolveClaudeBinary("claude"), base::Join(bin, "claude"));

  // A relative path is made absolute, so a child in another directory finds it.
  auto cwd = base::Getwd();
  ASSERT_TRUE(cwd.has_value());
  ASSERT_EQ(::chdir(box.Root().c_str()), 0);
  auto rel = resolveClaudeBinary("bin/claude");
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_EQ(*rel, base::Join(bin, "claude"));

  auto missing = resolveClaudeBinary("/nowhere/claude");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("find claude binary \"/nowhere/claude\": "))
      << missing.error().Message();
}

}  // namespace
}  // namespace tarnwick::generate
