#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempname.h"
#include "base/text.h"
#include "eval/eval.h"
#include "eval/internal.h"
#include "eval/test_support.h"
#include "pythonexec/pythonexec.h"
#include "support/standin.h"

namespace tarnwick::eval {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::HarnessTest;
using testsupport::ScopedEnv;

class SandboxTest : public HarnessTest {
 protected:
  std::unique_ptr<Sandbox> start(const SandboxOptions& o, const ojson& config = nullptr,
                                 const base::Context& ctx = {}) {
    auto sb = NewSandbox(ctx, harness(), config, o);
    EXPECT_TRUE(sb) << sb.error().Message();
    return sb ? std::move(*sb) : nullptr;
  }

  // Returns once the runner has answered a task, so that a short task limit
  // after it times the task alone, not the interpreter's start on a busy
  // machine. A warm-up task timed out meanwhile answers late, and the next
  // task skips that answer.
  void waitUntilAnswering(Sandbox& sb) {
    for (int i = 0; i < 60; ++i) {
      if (sb.RunTask({}, "warm-up-" + std::to_string(i), rec("echo"), ".")) return;
    }
    FAIL() << "the runner never answered";
  }
};

TEST_F(SandboxTest, EchoTaskReturnsOutputMetricsAndTrace) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->ConfigJSON(), "{}");
  EXPECT_TRUE(base::IsAbs(sb->HarnessPath()));
  auto r = sb->RunTask({}, "t1", rec("echo", {{"text", "hi"}, {"tokens", 7}}), ".");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TaskID, "t1");
  EXPECT_EQ(r->Output, "hi");
  EXPECT_EQ(r->Metrics, ojson::parse(R"({"context_tokens": 7.0, "wall_ms": 0.0})"));
  EXPECT_TRUE(r->Metrics["context_tokens"].is_number_float()) << "numbers are held as doubles";
  ASSERT_EQ(r->Trace.size(), 1u);
  EXPECT_EQ(r->Trace[0]["html"], "<a&b>");
  EXPECT_EQ(r->Error, "");

  auto w = sb->RunTask({}, "t2", rec("workdir"), "out/dir");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Output, "out/dir");
  EXPECT_TRUE(sb->Close());
}

TEST_F(SandboxTest, ConfigurationIsCompactJSONWithSortedKeys) {
  ojson config = ojson::parse(R"({"b": 2, "a": "<x>"})");
  auto sb = start(opts(), config);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->ConfigJSON(), R"({"a":"\u003cx\u003e","b":2})");
  auto r = sb->RunTask({}, "t", rec("config"), ".");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, ojson::parse(R"({"a": "<x>", "b": 2.0})"));

  auto empty = start(opts(), ojson::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ConfigJSON(), "{}");
}

TEST_F(SandboxTest, ProgressLineOnStdoutFailsTheTaskAndItsAnswerIsSkippedLater) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("progress"), ".");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("decode sandbox output: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("(line: progress 50%)"));
  auto next = sb->RunTask({}, "t2", rec("echo", {{"text", "second"}}), ".");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Output, "second");
}

TEST_F(SandboxTest, AnswerWithItsOwnIdIsSkippedAndTheTaskTimesOut) {
  auto sb = start(opts(1500ms));
  ASSERT_TRUE(sb);
  waitUntilAnswering(*sb);
  auto r = sb->RunTask({}, "t1", rec("own_id"), ".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "task t1 timed out after 1.5s");
  auto next = sb->RunTask({}, "t2", rec("echo", {{"text", "x"}}), ".");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Output, "x");
}

TEST_F(SandboxTest, NaNOutputIsNotJSON) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("nan"), ".");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("decode sandbox output: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("NaN"));
}

TEST_F(SandboxTest, LateAnswerAfterATimeOutIsSkippedByTheNextTask) {
  auto sb = start(opts(1s));
  ASSERT_TRUE(sb);
  waitUntilAnswering(*sb);
  const std::string release = path("release");
  auto r = sb->RunTask({}, "slow", rec("wait", {{"release", release}}), ".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "task slow timed out after 1s");
  testsupport::WriteTree(root(), {{"release", ""}});
  auto next = sb->RunTask({}, "fast", rec("echo", {{"text", "mine"}}), ".");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->TaskID, "fast");
  EXPECT_EQ(next->Output, "mine");
}

TEST_F(SandboxTest, FieldsOfTheWrongTypeAreDroppedAndTheOthersKept) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("metrics_number", {{"tid", "t1"}}), ".");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "kept");
  EXPECT_TRUE(r->Metrics.is_null());
  ASSERT_EQ(r->Trace.size(), 1u);
  EXPECT_EQ(r->Trace[0], ojson::parse(R"({"t": 1.0})"));
}

TEST_F(SandboxTest, RunnerAddsWallMsWhenTheHarnessGivesNoMetrics) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("one"), ".");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, 1.0);
  ASSERT_TRUE(r->Metrics.is_object());
  ASSERT_EQ(r->Metrics.size(), 1u);
  EXPECT_TRUE(r->Metrics["wall_ms"].is_number());
  EXPECT_GE(r->Metrics["wall_ms"].get<double>(), 0);
}

TEST_F(SandboxTest, HarnessFailuresAreResultsNotErrors) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("raise"), ".");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TaskID, "t1");
  EXPECT_THAT(r->Error, HasSubstr("ValueError: boom"));
  EXPECT_THAT(r->Error, StartsWith("Traceback"));

  // A failing update answers with its own id, which later tasks skip.
  EXPECT_TRUE(sb->SendUpdate("t1", rec("raise"), "bad"));
  EXPECT_TRUE(sb->SendUpdate("t1", rec("raise"), "good"));
  auto u = sb->RunTask({}, "t2", rec("updates"), ".");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Output, ojson::parse(R"(["good"])"));
}

// Updates go out with the next message; the last ones, with nothing after
// them, are delivered by Close before the runner stops.
TEST_F(SandboxTest, UpdatesLeftAtCloseReachTheHarness) {
  testsupport::WriteTree(dir(), {{"harness.py",
                                  "class Harness:\n"
                                  "    def __init__(self, config):\n"
                                  "        self.path = config['labels']\n"
                                  "    def run(self, data, workdir):\n"
                                  "        return {'output': 'ok'}\n"
                                  "    def update(self, data, label):\n"
                                  "        with open(self.path, 'a') as f:\n"
                                  "            f.write(label + '\\n')\n"}});
  const std::string labels = path("labels.txt");
  auto sb = NewSandbox({}, dir() + "/harness.py", ojson{{"labels", labels}}, opts());
  ASSERT_TRUE(sb) << sb.error().Message();
  ASSERT_TRUE((*sb)->RunTask({}, "t1", ojson::object(), "."));
  EXPECT_TRUE((*sb)->SendUpdate("t1", ojson::object(), "first"));
  ASSERT_TRUE((*sb)->RunTask({}, "t2", ojson::object(), "."));
  EXPECT_TRUE((*sb)->SendUpdate("t2", ojson::object(), "second"));
  EXPECT_TRUE((*sb)->SendUpdate("t2", ojson::object(), "third"));
  EXPECT_TRUE((*sb)->Close());
  EXPECT_EQ(testsupport::ReadFile(labels).value_or("<missing>"), "first\nsecond\nthird\n");
  EXPECT_FALSE((*sb)->SendUpdate("t3", ojson::object(), "late")) << "the runner's input is closed";
}

TEST_F(SandboxTest, EnvironmentIsTheAllowListUnlessUnsafe) {
  ScopedEnv path("PATH", base::Getenv("PATH").value_or("/usr/bin:/bin"));
  ScopedEnv windowsPath("Path", "/windows/style");
  ScopedEnv secret("TW_EVAL_SECRET", "s3cret");
  ScopedEnv lang("TARNWICK_LANG", "en");
  ScopedEnv key("OPENAI_API_KEY", "sk-test");
  for (bool unsafe : {false, true}) {
    SCOPED_TRACE(unsafe ? "unsafe" : "allow-list");
    SandboxOptions o = opts();
    o.Unsafe = unsafe;
    o.ExtraEnv = {"TW_EXTRA=1"};
    auto sb = start(o);
    ASSERT_TRUE(sb);
    auto r = sb->RunTask({}, "env", rec("env"), ".");
    ASSERT_TRUE(r) << r.error().Message();
    const ojson& env = r->Output;
    EXPECT_EQ(env.value("PATH", ""), base::Getenv("PATH").value_or(""));
    EXPECT_EQ(env.value("HOME", ""), home());
    EXPECT_EQ(env.value("TMPDIR", ""), tmp());
    EXPECT_EQ(env.value("OPENAI_API_KEY", ""), "sk-test");
    EXPECT_EQ(env.value("TW_EXTRA", ""), "1");
    EXPECT_EQ(env.contains("Path"), unsafe);
    EXPECT_EQ(env.contains("TW_EVAL_SECRET"), unsafe);
    EXPECT_EQ(env.contains("TARNWICK_LANG"), unsafe);
  }
}

TEST(SandboxEnv, BuildEnvKeepsAllowedNamesInOrderThenExtraEntries) {
  const std::vector<std::string> environ = {"Path=/w", "LANG=C", "PATH=/bin", "SECRET=x", "PYTHONPATH=/p",
                                            "HOME=/h", "NOEQUALS", "LC_ALL=C.UTF-8", "path=/lower"};
  SandboxOptions o;
  o.ExtraEnv = {"A=1", "LANG=en_US.UTF-8"};
  EXPECT_THAT(buildEnv(o, environ), ElementsAre("LANG=C", "PATH=/bin", "PYTHONPATH=/p", "HOME=/h",
                                                "LC_ALL=C.UTF-8", "A=1", "LANG=en_US.UTF-8"));
  o.Unsafe = true;
  std::vector<std::string> all = environ;
  all.insert(all.end(), {"A=1", "LANG=en_US.UTF-8"});
  EXPECT_EQ(buildEnv(o, environ), all);
  EXPECT_THAT(buildEnv(SandboxOptions{}, {}), IsEmpty());
}

TEST_F(SandboxTest, RunnerThatStopsReadingCannotBlockALargeSend) {
  auto ctx = base::WithCancel({});
  auto sb = start(opts(1s), nullptr, ctx);
  ASSERT_TRUE(sb);
  auto blocked = sb->RunTask({}, "t1", rec("block"), ".");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "task t1 timed out after 1s");

  const auto began = Clock::now();
  auto big = sb->RunTask({}, "t2", rec("echo", {{"text", std::string(1 << 20, 'x')}}), ".");
  const auto took = Clock::now() - began;
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "write to sandbox stdin: timed out after 1s");
  EXPECT_LT(took, 3s);
  // Half a message was written; the input is closed rather than continued.
  auto after = sb->RunTask({}, "t3", rec("echo"), ".");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "write to sandbox stdin: file already closed");

  const std::string script = sb->ScriptPath();
  ctx.Cancel();  // kills the runner
  const auto closing = Clock::now();
  EXPECT_TRUE(sb->Close());
  EXPECT_LT(Clock::now() - closing, 3s);
  EXPECT_FALSE(base::Exists(script));
}

TEST_F(SandboxTest, CancellingTheTaskContextEndsABlockedSend) {
  auto life = base::WithCancel({});
  auto sb = start(opts(10s), nullptr, life);
  ASSERT_TRUE(sb);
  ASSERT_FALSE(sb->RunTask(base::WithTimeout({}, 200ms), "t1", rec("block"), "."));
  auto task = base::WithCancel({});
  // Whether the cancel comes before or during the blocked write, the send
  // ends with it at once rather than at the task limit.
  std::thread canceller([task] {
    std::this_thread::sleep_for(100ms);
    task.Cancel();
  });
  const auto began = Clock::now();
  auto big = sb->RunTask(task, "t2", rec("echo", {{"text", std::string(1 << 20, 'x')}}), ".");
  canceller.join();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "context canceled");
  EXPECT_LT(Clock::now() - began, 3s);
  life.Cancel();
}

TEST_F(SandboxTest, WriteToARunnerThatHasExitedIsAnError) {
  testsupport::WriteTree(dir(), {{"harness.py", testsupport::kExitingHarness}});
  auto sb = NewSandbox({}, dir() + "/harness.py", nullptr, opts());
  ASSERT_TRUE(sb) << sb.error().Message();
  auto first = (*sb)->RunTask({}, "t1", rec("echo"), ".");
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), AnyOf(StartsWith("write to sandbox stdin: "),
                                             "sandbox stdout closed unexpectedly for task t1"));
  // The runner is gone by now: the task fails (the write meets EPIPE, or the
  // reader has already seen the end of output), and the tool lives on.
  auto second = (*sb)->RunTask({}, "t2", rec("echo"), ".");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), AnyOf(StartsWith("write to sandbox stdin: "),
                                              "sandbox stdout closed unexpectedly for task t2"));
  EXPECT_TRUE((*sb)->Close());
  EXPECT_THAT(runnerFilesLeft(), IsEmpty());
}

TEST_F(SandboxTest, GrandchildHoldingStdoutDoesNotHangClose) {
  testsupport::WriteTree(dir(), {{"harness.py", testsupport::kGrandchildHarness}});
  const std::string pidfile = path("grandchild.pid");
  auto sb = NewSandbox({}, dir() + "/harness.py", ojson{{"pidfile", pidfile}}, opts());
  ASSERT_TRUE(sb) << sb.error().Message();
  auto r = (*sb)->RunTask({}, "t1", rec("echo"), ".");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "ok");
  const auto began = Clock::now();
  EXPECT_TRUE((*sb)->Close());
  EXPECT_LT(Clock::now() - began, 5s);
  // It went with the runner's group.
  auto pid = testsupport::ReadFile(pidfile);
  ASSERT_TRUE(pid);
  const pid_t grandchild = std::atoi(pid->c_str());
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(testsupport::ProcessGone(grandchild));
  if (!testsupport::ProcessGone(grandchild, 0)) ::kill(grandchild, SIGKILL);
}

// Whatever way the runner ends, nothing the harness started in its group is
// left running once Close has returned.
TEST_F(SandboxTest, NothingAHarnessStartsOutlivesTheSandbox) {
  struct Case {
    const char* name;
    const char* then;
    base::Duration taskLimit;
    bool cancelSandbox;  // end the context given to NewSandbox after the task
  };
  const std::vector<Case> cases = {
      {"answered, then shut down", "answer", 10s, false},
      {"runner exited by itself", "exit", 10s, false},
      {"task timed out, Close kills the stuck runner", "block", 200ms, false},
      {"sandbox context cancelled", "block", 200ms, true},
  };
  setCloseWaitForTesting(300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidfile = path(std::string("spawned-") + c.then + (c.cancelSandbox ? "-cancel" : "") + ".pid");
    auto ctx = base::WithCancel({});
    auto sb = start(opts(c.taskLimit), nullptr, ctx);
    ASSERT_TRUE(sb);
    auto r = sb->RunTask({}, "t1", rec("spawn", {{"pidfile", pidfile}, {"then", c.then}}), ".");
    if (std::string_view(c.then) == "answer") {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Output, "spawned");
    } else {
      EXPECT_FALSE(r);
    }
    // Handshake: a task that gave up may not have reached the file yet.
    std::optional<std::string> pid;
    for (auto end = Clock::now() + 20s; !(pid = testsupport::ReadFile(pidfile)) && Clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pid) << "the harness never started its process";
    const pid_t spawned = std::atoi(pid->c_str());
    ASSERT_GT(spawned, 1);
    if (c.cancelSandbox) ctx.Cancel();
    (void)sb->Close();
    EXPECT_TRUE(testsupport::ProcessGone(spawned)) << spawned << " outlived the sandbox";
    if (!testsupport::ProcessGone(spawned, 0)) ::kill(spawned, SIGKILL);
  }
  setCloseWaitForTesting(10s);
}

TEST_F(SandboxTest, CloseKillsARunnerStuckInATask) {
  setCloseWaitForTesting(300ms);
  auto sb = start(opts(200ms));
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("block"), ".");
  ASSERT_FALSE(r);
  const pid_t pid = sb->Pid();
  const std::string script = sb->ScriptPath();
  const auto began = Clock::now();
  EXPECT_TRUE(sb->Close()) << "a kill is not an error";
  EXPECT_LT(Clock::now() - began, 3s);
  setCloseWaitForTesting(10s);
  EXPECT_FALSE(base::IsProcessAlive(pid));
  EXPECT_FALSE(base::Exists(script));
}

TEST_F(SandboxTest, CloseReportsAnEndByAnotherSignal) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("term"), ".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sandbox stdout closed unexpectedly for task t1");
  // Every later task fails the same way.
  auto again = sb->RunTask({}, "t2", rec("echo"), ".");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), AnyOf("sandbox stdout closed unexpectedly for task t2",
                                             StartsWith("write to sandbox stdin: ")));
  auto closed = sb->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "sandbox process: signal: terminated");
}

TEST_F(SandboxTest, ContextsEndTasksAndTheRunner) {
  auto busy = base::WithCancel({});
  auto sb = start(opts(10s), nullptr, busy);
  ASSERT_TRUE(sb);
  // The task's own context.
  auto r = sb->RunTask(base::WithTimeout({}, 300ms), "t1", rec("block"), ".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  busy.Cancel();

  // The sandbox's context kills the runner.
  auto ctx = base::WithCancel({});
  auto other = start(opts(10s), nullptr, ctx);
  ASSERT_TRUE(other);
  const pid_t pid = other->Pid();
  ctx.Cancel();
  auto dead = other->RunTask({}, "t1", rec("echo"), ".");
  ASSERT_FALSE(dead);
  EXPECT_THAT(dead.error().Message(), AnyOf("sandbox stdout closed unexpectedly for task t1",
                                            StartsWith("write to sandbox stdin: ")));
  EXPECT_TRUE(other->Close());
  EXPECT_FALSE(base::IsProcessAlive(pid));
}

TEST_F(SandboxTest, LineOverTheLimitEndsReading) {
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("huge"), ".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read sandbox stdout: line longer than 8388607 bytes");
  auto next = sb->RunTask({}, "t2", rec("echo"), ".");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "read sandbox stdout: line longer than 8388607 bytes");
  // The rest of the output is drained, so the runner is not left blocked in
  // its write and stops at once.
  const auto began = Clock::now();
  EXPECT_TRUE(sb->Close());
  EXPECT_LT(Clock::now() - began, 5s);
}

TEST_F(SandboxTest, ScriptFileIsPrivateAndGoneOnceTheRunnerHasReadIt) {
  // A stand-in interpreter notes what it was given, then runs Python on it.
  const std::string seen = path("seen");
  testsupport::WriteTree(root(), {{"python-wrapper",
                                   "#!/bin/sh\n"
                                   "stat -c %a \"$1\" > '" + seen + ".mode'\n"
                                   "cp \"$1\" '" + seen + ".py'\n"
                                   "echo \"$1\" > '" + seen + ".path'\n"
                                   "exec '" + python_ + "' \"$@\"\n"}});
  ASSERT_EQ(::chmod(path("python-wrapper").c_str(), 0755), 0);
  SandboxOptions o = opts();
  o.Python3 = path("python-wrapper");
  auto sb = start(o);
  ASSERT_TRUE(sb);
  auto r = sb->RunTask({}, "t1", rec("echo", {{"text", "x"}}), ".");
  ASSERT_TRUE(r) << r.error().Message();
  const std::string script = sb->ScriptPath();
  EXPECT_EQ(testsupport::ReadFile(seen + ".path"), script + "\n");
  EXPECT_EQ(base::Dir(script), tmp());
  EXPECT_THAT(base::Base(script), StartsWith("harness_runner_"));
  EXPECT_TRUE(base::HasSuffix(script, ".py"));
  // Its name carries the maker's pid, for the sweep of a killed maker's.
  EXPECT_EQ(base::PidTempMaker(base::Base(script), "harness_runner_", ".py"), ::getpid()) << script;
  EXPECT_EQ(testsupport::ReadFile(seen + ".mode"), "600\n");
  EXPECT_EQ(testsupport::ReadFile(seen + ".py"), std::string(runnerScript()));
  EXPECT_TRUE(base::HasPrefix(runnerScript(), "#!/usr/bin/env python3\n\"\"\""));
  // The runner removed it as soon as it was running.
  EXPECT_FALSE(base::Exists(script));
  EXPECT_TRUE(sb->Close());
  EXPECT_THAT(runnerFilesLeft(), IsEmpty());
}

// A new sandbox removes the runner scripts of makers that are gone (killed
// before their runner read its script), and leaves those of live makers and
// whatever else TMPDIR holds.
TEST_F(SandboxTest, ANewSandboxRemovesTheScriptsOfMakersThatAreGone) {
  const std::string gone = std::to_string(testsupport::DeadPid());
  const std::string dead = "harness_runner_" + gone + "-Ab3xY9.py";
  const std::string live = "harness_runner_" + std::to_string(::getpid()) + "-Zz09aB.py";
  const std::string other = "harness_runner_k2Lm9Q.py";  // no maker in its name: whose it is cannot be told
  const std::string notAFile = "harness_runner_" + gone + "-dir123.py";
  for (const std::string& n : {dead, live, other}) ASSERT_TRUE(base::WriteFile(tmp() + "/" + n, "x", 0600));
  ASSERT_TRUE(base::MkdirAll(tmp() + "/" + notAFile, 0700));
  auto sb = start(opts());
  ASSERT_TRUE(sb);
  EXPECT_TRUE(sb->Close());
  EXPECT_THAT(base::ReadDirNames(tmp()).value(), ::testing::UnorderedElementsAre(notAFile, live, other));
}

TEST_F(SandboxTest, StartFailureLeavesNoScriptBehind) {
  SandboxOptions o = opts();
  o.Python3 = root() + "/no-such-python";
  auto sb = NewSandbox({}, harness(), nullptr, o);
  ASSERT_FALSE(sb);
  EXPECT_THAT(sb.error().Message(), StartsWith("start python sandbox: "));
  // A program that exists but cannot be executed fails after the fork.
  testsupport::WriteTree(root(), {{"not-executable", "#!/bin/sh\n"}});
  o.Python3 = root() + "/not-executable";
  auto again = NewSandbox({}, harness(), nullptr, o);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), StartsWith("start python sandbox: "));
  EXPECT_THAT(runnerFilesLeft(), IsEmpty());
}

// harness.py must be a regular file: a FIFO would hang the runner's import
// and /dev/zero would fill its memory. Both are refused before any runner
// starts, by the sandbox and by the validation alike; a link to a regular
// file still works.
TEST_F(SandboxTest, HarnessThatIsNoRegularFileIsRefusedBeforeTheRunnerStarts) {
  const std::string file = dir() + "/harness.py";
  struct Case {
    const char* name;
    int (*plant)(const char* regular, const char* at);
    bool refused;
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero", [](const char*, const char* at) { return ::symlink("/dev/zero", at); }, true},
      {"FIFO", [](const char*, const char* at) { return ::mkfifo(at, 0644); }, true},
      {"link to a regular file", [](const char* regular, const char* at) { return ::symlink(regular, at); }, false},
  };
  const std::string regular = path("real-harness.py");
  testsupport::WriteTree(root(), {{"real-harness.py", testsupport::kModalHarness}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(dir());
    ASSERT_TRUE(base::MkdirAll(dir(), 0755));
    ASSERT_EQ(c.plant(regular.c_str(), file.c_str()), 0);
    auto sb = NewSandbox({}, file, nullptr, opts());
    auto validated = ValidateHarness({}, dir(), opts());
    if (!c.refused) {
      EXPECT_TRUE(sb) << sb.error().Message();
      EXPECT_TRUE(validated) << validated.error().Message();
      continue;
    }
    ASSERT_FALSE(sb);
    EXPECT_EQ(sb.error().Message(), "read " + file + ": not a regular file");
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().Message(), "start sandbox: read " + file + ": not a regular file");
    EXPECT_THAT(runnerFilesLeft(), IsEmpty());
  }
}

// What the runner writes on its standard error goes to the sandbox's writer
// line by line and masked, while the runner lives.
TEST_F(SandboxTest, StandardErrorIsForwardedMasked) {
  const std::string key = "sk-ant-forward-0123456789";
  ScopedEnv env("ANTHROPIC_API_KEY", key);
  auto sink = std::make_shared<base::BufferWriter>();
  SandboxOptions o = opts();
  o.Stderr = sink;
  testsupport::WriteTree(dir(), {{"harness.py", "import os, sys\n"
                                                "class Harness:\n"
                                                "    def __init__(self, config):\n"
                                                "        pass\n"
                                                "    def run(self, data, workdir):\n"
                                                "        sys.stderr.write('one ' + os.environ['ANTHROPIC_API_KEY'] + '\\r\\ntwo\\n')\n"
                                                "        sys.stderr.flush()\n"
                                                "        return {'output': 1}\n"}});
  auto sb = NewSandbox({}, dir() + "/harness.py", nullptr, o);
  ASSERT_TRUE(sb) << sb.error().Message();
  auto r = (*sb)->RunTask({}, "t1", ojson::object(), ".");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*sb)->Close());
  EXPECT_EQ(sink->str(), "one [redacted]\r\ntwo\n");
}

// Lines are cut at their line feeds and masked alone; a line without end
// goes out in bounded pieces that cut no secret; the unfinished rest comes
// with Finish.
TEST(StderrLines, LinesPiecesAndTheUnfinishedRest) {
  base::Redactor secrets;
  const std::string key = "sk-ant-lines-0123456789";
  secrets.Add(key);
  auto out = std::make_shared<base::BufferWriter>();
  StderrLines lines(out, secrets);
  // A key that comes in two reads, and a line without end.
  lines.Feed("a " + key.substr(0, 9));
  EXPECT_EQ(out->str(), "") << "an unfinished line waits";
  lines.Feed(key.substr(9) + " b\nc\n");
  EXPECT_EQ(out->str(), "a [redacted] b\nc\n");
  out->clear();
  lines.Feed("tail");
  lines.Finish();
  EXPECT_EQ(out->str(), "tail\n");
  lines.Finish();
  EXPECT_EQ(out->str(), "tail\n") << "nothing twice";

  // A very long line, keys all over it and across every read: pieces of at
  // most the limit, the key never shown.
  out->clear();
  std::string big;
  while (big.size() < 5 * kMaxStderrLine) big += "xyz " + key + " ";
  for (size_t at = 0; at < big.size(); at += 4093) lines.Feed(std::string_view(big).substr(at, 4093));
  const std::string before = out->str();
  lines.Finish();
  const std::string all = out->str();
  EXPECT_GE(testsupport::Lines(before).size(), 4u) << "written while the line goes on";
  EXPECT_EQ(all.find(key), std::string::npos);
  EXPECT_EQ(all.find(key.substr(0, 12)), std::string::npos) << "a key cut between two pieces";
  EXPECT_EQ(all.find(key.substr(key.size() - 12)), std::string::npos) << "a key cut between two pieces";
  for (const std::string& piece : testsupport::Lines(all)) EXPECT_LE(piece.size(), kMaxStderrLine);
  EXPECT_EQ(base::ReplaceAll(base::ReplaceAll(all, "\n", ""), "[redacted]", key), big);
}

TEST(SandboxOptionsTest, PythonInvocationAndTaskTimeout) {
  SandboxOptions o;
  o.Python3 = "  ";
  EXPECT_EQ(o.pythonInvocation(), pythonexec::Command());
  o.Python3 = " py   -3 \t";
  EXPECT_THAT(o.pythonInvocation(), ElementsAre("py", "-3"));
  EXPECT_EQ(o.taskTimeout(), std::chrono::seconds(120));
  o.TaskTimeout = -1s;
  EXPECT_EQ(o.taskTimeout(), std::chrono::seconds(120));
  o.TaskTimeout = 1500ms;
  EXPECT_EQ(o.taskTimeout(), 1500ms);
}

TEST(SandboxExit, OnlyExitStatusesAndTheKillSignalAreExits) {
  EXPECT_TRUE(isExitError(0));
  EXPECT_TRUE(isExitError(3 << 8));
  EXPECT_TRUE(isExitError(SIGKILL));
  EXPECT_FALSE(isExitError(SIGTERM));
  EXPECT_FALSE(isExitError(SIGSEGV | 0x80));  // with a core dump
}

TEST_F(SandboxTest, ValidateHarness) {
  struct Case {
    const char* name;
    const char* source;  // null: no harness.py
    std::vector<std::string> want;  // the error message starts with one of these; empty: success
  };
  const std::vector<Case> cases = {
      {"echo harness passes", testsupport::kModalHarness, {}},
      {"missing harness.py", nullptr, {"harness.py not found in " + dir()}},
      {"null output", testsupport::kNullHarness, {"harness returned nil output during validation"}},
      {"syntax error",
       testsupport::kSyntaxErrorHarness,
       {"validation task failed: sandbox stdout closed unexpectedly for task __validate__",
        "validation task failed: write to sandbox stdin: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(dir());
    if (c.source) testsupport::WriteTree(dir(), {{"harness.py", c.source}});
    auto st = ValidateHarness({}, dir(), opts());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    bool matched = false;
    for (const auto& w : c.want) matched = matched || base::HasPrefix(st.error().Message(), w);
    EXPECT_TRUE(matched) << st.error().Message();
    EXPECT_THAT(st.error().Message(), Not(HasSubstr("Traceback"))) << "the __init__ answer is not shown";
  }
  // An error answer carries the traceback.
  testsupport::WriteTree(dir(), {{"harness.py",
                                  "class Harness:\n    def __init__(self, c):\n        pass\n"
                                  "    def run(self, d, w):\n        raise KeyError('k')\n"}});
  auto st = ValidateHarness({}, dir(), opts());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("harness error during validation: Traceback"));
  EXPECT_THAT(runnerFilesLeft(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::eval
