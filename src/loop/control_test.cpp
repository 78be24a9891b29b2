#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/format.h"
#include "loop/loop.h"
#include "loop/test_support.h"
#include "support/scoped_env.h"

// The case tables name only the fields that matter for each row.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwick::loop {
namespace {

using namespace std::chrono_literals;
using testing::LoopTest;
using testing::ScriptedExecutor;
using testing::ScriptedResolver;

const std::string kResume = "Run 'tarnwick loop resume c' to continue.";

void seedStatus(State& s, const std::string& status) {
  s.Status = status;
  if (status == "completed") {
    s.Phase = "completed";
    s.TickCount = 5;
  } else {
    s.Phase = "verify";
    s.TickCount = 3;
  }
  s.StopRequested = status == "stopped";
  s.LastError = "old failure";
  s.LastExecutionID = "0004-verify-02";
}

// The status machine of Stop, Resume and RequestRepair from each status.
TEST_F(LoopTest, ControlStatusMachine) {
  struct Row {
    std::string name;
    std::string from;
    bool stopFile = false;
    std::function<LoopResult(Manager&)> op;
    std::string wantErr;
    std::string status, phase;
    std::string event;  // "" when nothing is written
    std::string outcome, next;
    bool stopFileAfter = false;
  };
  auto stop = [](Manager& m) { return m.Stop("c"); };
  auto resume = [](Manager& m) { return m.Resume("c"); };
  auto repair = [](Manager& m) { return m.RequestRepair("c", "  gate failed\n", ""); };
  const Row rows[] = {
      {.name = "stop a running loop", .from = "running", .op = stop, .status = "stopped", .phase = "verify",
       .event = "loop.stopped", .outcome = "Loop stop request acknowledged.", .next = kResume},
      {.name = "stop a stopped loop", .from = "stopped", .op = stop, .status = "stopped", .phase = "verify"},
      {.name = "stop a completed loop", .from = "completed", .op = stop,
       .wantErr = "loop is already completed: \"c\"", .status = "completed", .phase = "completed"},
      {.name = "resume a stopped loop", .from = "stopped", .stopFile = true, .op = resume, .status = "running",
       .phase = "verify", .event = "loop.resumed", .outcome = "Loop resumed.",
       .next = "Run the next tick to continue execution."},
      {.name = "resume a running loop", .from = "running", .stopFile = true, .op = resume, .status = "running",
       .phase = "verify", .stopFileAfter = true},
      {.name = "resume a completed loop", .from = "completed", .op = resume,
       .wantErr = "loop is already completed: \"c\"", .status = "completed", .phase = "completed"},
      {.name = "repair a running loop", .from = "running", .op = repair, .status = "running", .phase = "execute",
       .event = "loop.repair.requested", .outcome = "Final gate repair requested.",
       .next = "Run the loop to fix final validation feedback."},
      {.name = "repair a stopped loop", .from = "stopped", .stopFile = true, .op = repair, .status = "running",
       .phase = "execute", .event = "loop.repair.requested", .outcome = "Final gate repair requested.",
       .next = "Run the loop to fix final validation feedback."},
      {.name = "repair a completed loop", .from = "completed", .op = repair, .status = "running",
       .phase = "execute", .event = "loop.repair.requested", .outcome = "Final gate repair requested.",
       .next = "Run the loop to fix final validation feedback."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stateDir = base::Join(root, "rows", std::to_string(&row - rows));
    auto m = manager();
    start(*m, "c");
    rewrite(*m, "c", [&](State& s) { seedStatus(s, row.from); });
    if (row.stopFile) {
      ASSERT_TRUE(requestStop(*m, "c"));
    }
    const State before = stored(*m, "c");
    const std::string beforeText = base::ReadFile(m->statePath("c")).value_or("");
    const size_t eventsBefore = events(*m, "c").size();

    LoopResult r = row.op(*m);
    if (row.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), row.wantErr);
      EXPECT_TRUE(base::Is(*r.error, ErrLoopCompleted()));
    }
    State s = stored(*m, "c");
    EXPECT_EQ(s.Status, row.status);
    EXPECT_EQ(s.Phase, row.phase);
    // No control operation counts executions.
    EXPECT_EQ(s.TickCount, before.TickCount);
    EXPECT_EQ(hasStopSignal(*m, "c"), row.stopFileAfter);
    if (row.event.empty()) {
      EXPECT_EQ(base::ReadFile(m->statePath("c")).value_or(""), beforeText);
      EXPECT_EQ(events(*m, "c").size(), eventsBefore);
      continue;
    }
    EXPECT_EQ(events(*m, "c").size(), eventsBefore + 1);
    EXPECT_EQ(lastEventType(*m, "c"), row.event);
    EXPECT_EQ(events(*m, "c").back()["message"], row.outcome);
    EXPECT_EQ(s.LastOutcome, row.outcome);
    EXPECT_EQ(s.NextAction, row.next);
    EXPECT_EQ(s.StopRequested, row.status == "stopped");
    EXPECT_GT(s.UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(r.state.UpdatedAt, s.UpdatedAt);
    if (row.event == "loop.stopped") {
      EXPECT_EQ(s.LastError, "old failure");
    } else {
      EXPECT_EQ(s.LastError, "");
    }
    if (row.event == "loop.repair.requested") {
      EXPECT_EQ(s.PhaseAttempt, 0);
      EXPECT_EQ(s.LastDiffReport, "  gate failed\n");
      EXPECT_EQ(s.LastExecutionID, before.LastExecutionID);
    }
  }
}

TEST_F(LoopTest, StoppedLoopRefusesTickAndRunUntilResumed) {
  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  start(*m, "c");
  LoopResult stopped = m->Stop("c");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.state.Status, "stopped");
  EXPECT_TRUE(stopped.state.StopRequested);
  EXPECT_FALSE(hasStopSignal(*m, "c"));

  LoopResult tick = m->Tick("c");
  ASSERT_FALSE(tick.ok());
  EXPECT_TRUE(base::Is(*tick.error, ErrLoopStopped()));
  const std::string afterTick = base::ReadFile(m->statePath("c")).value_or("");
  LoopResult run = m->Run("c", 0, {});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->Message(), "loop is stopped: \"c\"");
  EXPECT_EQ(base::ReadFile(m->statePath("c")).value_or(""), afterTick);
  EXPECT_TRUE(exec->calls.empty());

  ASSERT_TRUE(m->Resume("c").ok());
  ASSERT_TRUE(m->Tick("c").ok());
  ASSERT_EQ(exec->calls.size(), 1u);
  EXPECT_EQ(exec->calls[0].ExecutionID, "0001-intake-01");
}

TEST_F(LoopTest, StopWhileALiveRunnerHoldsTheLeaseOnlyWaits) {
  auto m = manager();
  start(*m, "c");
  ASSERT_TRUE(base::WriteFile(m->runnerLeasePath("c"), "1\n", 0644));
  const std::string before = base::ReadFile(m->statePath("c")).value_or("");
  LoopResult r = m->Stop("c");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_TRUE(r.state.StopRequested);
  EXPECT_EQ(r.state.Status, "running");
  EXPECT_TRUE(hasStopSignal(*m, "c"));
  EXPECT_EQ(base::ReadFile(m->statePath("c")).value_or(""), before);

  // The runner's next check point applies it.
  ASSERT_TRUE(base::Remove(m->runnerLeasePath("c")));
  LoopResult tick = m->Tick("c");
  ASSERT_FALSE(tick.ok());
  EXPECT_TRUE(base::Is(*tick.error, ErrLoopStopped()));
  EXPECT_EQ(stored(*m, "c").Status, "stopped");
  EXPECT_FALSE(hasStopSignal(*m, "c"));
}

TEST_F(LoopTest, RunRounds) {
  struct Row {
    std::string name;
    int max;
    std::function<base::Result<ExecutionResult>(Manager&, int call)> exec;
    bool stopFirst = false;
    std::string wantErr;
    bool emptyState = false;
    size_t calls;
    std::string status, outcome, next, event;
  };
  auto always = [](bool advance) {
    return [=](Manager&, int) -> base::Result<ExecutionResult> {
      ExecutionResult r;
      r.Advance = advance;
      r.Complete = true;
      r.Summary = advance ? "moved" : "waiting";
      return r;
    };
  };
  const Row rows[] = {
      {.name = "pauses at its maximum", .max = 2, .exec = always(false), .calls = 2, .status = "running",
       .outcome = "Paused after 2 tick(s) because max iterations was reached.",
       .next = "Run the loop again to continue.", .event = "loop.run.paused"},
      {.name = "runs to completion without a maximum", .max = 0, .exec = always(true), .calls = 5,
       .status = "completed", .outcome = "moved", .next = "Loop completed.", .event = "loop.execution.completed"},
      {.name = "a maximum beyond completion", .max = 9, .exec = always(true), .calls = 5, .status = "completed",
       .outcome = "moved", .next = "Loop completed.", .event = "loop.execution.completed"},
      {.name = "a stop asked during a tick ends the run at its recording", .max = 0,
       .exec = [](Manager& m, int call) -> base::Result<ExecutionResult> {
         if (call == 2) {
           EXPECT_TRUE(m.Stop("c").ok());
         }
         ExecutionResult r;
         r.Advance = true;
         r.Summary = "moved";
         return r;
       },
       .calls = 2, .status = "stopped", .outcome = "moved Stop request acknowledged after execution.",
       .next = kResume, .event = "loop.execution.stopped"},
      {.name = "a waiting stop is applied at the top of a round", .max = 0, .exec = always(true),
       .stopFirst = true, .calls = 0, .status = "stopped", .outcome = "Loop stop request acknowledged.",
       .next = kResume, .event = "loop.stopped"},
      {.name = "a failed execution ends the run with its error", .max = 0,
       .exec = [](Manager&, int call) -> base::Result<ExecutionResult> {
         if (call == 3) return base::Fail("exec broke");
         ExecutionResult r;
         r.Advance = true;
         r.Summary = "moved";
         return r;
       },
       .wantErr = "exec broke", .emptyState = true, .calls = 3, .status = "running",
       .outcome = "Execution failed during execute.",
       .next = "Inspect the latest execution artifacts and retry this phase.", .event = "loop.execution.failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stateDir = base::Join(root, "rows", std::to_string(&row - rows));
    auto exec = std::make_shared<ScriptedExecutor>();
    auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
    int calls = 0;
    exec->setStep([&](const base::Context&, const ExecutionRequest&) { return row.exec(*m, ++calls); });
    start(*m, "c");
    if (row.stopFirst) {
      ASSERT_TRUE(requestStop(*m, "c"));
    }
    LoopResult r = m->Run("c", row.max, 1ms);
    if (row.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), row.wantErr);
    }
    EXPECT_EQ(exec->calls.size(), row.calls);
    State s = stored(*m, "c");
    EXPECT_EQ(s.Status, row.status);
    EXPECT_EQ(s.LastOutcome, row.outcome);
    EXPECT_EQ(s.NextAction, row.next);
    EXPECT_EQ(lastEventType(*m, "c"), row.event);
    if (row.emptyState) {
      EXPECT_TRUE(r.state.ID.empty());
    } else {
      EXPECT_EQ(r.state.Status, s.Status);
      EXPECT_EQ(r.state.UpdatedAt, s.UpdatedAt);
    }
    EXPECT_FALSE(hasStopSignal(*m, "c"));
    EXPECT_FALSE(base::Exists(m->runnerLeasePath("c")));
  }
}

TEST_F(LoopTest, RunOfACompletedLoopRefuses) {
  auto m = manager();
  start(*m, "c");
  ASSERT_TRUE(m->Run("c", 0, {}).ok());
  LoopResult again = m->Run("c", 0, {});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(*again.error, ErrLoopCompleted()));
  LoopResult missing = m->Run("gone", 0, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(), "loop \"gone\" not found");
}

TEST_F(LoopTest, RepairArguments) {
  auto m = manager();
  start(*m, "c");
  struct Case {
    std::string feedback, phase, want;
  };
  const Case cases[] = {
      {"", "", "repair feedback is required"},
      {" \t\n\u3000", "execute", "repair feedback is required"},
      {"fix", "review", "unsupported repair phase \"review\""},
      {"fix", "completed", "unsupported repair phase \"completed\""},
      {"fix", "Execute", "unsupported repair phase \"Execute\""},
  };
  const std::string before = base::ReadFile(m->statePath("c")).value_or("");
  for (const auto& c : cases) {
    LoopResult r = m->RequestRepair("c", c.feedback, c.phase);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error->Message(), c.want);
  }
  EXPECT_EQ(base::ReadFile(m->statePath("c")).value_or(""), before);
  for (const std::string phase : {"intake", "plan", "execute", "verify"}) {
    LoopResult r = m->RequestRepair("c", "fix", phase);
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(r.state.Phase, phase);
  }
  LoopResult missing = m->RequestRepair("gone", "fix", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(), "loop \"gone\" not found");
}

TEST_F(LoopTest, RepairReopensACompletedLoopAtExecute) {
  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  start(*m, "c");
  exec->setStep([](const base::Context&, const ExecutionRequest& req) -> base::Result<ExecutionResult> {
    ExecutionResult r;
    r.Advance = true;
    r.Complete = req.Phase == "review";
    return r;
  });
  ASSERT_TRUE(m->Run("c", 0, {}).ok());
  ASSERT_EQ(stored(*m, "c").TickCount, 5);

  LoopResult r = m->RequestRepair("c", "validate failed:\n  SKILL.md", "");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.state.Status, "running");
  EXPECT_EQ(r.state.Phase, "execute");
  EXPECT_EQ(r.state.PhaseAttempt, 0);
  EXPECT_EQ(r.state.TickCount, 5);
  EXPECT_FALSE(r.state.StopRequested);
  EXPECT_EQ(r.state.LastDiffReport, "validate failed:\n  SKILL.md");

  ASSERT_TRUE(m->Tick("c").ok());
  ASSERT_EQ(exec->calls.size(), 6u);
  EXPECT_EQ(exec->calls.back().ExecutionID, "0006-execute-01");
  EXPECT_EQ(exec->calls.back().LastDiffReport, "validate failed:\n  SKILL.md");
}

// Repair feedback quotes gate output and critiques: a key value in it is
// masked in the state file and in what the next execution is given.
TEST_F(LoopTest, RepairFeedbackIsKeptWithKeyValuesMasked) {
  testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "sk-ant-api03-repair-0123");
  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  start(*m, "c");
  LoopResult r = m->RequestRepair("c", "verify failed: run.py printed sk-ant-api03-repair-0123", "");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stored(*m, "c").LastDiffReport, "verify failed: run.py printed [redacted]");
  EXPECT_EQ(base::ReadFile(m->statePath("c")).value_or("").find("sk-ant"), std::string::npos);
  ASSERT_TRUE(m->Tick("c").ok());
  EXPECT_EQ(exec->calls.back().LastDiffReport, "verify failed: run.py printed [redacted]");
}

// ---------------------------------------------------------------------------
// While another process ticks the loop.

TEST_F(LoopTest, OperationsDuringATickOfAnotherProcess) {
  auto m = manager();
  start(*m, "c");
  const std::string started = base::Join(root, "started"), release = base::Join(root, "release");
  auto ticker = testing::startHelper({"tick", stateDir, "c", started, release});
  ASSERT_TRUE(testing::awaitFile(started));

  // The runner lease refuses a second runner at once.
  auto t0 = std::chrono::steady_clock::now();
  for (LoopResult r : {m->Tick("c"), m->Run("c", 0, {}), m->RequestRepair("c", "fix", "")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "loop \"c\" already has an active runner");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Readers and the stop request are not held up by the running execution.
  t0 = std::chrono::steady_clock::now();
  LoopResult loaded = m->Load("c");
  ASSERT_TRUE(loaded.ok()) << loaded.error->Message();
  EXPECT_EQ(loaded.state.LastExecutionID, "0001-intake-01");
  LoopResult resumed = m->Resume("c");
  ASSERT_TRUE(resumed.ok()) << resumed.error->Message();
  EXPECT_EQ(resumed.state.Status, "running");
  LoopResult stop = m->Stop("c");
  ASSERT_TRUE(stop.ok()) << stop.error->Message();
  EXPECT_TRUE(stop.state.StopRequested);
  EXPECT_EQ(stop.state.Status, "running");
  EXPECT_TRUE(hasStopSignal(*m, "c"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  testing::touch(release);
  base::ProcResult done = ticker.get();
  EXPECT_EQ(done.ExitCode, 0) << done.Stderr;
  EXPECT_EQ(done.Stdout, "status=stopped phase=plan error=\n");

  State s = stored(*m, "c");
  EXPECT_EQ(s.Status, "stopped");
  EXPECT_EQ(s.TickCount, 1);
  EXPECT_EQ(s.LastOutcome, "Handshake executor finished intake. Stop request acknowledged after execution.");
  EXPECT_EQ(lastEventType(*m, "c"), "loop.execution.stopped");
  EXPECT_FALSE(hasStopSignal(*m, "c"));
  EXPECT_FALSE(base::Exists(m->runnerLeasePath("c")));
}

// A tick killed while its execution runs has already written every file of
// its start in full; the next tick takes the dead runner's lease over and
// runs the phase again as its next attempt.
TEST_F(LoopTest, ATickKilledDuringItsExecutionLeavesWholeFilesAndIsTakenOver) {
  start(*manager(), "c");
  const std::string started = base::Join(root, "started"), never = base::Join(root, "never");
  base::Command cmd = testing::helperCommand({"tick", stateDir, "c", started, never});
  base::Context ctx = base::WithCancel(base::Context::Background());
  cmd.Ctx = ctx;
  auto ticker = std::async(std::launch::async, [cmd] { return base::Run(cmd); });
  ASSERT_TRUE(testing::awaitFile(started));
  ctx.Cancel();  // SIGKILL, while the executor waits
  base::ProcResult killed = ticker.get();
  ASSERT_TRUE(killed.Canceled);

  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  const std::string dir = m->loopDir("c");
  State s = stored(*m, "c");
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.Phase, "intake");
  EXPECT_EQ(s.PhaseAttempt, 1);
  EXPECT_EQ(s.LastExecutionID, "0001-intake-01");
  auto heartbeat = base::json::ParseObject(base::ReadFile(m->heartbeatPath("c")).value_or(""));
  ASSERT_TRUE(heartbeat) << heartbeat.error().Message();
  EXPECT_EQ((*heartbeat)["phase"], "intake");
  EXPECT_EQ((*heartbeat)["tickCount"], 0);
  auto raw = base::json::ParseObject(base::ReadFile(m->statePath("c")).value_or(""));
  ASSERT_TRUE(raw);
  EXPECT_EQ((*heartbeat)["updatedAt"], (*raw)["updatedAt"]);
  EXPECT_EQ(lastEventType(*m, "c"), "loop.execution.started");
  // The lock was released before the execution; the lease names the dead runner.
  EXPECT_FALSE(base::Exists(base::Join(dir, ".lock")));
  EXPECT_EQ(base::ReadFile(m->runnerLeasePath("c")).value_or(""), std::to_string(killed.Pid) + "\n");
  auto names = base::ReadDirNames(dir);
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;

  LoopResult r = m->Tick("c");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  ASSERT_EQ(exec->calls.size(), 1u);
  EXPECT_EQ(exec->calls[0].ExecutionID, "0001-intake-02");
  EXPECT_EQ(r.state.Phase, "plan");
  EXPECT_EQ(r.state.TickCount, 1);
  EXPECT_EQ(stored(*m, "c").Phase, "plan");
  EXPECT_FALSE(base::Exists(m->runnerLeasePath("c")));
}

}  // namespace
}  // namespace tarnwick::loop
