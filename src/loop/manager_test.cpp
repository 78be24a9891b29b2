/*
 * Drives the manager through whole operations on real state directories and compares what is left
 * on disk: the state, the events, the stop signal and the execution directories. A table covers
 * the outcomes of one tick, with a scripted executor that can ask for a stop or replace the
 * current execution while it runs. Further tests follow the mock from intake to completion and
 * cover starting, loading, timeouts, reused execution ids and the choice of claude program. Tests
 * start a loop first and then edit its stored state to reach the situation they need.
 */
#include <gtest/gtest.h>

#include <chrono>

// The case tables name only the fields that matter for each row.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "base/format.h"
#include "base/timefmt.h"
#include "loop/loop.h"
#include "loop/test_support.h"
#include "loop/manager_ops.h"

namespace tarnwick::loop {
namespace {

using namespace std::chrono_literals;
using testing::LoopTest;
using testing::ScriptedExecutor;
using testing::ScriptedResolver;

// With the defaults this is a plain step to the next phase: no completion, no rollback, and an
// empty next action that leaves the stored one in place.
ExecutionResult advance(std::string summary, std::string next = "", bool complete = false,
                        std::string rollback = "") {
  ExecutionResult r;
  r.Advance = true;
  r.Complete = complete;
  r.Summary = std::move(summary);
  r.NextAction = std::move(next);
  r.RollbackTarget = std::move(rollback);
  return r;
}

// Advance stays false, which alone makes the result pending.
ExecutionResult pending(std::string summary) {
  ExecutionResult r;
  r.Summary = std::move(summary);
  return r;
}

// Contains the loop id, so the table must name its loop t in each row.
const std::string kResume = "Run 'tarnwick loop resume t' to continue.";

// One row of the tick transition table: a loop seeded into a state, one
// executor outcome, and what the tick leaves behind.
struct TickRow {
  std::string name;
  // Edits the stored state before the tick; when empty, the loop stays as Start made it, in intake
  // with both counters at 0.
  std::function<void(State&)> seed;
  bool stopBefore = false;  // stop.request exists when the tick starts
  // The executor's outcome; empty: the executor must not be called.
  std::function<base::Result<ExecutionResult>()> outcome;
  bool stopDuring = false;  // Stop() is asked while the executor runs
  bool staleDuring = false;  // another execution is prepared meanwhile

  // The exact message of the tick's error. The fields after it describe the stored state and the
  // last event once the tick is over.
  std::string wantErr;  // "" for none
  std::string status, phase;
  // The values after the tick: an advance leaves phaseAttempt at 0, while a first pending or
  // failed execution leaves it at 1.
  int64_t tickCount = 0, phaseAttempt = 0;
  std::string event;    // last event type
  std::string outcomeText;
  std::string next;
  // Also decides which event message is expected: the error when this is set, the outcome text
  // otherwise.
  std::string lastError;
  std::string execID;   // the execution id the executor was given
  // Whether stop.request still exists after the tick; true only where the loop completes while a
  // stop is waiting.
  bool stopAfter = false;
  bool written = true;  // false: state.json and events are unchanged
};

class TickTable : public LoopTest {};

// Each row starts a new loop, seeds it, ticks once and compares the stored result. A new kind of
// outcome needs only a new row, as long as the step below can produce it.
TEST_F(TickTable, Transitions) {
  // Gives a seed for a phase and its counters. The returned lambda captures by copy because it
  // runs long after the arguments are gone.
  auto at = [](std::string phase, int64_t ticks, int64_t attempt = 0) {
    return [=](State& s) {
      s.Phase = phase;
      s.TickCount = ticks;
      s.PhaseAttempt = attempt;
    };
  };
  auto fail = [](std::string msg) {
    return [=]() -> base::Result<ExecutionResult> { return base::Fail(msg); };
  };
  auto give = [](ExecutionResult r) { return [=]() -> base::Result<ExecutionResult> { return r; }; };

  // Execution ids follow from the seed: at("plan", 2, 1) gives 0003-plan-02, the count and the
  // attempt each raised by one. Where a row expects "Run the next tick to move into planning.", it
  // is the text from Start, kept because the executor gave no next action. Rows with written =
  // false leave out the attempt, event and text fields, which aren't compared for them.
  const std::vector<TickRow> rows = {
      {.name = "intake advances to plan",
       .outcome = give(advance("intake done", "Plan it.")),
       .status = "running", .phase = "plan", .tickCount = 1, .phaseAttempt = 0,
       .event = "loop.execution.completed", .outcomeText = "intake done", .next = "Plan it.",
       .execID = "0001-intake-01"},
      {.name = "an empty next action keeps the previous one",
       .seed = [](State& s) { s.Phase = "plan"; s.TickCount = 1; s.NextAction = "keep me"; },
       .outcome = give(advance("")),
       .status = "running", .phase = "execute", .tickCount = 2, .phaseAttempt = 0,
       .event = "loop.execution.completed", .outcomeText = "", .next = "keep me", .execID = "0002-plan-01"},
      {.name = "pending repeats the phase",
       .seed = at("plan", 2),
       .outcome = give(pending("not yet")),
       .status = "running", .phase = "plan", .tickCount = 2, .phaseAttempt = 1,
       .event = "loop.execution.pending", .outcomeText = "not yet",
       .next = "Run the next tick to move into planning.", .execID = "0003-plan-01"},
      {.name = "the second attempt of a phase",
       .seed = at("plan", 2, 1),
       .outcome = give(pending("still not")),
       .status = "running", .phase = "plan", .tickCount = 2, .phaseAttempt = 2,
       .event = "loop.execution.pending", .outcomeText = "still not",
       .next = "Run the next tick to move into planning.", .execID = "0003-plan-02"},
      {.name = "pending in review ignores complete and rollback",
       .seed = at("review", 4),
       .outcome = give(ExecutionResult{false, true, "hm", "", "execute"}),
       .status = "running", .phase = "review", .tickCount = 4, .phaseAttempt = 1,
       .event = "loop.execution.pending", .outcomeText = "hm",
       .next = "Run the next tick to move into planning.", .execID = "0005-review-01"},
      {.name = "review completes the loop",
       .seed = [](State& s) { s.Phase = "review"; s.TickCount = 4; s.LastDiffReport = "fix it"; },
       .outcome = give(advance("all good", "ignored", true)),
       .status = "completed", .phase = "completed", .tickCount = 5, .phaseAttempt = 0,
       .event = "loop.execution.completed", .outcomeText = "all good", .next = "Loop completed.",
       .execID = "0005-review-01"},
      {.name = "review rolls back to execute",
       .seed = at("review", 4),
       .outcome = give(advance("redo", "", false, "execute")),
       .status = "running", .phase = "execute", .tickCount = 5, .phaseAttempt = 0,
       .event = "loop.execution.completed", .outcomeText = "redo",
       .next = "Run the next tick to move into planning.", .execID = "0005-review-01"},
      {.name = "review rolls back to plan for any other target",
       .seed = at("review", 4),
       .outcome = give(advance("rethink", "", false, "verify")),
       .status = "running", .phase = "plan", .tickCount = 5, .phaseAttempt = 0,
       .event = "loop.execution.completed", .outcomeText = "rethink",
       .next = "Run the next tick to move into planning.", .execID = "0005-review-01"},
      {.name = "a failed execution keeps phase and counters",
       .seed = at("execute", 2),
       .outcome = fail("boom"),
       .wantErr = "boom",
       .status = "running", .phase = "execute", .tickCount = 2, .phaseAttempt = 1,
       .event = "loop.execution.failed", .outcomeText = "Execution failed during execute.",
       .next = "Inspect the latest execution artifacts and retry this phase.", .lastError = "boom",
       .execID = "0003-execute-01"},
      {.name = "a failed execution with a stop asked meanwhile",
       .seed = at("execute", 2),
       .outcome = fail("boom"),
       .stopDuring = true,
       .wantErr = "boom",
       .status = "stopped", .phase = "execute", .tickCount = 2, .phaseAttempt = 1,
       .event = "loop.execution.failed.stopped",
       .outcomeText = "Execution failed during execute. Stop request acknowledged after execution failure.",
       .next = kResume, .lastError = "boom", .execID = "0003-execute-01"},
      {.name = "an advancing result with a stop asked meanwhile",
       .seed = at("plan", 1),
       .outcome = give(advance("planned", "Build.")),
       .stopDuring = true,
       .status = "stopped", .phase = "execute", .tickCount = 2, .phaseAttempt = 0,
       .event = "loop.execution.stopped", .outcomeText = "planned Stop request acknowledged after execution.",
       .next = kResume, .execID = "0002-plan-01"},
      {.name = "an empty pending summary with a stop asked meanwhile",
       .seed = at("plan", 1),
       .outcome = give(pending("")),
       .stopDuring = true,
       .status = "stopped", .phase = "plan", .tickCount = 1, .phaseAttempt = 1,
       .event = "loop.execution.stopped", .outcomeText = "Stop request acknowledged after execution.",
       .next = kResume, .execID = "0002-plan-01"},
      {.name = "completion leaves a stop asked meanwhile in place",
       .seed = at("review", 4),
       .outcome = give(advance("done", "", true)),
       .stopDuring = true,
       .status = "completed", .phase = "completed", .tickCount = 5, .phaseAttempt = 0,
       .event = "loop.execution.completed", .outcomeText = "done", .next = "Loop completed.",
       .execID = "0005-review-01", .stopAfter = true},
      {.name = "a stopped loop applies its stop again and refuses",
       .seed = [](State& s) { s.Status = "stopped"; s.StopRequested = true; s.Phase = "verify"; s.TickCount = 3; },
       .wantErr = "loop is stopped: \"t\"",
       .status = "stopped", .phase = "verify", .tickCount = 3, .phaseAttempt = 0,
       .event = "loop.stopped", .outcomeText = "Loop stop request acknowledged.", .next = kResume},
      {.name = "a waiting stop request is applied before executing",
       .seed = at("plan", 1),
       .stopBefore = true,
       .wantErr = "loop is stopped: \"t\"",
       .status = "stopped", .phase = "plan", .tickCount = 1, .phaseAttempt = 0,
       .event = "loop.stopped", .outcomeText = "Loop stop request acknowledged.", .next = kResume},
      {.name = "a completed loop loses its stop request and refuses",
       .seed = [](State& s) { s.Status = "completed"; s.Phase = "completed"; s.TickCount = 5; },
       .stopBefore = true,
       .wantErr = "loop is already completed: \"t\"",
       .status = "completed", .phase = "completed", .tickCount = 5, .written = false},
      {.name = "an unknown stored phase runs nothing",
       .seed = at("Review", 4),
       .wantErr = "unknown loop phase \"Review\"",
       .status = "running", .phase = "Review", .tickCount = 4, .written = false},
      {.name = "a result of an execution that is no longer the last one is discarded",
       .outcome = give(advance("late")),
       .staleDuring = true,
       .wantErr = "discarded stale execution result \"0001-intake-01\" for loop \"t\"",
       .status = "running", .phase = "intake", .tickCount = 0, .phaseAttempt = 1,
       .event = "loop.execution.started", .outcomeText = "Loop created.",
       .next = "Run the next tick to move into planning.", .execID = "0001-intake-01"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index names its own state directory, so the loop id t can be used again without
    // meeting the files of an earlier row. It must be set before manager() is called.
    const std::string rowDir = base::Join(root, "rows", std::to_string(&row - rows.data()));
    stateDir = rowDir;
    auto exec = std::make_shared<ScriptedExecutor>();
    // The resolver reports the name "scripted" and not "claude", so the stored program is never
    // pinned and each tick reaches this executor.
    auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
    start(*m, "t");
    if (row.seed) rewrite(*m, "t", row.seed);
    if (row.stopBefore) {
      ASSERT_TRUE(requestStop(*m, "t"));
    }
    // Taken after the seed and the stop request, so a later difference can only come from the
    // tick.
    const std::string stateBefore = base::ReadFile(m->statePath("t")).value_or("");
    const size_t eventsBefore = events(*m, "t").size();

    LoopResult asked;
    // Runs inside the executor call, after the start was persisted and with the state lock free;
    // that is why Stop and the rewrite can work on the same loop here.
    exec->setStep([&](const base::Context&, const ExecutionRequest& req) -> base::Result<ExecutionResult> {
      if (row.stopDuring) asked = m->Stop("t");
      if (row.staleDuring) {
        // Imitates a second attempt prepared meanwhile. The running execution is 0001-intake-01,
        // so its result no longer matches the record and must be dropped.
        rewrite(*m, "t", [](State& s) { s.LastExecutionID = "0001-intake-02"; });
      }
      EXPECT_TRUE(base::IsDir(req.ExecutionDir));
      // In rows without an outcome this function is empty, so an unexpected executor call would
      // throw instead of passing unnoticed.
      return row.outcome();
    });

    LoopResult r = m->Tick("t");
    if (row.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), row.wantErr);
    }
    // Refusals must happen before the executor is called; otherwise it is called exactly once,
    // with the id worked out from the seed.
    if (row.outcome) {
      ASSERT_EQ(exec->calls.size(), 1u);
      EXPECT_EQ(exec->calls[0].ExecutionID, row.execID);
    } else {
      EXPECT_TRUE(exec->calls.empty());
    }
    if (row.stopDuring) {
      // The executor's own process holds the lease: the stop only waits.
      ASSERT_TRUE(asked.ok()) << asked.error->Message();
      EXPECT_TRUE(asked.state.StopRequested);
      // Read from the answer that Stop gave during the run; the stored status changes only when
      // the tick records its outcome.
      EXPECT_EQ(asked.state.Status, "running");
    }

    State s = stored(*m, "t");
    if (!row.written) {
      // Compared as whole file content, so even a new UpdatedAt would be noticed.
      EXPECT_EQ(base::ReadFile(m->statePath("t")).value_or(""), stateBefore);
      EXPECT_EQ(events(*m, "t").size(), eventsBefore);
    }
    EXPECT_EQ(s.Status, row.status);
    EXPECT_EQ(s.Phase, row.phase);
    EXPECT_EQ(s.TickCount, row.tickCount);
    if (row.written) {
      EXPECT_EQ(s.PhaseAttempt, row.phaseAttempt);
      EXPECT_EQ(lastEventType(*m, "t"), row.event);
      EXPECT_EQ(s.LastOutcome, row.outcomeText);
      EXPECT_EQ(s.NextAction, row.next);
      EXPECT_EQ(s.LastError, row.lastError);
      // The flag must agree with the status: a loop that completes with a stop waiting has it
      // cleared, although the signal file remains.
      EXPECT_EQ(s.StopRequested, row.status == "stopped");
      auto ev = events(*m, "t");
      ASSERT_FALSE(ev.empty());
      // An event carries the time, status and count of the state written with it, so the last
      // event must match state.json.
      EXPECT_EQ(ev.back()["time"], base::FormatRFC3339Nano(s.UpdatedAt));
      EXPECT_EQ(ev.back()["status"], s.Status);
      EXPECT_EQ(ev.back()["tickCount"], s.TickCount);
      // The stale row is left out because nothing is recorded after its start: there the last
      // event is still loop.execution.started.
      if (row.outcome && !row.staleDuring) {
        // The recording follows the start of the execution.
        ASSERT_GE(ev.size(), 2u);
        EXPECT_EQ(ev[ev.size() - 2]["type"], "loop.execution.started");
        EXPECT_EQ(ev.back()["message"], row.lastError.empty() ? s.LastOutcome : s.LastError);
        EXPECT_EQ(s.LastExecutionID, row.execID);
      }
    }
    EXPECT_EQ(hasStopSignal(*m, "t"), row.stopAfter);
    // Matters for the review row seeded with "fix it", whose report must be gone after completion.
    if (row.status == "completed") {
      EXPECT_TRUE(s.LastDiffReport.empty());
    }
    // A returned state is the stored one.
    if (r.ok() || (!row.lastError.empty() && r.error->Message() == row.lastError)) {
      EXPECT_EQ(r.state.Status, s.Status);
      EXPECT_EQ(r.state.Phase, s.Phase);
      EXPECT_EQ(r.state.UpdatedAt, s.UpdatedAt);
    } else {
      EXPECT_TRUE(r.state.ID.empty());
    }
  }
}

// Takes one loop through all five phases with the default resolver and checks the ids, texts and
// files at each step, then that a sixth tick is refused.
TEST_F(LoopTest, MockTakesAFreshLoopThroughFiveTicks) {
  auto m = manager();
  State s = start(*m, "five");
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.Phase, "intake");
  EXPECT_EQ(s.LastOutcome, "Loop created.");
  EXPECT_EQ(s.NextAction, "Run the next tick to move into planning.");

  // The count rises by one with each phase and the attempt is always 01, since the mock never
  // leaves a phase pending.
  const std::vector<std::string> ids = {"0001-intake-01", "0002-plan-01", "0003-execute-01", "0004-verify-01",
                                        "0005-review-01"};
  // Each text belongs to the phase that comes next: the tick that runs intake already tells the
  // user to plan. The last one is the manager's own completion text.
  const std::vector<std::string> next = {"Gather requirements and create an execution plan.",
                                         "Implement the current plan.", "Run checks and validate the output.",
                                         "Review results and decide whether the loop can finish.",
                                         "Loop completed."};
  for (size_t i = 0; i < ids.size(); ++i) {
    LoopResult r = m->Tick("five");
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(r.state.LastExecutionID, ids[i]);
    EXPECT_EQ(r.state.TickCount, static_cast<int64_t>(i + 1));
    EXPECT_EQ(r.state.NextAction, next[i]);
    EXPECT_EQ(r.state.LastOutcome, base::Sprintf("Mock executor completed %s phase.", phaseOrder()[i]));
    ASSERT_TRUE(r.state.LastTickAt);
    // Both come from one clock reading, so they are equal and not just close.
    EXPECT_EQ(*r.state.LastTickAt, r.state.UpdatedAt);
  }
  State done = stored(*m, "five");
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Phase, "completed");
  EXPECT_EQ(done.TickCount, 5);

  // One empty directory per execution: the mock writes nothing.
  auto dirs = base::ReadDirNames(m->executionsRoot("five"));
  ASSERT_TRUE(dirs);
  // The comparison includes the order; the zero-padded count at the front makes the names sort in
  // the order of execution.
  EXPECT_EQ(*dirs, ids);
  for (const auto& d : ids) EXPECT_TRUE(base::ReadDirNames(m->executionDir("five", d))->empty());
  EXPECT_EQ(events(*m, "five").size(), 11u);  // started + 5 x (started, completed)

  LoopResult sixth = m->Tick("five");
  ASSERT_FALSE(sixth.ok());
  // Is finds the shared error value inside the wrapped one, while the message below also contains
  // the loop id.
  EXPECT_TRUE(base::Is(*sixth.error, ErrLoopCompleted()));
  EXPECT_EQ(sixth.error->Message(), "loop is already completed: \"five\"");
}

// Sets the options to values other than their defaults, so a field that isn't copied into the
// request shows up.
TEST_F(LoopTest, RequestCarriesTheLoop) {
  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  StartOptions opts;
  opts.Goal = "g";
  opts.Pattern = "fanout";
  opts.SuperpowersEnabled = true;
  opts.OMCEnabled = true;
  start(*m, "req", opts);
  // StartOptions has no such field, so the report is written into the stored state. The blanks
  // around it must arrive unchanged.
  rewrite(*m, "req", [](State& s) { s.LastDiffReport = "  feedback  "; });
  ASSERT_TRUE(m->Tick("req").ok());
  ASSERT_EQ(exec->calls.size(), 1u);
  const ExecutionRequest& r = exec->calls[0];
  EXPECT_EQ(r.LoopID, "req");
  EXPECT_EQ(r.LoopDir, base::Join(stateDir, "req"));
  EXPECT_EQ(r.WorkDir, workDir);
  EXPECT_EQ(r.Goal, "g");
  EXPECT_EQ(r.Pattern, "fanout");
  EXPECT_EQ(r.Phase, "intake");
  // The two counters differ on purpose: TickCount leaves this execution out, while PhaseAttempt
  // includes it.
  EXPECT_EQ(r.TickCount, 0);
  EXPECT_EQ(r.PhaseAttempt, 1);
  EXPECT_EQ(r.ExecutionID, "0001-intake-01");
  EXPECT_EQ(r.ExecutionDir, base::Join(stateDir, "req", "artifacts", "executions", "0001-intake-01"));
  EXPECT_EQ(r.StatePath, base::Join(stateDir, "req", "state.json"));
  EXPECT_EQ(r.ExecutorName, "scripted");
  EXPECT_TRUE(r.SuperpowersEnabled);
  EXPECT_TRUE(r.OMCEnabled);
  EXPECT_EQ(r.LastDiffReport, "  feedback  ");
}

// Each row breaks one condition of Start and expects its exact message. Loop s is created first so
// that the first row meets an existing state.
TEST_F(LoopTest, StartRefusals) {
  auto m = manager();
  start(*m, "s");
  struct Case {
    std::string id;
    StartOptions opts;
    std::string want;
  };
  const std::string file = base::Join(root, "afile");
  ASSERT_TRUE(base::WriteFile(file, "", 0644));
  const Case cases[] = {
      {"s", {.WorkDir = workDir}, "loop \"s\" already exists"},
      {"n", {.Executor = "bogus", .WorkDir = workDir}, "unknown executor \"bogus\""},
      {"n", {.Executor = "claude", .WorkDir = workDir}, "claude executor is unavailable in the default test resolver"},
      {"n", {.WorkDir = file}, "work directory is not a directory: " + file},
      {"n", {.WorkDir = base::Join(root, "missing")},
       "stat work directory: stat " + base::Join(root, "missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    LoopResult r = m->Start(c.id, c.opts);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error->Message(), c.want);
  }
  // The four rows that share the id n were refused before anything was stored, so no row could be
  // refused because of an earlier one.
  EXPECT_FALSE(base::Exists(m->statePath("n")));

  // A loop directory without state.json does not count as a loop.
  ASSERT_TRUE(base::MkdirAll(m->loopDir("empty"), 0755));
  EXPECT_TRUE(m->Start("empty", {.WorkDir = workDir}).ok());
}

// The relative directory "work" must be stored as an absolute path, and the resolver's answer must
// be stored instead of the empty name that was asked for.
TEST_F(LoopTest, StartStoresOptionsAndAbsoluteWorkDir) {
  auto exec = std::make_shared<ScriptedExecutor>();
  exec->binary = "/opt/bin/claude";
  auto resolver = std::make_shared<ScriptedResolver>("claude", exec);
  auto m = manager(resolver);
  // Start resolves "work" against the current directory, so the test has to stand in its parent.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  LoopResult r = m->Start("o", {.Goal = "", .Executor = "", .WorkDir = "work", .VerifyExecutorSeparate = true});
  ASSERT_TRUE(r.ok()) << r.error->Message();
  // Start asks the resolver exactly once and passes the empty name on as it is; what empty means
  // is left to the resolver.
  EXPECT_EQ(resolver->asked, std::vector<std::string>{""});
  State s = stored(*m, "o");
  EXPECT_EQ(s.WorkDir, workDir);
  EXPECT_EQ(s.Pattern, "sequential");
  EXPECT_EQ(s.Executor, "claude");
  EXPECT_EQ(s.ExecutorBinary, "/opt/bin/claude");
  EXPECT_TRUE(s.VerifyExecutorSeparate);
  EXPECT_FALSE(s.SuperpowersEnabled);
}

// An empty state directory and no resolver must give usable defaults without creating anything on
// disk.
TEST_F(LoopTest, ManagerConstruction) {
  ASSERT_EQ(::chdir(workDir.c_str()), 0);
  auto m = NewManagerWithResolver("", nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->StateDir, base::Join(workDir, ".claude", "loops"));
  EXPECT_EQ(*DefaultStateDir(), (*m)->StateDir);
  EXPECT_EQ((*m)->Timeout, base::Duration::zero());
  EXPECT_FALSE((*m)->Stdout);
  ASSERT_TRUE((*m)->resolver);
  auto mock = (*m)->resolver->Resolve("");
  ASSERT_TRUE(mock);
  EXPECT_EQ(mock->Name, "mock");
  // Neither the construction nor the resolving may create the state directory; that is left to
  // Start.
  EXPECT_FALSE(base::Exists(base::Join(workDir, ".claude")));

  // A Manager made by hand gets the static resolver on first use.
  Manager bare;
  // Only StateDir is set. Start fills in the missing resolver and the tick then finds it in place.
  bare.StateDir = stateDir;
  EXPECT_TRUE(bare.Start("bare", {.WorkDir = workDir}).ok());
  EXPECT_TRUE(bare.Tick("bare").ok());
}

TEST_F(LoopTest, LoadReportsAWaitingStopWithoutWriting) {
  auto m = manager();
  start(*m, "l");
  // Both fields are emptied so that Load has to fill them in; a next action that is present would
  // be kept instead of the stop text.
  rewrite(*m, "l", [](State& s) {
    s.Executor = "";
    s.NextAction = "";
  });
  ASSERT_TRUE(requestStop(*m, "l"));
  const std::string before = base::ReadFile(m->statePath("l")).value_or("");
  LoopResult r = m->Load("l");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.state.Executor, "mock");
  EXPECT_TRUE(r.state.StopRequested);
  EXPECT_EQ(r.state.Status, "running");
  EXPECT_EQ(r.state.NextAction, "Stop requested; waiting for the active runner to exit.");
  // The mock name, the flag and the text above exist only in the returned copy: the file is the
  // same and the stop signal still waits for a runner.
  EXPECT_EQ(base::ReadFile(m->statePath("l")).value_or(""), before);
  EXPECT_TRUE(hasStopSignal(*m, "l"));
  // Load must not leave a lock behind, since reading a loop should work while another process is
  // running it.
  EXPECT_FALSE(base::Exists(base::Join(m->loopDir("l"), ".lock")));

  LoopResult missing = m->Load("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(), "loop \"nope\" not found");
}

// Compares a tick without a limit with one limited to 100 milliseconds, on the same loop, so the
// attempts add up across the two.
TEST_F(LoopTest, TimeoutEndsTheExecutorCall) {
  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  start(*m, "to");
  std::optional<base::Context::Clock::time_point> deadline;
  exec->setStep([&](const base::Context& ctx, const ExecutionRequest&) -> base::Result<ExecutionResult> {
    deadline = ctx.Deadline();
    ctx.WaitFor(30s);
    TW_TRY(ctx.Err());
    return advance("too late");
  });

  LoopResult untimed;
  exec->setStep([&](const base::Context& ctx, const ExecutionRequest&) -> base::Result<ExecutionResult> {
    deadline = ctx.Deadline();
    EXPECT_FALSE(ctx.Done());
    return pending("quick");
  });
  untimed = m->Tick("to");
  ASSERT_TRUE(untimed.ok());
  // With Timeout at zero the executor still gets a context, but one without a deadline.
  EXPECT_FALSE(deadline);

  m->Timeout = 100ms;
  exec->setStep([&](const base::Context& ctx, const ExecutionRequest&) -> base::Result<ExecutionResult> {
    deadline = ctx.Deadline();
    // The wait of 30 seconds is far longer than the limit: it returns early when the context ends,
    // and Err then gives the deadline error that the step passes on.
    ctx.WaitFor(30s);
    TW_TRY(ctx.Err());
    return advance("too late");
  });
  const auto t0 = std::chrono::steady_clock::now();
  LoopResult r = m->Tick("to");
  // A wide margin for slow machines, yet well under the 30 seconds that an ignored limit would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(*r.error, base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.state.LastError, "context deadline exceeded");
  EXPECT_EQ(r.state.Phase, "intake");
  // The untimed pending call used attempt 1 and didn't advance, so the call that timed out is
  // attempt 2 of intake.
  EXPECT_EQ(r.state.PhaseAttempt, 2);
  EXPECT_TRUE(deadline);
}

// An execution must not see a result.json left by an earlier one with the same id, since it could
// be taken for its own outcome.
TEST_F(LoopTest, ReusedExecutionDirectoryHoldsNoEarlierResult) {
  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  start(*m, "reuse");
  // A pending plan execution writes its files; a repair at plan then gives
  // the next execution the same id and directory.
  rewrite(*m, "reuse", [](State& s) {
    s.Phase = "plan";
    s.TickCount = 1;
  });
  exec->setStep([&](const base::Context&, const ExecutionRequest& req) -> base::Result<ExecutionResult> {
    // Says advance although the step returns pending, so reading this file by mistake in the
    // second execution would move the loop on.
    EXPECT_TRUE(base::WriteFile(base::Join(req.ExecutionDir, "result.json"), "{\"advance\":true}", 0644));
    EXPECT_TRUE(base::WriteFile(base::Join(req.ExecutionDir, "prompt.txt"), "old prompt", 0644));
    return pending("first");
  });
  ASSERT_TRUE(m->Tick("reuse").ok());
  // The repair puts the loop back at plan with its attempts restarted. Without it the second tick
  // would be 0002-plan-02, in a directory of its own.
  ASSERT_TRUE(m->RequestRepair("reuse", "gate failed", "plan").ok());

  exec->setStep([&](const base::Context&, const ExecutionRequest& req) -> base::Result<ExecutionResult> {
    EXPECT_FALSE(base::Exists(base::Join(req.ExecutionDir, "result.json")));
    return pending("second");
  });
  ASSERT_TRUE(m->Tick("reuse").ok());
  ASSERT_EQ(exec->calls.size(), 2u);
  EXPECT_EQ(exec->calls[0].ExecutionID, "0002-plan-01");
  // Shows that the id really was repeated; otherwise the missing file above would prove nothing.
  EXPECT_EQ(exec->calls[1].ExecutionID, "0002-plan-01");
}

// The writer is handed over when the executor is resolved, which happens at each tick, so setting
// Stdout on a manager already in use takes effect at the next one.
TEST_F(LoopTest, ManagerOutputGoesToTheExecutor) {
  auto exec = std::make_shared<ScriptedExecutor>();
  auto m = manager(std::make_shared<ScriptedResolver>("scripted", exec));
  start(*m, "out");
  ASSERT_TRUE(m->Tick("out").ok());
  EXPECT_FALSE(exec->liveOutput);  // without a writer of its own the executor keeps its default
  auto buf = std::make_shared<base::BufferWriter>();
  m->Stdout = buf;
  ASSERT_TRUE(m->Tick("out").ok());
  // Compares the pointers: the executor must hold the very writer that was set, not a wrapper
  // around it.
  EXPECT_EQ(exec->liveOutput, buf);
}

// Calls the choice directly, without a loop. Each row after the first two takes away one condition
// for keeping the stored program, and the empty answer means that the resolver decides.
TEST(LoopPinnedClaude, StoredProgramUnlessExplicitOrGone) {
  auto dir = base::TempDir::Create("tw-loop-pin-");
  ASSERT_TRUE(dir);
  const std::string prog = base::Join(dir->Path(), "claude");
  // Has to be a real file with execute bits, because the stored program is looked up before it is
  // kept. It is never run.
  ASSERT_TRUE(base::WriteFile(prog, "#!/bin/sh\n", 0755));
  ScriptedResolver plain("claude", nullptr);
  ScriptedResolver explicitBin("claude", nullptr);
  // Need not exist: a non-empty configured path is enough to set the stored program aside.
  explicitBin.configured = "/other/claude";

  auto state = [](std::string executor, std::string binary) {
    State s;
    s.Executor = std::move(executor);
    s.ExecutorBinary = std::move(binary);
    return s;
  };
  struct Case {
    std::string name;
    State s;
    const ExecutorResolver* resolver;
    std::string want;
  };
  const Case cases[] = {
      {"stored program kept", state("claude", prog), &plain, prog},
      {"no resolver yet", state("claude", prog), nullptr, prog},
      {"explicit program wins", state("claude", prog), &explicitBin, ""},
      {"stored program gone", state("claude", base::Join(dir->Path(), "gone")), &plain, ""},
      {"not the claude executor", state("mock", prog), &plain, ""},
      {"nothing stored", state("claude", ""), &plain, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pinnedClaudeBinary(c.s, c.resolver), c.want) << c.name;
}

// The stored program exists and would be kept, so only the configured one can make the tick choose
// differently.
TEST_F(LoopTest, ExplicitClaudeProgramReplacesTheStoredOne) {
  auto exec = std::make_shared<ScriptedExecutor>();
  exec->binary = "/explicit/claude";
  auto resolver = std::make_shared<ScriptedResolver>("claude", exec);
  resolver->configured = "/explicit/claude";
  auto m = manager(resolver);
  start(*m, "pin");
  rewrite(*m, "pin", [](State& s) {
    s.Executor = "claude";
    s.ExecutorBinary = "/bin/sh";  // exists, but the user named another program
  });
  // Start has already asked the resolver once; clearing the list leaves only what the tick asks.
  resolver->asked.clear();
  ASSERT_TRUE(m->Tick("pin").ok());
  // A kept program would have gone past this resolver and left the list empty. The one entry shows
  // that the tick asked here, by the stored name.
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"claude"});
  // The tick writes the program it resolved back into the state, so the stored one is replaced and
  // not just ignored.
  EXPECT_EQ(stored(*m, "pin").ExecutorBinary, "/explicit/claude");
}

}  // namespace
}  // namespace tarnwick::loop
