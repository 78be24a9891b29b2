// The manager's control operations: Run, Stop, Resume and RequestRepair.
#include <thread>

#include "base/format.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "loop/manager_ops.h"
#include "loop/markers.h"
#include "loop/store.h"

namespace tarnwick::loop {

namespace {

LoopResult failed(base::Error err) { return LoopResult{State{}, std::move(err)}; }
LoopResult done(State s) { return LoopResult{std::move(s), std::nullopt}; }

LoopResult applyStopUnderLock(Manager& m, const std::string& id) {
  return withLock(m, id, [&]() -> LoopResult {
    auto loaded = loadStateChecked(m, id);
    if (!loaded) return failed(loaded.error());
    auto stopped = applyStopRequestLocked(m, id, std::move(*loaded));
    if (!stopped) return failed(stopped.error());
    return done(std::move(*stopped));
  });
}

LoopResult recordPause(Manager& m, const std::string& id, int ticks) {
  return withLock(m, id, [&]() -> LoopResult {
    auto loaded = loadStateChecked(m, id);
    if (!loaded) return failed(loaded.error());
    State s = std::move(*loaded);
    s.UpdatedAt = base::Now();
    s.LastOutcome = base::Sprintf("Paused after %d tick(s) because max iterations was reached.", ticks);
    s.NextAction = "Run the loop again to continue.";
    if (auto st = persist(m, id, s, eventFor(s, kEventRunPaused, s.LastOutcome)); !st) return failed(st.error());
    return done(std::move(s));
  });
}

bool isRepairPhase(const std::string& phase) {
  return phase == "intake" || phase == "plan" || phase == "execute" || phase == "verify";
}

}  // namespace

LoopResult Manager::Run(const std::string& id, int maxIterations, base::Duration interval) {
  if (auto st = validateID(id); !st) return failed(st.error());
  return withRunnerLease(*this, id, [&]() -> LoopResult {
    LoopResult first = Load(id);
    if (!first.ok()) return first;
    if (first.state.Status == kStatusStopped) return failed(stoppedError(id));
    if (first.state.Status == kStatusCompleted) return failed(completedError(id));

    int ticks = 0;
    for (;;) {
      LoopResult cur = Load(id);
      if (!cur.ok()) return cur;
      if (cur.state.StopRequested) return applyStopUnderLock(*this, id);
      if (cur.state.Status == kStatusStopped || cur.state.Status == kStatusCompleted) return cur;
      if (maxIterations > 0 && ticks >= maxIterations) return recordPause(*this, id, ticks);

      LoopResult tick = tickNoLease(*this, id);
      if (!tick.ok()) {
        if (base::Is(*tick.error, ErrLoopStopped()) || base::Is(*tick.error, ErrLoopCompleted())) return Load(id);
        // A failed execution is already recorded in the loop.
        return failed(*tick.error);
      }
      ++ticks;
      if (tick.state.Status != kStatusRunning) return tick;
      if (interval > base::Duration::zero()) std::this_thread::sleep_for(interval);
    }
  });
}

LoopResult Manager::Stop(const std::string& id) {
  if (auto st = validateID(id); !st) return failed(st.error());
  LoopResult cur = Load(id);
  if (!cur.ok()) return cur;
  if (cur.state.Status == kStatusCompleted) return failed(completedError(id));
  if (cur.state.Status == kStatusStopped) return cur;
  if (auto st = requestStop(*this, id); !st) return failed(st.error());
  // A live runner applies the request at its next check point; a running
  // execution is never interrupted.
  if (hasRunnerLease(*this, id)) return Load(id);
  return applyStopUnderLock(*this, id);
}

LoopResult Manager::Resume(const std::string& id) {
  if (auto st = validateID(id); !st) return failed(st.error());
  return withLock(*this, id, [&]() -> LoopResult {
    auto loaded = loadStateChecked(*this, id);
    if (!loaded) return failed(loaded.error());
    State s = std::move(*loaded);
    if (s.Status == kStatusCompleted) return failed(completedError(id));
    if (s.Status == kStatusRunning) return done(std::move(s));
    s.Status = kStatusRunning;
    s.StopRequested = false;
    s.UpdatedAt = base::Now();
    s.LastError.clear();
    s.LastOutcome = "Loop resumed.";
    s.NextAction = "Run the next tick to continue execution.";
    removeStopSignal(*this, id);
    if (auto st = persist(*this, id, s, eventFor(s, kEventResumed, "Loop resumed.")); !st) return failed(st.error());
    return done(std::move(s));
  });
}

LoopResult Manager::RequestRepair(const std::string& id, const std::string& feedback, const std::string& phase) {
  if (auto st = validateID(id); !st) return failed(st.error());
  if (base::TrimSpace(feedback).empty()) return failed(base::Error("repair feedback is required"));
  const std::string target = phase.empty() ? "execute" : phase;
  if (!isRepairPhase(target)) return failed(base::Errorf("unsupported repair phase %q", target));

  return withRunnerLease(*this, id, [&]() -> LoopResult {
    return withLock(*this, id, [&]() -> LoopResult {
      auto loaded = loadStateChecked(*this, id);
      if (!loaded) return failed(loaded.error());
      State s = std::move(*loaded);
      s.Status = kStatusRunning;
      s.Phase = target;
      s.PhaseAttempt = 0;
      s.StopRequested = false;
      s.LastError.clear();
      // Gate output, critiques and audits quote logs and model output; the
      // state file and every later prompt get them with secrets masked.
      s.LastDiffReport = claudehome::StandardRedactor().Redact(feedback);
      s.LastOutcome = "Final gate repair requested.";
      s.NextAction = "Run the loop to fix final validation feedback.";
      s.UpdatedAt = base::Now();
      removeStopSignal(*this, id);
      if (auto st = persist(*this, id, s, eventFor(s, kEventRepairRequested, "Final gate repair requested."));
          !st) {
        return failed(st.error());
      }
      return done(std::move(s));
    });
  });
}

}  // namespace tarnwick::loop
