// Repair of failed final gates through the generation loop's execute phase.
#include "base/format.h"
#include "generate/events.h"
#include "generate/final_gates.h"
#include "generate/loop_driver.h"

namespace tarnwick::generate {

// Alternates gate runs with repairs until the gates pass or the budget is used up. Gates that
// still fail at the end are no error: they come back as failed steps, which the caller must check.
// An error means that the repair itself could not be requested or driven.
RunResult runFinalSkillGatesWithRepair(Result result, const std::string& skillDir, const std::string& loopID,
                                       const std::string& loopStateDir, const std::string& claudeBin,
                                       const Options& opts) {
  const int64_t budget = effectiveFinalGateRepairCycles(opts.FinalGateRepairCycles);
  const runlog::Logger& log = opts.Logger;
  int64_t repairs = 0;
  for (;;) {
    finalGateReport report = runFinalSkillGateReport(skillDir, log);
    // Tested before the count goes up, so a budget of 2 allows two repairs and three gate runs,
    // and a budget of 0 just one gate run.
    if (report.Passed() || repairs >= budget) {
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

    ++repairs;
    const std::string feedback = buildFinalGateRepairFeedback(report.Steps, repairs, budget);
    const std::string step = base::Sprintf("final-repair-%d", repairs);
    const runlog::Fields where = {{"skill_dir", skillDir}, {"loop_id", loopID}, {"loop_state_dir", loopStateDir}};
    runlog::Fields startFields = where;
    startFields["attempt"] = repairs;
    startFields["max_repairs"] = budget;
    startFields["feedback"] = feedback;
    logStepStart(log, step, "requesting final gate repair", startFields);

    auto mgr = loop::NewManagerWithResolver(loopStateDir, loop::NewSystemExecutorResolver(claudeBin));
    if (!mgr) {
      base::Error err = base::Errorf("create final gate repair loop manager: %w", mgr.error());
      logStepResult(log, step, false, "", err, where);
      return {std::move(result), err};
    }
    (*mgr)->Timeout = opts.Timeout;
    // Puts the existing loop back into its execute phase with the feedback; this has to succeed
    // before driveRepairLoop has anything to run.
    loop::LoopResult reopened = (*mgr)->RequestRepair(loopID, feedback, "execute");
    if (!reopened.ok()) {
      base::Error err = base::Errorf("request final gate repair: %w", *reopened.error);
      logStepResult(log, step, false, "", err, where);
      return {std::move(result), err};
    }
    runlog::Fields doneFields = where;
    doneFields["attempt"] = repairs;
    doneFields["max_repairs"] = budget;
    logStepResult(log, step, true, feedback, std::nullopt, doneFields);
    // Passed here says that the repair was requested, not that it worked; the gate run of the next
    // pass decides that.
    result.Steps.push_back({step, true, feedback});

    loopDriveResult drive =
        driveRepairLoop(**mgr, std::move(result), opts, skillDir, loopID, loopStateDir, claudeBin, "final gate repair");
    // Result was moved into the driver, so it is taken back before the error is looked at;
    // otherwise an early return would lose the steps recorded so far.
    result = std::move(drive.result);
    if (drive.error) return {std::move(result), *drive.error};
  }
}

}  // namespace tarnwick::generate
