// The driver over a real loop Manager.
#include "base/format.h"
#include "base/paths.h"
#include "generate/records/events.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/process.h"
#include "spinner/spinner.h"

namespace tarnwick::generate {

namespace {

// Forwards to a Manager held by reference, which must outlive this object. Through it the drive in
// managed_loop_ticks.cpp works on a real Manager and on a test's fake alike.
class managerTicker : public loopTicker {
 public:
  explicit managerTicker(loop::Manager& m) : m_(m) {}
  loop::LoopResult Load(const std::string& id) override { return m_.Load(id); }
  loop::LoopResult Tick(const std::string& id) override { return m_.Tick(id); }
  base::WriterPtr stdoutWriter() const override { return m_.Stdout; }
  // Changes the Manager's own writer, so the silencing during a tick also affects anyone else
  // using that Manager.
  void setStdout(base::WriterPtr w) override { m_.Stdout = std::move(w); }

 private:
  loop::Manager& m_;
};

}  // namespace

loopDriveResult runManagedLoopTicks(loop::Manager& mgr, Result result, const managedLoopConfig& cfg) {
  managerTicker ticker(mgr);
  // The argument is a loopTicker, so this picks the other overload and doesn't call itself.
  return runManagedLoopTicks(ticker, std::move(result), cfg);
}

// Call it after a preset has been chosen: it overwrites the tick count and time limit but leaves
// StopAfterPhase, SuperpowersEnabled and StartMessage as the preset set them.
void takeRunOptions(managedLoopConfig& cfg, const Options& opts) {
  cfg.OMCEnabled = opts.OMCEnabled;
  cfg.MaxIterations = opts.LoopMaxIters;
  cfg.Timeout = opts.Timeout;
  cfg.Progress = opts.Progress;
  cfg.Logger = opts.Logger;
}

loopDriveResult driveRepairLoop(loop::Manager& mgr, Result result, const Options& opts, const std::string& skillDir,
                                const std::string& loopID, const std::string& loopStateDir,
                                const std::string& claudeBin, const std::string& what) {
  managedLoopConfig cfg = repairLoopDefaults();
  cfg.SkillDir = skillDir;
  cfg.LoopID = loopID;
  cfg.LoopStateDir = loopStateDir;
  cfg.ClaudeBin = claudeBin;
  takeRunOptions(cfg, opts);
  loopDriveResult drive = runManagedLoopTicks(mgr, std::move(result), cfg);
  // The error is checked first because the state beside it may be from an earlier tick or empty.
  // Without an error the drive can still have used up its ticks in execute, which gives for
  // example "status=running phase=execute" and is turned into an error here.
  if (drive.error) {
    drive.error = base::Errorf("%s loop failed: %w", what, *drive.error);
  } else if (!repairPhaseAdvanced(drive.state, "execute")) {
    drive.error = base::Errorf("%s phase did not complete; status=%s phase=%s", what, drive.state.Status,
                               drive.state.Phase);
  }
  return drive;
}

// The configuration is a copy, so the goal can be moved out of it while the logger and the ids
// stay in use to the end.
loopDriveResult runManagedSkillLoop(managedLoopConfig cfg) {
  const runlog::Logger& log = cfg.Logger;
  const runlog::Fields where = {
      {"skill_dir", cfg.SkillDir}, {"loop_id", cfg.LoopID}, {"loop_state_dir", cfg.LoopStateDir}};
  const std::string loopDir = base::Join(cfg.LoopStateDir, cfg.LoopID);
  runlog::Fields startFields = where;
  startFields["loop_dir"] = loopDir;
  startFields["claude_bin"] = cfg.ClaudeBin;
  startFields["omc_enabled"] = cfg.OMCEnabled;
  startFields["superpowers"] = cfg.SuperpowersEnabled;
  logStepStart(log, "loop-start", "starting managed loop", startFields);

  Result result{cfg.SkillDir, {}};
  auto mgr = loop::NewManagerWithResolver(cfg.LoopStateDir, loop::NewSystemExecutorResolver(cfg.ClaudeBin));
  if (!mgr) {
    base::Error err = base::Errorf("create loop manager: %w", mgr.error());
    logStepResult(log, "loop-start", false, "", err, where);
    // When the Manager can't be made or the loop can't start, the failure is logged and returned
    // as an error, but no step is added to the result.
    return {std::move(result), loop::State{}, err};
  }
  (*mgr)->Timeout = cfg.Timeout;

  auto spin = spinner::New(cfg.StartMessage.empty() ? "Starting loop..." : cfg.StartMessage, spinnerOutput());
  spin->Start();
  loop::StartOptions opts;
  // The goal is empty or unspecified after this move; the ticks below don't read it from the
  // configuration.
  opts.Goal = std::move(cfg.Goal);
  opts.Pattern = "sequential";
  opts.Executor = "claude";
  opts.WorkDir = cfg.SkillDir;
  opts.SuperpowersEnabled = cfg.SuperpowersEnabled;
  opts.OMCEnabled = cfg.OMCEnabled;
  opts.VerifyExecutorSeparate = false;
  // The started state (goal included) is not kept over the ticks.
  if (loop::LoopResult started = (*mgr)->Start(cfg.LoopID, std::move(opts)); !started.ok()) {
    spin->StopWithFail("Loop start failed");
    base::Error err = base::Errorf("start loop: %w", *started.error);
    logStepResult(log, "loop-start", false, "", err, where);
    return {std::move(result), loop::State{}, err};
  }
  spin->StopWithSuccess(base::Sprintf("Loop started (%s)", cfg.LoopID));
  const std::string output = base::Sprintf("Started loop %q (state: %s)", cfg.LoopID, cfg.LoopStateDir);
  // Recorded before the drive so that "loop-start" comes ahead of the "loop-run" step the ticks
  // append.
  result.Steps.push_back({"loop-start", true, output});
  runlog::Fields done = where;
  done["loop_dir"] = loopDir;
  done["events_path"] = base::Join(loopDir, "events.jsonl");
  done["state_path"] = base::Join(loopDir, "state.json");
  logStepResult(log, "loop-start", true, output, std::nullopt, done);
  return runManagedLoopTicks(**mgr, std::move(result), cfg);
}

}  // namespace tarnwick::generate
