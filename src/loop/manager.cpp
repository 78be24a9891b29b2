// Manager construction, Start, Load and the tick cycle.
#include <cerrno>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "loop/manager_ops.h"
#include "loop/markers.h"
#include "loop/store.h"

namespace tarnwick::loop {

namespace {

// The state beside the error is a blank one, so a caller can tell a refusal from a recorded
// failure, which carries the stored state.
LoopResult failed(base::Error err) { return LoopResult{State{}, std::move(err)}; }
LoopResult done(State s) { return LoopResult{std::move(s), std::nullopt}; }

// What prepareExecution hands out of the lock. Exec is set only after the start is persisted,
// while Req may be partly filled when preparing fails, so neither may be used after an error.
struct Prepared {
  ExecutorPtr Exec;
  ExecutionRequest Req;
};

// Under the state lock: the loop is checked, counted and its execution named
// and persisted before anything runs.
LoopResult prepareExecution(Manager& m, const std::string& id, Prepared& out) {
  return withLock(m, id, [&]() -> LoopResult {
    auto loaded = loadStateChecked(m, id);
    if (!loaded) return failed(loaded.error());
    State s = std::move(*loaded);
    if (s.Executor.empty()) s.Executor = "mock";
    if (s.WorkDir.empty()) {
      auto wd = base::Getwd();
      if (!wd) return failed(base::Errorf("determine working directory: %w", wd.error()));
      s.WorkDir = *wd;
    }
    // Resolving comes before the stop and status checks, so an executor that can't be resolved is
    // reported even for a stopped loop. The resolved name and program go into s and are stored
    // with whatever is persisted next.
    auto resolved = resolveExecutorForState(m, s);
    if (!resolved) return failed(resolved.error());
    s.Executor = resolved->Name;
    s.ExecutorBinary = resolved->Exec->ClaudeBinary();

    // Tested before the plain status checks, so a stopped loop whose StopRequested is still set
    // passes through here and has its stop applied again at each tick. A completed loop with a
    // waiting signal also comes this way and leaves with the error of applyStopRequestLocked.
    if (hasStopSignal(m, id) || s.StopRequested) {
      auto stopped = applyStopRequestLocked(m, id, std::move(s));
      if (!stopped) return failed(stopped.error());
      return failed(stoppedError(id));
    }
    // Reached by a stopped record that has neither the flag nor a waiting signal.
    if (s.Status == kStatusStopped) return failed(stoppedError(id));
    if (s.Status == kStatusCompleted) return failed(completedError(id));
    // The phase names the execution directory and reaches the executor: a
    // stored phase outside the phase list stops here, before either.
    if (!isPhase(s.Phase)) return failed(base::Errorf("unknown loop phase %q", s.Phase));

    // Counted before the executor runs, so a pending, failed or interrupted execution has used up
    // its attempt and the next one gets a new number.
    s.PhaseAttempt += 1;
    s.UpdatedAt = base::Now();
    s.LastError.clear();
    // The number in the id is one above TickCount: with 2 ticks done, phase plan and a second
    // attempt, it is 0003-plan-02.
    s.LastExecutionID = executionIDFor(s.TickCount, s.Phase, s.PhaseAttempt);

    // A copy of the record as it stands now. The executor works from it outside the lock, while
    // the stored state may change.
    ExecutionRequest& r = out.Req;
    r.LoopID = id;
    r.LoopDir = m.loopDir(id);
    r.WorkDir = s.WorkDir;
    r.Pattern = s.Pattern;
    r.Phase = s.Phase;
    r.TickCount = s.TickCount;
    r.PhaseAttempt = s.PhaseAttempt;
    r.ExecutionID = s.LastExecutionID;
    r.ExecutionDir = m.executionDir(id, s.LastExecutionID);
    r.StatePath = m.statePath(id);
    r.ExecutorName = s.Executor;
    r.SuperpowersEnabled = s.SuperpowersEnabled;
    r.OMCEnabled = s.OMCEnabled;
    r.LastDiffReport = s.LastDiffReport;

    // Made before the start is persisted: if this fails, state.json still has the old attempt
    // count and the next tick tries the same id again.
    if (auto st = ensureLoopDir(m, id, base::Join("artifacts", "executions", s.LastExecutionID)); !st) {
      return failed(base::Errorf("create execution directory: %w", st.error()));
    }
    // After a repair an execution id can repeat: a result file of the earlier
    // execution must not be read as this one's.
    if (auto st = base::Remove(base::Join(r.ExecutionDir, "result.json")); !st && !base::IsNotExist(st.error())) {
      return failed(base::Errorf("clear execution directory: %w", st.error()));
    }
    auto st = persist(m, id, s,
                      eventFor(s, kEventExecutionStarted,
                               base::Sprintf("Started %s attempt %d.", s.Phase, s.PhaseAttempt)));
    if (!st) return failed(st.error());
    out.Exec = resolved->Exec;
    // Persisted: the request takes the goal over (it may be large), so the
    // returned state, which callers only test for success, carries none.
    r.Goal = std::move(s.Goal);
    return done(std::move(s));
  });
}

// The lock is free while the executor runs, so the record may name another execution by the time
// the outcome arrives. Both completion steps call this before changing anything, and a mismatch
// leaves the stored state and events alone.
base::Status checkNotStale(const State& s, const ExecutionRequest& req) {
  if (s.LastExecutionID != req.ExecutionID) {
    return base::Fail(
        base::Errorf("discarded stale execution result %q for loop %q", req.ExecutionID, req.LoopID));
  }
  return {};
}

// Records a failed execution; gives the executor's error beside the state.
LoopResult completeExecutionFailure(Manager& m, const std::string& id, const base::Error& execErr,
                                    const ExecutionRequest& req) {
  return withLock(m, id, [&]() -> LoopResult {
    // Loaded afresh instead of reusing the prepared state, so changes that other processes wrote
    // during the run are kept.
    auto loaded = loadStateChecked(m, id);
    if (!loaded) return failed(loaded.error());
    State s = std::move(*loaded);
    if (auto st = checkNotStale(s, req); !st) return failed(st.error());

    // Phase, TickCount and PhaseAttempt stay as prepared, so the same phase runs again: after
    // 0003-execute-01 fails, the next id is 0003-execute-02. LastTickAt is left alone too.
    s.UpdatedAt = base::Now();
    s.LastError = execErr.Message();
    s.LastOutcome = base::Sprintf("Execution failed during %s.", req.Phase);
    s.NextAction = "Inspect the latest execution artifacts and retry this phase.";
    const char* type = kEventExecutionFailed;
    const bool stop = hasStopSignal(m, id) && s.Status != kStatusCompleted;
    if (stop) {
      s.Status = kStatusStopped;
      s.StopRequested = true;
      s.NextAction = resumeHint(id);
      s.LastOutcome = std::string(base::TrimSpace(s.LastOutcome + " Stop request acknowledged after execution failure."));
      type = kEventExecutionFailedStopped;
    }
    if (auto st = persist(m, id, s, eventFor(s, type, s.LastError)); !st) return failed(st.error());
    // Removed only once the stop is written, so a failed write keeps it waiting.
    if (stop) removeStopSignal(m, id);
    // Both parts are filled: the error for the caller and the state that records it.
    return LoopResult{std::move(s), execErr};
  });
}

LoopResult completeExecutionSuccess(Manager& m, const std::string& id, const ExecutionResult& result,
                                    const ExecutionRequest& req) {
  return withLock(m, id, [&]() -> LoopResult {
    auto loaded = loadStateChecked(m, id);
    if (!loaded) return failed(loaded.error());
    State s = std::move(*loaded);
    if (auto st = checkNotStale(s, req); !st) return failed(st.error());

    s.UpdatedAt = base::Now();
    s.LastTickAt = s.UpdatedAt;
    s.LastError.clear();
    // The summary replaces the last outcome even when empty, while an empty next action keeps the
    // earlier text.
    s.LastOutcome = result.Summary;
    if (!result.NextAction.empty()) s.NextAction = result.NextAction;
    const char* type = kEventExecutionPending;
    if (result.Advance) {
      // An error here returns before persist, so the stored record stays as the start of the
      // execution left it.
      auto step = advancePhaseWithRollback(s.Phase, result.Complete, result.RollbackTarget);
      if (!step) return failed(step.error());
      // Counts advances, also those that go back: review at 4 rolled back to execute gives 5, and
      // the next id is 0006-execute-01. The attempt restarts at 0 because preparing adds one.
      s.TickCount += 1;
      s.PhaseAttempt = 0;
      // The fixed next action replaces the executor's own. The diff report is cleared only here,
      // so after a rollback the next execution still receives it.
      if (step->Completed) {
        s.Status = kStatusCompleted;
        s.Phase = kPhaseCompleted;
        s.StopRequested = false;
        s.LastDiffReport.clear();
        s.NextAction = "Loop completed.";
      } else {
        s.Phase = step->Phase;
      }
      type = kEventExecutionCompleted;
    }
    // A stop waiting when the loop completes is left in place.
    const bool stop = hasStopSignal(m, id) && s.Status != kStatusCompleted;
    if (stop) {
      // The advance made above is kept: plan at 1 becomes execute at 2 and stopped, so resuming
      // doesn't repeat plan.
      s.Status = kStatusStopped;
      s.StopRequested = true;
      s.NextAction = resumeHint(id);
      // With an empty summary the joined text would begin with a blank; the trim removes it.
      s.LastOutcome = std::string(base::TrimSpace(s.LastOutcome + " Stop request acknowledged after execution."));
      type = kEventExecutionStopped;
    }
    if (auto st = persist(m, id, s, eventFor(s, type, s.LastOutcome)); !st) return failed(st.error());
    if (stop) removeStopSignal(m, id);
    return done(std::move(s));
  });
}

}  // namespace

base::Result<std::string> DefaultStateDir() {
  auto wd = base::Getwd();
  if (!wd) return base::Fail(base::Errorf("determine working directory: %w", wd.error()));
  return base::Join(*wd, ".claude", "loops");
}

base::Result<std::shared_ptr<Manager>> NewManagerWithResolver(const std::string& stateDir,
                                                              ExecutorResolverPtr resolver) {
  auto m = std::make_shared<Manager>();
  if (stateDir.empty()) {
    TW_ASSIGN(m->StateDir, DefaultStateDir());
  } else {
    // Kept as given and not made absolute, so a relative directory follows the current directory
    // of the process.
    m->StateDir = stateDir;
  }
  m->resolver = resolver ? std::move(resolver) : NewStaticExecutorResolver();
  return m;
}

base::Result<ResolvedExecutor> resolveExecutor(Manager& m, const std::string& name) {
  // The default is stored in the manager, so later calls use the same resolver.
  if (!m.resolver) m.resolver = NewStaticExecutorResolver();
  auto r = m.resolver->Resolve(name);
  // A resolver may succeed without giving an executor; turning that into an error lets callers use
  // Exec unchecked.
  if (r && !r->Exec) return base::Fail(base::Errorf("resolve executor %q: no executor given", name));
  return r;
}

std::string pinnedClaudeBinary(const State& s, const ExecutorResolver* resolver) {
  if (s.Executor != "claude" || s.ExecutorBinary.empty()) return {};
  if (resolver != nullptr && !resolver->ConfiguredClaudeBin().empty()) return {};
  // Without this lookup a loop would keep failing on a program that has since been removed,
  // instead of letting the resolver find another.
  if (!base::LookPath(s.ExecutorBinary)) return {};
  return s.ExecutorBinary;
}

base::Result<ResolvedExecutor> resolveExecutorForState(Manager& m, const State& s) {
  // A placeholder: both branches below overwrite it.
  base::Result<ResolvedExecutor> r = base::Fail("no executor");
  const std::string pinned = pinnedClaudeBinary(s, m.resolver.get());
  if (!pinned.empty()) {
    // Goes past the manager's resolver, which might choose another program, and asks for claude by
    // name so that the mock can't be the answer.
    r = NewSystemExecutorResolver(pinned)->Resolve("claude");
    if (r && !r->Exec) return base::Fail("resolve executor \"claude\": no executor given");
  } else {
    r = resolveExecutor(m, s.Executor);
  }
  if (!r) return r;
  if (m.Stdout) r->Exec->SetLiveOutput(m.Stdout);
  return r;
}

// Everything that can be refused without the loop's files is checked before the lock. The executor
// comes first, so an unknown name is reported even when the work directory is bad too.
LoopResult Manager::Start(const std::string& id, StartOptions opts) {
  if (auto st = validateID(id); !st) return failed(st.error());
  auto resolved = resolveExecutor(*this, opts.Executor);
  if (!resolved) return failed(resolved.error());

  std::string dir = opts.WorkDir;
  if (dir.empty()) {
    auto wd = base::Getwd();
    if (!wd) return failed(base::Errorf("determine working directory: %w", wd.error()));
    dir = *wd;
  }
  // Stored absolute, so later ticks may be started from any directory.
  auto abs = base::Abs(dir);
  if (!abs) return failed(base::Errorf("resolve work directory: %w", abs.error()));
  auto info = base::Stat(*abs);
  if (!info) return failed(base::Errorf("stat work directory: %w", info.error()));
  if (!info->IsDir()) return failed(base::Errorf("work directory is not a directory: %s", *abs));

  return withLock(*this, id, [&]() -> LoopResult {
    // Checked under the lock, so two starts with one id can't both pass. Only state.json counts; a
    // directory without it may be used.
    if (base::Stat(statePath(id))) return failed(base::Errorf("loop %q already exists", id));
    State s;
    s.ID = id;
    // The goal is kept in state.json and forwarded into every prompt: a key
    // typed into it is masked once, here; claude will read the project
    // settings of the work directory, so their secrets count too.
    if (resolved->Name == "claude") claudehome::AddWorkDir(*abs);
    s.Goal = std::move(opts.Goal);
    claudehome::StandardRedactor().RedactInPlace(s.Goal);
    s.Pattern = opts.Pattern.empty() ? "sequential" : opts.Pattern;
    s.Executor = resolved->Name;
    s.ExecutorBinary = resolved->Exec->ClaudeBinary();
    s.WorkDir = *abs;
    s.Status = kStatusRunning;
    s.Phase = phaseOrder().front();
    s.SuperpowersEnabled = opts.SuperpowersEnabled;
    s.OMCEnabled = opts.OMCEnabled;
    s.VerifyExecutorSeparate = opts.VerifyExecutorSeparate;
    s.LastOutcome = "Loop created.";
    s.NextAction = "Run the next tick to move into planning.";
    s.CreatedAt = base::Now();
    s.UpdatedAt = s.CreatedAt;
    // Both directories come before state.json, whose presence marks the loop as existing: a start
    // that fails here can be repeated with the same id.
    if (auto st = ensureLoopDir(*this, id, "artifacts"); !st) {
      return failed(base::Errorf("create artifacts directory: %w", st.error()));
    }
    if (auto st = ensureLoopDir(*this, id, "checkpoints"); !st) {
      return failed(base::Errorf("create checkpoints directory: %w", st.error()));
    }
    if (auto st = persist(*this, id, s, eventFor(s, kEventStarted, "Loop created and ready for execution."));
        !st) {
      return failed(st.error());
    }
    return done(std::move(s));
  });
}

// Takes no lock and writes nothing; the values filled in below exist only in the returned copy.
LoopResult Manager::Load(const std::string& id) {
  if (auto st = validateID(id); !st) return failed(st.error());
  auto loaded = loadStateChecked(*this, id);
  if (!loaded) return failed(loaded.error());
  State s = std::move(*loaded);
  if (s.Executor.empty()) s.Executor = "mock";
  if (s.Status == kStatusRunning && hasStopSignal(*this, id)) {
    s.StopRequested = true;
    if (s.NextAction.empty()) s.NextAction = "Stop requested; waiting for the active runner to exit.";
  }
  return done(std::move(s));
}

// Prepares under the state lock, executes without it, then locks again to record. The caller must
// hold the runner lease, which keeps a second runner out during the middle step.
LoopResult tickNoLease(Manager& m, const std::string& id) {
  Prepared p;
  if (LoopResult prepared = prepareExecution(m, id, p); !prepared.ok()) return failed(*prepared.error);

  // The limit covers the executor call and not the preparation. Without a positive Timeout the
  // context has no deadline.
  base::Context ctx = m.Timeout > base::Duration::zero()
                          ? base::WithTimeout(base::Context::Background(), m.Timeout)
                          : base::WithCancel(base::Context::Background());
  // The executor runs under the lease only: other processes can load, stop
  // and resume the loop meanwhile.
  auto result = p.Exec->Execute(ctx, p.Req);
  // Recording the outcome needs the request's names, not its goal.
  std::string().swap(p.Req.Goal);
  // An executor that ran out of time takes the failure path like any other error.
  LoopResult recorded = result ? completeExecutionSuccess(m, id, *result, p.Req)
                               : completeExecutionFailure(m, id, result.error(), p.Req);
  ctx.Cancel();
  return recorded;
}

LoopResult Manager::Tick(const std::string& id) {
  // The id becomes part of file paths that are built without a check, so it is validated before
  // the lease is touched.
  if (auto st = validateID(id); !st) return failed(st.error());
  return withRunnerLease(*this, id, [&] { return tickNoLease(*this, id); });
}

}  // namespace tarnwick::loop
