// The real-task stage of generation: choose a project directory, let claude
// carry out the user's request there with the new skill, audit the outcome,
// and feed a failed audit back into the skill's loop as repair feedback, up
// to a round budget; a summary is left in the project directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "generate/generate.h"
#include "realtask/realtask.h"

namespace tarnwick::generate {

// The real-task operations the stage sequences, and the repair between
// rounds (a seam for tests; the default forwards to realtask and to
// runRealTaskRepairLoop).
class realTaskOperations {
 public:
  virtual ~realTaskOperations() = default;
  virtual realtask::DetectionResult DetectWorkdir(const std::string& description, const std::string& invocationDir,
                                                  const std::string& explicitDir, const std::string& skillDir,
                                                  const std::string& claudeBin, base::Duration timeout);
  virtual realtask::ExecutionOutcome RunExecution(const std::string& skillName, const std::string& skillDir,
                                                  const std::string& description, const std::string& workdir,
                                                  int round, const std::string& roundDir,
                                                  const std::string& claudeBin, base::Duration timeout,
                                                  bool allowBash, bool allowEdits);
  virtual realtask::AuditOutcome RunAudit(const realtask::AuditInput& input);
  virtual std::string BuildRepairFeedback(const std::string& skillName, const std::string& description,
                                          const std::string& workdir, int attempt, int maxAttempts,
                                          const realtask::RoundResult& round);
  virtual base::Result<std::string> WriteSummary(const std::string& root, const std::string& skillName,
                                                 const std::vector<realtask::RoundResult>& rounds, bool passed,
                                                 const std::string& stopReason);
  virtual RunResult Repair(Result result, const std::string& feedback, const std::string& loopID,
                           const Options& opts, const std::string& loopStateDir, int64_t round);
};

// The stage's outcome: the steps (also beside an error), the options with
// ClaudeBin resolved when it was blank and realTaskSelectedWorkdir once a
// directory was chosen, and the error that ended the stage, if any.
struct RealTaskStageResult {
  Result result;
  Options options;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

RealTaskStageResult maybeRunRealTaskFeedbackLoop(Options opts, Result result);
RealTaskStageResult maybeRunRealTaskFeedbackLoop(Options opts, Result result, realTaskOperations& ops);

// The legacy pipeline's stand-in for the stage: a passed "real-task-skip"
// step (logged with the mode) when the stage is on; nothing when it is off.
Result skipRealTaskFeedbackForMode(Result result, const std::string& mode, const std::string& reason,
                                   const Options& opts);

// Re-opens loopID at "execute" with the feedback (or starts a loop of its own
// when loopID cannot be loaded), drives it until that phase has run and runs
// the final gates. No error means the repair was accepted.
RunResult runRealTaskRepairLoop(Result result, const std::string& feedback, const std::string& loopID,
                                const Options& opts, const std::string& loopStateDir, int64_t round);

std::string buildRealTaskRepairGoal(const std::string& name, const std::string& description,
                                    const std::string& skillDir, const std::string& feedback);

// "real-task-repair-<clean name>-<NN>-<UTC stamp>".
std::string realTaskRepairLoopID(const std::string& name, int64_t round, base::Time now);

// Helpers of the stage's texts.
std::string realTaskDetectionSummary(const realtask::DetectionResult& d);
std::string realTaskExecutionSummary(int64_t round, int64_t rounds, bool passed, const realtask::ExecutionResult& e);
std::string realTaskAuditSummary(int64_t round, int64_t rounds, bool passed, const realtask::Report& r);
std::vector<std::string> realTaskIssueSummaries(const std::vector<realtask::ReportIssue>& issues);
std::vector<std::string> realTaskFailedRounds(const std::vector<realtask::RoundResult>& rounds);
std::string realTaskAuditNextAction(bool passed, int64_t round, int64_t rounds);
std::string firstFeedbackLine(const std::vector<std::string>& lines);
void emitProgress(const Options& opts, const std::string& phase, int64_t number, const std::string& detail,
                  const std::string& next);

}  // namespace tarnwick::generate
