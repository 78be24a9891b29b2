// Helpers for the loop's unit tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "loop/loop.h"
#include "loop/markers.h"
#include "loop/store.h"

namespace tarnwick::loop::testing {

// Every test runs with HOME and TMPDIR inside its own temporary root; the
// loops live in <root>/loops and execute in <root>/work.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("tw-loop-test-");
    ASSERT_TRUE(dir) << dir.error().Message();
    root_.emplace(std::move(*dir));
    root = root_->Path();
    stateDir = base::Join(root, "loops");
    workDir = base::Join(root, "work");
    for (const char* sub : {"home", "tmp", "work"}) {
      ASSERT_TRUE(base::MkdirAll(base::Join(root, sub), 0755));
    }
    auto cwd = base::Getwd();
    ASSERT_TRUE(cwd);
    cwd_ = *cwd;
    saveEnv("HOME", base::Join(root, "home"));
    saveEnv("TMPDIR", base::Join(root, "tmp"));
    saveEnv("CLAUDE_CONFIG_DIR", std::nullopt);
  }

  void TearDown() override {
    lockTiming() = LockTiming{};
    // Some tests change into the temporary root, which is removed after this.
    if (!cwd_.empty()) {
      EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    }
    for (auto& [name, old] : savedEnv_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::shared_ptr<Manager> manager(ExecutorResolverPtr resolver = nullptr) {
    auto m = NewManagerWithResolver(stateDir, std::move(resolver));
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  }

  // Starts loop id with the mock executor in workDir.
  State start(Manager& m, const std::string& id, StartOptions opts = {}) {
    if (opts.WorkDir.empty()) opts.WorkDir = workDir;
    LoopResult r = m.Start(id, opts);
    EXPECT_TRUE(r.ok()) << r.error->Message();
    return r.state;
  }

  // Rewrites the stored state of a loop through fn.
  void rewrite(Manager& m, const std::string& id, const std::function<void(State&)>& fn) {
    auto s = loadState(m, id);
    ASSERT_TRUE(s) << s.error().Message();
    fn(*s);
    ASSERT_TRUE(save(m, id, *s));
  }

  State stored(Manager& m, const std::string& id) {
    auto s = loadState(m, id);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : State{};
  }

  // The event lines of a loop, decoded.
  std::vector<base::json::ordered_json> events(Manager& m, const std::string& id) {
    std::vector<base::json::ordered_json> out;
    auto text = base::ReadFile(m.eventsPath(id));
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }

  std::string lastEventType(Manager& m, const std::string& id) {
    auto ev = events(m, id);
    return ev.empty() ? "" : ev.back()["type"].get<std::string>();
  }

  std::string root, stateDir, workDir;

 private:
  // Notes name's value and sets it (nullopt: unsets it).
  void saveEnv(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::optional<base::TempDir> root_;
  std::string cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

// An in-process executor that plays a script and records its calls.
class ScriptedExecutor : public Executor {
 public:
  using Step = std::function<base::Result<ExecutionResult>(const base::Context&, const ExecutionRequest&)>;

  explicit ScriptedExecutor(Step step = nullptr) : step_(std::move(step)) {}

  base::Result<ExecutionResult> Execute(const base::Context& ctx, const ExecutionRequest& req) override {
    calls.push_back(req);
    if (step_) return step_(ctx, req);
    ExecutionResult r;
    r.Advance = true;
    r.Summary = "done " + req.Phase;
    return r;
  }
  void SetLiveOutput(base::WriterPtr w) override { liveOutput = std::move(w); }
  std::string ClaudeBinary() const override { return binary; }

  void setStep(Step step) { step_ = std::move(step); }

  std::vector<ExecutionRequest> calls;
  base::WriterPtr liveOutput;
  std::string binary;

 private:
  Step step_;
};

// Resolves every name to one executor under a fixed resolved name.
class ScriptedResolver : public ExecutorResolver {
 public:
  ScriptedResolver(std::string name, ExecutorPtr exec) : name_(std::move(name)), exec_(std::move(exec)) {}
  base::Result<ResolvedExecutor> Resolve(const std::string& name) override {
    asked.push_back(name);
    return ResolvedExecutor{name_, exec_};
  }
  std::string ConfiguredClaudeBin() const override { return configured; }

  std::vector<std::string> asked;
  std::string configured;

 private:
  std::string name_;
  ExecutorPtr exec_;
};

// ---------------------------------------------------------------------------
// The helper program for cross-process tests (tests/loop_helper).

inline constexpr const char* kHelper = TW_LOOP_HELPER;

inline base::Command helperCommand(std::vector<std::string> args) {
  base::Command cmd;
  cmd.Argv.push_back(kHelper);
  for (auto& a : args) cmd.Argv.push_back(std::move(a));
  cmd.Kill = base::KillMode::Group;
  cmd.Ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
  return cmd;
}

// Runs the helper to its end.
inline base::ProcResult runHelper(std::vector<std::string> args) {
  return base::Run(helperCommand(std::move(args)));
}

// Starts the helper; the future gives its result once it ends.
inline std::future<base::ProcResult> startHelper(std::vector<std::string> args) {
  base::Command cmd = helperCommand(std::move(args));
  return std::async(std::launch::async, [cmd] { return base::Run(cmd); });
}

// A handshake with another process: true once path exists (at most 30 s).
inline bool awaitFile(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!base::Exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void touch(const std::string& path) { ASSERT_TRUE(base::WriteFile(path, "", 0644)); }

// A process id that is certainly not alive: a reaped child of ours.
inline int64_t deadPid() {
  base::Command cmd;
  cmd.Argv = {"/bin/true"};
  base::ProcResult r = base::Run(cmd);
  EXPECT_TRUE(r.Started);
  return r.Pid;
}

// Sets a file's modification time to now less age.
inline void age(const std::string& path, std::chrono::seconds by) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= by.count();
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

}  // namespace tarnwick::loop::testing
