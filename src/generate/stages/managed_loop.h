// The managed loop driver: creates a persistent phase loop of `loop` and
// drives it tick by tick, recording steps and run-log events, with a spinner
// on standard error and the loop's own console output silenced per tick.
//
// It never touches a loop's files: every change goes through a Manager. A
// spent tick budget is no error; callers judge by the returned state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/writer.h"
#include "generate/generate.h"
#include "loop/loop.h"
#include "runlog/runlog.h"

namespace tarnwick::generate {

// What a pipeline hands to the driver.
struct managedLoopConfig {
  std::string SkillDir;      // the loop's work directory and the Result's SkillDir
  std::string LoopID;
  std::string LoopStateDir;  // the Manager's state directory
  std::string ClaudeBin;     // for the system executor resolver
  std::string Goal;          // read by runManagedSkillLoop only
  bool SuperpowersEnabled = false;
  bool OMCEnabled = false;
  int64_t MaxIterations = 0;  // below 1: 25
  base::Duration Timeout{0};  // one tick; 0: none
  std::string StartMessage;   // empty: "Starting loop..."
  ProgressFunc Progress;      // may be absent
  std::string StopAfterPhase;  // empty, or the phase after whose execution a drive ends
  runlog::Logger Logger;       // may be absent
};

// The three starting points callers fill in.
managedLoopConfig generationLoopDefaults();
managedLoopConfig improvementLoopDefaults();
managedLoopConfig repairLoopDefaults();

// Copies what a generation run's options say of its loop drives: OMC, the
// tick count, the tick time limit, the progress callback and the run log.
void takeRunOptions(managedLoopConfig& cfg, const Options& opts);

// A drive's outcome: the steps, the last state a successful tick returned
// (empty when none; its Goal is not kept, it stays in the loop's state
// file), and the error that ended the drive, if any.
struct loopDriveResult {
  Result result;
  loop::State state;
  std::optional<base::Error> error;
};

// The operations the driver needs of a Manager (a seam for tests).
class loopTicker {
 public:
  virtual ~loopTicker() = default;
  virtual loop::LoopResult Load(const std::string& id) = 0;
  virtual loop::LoopResult Tick(const std::string& id) = 0;
  virtual base::WriterPtr stdoutWriter() const = 0;
  virtual void setStdout(base::WriterPtr w) = 0;
};

// Creates loop LoopID and drives it. The Result holds this call's steps only.
// The goal is handed on to the loop, not kept: it may be large.
loopDriveResult runManagedSkillLoop(managedLoopConfig cfg);

// Drives an existing loop with a Manager the caller made (its Timeout already
// set), appending to result.
loopDriveResult runManagedLoopTicks(loop::Manager& mgr, Result result, const managedLoopConfig& cfg);
loopDriveResult runManagedLoopTicks(loopTicker& ticker, Result result, const managedLoopConfig& cfg);

// Drives a loop that was just sent back to its execute phase for a repair
// (repairLoopDefaults with the run's settings) until execute is done. The
// error names the repair: "<what> loop failed: %w", or "<what> phase did not
// complete; status=%s phase=%s" when the drive ended still in execute.
loopDriveResult driveRepairLoop(loop::Manager& mgr, Result result, const Options& opts, const std::string& skillDir,
                                const std::string& loopID, const std::string& loopStateDir,
                                const std::string& claudeBin, const std::string& what);

// The state is "completed", or "running" in a phase other than phase.
bool repairPhaseAdvanced(const loop::State& state, const std::string& phase);

// Lower-cased; a-z, 0-9, "-" and "_" kept, every other character (a dot
// included) one "-"; "-" and "_" trimmed from both ends; "skill" when empty.
std::string sanitizeLoopID(const std::string& text);

// The pause between ticks (500 ms); tests replace it (null restores it).
void setLoopPauseForTesting(std::function<void(base::Duration)> pause);

}  // namespace tarnwick::generate
