// The tick-by-tick drive over the loopTicker seam, the presets and the loop-id
// helpers. Nothing here calls the loop component itself, so tests can drive a
// fake manager.
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "generate/records/events.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/process.h"
#include "spinner/spinner.h"

namespace tarnwick::generate {

namespace {

// Replaces a tick budget of zero or less, so a drive makes at least one attempt.
constexpr int64_t kDefaultMaxIterations = 25;
constexpr base::Duration kTickPause = base::kMillisecond * 500;

std::mutex& pauseMutex() {
  static std::mutex mu;
  return mu;
}
// Read and write the function only while holding pauseMutex().
std::function<void(base::Duration)>& pauseOverride() {
  static std::function<void(base::Duration)> fn;
  return fn;
}

// The replacement is copied under the lock and called after it is released. A test's function may
// therefore call setLoopPauseForTesting itself, and a real sleep doesn't hold the lock.
void pauseBetweenTicks() {
  std::function<void(base::Duration)> fn;
  {
    std::lock_guard lock(pauseMutex());
    fn = pauseOverride();
  }
  if (fn) {
    fn(kTickPause);
  } else {
    std::this_thread::sleep_for(kTickPause);
  }
}

// The loop's live console output is discarded while a tick runs; the writer
// the Manager had before is put back on every way out.
class silencedTick {
 public:
  // The old writer is saved in the initialiser list, before the body swaps in the discarding one.
  // The other way round, the destructor would put back the discarding writer.
  explicit silencedTick(loopTicker& t) : t_(t), saved_(t.stdoutWriter()) { t_.setStdout(base::Discard()); }
  ~silencedTick() { t_.setStdout(saved_); }
  // A copy would restore the writer a second time, possibly in the middle of a later tick.
  silencedTick(const silencedTick&) = delete;
  silencedTick& operator=(const silencedTick&) = delete;

 private:
  loopTicker& t_;
  base::WriterPtr saved_;
};

// Works on its own copy of the first set; where both have a key, the value from the second wins.
runlog::Fields with(runlog::Fields fields, const runlog::Fields& more) {
  for (const auto& [k, v] : more.items()) fields[k] = v;
  return fields;
}

}  // namespace

managedLoopConfig generationLoopDefaults() {
  managedLoopConfig c;
  c.SuperpowersEnabled = true;
  c.StartMessage = "正在启动 loop...";
  return c;
}

managedLoopConfig improvementLoopDefaults() {
  managedLoopConfig c;
  c.SuperpowersEnabled = true;
  c.StartMessage = "Starting improvement loop...";
  c.Timeout = base::Duration(0);
  return c;
}

managedLoopConfig repairLoopDefaults() {
  managedLoopConfig c;
  c.SuperpowersEnabled = true;
  // Ends a repair drive once execute has run and been left, instead of driving the loop to
  // completion.
  c.StopAfterPhase = "execute";
  return c;
}

// A stopped loop doesn't count as advanced, whatever its phase. For the phase "execute", a loop
// still running in execute gives false, and one running in another phase gives true.
bool repairPhaseAdvanced(const loop::State& state, const std::string& phase) {
  if (state.Status == loop::kStatusCompleted) return true;
  return state.Status == loop::kStatusRunning && state.Phase != phase;
}

std::string sanitizeLoopID(const std::string& text) {
  std::string lowered = base::ToLowerASCII(text);
  std::string out;
  for (size_t i = 0; i < lowered.size();) {
    size_t len = 0;
    // Decoding whole characters makes a multi-byte one a single "-" instead of one per byte. "技能
    // v1.2" becomes "---v1-2" and, after trimming, "v1-2".
    char32_t r = base::DecodeRune(lowered, i, &len);
    const bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    out += keep ? static_cast<char>(r) : '-';
    i += len;
  }
  // Only the ends are trimmed; runs inside stay, so "a  b" gives "a--b".
  size_t b = 0, e = out.size();
  while (b < e && (out[b] == '-' || out[b] == '_')) ++b;
  while (e > b && (out[e - 1] == '-' || out[e - 1] == '_')) --e;
  out = out.substr(b, e - b);
  // Text with nothing to keep, such as "...", is trimmed to nothing and needs this fallback to be
  // usable as an id.
  return out.empty() ? "skill" : out;
}

// Takes the same lock as the reader, so the function can be replaced while a drive runs on another
// thread; the change applies from the next pause.
void setLoopPauseForTesting(std::function<void(base::Duration)> pause) {
  std::lock_guard lock(pauseMutex());
  pauseOverride() = std::move(pause);
}

// Each round loads the state, runs one tick with the console silenced, records the outcome and
// decides whether to go on. A failed load or tick ends the drive at once with a failed "loop-run"
// step and an error. The other ways out share the summary after the loop, which adds one
// "loop-run" step, passed or failed, and no error.
loopDriveResult runManagedLoopTicks(loopTicker& ticker, Result result, const managedLoopConfig& cfg) {
  const int64_t budget = cfg.MaxIterations < 1 ? kDefaultMaxIterations : cfg.MaxIterations;
  const runlog::Logger& log = cfg.Logger;
  const runlog::Fields where = {
      {"skill_dir", cfg.SkillDir}, {"loop_id", cfg.LoopID}, {"loop_state_dir", cfg.LoopStateDir}};
  // Stays empty until a tick succeeds, so an error in the first round returns an empty state, and
  // a later one returns the state of the last good tick.
  loop::State last;

  // Counts the rounds of this drive. The tick count in the loop's state is separate and can be
  // higher when an existing loop is driven on.
  for (int64_t iteration = 1; iteration <= budget; ++iteration) {
    const runlog::Fields counts = {{"iteration", iteration}, {"max_iterations", budget}};
    std::string label;
    {
      // The loaded state (its goal may be large) is not held over the tick.
      loop::LoopResult loaded = ticker.Load(cfg.LoopID);
      if (!loaded.ok()) {
        logStepResult(log, "loop-run", false, "", loaded.error, with(where, counts));
        result.Steps.push_back({"loop-run", false, loaded.error->Message()});
        return {std::move(result), last, base::Errorf("load loop state: %w", *loaded.error)};
      }
      const loop::State& current = loaded.state;
      // Keeps the phase as it was before the tick, because the tick may move the loop on; the stop
      // test below needs to know which phase was run.
      label = current.Phase.empty() ? "starting" : current.Phase;
      logStepStart(log, "loop-tick", "running managed loop tick",
                   with(with(where, counts), {{"current_status", current.Status},
                                             {"current_phase", label},
                                             {"current_tick", current.TickCount},
                                             {"phase_attempt", current.PhaseAttempt},
                                             {"last_execution", current.LastExecutionID},
                                             {"last_error", current.LastError},
                                             {"last_outcome", current.LastOutcome},
                                             {"next_action", current.NextAction},
                                             {"stop_after_phase", cfg.StopAfterPhase}}));
    }

    auto spin = spinner::New(base::Sprintf("Generating skill (%s, tick %d/%d)...", label, iteration, budget),
                             spinnerOutput());
    spin->Start();
    loop::LoopResult ticked;
    {
      // The inner block puts the old writer back as soon as the tick returns, before its outcome
      // is reported.
      silencedTick quiet(ticker);
      ticked = ticker.Tick(cfg.LoopID);
    }
    if (!ticked.ok()) {
      spin->StopWithFail("Generation step failed");
      logStepResult(log, "loop-tick", false, "", ticked.error, with(with(where, counts), {{"phase", label}}));
      result.Steps.push_back({"loop-run", false, ticked.error->Message()});
      // The failed tick's state is not taken over, so the caller sees the one from the round
      // before.
      return {std::move(result), last, base::Errorf("loop failed: %w", *ticked.error)};
    }
    spin->Stop();
    last = std::move(ticked.state);
    // What the drive reports needs no goal; the next tick loads it afresh.
    std::string().swap(last.Goal);
    logStepResult(log, "loop-tick", true, last.LastOutcome, std::nullopt,
                  with(with(where, counts), {{"status", last.Status},
                                            {"phase", last.Phase},
                                            {"tick_count", last.TickCount},
                                            {"phase_attempt", last.PhaseAttempt},
                                            {"last_execution", last.LastExecutionID},
                                            {"last_error", last.LastError},
                                            {"last_outcome", last.LastOutcome},
                                            {"next_action", last.NextAction},
                                            {"stop_requested", last.StopRequested}}));
    // Called before the stop tests, so the tick that ends the drive is reported too.
    if (cfg.Progress) cfg.Progress(last.Phase, last.TickCount, last.LastOutcome, last.NextAction);

    // The phase must have been the one this tick started in, and the loop must have left it. With
    // "execute", a tick that stays in execute for another attempt goes on, and so does one that
    // began in a different phase.
    if (!cfg.StopAfterPhase.empty() && label == cfg.StopAfterPhase && repairPhaseAdvanced(last, cfg.StopAfterPhase)) {
      break;
    }
    // Any other status leads to another tick until the budget is spent.
    if (last.Status == loop::kStatusCompleted || last.Status == loop::kStatusStopped) break;
    // No pause follows the last round, since nothing comes after it: the default budget of 25
    // means at most 24 pauses of 500 ms, or 12 seconds.
    if (iteration < budget) pauseBetweenTicks();
  }

  // A full drive passes only when the loop is completed; being stopped or running out of ticks
  // gives a failed step. A drive with a stop phase passes once that phase has been left, even
  // though the loop itself is still running.
  const bool passed = cfg.StopAfterPhase.empty() ? last.Status == loop::kStatusCompleted
                                                 : repairPhaseAdvanced(last, cfg.StopAfterPhase);
  const std::string output = base::Sprintf("Loop %s after %d tick(s). Phase: %s. Outcome: %s", last.Status,
                                           last.TickCount, last.Phase, last.LastOutcome);
  result.Steps.push_back({"loop-run", passed, output});
  logStepResult(log, "loop-run", passed, output, std::nullopt,
                with(where, {{"status", last.Status},
                            {"phase", last.Phase},
                            {"tick_count", last.TickCount},
                            {"last_error", last.LastError},
                            {"last_outcome", last.LastOutcome},
                            {"next_action", last.NextAction}}));
  return {std::move(result), last, std::nullopt};
}

}  // namespace tarnwick::generate
