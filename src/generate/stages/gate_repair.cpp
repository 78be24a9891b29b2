// Repair through the generation loop's execute phase: the one sequence every
// repair takes, and the repair of failed final gates.
#include "generate/stages/gate_repair.h"

#include "base/format.h"
#include "generate/records/events.h"
#include "generate/stages/final_gates.h"
#include "generate/stages/managed_loop.h"

namespace tarnwick::generate {

// Leaves Step and Prepare empty: unless the caller sets them afterwards, the repair records no
// step and re-opens LoopID itself.
loopRepair repairOf(std::string what, std::string skillDir, std::string loopID, std::string loopStateDir,
                    std::string claudeBin, std::string feedback) {
  loopRepair r;
  r.What = std::move(what);
  r.SkillDir = std::move(skillDir);
  r.LoopID = std::move(loopID);
  r.LoopStateDir = std::move(loopStateDir);
  r.ClaudeBin = std::move(claudeBin);
  r.Feedback = std::move(feedback);
  return r;
}

// Takes the result by value and hands it back on every path, so a caller that moved its result in
// must take it from the return value even after an error. The gates run only once the drive has
// ended without an error.
loopRepairResult repairThroughLoop(Result result, const loopRepair& repair, const Options& opts) {
  const runlog::Logger& log = opts.Logger;
  const bool recorded = !repair.Step.empty();
  const runlog::Fields where = {
      {"skill_dir", repair.SkillDir}, {"loop_id", repair.LoopID}, {"loop_state_dir", repair.LoopStateDir}};
  // Moves result out, so nothing may use result after this call; it is called only in return
  // statements, and never once result has gone to the drive.
  auto fail = [&](base::Error err) {
    if (recorded) logStepResult(log, repair.Step, false, "", err, where);
    return loopRepairResult{std::move(result), std::move(err), {}};
  };
  if (recorded) {
    runlog::Fields start = where;
    // Copied over the shared fields, so a caller's key with the same name wins. A value that is
    // not an object adds nothing.
    if (repair.StartFields.is_object()) {
      for (const auto& [key, value] : repair.StartFields.items()) start[key] = value;
    }
    logStepStart(log, repair.Step, repair.StartMessage, start);
  }

  auto mgr = loop::NewManagerWithResolver(repair.LoopStateDir, loop::NewSystemExecutorResolver(repair.ClaudeBin));
  if (!mgr) return fail(base::Errorf("create %s loop manager: %w", repair.What, mgr.error()));
  (*mgr)->Timeout = opts.Timeout;
  std::string loopID = repair.LoopID;
  // Prepare gets the same manager that makes the request and drives the loop. Its failure ends the
  // repair before any loop is re-opened here.
  if (repair.Prepare) {
    auto prepared = repair.Prepare(**mgr);
    if (!prepared) return fail(prepared.error());
    loopID = *prepared;
  }
  loop::LoopResult reopened = (*mgr)->RequestRepair(loopID, repair.Feedback, "execute");
  if (!reopened.ok()) return fail(base::Errorf("request %s: %w", repair.What, *reopened.error));
  // The step passes as soon as the request is accepted. The drive or the gates can still fail
  // afterwards, and that does not change this step.
  if (recorded) {
    runlog::Fields done = where;
    if (repair.DoneFields.is_object()) {
      for (const auto& [key, value] : repair.DoneFields.items()) done[key] = value;
    }
    logStepResult(log, repair.Step, true, repair.Feedback, std::nullopt, done);
    result.Steps.push_back({repair.Step, true, repair.Feedback});
  }

  loopDriveResult drive = driveRepairLoop(**mgr, std::move(result), opts, repair.SkillDir, loopID,
                                          repair.LoopStateDir, repair.ClaudeBin, repair.What);
  // By now result has been moved into the drive, so both returns take it from drive.result.
  if (drive.error) return {std::move(drive.result), *drive.error, {}};
  return {std::move(drive.result), std::nullopt, runFinalSkillGateReport(repair.SkillDir, log)};
}

RunResult runFinalSkillGatesWithRepair(Result result, const std::string& skillDir, const std::string& loopID,
                                       const std::string& loopStateDir, const std::string& claudeBin,
                                       const Options& opts) {
  // The gates run once up front and once after each repair, so a budget of 4 allows at most five
  // runs, and a budget of 0 means one run without repair.
  const int64_t budget = effectiveFinalGateRepairCycles(opts.FinalGateRepairCycles);
  const runlog::Logger& log = opts.Logger;
  int64_t repairs = 0;
  finalGateReport report = runFinalSkillGateReport(skillDir, log);
  while (!report.Passed() && repairs < budget) {
    // Counted before use, so the first repair is final-repair-1 and its feedback says "attempt
    // 1/4" when the budget is 4. The feedback is built from the latest report, before the repair
    // replaces it.
    ++repairs;
    loopRepair repair = repairOf("final gate repair", skillDir, loopID, loopStateDir, claudeBin,
                                 buildFinalGateRepairFeedback(report.Steps, repairs, budget));
    repair.Step = base::Sprintf("final-repair-%d", repairs);
    repair.StartMessage = "requesting final gate repair";
    repair.StartFields = {{"attempt", repairs}, {"max_repairs", budget}, {"feedback", repair.Feedback}};
    // Leaves out the feedback, which the finish event already receives as the step's output.
    repair.DoneFields = {{"attempt", repairs}, {"max_repairs", budget}};
    loopRepairResult repaired = repairThroughLoop(std::move(result), repair, opts);
    // result was moved from in the call above and must be refilled before the error return or the
    // next round uses it.
    result = std::move(repaired.result);
    if (repaired.error) return {std::move(result), *repaired.error};
    report = std::move(repaired.gates);
  }
  // Also reached without any repair when the budget is 0; the attempt field is then 0.
  if (!report.Passed()) {
    runlog::Fields f = {{"skill_dir", skillDir},
                        {"attempt", repairs},
                        {"max_repairs", budget},
                        {"failed_steps", runlog::Fields::array()}};
    for (const auto& name : failedStepNames(report.Steps)) f["failed_steps"].push_back(name);
    logFailure(log, "final-gates.failed", "final deterministic gates failed after repair budget", std::nullopt, f);
  }
  // Only this last gate run enters the result; the outputs of the runs that
  // led to repairs live on in the repair steps' feedback.
  for (auto& s : report.Steps) result.Steps.push_back(std::move(s));
  return {std::move(result), std::nullopt};
}

}  // namespace tarnwick::generate
