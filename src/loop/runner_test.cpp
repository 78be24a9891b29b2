#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/text.h"
#include "base/writer.h"
#include "loop/claude_internal.h"
#include "support/fake_claude.h"
#include "support/file_size_limit.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick::loop {
namespace {

using testsupport::StandinEnv;

class DefaultRunner : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT ended the test body early, so error and cancel paths are held
  // to the same cleanup rule. The prefix is the runner's TempPrefix.
  void TearDown() override {
    // Whatever happened in the run, the capture file is gone.
    EXPECT_TRUE(env.TmpEntries("tarnwick-loop-").empty());
  }
  StandinEnv env;
};

TEST_F(DefaultRunner, PromptOnlyOnStdinAndOutputCapturedAndLive) {
  // The chunk and the stdout text are joined in the order written, so the capture must read
  // "first\nsecond\n"; stderr stays apart.
  env.SetScenario(R"({"default": {"chunks": ["first\n"], "stdout": "second\n", "stderr": "careful\n"}})");
  auto live = std::make_shared<base::BufferWriter>();
  auto runner = newDefaultCommandRunner(live);
  const std::string prompt = "the secret prompt\nwith two lines";
  // The arguments begin with "-p" and the prompt, the shape the runner looks for before it moves
  // the prompt to stdin.
  const std::vector<std::string> args = claudePrintArgs(prompt);

  commandResult r = runner->Run(base::Context(), StandinEnv::Claude(), args, env.Work());
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.Output.Stdout, "first\nsecond\n");
  EXPECT_EQ(live->str(), r.Output.Stdout);
  EXPECT_EQ(r.Output.Stderr, "careful\n");

  auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> argv = calls[0]["argv"].get<std::vector<std::string>>();
  std::vector<std::string> want = args;
  want.erase(want.begin() + 1);  // the prompt leaves the command line
  EXPECT_EQ(argv, want);
  // The flag stands at index 1 because "-p" keeps index 0 and the prompt between them is gone.
  EXPECT_EQ(argv[1], "--dangerously-skip-permissions");  // no authentication key in this environment
  EXPECT_EQ(calls[0]["stdin"].get<std::string>(), prompt);
  EXPECT_EQ(calls[0]["cwd"].get<std::string>(), env.Work());
}

TEST_F(DefaultRunner, CaptureIsCompleteWhenTheLiveWriterDiscards) {
  std::string big(200000, 'x');
  env.SetScenario(R"({"default": {"stdout": ")" + big + R"(\n"}})");
  auto runner = newDefaultCommandRunner(base::Discard());
  commandResult r = runner->Run(base::Context(), StandinEnv::Claude(), claudePrintArgs("p"), env.Work());
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.Output.Stdout, big + "\n");
}

// The prompt is 1 << 20 = 1048576 bytes, more than a pipe holds by default, so it cannot be
// written in full to a child that never reads. The run must still succeed, neither hanging nor
// reporting the broken pipe.
TEST_F(DefaultRunner, LargePromptToAProgramThatNeverReadsIt) {
  env.SetScenario(R"({"ignore_stdin": true, "default": {"stdout": "done\n"}})");
  auto runner = newDefaultCommandRunner(base::Discard());
  commandResult r =
      runner->Run(base::Context(), StandinEnv::Claude(), claudePrintArgs(std::string(1 << 20, 'p')), env.Work());
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.Output.Stdout, "done\n");
}

TEST_F(DefaultRunner, DeadlineEndsTheWholeProcessGroup) {
  env.SetScenario(R"({"default": {"stdout": "working\n", "grandchild": true, "hang": true}})");
  // Ended once its answer is seen: by then the stand-in has started its
  // grandchild and recorded both, however slowly it started.
  auto ctx = base::WithCancel(base::Context());
  // The live writer shares the run's context, so seeing "working\n" on stdout is what cancels the
  // run.
  auto runner = newDefaultCommandRunner(std::make_shared<testsupport::CancelOnOutput>(ctx, "working\n"));
  commandResult r = runner->Run(ctx, StandinEnv::Claude(), claudePrintArgs("p"), env.Work());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(base::Is(*r.Err, base::ErrCanceled()));
  // The message joins the reason the context ended with the way the child died, while base::Is
  // still finds the reason in the chain.
  EXPECT_EQ(r.Err->Message(), "context canceled: signal: killed");
  EXPECT_EQ(r.Output.Stdout, "working\n");  // what came before the end is kept
  auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].contains("grandchild_pid"));
  EXPECT_EQ(testsupport::ProcessesLeft(calls), "");

  // A deadline ends the run the same way and is named. It only has to
  // outlast starting the child (milliseconds, in this process).
  auto timed = base::WithTimeout(base::Context(), std::chrono::seconds(2));
  r = newDefaultCommandRunner(base::Discard())->Run(timed, StandinEnv::Claude(), claudePrintArgs("p"), env.Work());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(base::Is(*r.Err, base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.Err->Message(), "context deadline exceeded: signal: killed");
  EXPECT_EQ(testsupport::ProcessesLeft(env.Calls()), "");
}

TEST_F(DefaultRunner, FailuresKeepTheOutput) {
  env.SetScenario(R"({"default": {"stdout": "partial\n", "stderr": "boom\n", "exit": 3}})");
  auto runner = newDefaultCommandRunner(base::Discard());
  commandResult r = runner->Run(base::Context(), StandinEnv::Claude(), claudePrintArgs("p"), env.Work());
  ASSERT_TRUE(r.Err.has_value());
  // The run's own error passes through the runner without a prefix; only a failed capture of a
  // started run gets one.
  EXPECT_EQ(r.Err->Message(), "exit status 3");
  EXPECT_EQ(r.Output.Stdout, "partial\n");
  EXPECT_EQ(r.Output.Stderr, "boom\n");

  // A program that cannot be started at all gives the system's reason, with the path that was
  // tried.
  const std::string missing = env.Root() + "/no/claude";
  r = runner->Run(base::Context(), missing, claudePrintArgs("p"), env.Work());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "fork/exec " + missing + ": no such file or directory");
}

TEST_F(DefaultRunner, NoCaptureFileNoRun) {
  const std::string missing = env.Root() + "/no-tmp";
  // With no directory behind TMPDIR the capture file cannot be created, and the run must fail
  // before the program starts. The recorded calls, empty at the end, prove that.
  env.SetEnv("TMPDIR", missing);
  auto runner = newDefaultCommandRunner(base::Discard());
  commandResult r = runner->Run(base::Context(), StandinEnv::Claude(), claudePrintArgs("p"), env.Work());
  // Put back before the first ASSERT, which would leave the function and skip this line.
  env.SetEnv("TMPDIR", env.Tmp());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(base::HasPrefix(r.Err->Message(), "create output temp file: open " + missing + "/tarnwick-loop-"))
      << r.Err->Message();
  EXPECT_TRUE(env.Calls().empty());
}

TEST_F(DefaultRunner, ArgumentsWithoutLeadingPromptPassUnchanged) {
  auto runner = newDefaultCommandRunner(base::Discard());
  // Two arguments are enough for the prompt rule, but the first is not "-p", so the runner passes
  // both on and leaves stdin empty.
  commandResult r = runner->Run(base::Context(), StandinEnv::Claude(), {"-x", "y"}, env.Work());
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), (std::vector<std::string>{"-x", "y"}));
  EXPECT_EQ(calls[0]["stdin"].get<std::string>(), "");
}

TEST_F(DefaultRunner, CaptureFileIsPrivate) {
  // The live writer looks at the capture file while the run is writing to it.
  env.SetScenario(R"({"default": {"stdout": "x"}})");
  struct ModeProbe : base::Writer {
    explicit ModeProbe(StandinEnv* e) : env(e) {}
    // Called with live output while the capture file still exists, which is the only time its mode
    // can be seen: it is gone once the run is over.
    base::Status Write(std::string_view) override {
      for (const std::string& name : env->TmpEntries("tarnwick-loop-")) {
        auto info = base::Stat(env->Tmp() + "/" + name);
        if (info) modes.push_back(info->perm);
        if (base::HasSuffix(name, ".txt")) ++named;
      }
      return {};
    }
    // Borrowed from the fixture, which outlives the run.
    StandinEnv* env;
    std::vector<mode_t> modes;
    int named = 0;
  };
  auto probe = std::make_shared<ModeProbe>(&env);
  auto runner = newDefaultCommandRunner(probe);
  commandResult r = runner->Run(base::Context(), StandinEnv::Claude(), claudePrintArgs("p"), env.Work());
  ASSERT_FALSE(r.Err.has_value());
  // One byte of output cannot be split over several writes, so a single entry means one write and
  // one capture file.
  ASSERT_EQ(probe->modes.size(), 1u);
  EXPECT_EQ(probe->modes[0], 0600u);
  EXPECT_EQ(probe->named, 1);
}

TEST_F(DefaultRunner, TheNextRunRemovesTheCaptureOfAKilledLoopRunOnly) {
  // The pid in a capture's name tells whose it is. Both planted files carry the same dead pid and
  // differ only in prefix, so the prefix alone decides which one is removed.
  const std::string dead = std::to_string(testsupport::DeadPid());
  const std::string loop = env.Tmp() + "/tarnwick-loop-" + dead + "-Ab3xY9.txt";
  const std::string generation = env.Tmp() + "/tarnwick-output-" + dead + "-Ab3xY9.txt";
  for (const auto& p : {loop, generation}) ASSERT_TRUE(base::WriteFile(p, "left by a killed run", 0600));
  env.SetScenario(R"({"default": {"stdout": "x"}})");
  commandResult r =
      newDefaultCommandRunner(base::Discard())->Run(base::Context(), StandinEnv::Claude(), claudePrintArgs("p"), env.Work());
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_FALSE(base::Exists(loop));
  EXPECT_TRUE(base::Exists(generation)) << "a generation run's capture is not the loop's to remove";
}

TEST_F(DefaultRunner, ACaptureThatCannotBeWrittenFailsTheRun) {
  testsupport::FakeClaude fake;
  fake.Respond = [](const claudecli::RunRequest&) {
    testsupport::FakeReply r;
    // 200000 bytes against a limit of 64 << 10 = 65536, so the capture breaks off part way while
    // the reply itself reports no failure.
    r.Stdout = std::string(200000, 'x');
    return r;
  };
  commandResult r;
  {
    // The capture file cannot grow past 64 KiB, as on a full TMPDIR.
    testsupport::FileSizeLimit full(64 << 10);
    // The limit lives only for this block, so the checks below run without it.
    r = newDefaultCommandRunner(base::Discard())->Run(base::Context(), "claude", claudePrintArgs("p"), env.Work());
  }
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(base::HasPrefix(r.Err->Message(), "write captured output: write " + env.Tmp() + "/tarnwick-loop-"))
      << r.Err->Message();
  EXPECT_TRUE(base::HasSuffix(r.Err->Message(), ".txt: file too large")) << r.Err->Message();
}

}  // namespace
}  // namespace tarnwick::loop
