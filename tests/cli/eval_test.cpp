// `eval validate|run|ls|diff` as the outside optimizer runs them: exit
// statuses, the exact lines on each stream, the files written, both languages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/writer.h"
#include "support/harness_fixture.h"
#include "support/runner.h"
#include "support/standin.h"
#include "support/store_fixture.h"

namespace tarnwick {
namespace {

using testsupport::CandidateSpec;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::StoreBuilder;

RunOptions pythonOptions(std::string lang = "en") {
  RunOptions o;
  o.lang = std::move(lang);
  o.env["TARNWICK_PYTHON"] = testsupport::RealPython();
  return o;
}

const char* kHarnessSuite =
    "schema: tarnwick.eval/v1\n"
    "name: harness-suite\n"
    "expected_exit_codes: [0]\n"
    "dataset:\n"
    "  path: data\n"
    "checks:\n"
    "  - {id: scores, type: file_exists, path: scores.json}\n";

class EvalCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::RealPython().empty()) GTEST_SKIP() << "no python3";
  }
  void harness(const char* source = testsupport::kModalHarness, const std::string& dir = "h") const {
    testsupport::WriteTree(box.Work() + "/" + dir, {{"harness.py", source}});
  }
  RunResult run(const std::vector<std::string>& args, const std::string& lang = "en") const {
    return box.Run(args, pythonOptions(lang));
  }
  // A one-task suite and an "interpreter" that never reads the runner script:
  // it announces its pid in started (complete, by rename), then sleeps until
  // it is killed. Its path, for TARNWICK_PYTHON.
  std::string neverReadingPython(const std::string& started) const {
    testsupport::WriteTree(box.Work(), {{"s/evals/h.yaml", kHarnessSuite},
                                        {"s/evals/data/d.jsonl", "{\"text\": \"a\", \"__label\": \"a\"}\n"}});
    const std::string python = box.Root() + "/python";
    EXPECT_TRUE(base::WriteFile(python,
                                "#!/bin/sh\necho $$ > '" + started + ".tmp' && mv '" + started + ".tmp' '" + started +
                                    "'\nexec sleep 600\n",
                                0755));
    return python;
  }
  Sandbox box;
};

// ---------------------------------------------------------------------------
// validate

TEST_F(EvalCommand, ValidateReportsOnItsOwnStreamsWithStatusZeroOrTwo) {
  harness();
  testsupport::WriteTree(box.Work(), {{"null/harness.py", testsupport::kNullHarness}});
  struct Case {
    std::string dir;
    std::string lang;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"h", "en", 0, "ok: harness passed validation\n", ""},
      {"h", "zh-CN", 0, "ok：harness 通过验证\n", ""},
      {"nowhere", "en", 2, "", "validation failed: harness.py not found in nowhere\n"},
      {"nowhere", "zh-CN", 2, "", "验证失败：harness.py not found in nowhere\n"},
      {"null", "en", 2, "", "validation failed: harness returned nil output during validation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.lang);
    RunResult r = run({"eval", "validate", c.dir}, c.lang);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(EvalCommand, ValidateOfABrokenHarnessFailsWithoutAnErrorLine) {
  harness(testsupport::kSyntaxErrorHarness);
  RunResult r = run({"eval", "validate", "h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Python's own report of the syntax error may precede our one line.
  EXPECT_TRUE(base::HasPrefix(testsupport::LastLine(r.err), "validation failed: validation task failed: "))
      << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_TRUE(base::ReadDirNames(box.Tmp()).value().empty()) << "runner script left in TMPDIR";
}

TEST_F(EvalCommand, ValidateMasksAKeyInTheHarnessAnswer) {
  harness(R"PY(class Harness:
    def __init__(self, config):
        pass

    def run(self, data, workdir):
        raise RuntimeError("upstream refused sk-test-0123456789 for model sonnet")
)PY");
  RunOptions o = pythonOptions();
  o.env["TW_TEST_API_KEY"] = "sk-test-0123456789";
  o.env["ANTHROPIC_MODEL"] = "sonnet";
  RunResult r = box.Run({"eval", "validate", "h"}, o);
  EXPECT_EQ(r.status, 2);
  // The reason is the harness's traceback, which quotes the key twice.
  EXPECT_TRUE(base::HasPrefix(r.err, "validation failed: harness error during validation: ")) << r.err;
  EXPECT_NE(r.err.find("RuntimeError: upstream refused [redacted] for model sonnet\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("sk-test-0123456789"), std::string::npos) << r.err;
}

TEST_F(EvalCommand, ValidateCutsAHangingHarnessAndLeavesNoProcess) {
  harness(testsupport::kHangingHarness);
  const auto began = std::chrono::steady_clock::now();
  // --timeout 0: the task limit becomes 120 s, the whole check ends after 5 s.
  RunResult r = run({"eval", "validate", "--timeout", "0", "h"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "validation failed: validation task failed: context deadline exceeded\n");
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(9));
  auto pid = testsupport::ReadFile(box.Work() + "/h/runner.pid");
  ASSERT_TRUE(pid) << "the harness never started";
  EXPECT_FALSE(base::IsProcessAlive(std::atoi(pid->c_str())));  // reaped by the tool
}

// The runner and, when it has one, the state letter of /proc/<pid>/stat.
bool gone(pid_t pid) {
  auto stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  // A zombie waits for whoever adopted it; it runs nothing any more.
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// An interrupted validate or run takes its runner along and leaves no runner
// script in TMPDIR.
TEST_F(EvalCommand, AKilledToolTakesItsRunnerAlong) {
  harness(testsupport::kHangingHarness);
  testsupport::WriteTree(box.Work(), {{"s/evals/h.yaml", kHarnessSuite},
                                      {"s/evals/data/d.jsonl", "{\"text\": \"a\", \"__label\": \"a\"}\n"}});
  const std::string pidfile = box.Work() + "/h/runner.pid";
  struct Case {
    std::vector<std::string> args;
    int sig;
  };
  const Case cases[] = {
      {{"eval", "validate", "--timeout", "60s", "h"}, SIGTERM},
      {{"eval", "run", "h", "--suite", "s/evals/h.yaml"}, SIGTERM},
      {{"eval", "run", "h", "--suite", "s/evals/h.yaml"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + std::to_string(c.sig));
    (void)base::Remove(pidfile);
    RunResult r;
    std::thread tool([&] { r = run(c.args); });
    // Handshake: the harness writes its pids once it is loaded.
    const bool started = testsupport::WaitForFile(pidfile);
    auto pids = testsupport::ReadFile(pidfile);
    int runner = 0, parent = 0;
    if (!started || !pids || std::sscanf(pids->c_str(), "%d %d", &runner, &parent) != 2 || parent <= 1) {
      ADD_FAILURE() << "the harness never started";
      tool.join();
      return;
    }
    ::kill(parent, c.sig);  // the tool, which this test started
    tool.join();
    EXPECT_EQ(r.signal, c.sig) << "ended by the signal";
    for (int i = 0; i < 500 && !gone(runner); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(runner));
    EXPECT_TRUE(base::ReadDirNames(box.Tmp()).value().empty()) << "runner script left in TMPDIR";
  }
}

// The runner script is the tool's to remove until the runner has read it: an
// interrupt before then (here the "interpreter" never reads it) removes it
// too.
TEST_F(EvalCommand, AnInterruptBeforeTheRunnerReadsItsScriptRemovesIt) {
  harness();
  const std::string started = box.Root() + "/python-started";
  const std::string python = neverReadingPython(started);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    (void)base::Remove(started);
    RunOptions o = pythonOptions();
    o.env["TARNWICK_PYTHON"] = python;
    testsupport::Background tool(box, {"eval", "run", "h", "--suite", "s/evals/h.yaml"}, o);
    ASSERT_TRUE(testsupport::WaitForFile(started));
    const int runner = std::atoi(testsupport::ReadFile(started).value_or("0").c_str());
    ::kill(tool.Pid(), sig);
    int status = tool.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    for (int i = 0; i < 500 && runner > 0 && !gone(runner); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(runner > 0 && gone(runner));
    EXPECT_TRUE(base::ReadDirNames(box.Tmp()).value().empty()) << "runner script left in TMPDIR";
  }
}

// An interrupted run keeps the trace of every task whose answer it read, and
// nothing the harness started outlives it.
TEST_F(EvalCommand, AnInterruptedRunKeepsItsTracesAndEndsWhatTheHarnessStarted) {
  harness();
  const std::string pidfile = box.Work() + "/spawned.pid";
  std::string records;
  for (int i = 0; i < 5; ++i) records += "{\"text\": \"t\", \"__label\": \"t\"}\n";
  records += "{\"mode\": \"spawn\", \"then\": \"block\", \"pidfile\": \"" + pidfile + "\"}\n";
  // A record after the interrupted one: a run that kept its traces until
  // its loop ended would leave none.
  records += "{\"text\": \"after\", \"__label\": \"after\"}\n";
  testsupport::WriteTree(box.Work(), {{"s/h.yaml", kHarnessSuite}, {"s/data/d.jsonl", records}});
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    (void)base::RemoveAll(box.Work() + "/h/eval_out");
    (void)base::Remove(pidfile);
    testsupport::Background tool(box, {"eval", "run", "h", "--suite", "s/h.yaml"}, pythonOptions());
    // Handshake: the sixth task has started its process, so the answers of
    // the first five were read.
    ASSERT_TRUE(testsupport::WaitForFile(pidfile));
    const pid_t spawned = std::atoi(testsupport::ReadFile(pidfile).value_or("0").c_str());
    ASSERT_GT(spawned, 1);
    ::kill(tool.Pid(), sig);
    const int status = tool.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(testsupport::ProcessGone(spawned)) << spawned << " outlived eval run";
    if (!testsupport::ProcessGone(spawned, 0)) ::kill(spawned, SIGKILL);
    EXPECT_EQ(base::ReadDirNames(box.Work() + "/h/eval_out/traces").value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"task_0000.jsonl", "task_0001.jsonl", "task_0002.jsonl",
                                        "task_0003.jsonl", "task_0004.jsonl"}));
    EXPECT_EQ(testsupport::ReadFile(box.Work() + "/h/eval_out/traces/task_0004.jsonl"),
              "{\"html\":\"<a&b>\",\"step\":1}\n");
    EXPECT_FALSE(base::Exists(box.Work() + "/h/eval_out/scores.json"));
    EXPECT_TRUE(base::ReadDirNames(box.Tmp()).value().empty()) << "runner script left in TMPDIR";
  }
}

// SIGKILL leaves the runner script that the interpreter had not yet read;
// its name carries the killed tool's pid, and the next eval removes it. A
// live maker's script stays.
TEST_F(EvalCommand, TheNextEvalRemovesTheRunnerScriptOfAKilledTool) {
  harness();
  const std::string started = box.Root() + "/python-started";
  const std::string python = neverReadingPython(started);
  RunOptions o = pythonOptions();
  o.env["TARNWICK_PYTHON"] = python;
  testsupport::Background tool(box, {"eval", "run", "h", "--suite", "s/evals/h.yaml"}, o);
  ASSERT_TRUE(testsupport::WaitForFile(started));
  const int runner = std::atoi(testsupport::ReadFile(started).value_or("0").c_str());
  ::kill(tool.Pid(), SIGKILL);
  const int status = tool.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(runner > 0 && testsupport::ProcessGone(runner)) << "the runner outlived the killed tool";
  const std::vector<std::string> left = base::ReadDirNames(box.Tmp()).value_or(std::vector<std::string>{});
  ASSERT_EQ(left.size(), 1u) << "the killed tool leaves its runner script";
  EXPECT_EQ(base::PidTempMaker(left[0], "harness_runner_", ".py"), tool.Pid()) << left[0];

  // A script of a maker that still runs (this test) is not touched.
  const std::string live = "harness_runner_" + std::to_string(::getpid()) + "-Ab3xY9.py";
  ASSERT_TRUE(base::WriteFile(box.Tmp() + "/" + live, "", 0600));
  RunResult r = run({"eval", "validate", "h"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::ReadDirNames(box.Tmp()).value(), std::vector<std::string>{live});
}

// What a harness prints on its standard error reaches the tool's, masked,
// line by line, whatever the command and the sandbox mode; an unfinished
// last line comes at the end.
const char* kStderrHarness = R"PY(import os
import sys


class Harness:
    def __init__(self, config):
        pass

    def run(self, data, workdir):
        key = os.environ.get("ANTHROPIC_API_KEY", "")
        print("before " + key + " here", file=sys.stderr, flush=True)
        gate = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gate")
        if os.path.exists(gate):
            with open(gate) as f:
                f.read()
        sys.stderr.write("after\ntail " + key)
        sys.stderr.flush()
        return {"output": "ok"}
)PY";

constexpr const char* kHarnessKey = "sk-ant-stderr-0123456789";

TEST_F(EvalCommand, TheHarnessStandardErrorIsMaskedLineByLine) {
  harness(kStderrHarness);
  testsupport::WriteTree(box.Work(), {{"s/evals/h.yaml", kHarnessSuite},
                                      {"s/evals/data/d.jsonl", "{\"text\": \"a\"}\n"}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string scores = "scores.json -> h/eval_out/scores.json\n";
  const std::vector<Case> cases = {
      {{"eval", "validate", "h"}, "ok: harness passed validation\n"},
      {{"eval", "validate", "--unsafe", "h"}, "ok: harness passed validation\n"},
      {{"eval", "run", "h", "--suite", "s/evals/h.yaml"}, "acc=0.0000  ctx_tokens_mean=0.0  samples=1/1  errors=0\n" + scores},
      {{"eval", "run", "--unsafe", "h", "--suite", "s/evals/h.yaml"},
       "acc=0.0000  ctx_tokens_mean=0.0  samples=1/1  errors=0\n" + scores},
  };
  RunOptions o = pythonOptions();
  o.env["ANTHROPIC_API_KEY"] = kHarnessKey;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = box.Run(c.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "before [redacted] here\nafter\ntail [redacted]\n");
  }
}

// Collects what the tool writes on its standard error as it comes, and
// tells a waiting test when a text has arrived.
class LiveSink : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(data);
    }
    cv_.notify_all();
    return {};
  }
  bool WaitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A line reaches the screen when the harness writes it, not when the run
// ends: the harness waits on a FIFO that this test opens only once it has
// seen the line.
TEST_F(EvalCommand, TheHarnessStandardErrorComesAsItIsWritten) {
  harness(kStderrHarness);
  testsupport::WriteTree(box.Work(), {{"s/evals/h.yaml", kHarnessSuite},
                                      {"s/evals/data/d.jsonl", "{\"text\": \"a\"}\n"}});
  const std::string gate = box.Work() + "/h/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  RunOptions o = pythonOptions();
  o.env["ANTHROPIC_API_KEY"] = kHarnessKey;
  auto sink = std::make_shared<LiveSink>();
  base::Command cmd;
  cmd.Argv = {testsupport::kBinary, "eval", "run", "h", "--suite", "s/evals/h.yaml"};
  cmd.Dir = box.Work();
  cmd.Env = box.Environment(o);
  cmd.StderrSink = sink;
  cmd.Kill = base::KillMode::Group;
  cmd.Ctx = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  base::ProcResult r;
  std::atomic<bool> ended{false};
  std::thread tool([&] {
    r = base::Run(cmd);
    ended.store(true);
  });
  const bool seen = sink->WaitFor("before [redacted] here\n");
  EXPECT_TRUE(seen) << "the line did not come while the harness was waiting";
  // Release the harness either way, once it has opened the FIFO (a writer's
  // open fails with ENXIO until then), unless the tool has ended already.
  int fd = -1;
  for (int i = 0; i < 6000 && !ended.load(); ++i) {
    fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(fd, 0) << "the harness never opened its gate";
  if (fd >= 0) ::close(fd);
  tool.join();
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "before [redacted] here\nafter\ntail [redacted]\n");
}

// ---------------------------------------------------------------------------
// run

TEST_F(EvalCommand, RunPrintsTheTwoResultLines) {
  harness();
  testsupport::WriteTree(box.Work(), {
                                         {"s/evals/h.yaml", kHarnessSuite},
                                         {"s/evals/data/d.jsonl",
                                          "{\"text\": \"a\", \"__label\": \"a\"}\n{\"text\": \"b\", \"__label\": \"x\"}\n"},
                                     });
  RunResult r = run({"eval", "run", "h", "--suite", "s/evals/h.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "acc=0.5000  ctx_tokens_mean=3.0  samples=2/2  errors=0\n"
            "scores.json -> h/eval_out/scores.json\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(base::IsRegular(box.Work() + "/h/eval_out/scores.json"));
  EXPECT_TRUE(base::IsRegular(box.Work() + "/h/eval_out/traces/task_0000.jsonl"));

  // --out, a cap, and an absolute dataset path.
  testsupport::WriteTree(box.Work(), {{"abs.yaml", base::ReplaceAll(kHarnessSuite, "path: data",
                                                                    "path: " + box.Work() + "/s/evals/data")}});
  RunResult capped = run({"eval", "run", "h", "--suite", "abs.yaml", "--out", "elsewhere", "--samples", "1",
                          "--seed", "0"});
  EXPECT_EQ(capped.status, 0) << capped.err;
  EXPECT_EQ(capped.out,
            "acc=1.0000  ctx_tokens_mean=3.0  samples=1/1  errors=0\n"
            "scores.json -> elsewhere/scores.json\n");
}

TEST_F(EvalCommand, RunWhoseTasksAllTimeOutStillSucceeds) {
  harness();
  testsupport::WriteTree(box.Work(), {
                                         {"s/h.yaml", kHarnessSuite},
                                         {"s/data/d.jsonl",
                                          "{\"mode\": \"sleep\", \"seconds\": 0.6, \"__label\": 1}\n"
                                          "{\"mode\": \"sleep\", \"seconds\": 0.6, \"__label\": 2}\n"},
                                     });
  RunResult r = run({"eval", "run", "h", "--suite", "s/h.yaml", "--timeout", "100ms"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "acc=0.0000  ctx_tokens_mean=0.0  samples=2/2  errors=2\n"
            "scores.json -> h/eval_out/scores.json\n");
}

TEST_F(EvalCommand, RunLeavesNothingTheHarnessStartedRunning) {
  // What a leftover becomes when the tool leaves it: this test's child.
  testsupport::AdoptOrphans();
  harness();
  for (const std::string detach : {"", "session", "orphan"}) {
    SCOPED_TRACE("detach: " + detach);
    const std::string pidfile = box.Work() + "/spawned-" + detach + ".pid";
    testsupport::WriteTree(box.Work(), {
                                           {"s/h.yaml", kHarnessSuite},
                                           {"s/data/d.jsonl", "{\"mode\": \"spawn\", \"pidfile\": \"" + pidfile +
                                                                  "\", \"detach\": \"" + detach +
                                                                  "\", \"__label\": \"spawned\"}\n"},
                                       });
    RunResult r = run({"eval", "run", "h", "--suite", "s/h.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(base::HasPrefix(r.out, "acc=1.0000  ")) << r.out;
    auto pid = testsupport::ReadFile(pidfile);
    ASSERT_TRUE(pid) << "the harness never started its process";
    const pid_t spawned = std::atoi(pid->c_str());
    ASSERT_GT(spawned, 1);
    // Killed and reaped before eval run returned.
    EXPECT_TRUE(testsupport::ProcessReaped(spawned)) << spawned << " outlived eval run";
    if (!testsupport::ProcessGone(spawned, 0)) ::kill(spawned, SIGKILL);
  }
}

TEST_F(EvalCommand, RunRefusals) {
  harness();
  testsupport::WriteTree(box.Work(), {
                                         {"no-codes.yaml", base::ReplaceAll(kHarnessSuite, "expected_exit_codes: [0]\n", "")},
                                         {"no-data.yaml", base::ReplaceAll(kHarnessSuite, "path: data", "path: missing")},
                                         {"bad.yaml", "schema: [\n"},
                                     });
  RunResult noSuite = run({"eval", "run", "h"});
  EXPECT_EQ(noSuite.status, 1);
  EXPECT_TRUE(base::HasPrefix(noSuite.err, "Error: required flag(s) \"suite\" not set\n")) << noSuite.err;
  EXPECT_FALSE(base::Exists(box.Work() + "/h/eval_out"));

  RunResult codes = run({"eval", "run", "h", "--suite", "no-codes.yaml"});
  EXPECT_EQ(codes.status, 1);
  EXPECT_TRUE(base::HasPrefix(codes.err, "Error: suite validation errors:\n"
                                         "  expected_exit_codes must include at least one exit code\n"))
      << codes.err;

  RunResult data = run({"eval", "run", "h", "--suite", "no-data.yaml"});
  EXPECT_EQ(data.status, 1);
  EXPECT_EQ(testsupport::LastLine(data.err),
            "eval run: load dataset: read dataset dir missing: open missing: no such file or directory");

  RunResult bad = run({"eval", "run", "h", "--suite", "bad.yaml"}, "zh-CN");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(base::HasPrefix(testsupport::LastLine(bad.err), "解析套件: parse eval YAML: ")) << bad.err;
}

// ---------------------------------------------------------------------------
// ls and diff

CandidateSpec scored(const std::string& name, double acc, double ctx, int minute) {
  return CandidateSpec(name).Scores(acc, ctx).CreatedAt("2026-03-01T10:0" + std::to_string(minute) + ":00Z");
}

TEST_F(EvalCommand, LsParetoTopTwoTable) {
  StoreBuilder store(box.Work() + "/store");
  store.Add(scored("A", 0.80, 1000, 1))
      .Add(scored("B", 0.80, 900, 2).Parent("A").Scores(0.80, 900, 1))
      .Add(scored("C", 0.90, 1200, 3).Id("cand-C-long-name").Parent("B"))
      .Add(scored("D", 0.70, 800, 4))
      .Add(scored("E", 0.80, 900, 5));
  const std::string table =
      "ID                VALID  ACC     CTX_TOKENS  ERRORS  PARENT\n"
      "cand-C-long-name  ✓      0.9000  1200.0      0       B\n"
      "B                 ✓      0.8000  900.0       1       A\n";
  for (const char* lang : {"en", "zh-CN"}) {
    RunResult r = run({"eval", "ls", "--store", "store", "--pareto", "--top", "2"}, lang);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, table) << lang;
    EXPECT_EQ(r.err, "");
  }
  for (const char* top : {"0", "9"}) {
    RunResult all = run({"eval", "ls", "--store", "store", "--top", top});
    EXPECT_EQ(testsupport::Lines(all.out).size(), 6u) << top;
  }
}

TEST_F(EvalCommand, LsOrdersByTheExchangeSortAndMarksEveryState) {
  StoreBuilder store(box.Work() + "/store");
  store.Add(scored("A", 0.5, 10, 1))
      .Add(scored("B", 0.5, 20, 2))
      .Add(scored("C", 0.9, 30, 3))
      .Add(scored("I", 0.6, 40, 4).MarkedInvalid())
      .Add(CandidateSpec("U").Valid(false).CreatedAt("2026-03-01T10:05:00Z"));
  RunResult r = run({"eval", "ls", "ignored-word", "--store", "store"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  VALID    ACC     CTX_TOKENS  ERRORS  PARENT\n"
            "C   ✓        0.9000  30.0        0       \n"
            "I   invalid  0.6000  40.0        0       \n"
            "A   ✓        0.5000  10.0        0       \n"
            "B   ✓        0.5000  20.0        0       \n"
            "U   ✗        -       -           -       \n");
}

TEST_F(EvalCommand, LsOfAnEmptyStore) {
  for (const auto& [lang, text] : std::vector<std::pair<std::string, std::string>>{
           {"en", "(no candidates)\n"}, {"zh-CN", "（没有 candidates）\n"}}) {
    RunResult r = run({"eval", "ls", "--store", "new-store"}, lang);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
  }
  EXPECT_TRUE(base::IsDir(box.Work() + "/new-store/candidates"));

  StoreBuilder store(box.Work() + "/invalid-only");
  store.Add(scored("A", 0.5, 10, 1).MarkedInvalid()).Add(scored("B", 0.5, 10, 2).Valid(false));
  RunResult pareto = run({"eval", "ls", "--store", "invalid-only", "--pareto"});
  EXPECT_EQ(pareto.out, "(no candidates)\n");

  RunResult noStore = run({"eval", "ls"});
  EXPECT_EQ(noStore.status, 1);
  EXPECT_TRUE(base::HasPrefix(noStore.err, "Error: required flag(s) \"store\" not set\n")) << noStore.err;
}

TEST_F(EvalCommand, DiffPrintsTheStoreTextAsItIs) {
  StoreBuilder store(box.Work() + "/store");
  store.Add(scored("a", 0.5, 100, 1).Harness("x\ny\n"))
      .Add(scored("b", 0.75, 90, 2).Harness("x\nz\n"))
      .Add(CandidateSpec("no-meta").NoMetadata().Harness("x\n"));
  RunResult r = run({"eval", "diff", "a", "b", "--store", "store"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== code diff: a → b ===\n"
            "--- a/harness.py\n"
            "+++ b/harness.py\n"
            "- y\n"
            "+ z\n"
            "\n"
            "=== score delta ===\n"
            "  acc:       +0.2500  (a: 0.5000 → b: 0.7500)\n"
            "  ctx_tokens: -10.0  (a: 100.0 → b: 90.0)\n");

  RunResult missing = run({"eval", "diff", "a", "no-meta", "--store", "store"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(testsupport::LastLine(missing.err),
            "load candidate no-meta: read metadata.json: open store/candidates/no-meta/metadata.json: "
            "no such file or directory");

  RunResult escape = run({"eval", "diff", "a", "../store/candidates/b", "--store", "store"});
  EXPECT_EQ(escape.status, 1);
  EXPECT_EQ(testsupport::LastLine(escape.err), "invalid candidate name \"../store/candidates/b\"");

  RunResult one = run({"eval", "diff", "a", "--store", "store"});
  EXPECT_EQ(one.status, 1);
  EXPECT_TRUE(base::HasPrefix(one.err, "Error: accepts 2 arg(s), received 1\n")) << one.err;
}

TEST_F(EvalCommand, EvalAlonePrintsItsHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{"eval"}, {"eval", "bogus"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(base::HasPrefix(r.out, "Evaluate Python harness candidates for the Loftmere outer-loop optimizer.\n"))
        << r.out;
    EXPECT_NE(r.out.find("  validate    Quick structural check of harness.py\n"), std::string::npos) << r.out;
  }
  RunResult zh = run({"eval", "run", "--help"}, "zh-CN");
  EXPECT_NE(zh.out.find("每个任务的超时时间"), std::string::npos) << zh.out;
}

}  // namespace
}  // namespace tarnwick
