// The skill generation and improvement engine, as the command layer sees it:
// the options of one run, the steps every pipeline records and the rule that
// decides which steps failed, the five modes with their defaults, and the
// entry points of generation, improvement and the self-iteration loop.
// Everything else of the engine is internal (internal.h and the headers in
// pipelines/, stages/ and records/).
//
// A failed check is a step, not an error: a gate, a claude run inside a step,
// a probe, an audit or a review that does not pass is recorded as a
// StepResult with Passed false and its captured text. An error is returned
// only for conditions that end a run. Callers judge a run by both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "runlog/runlog.h"

namespace tarnwick::realtask {
struct DetectionResult;
}

namespace tarnwick::generate {

// --- The brainstorm probe's report --------------------------------------------

struct BrainstormProbeWorker {
  std::string Role;
  bool Passed = false;
  int64_t DurationMillis = 0;
  std::string Error;
  std::vector<std::string> Artifacts;
  std::vector<std::string> Commands;
  std::vector<std::string> Findings;
  std::vector<std::string> Assumptions;
  std::vector<std::string> OpenQuestions;
  std::vector<std::string> Recommendations;
};

struct BrainstormProbeSummary {
  std::string ValidatedUnderstanding;
  std::string RecommendedApproach;
  std::vector<std::string> KeyRequirements;
  std::vector<std::string> Risks;
  std::vector<std::string> OpenQuestions;
  std::vector<std::string> AcceptanceChecks;
};

// What the probe found, read by the review question, the loop goal and the
// manifest; its documents are written by writeBrainstormProbeArtifact.
struct BrainstormProbeReport {
  std::string Schema = "tarnwick.brainstorm-probe/v1";
  std::string SkillName;
  std::string Description;
  std::string ProbeDir;
  base::Time StartedAt;
  base::Time CompletedAt;
  int64_t DurationMillis = 0;
  std::vector<BrainstormProbeWorker> Workers;
  BrainstormProbeSummary Summary;
  std::map<std::string, std::string> RawOutputs;  // role -> raw output

  // One line for the run log and the progress display.
  std::string ProgressSummary() const;
};

// --- Options and outcome of one generation run ----------------------------------

// The user's answer to the brainstorm review.
struct BrainstormReviewDecision {
  bool Proceed = false;                // false cancels the generation
  std::string AdditionalInstructions;  // appended to the description when not blank
};

// Progress of a pipeline: the phase or stage, the tick count or real-task
// round (0 where none applies), a one-line detail and a next-step hint (may
// be empty).
using ProgressFunc = std::function<void(const std::string& phase, int64_t number, const std::string& detail,
                                        const std::string& next)>;
using BrainstormReviewFunc = std::function<base::Result<BrainstormReviewDecision>(const BrainstormProbeReport&)>;
// Gives the chosen real-task working directory.
using RealTaskWorkdirPromptFunc = std::function<base::Result<std::string>(const realtask::DetectionResult&)>;

// The options of one generation run. The command fills it; each pipeline
// applies its defaults to its own copy where a field is zero, negative or
// empty. Durations are nanosecond counts.
struct Options {
  std::string Name;         // required; the skill directory is SkillsDir/Name
  std::string Description;  // required
  std::string SkillsDir;    // empty: <Claude directory>/skills
  std::string ClaudeBin;    // empty: "claude" on the search path
  bool SkipVerify = false;
  base::Duration Timeout{0};  // each direct claude run and each loop tick
  bool SkipBrainstormProbe = false;
  base::Duration BrainstormProbeTimeout{0};
  int64_t BrainstormProbeWorkers = 0;
  BrainstormReviewFunc BrainstormReview;                       // absent: no review
  // The probe's report, set by the pipeline after a probe (the field bears
  // its type's name).
  std::shared_ptr<generate::BrainstormProbeReport> BrainstormProbeReport;
  int64_t LoopMaxIters = 0;  // below 1: 25
  std::string LoopStateDir;  // empty: .claude/loops inside the skill
  ProgressFunc Progress;     // absent: no progress calls
  bool TestSkillEnabled = false;
  int64_t MaxQACycles = 0;
  int64_t EarlyExitThreshold = 0;
  bool Force = false;
  bool OMCEnabled = false;
  int64_t FinalGateRepairCycles = 0;  // 0: 4; negative: no repair
  bool AdversarialRequired = false;
  runlog::Logger Logger;  // absent: no log events
  bool RealTaskEnabled = false;
  std::string RealTaskWorkdir;
  std::string InvocationWorkdir;
  int64_t RealTaskMaxRounds = 0;
  base::Duration RealTaskTimeout{0};
  bool RealTaskAllowBash = false;
  bool RealTaskAllowEdits = false;
  RealTaskWorkdirPromptFunc RealTaskWorkdirPrompt;  // absent: an undecided detection fails the stage
  std::string realTaskSelectedWorkdir;              // set by the real-task stage on its copy
};

// One recorded step. Step names are lower-case words joined by "-";
// numbered steps end in "-" and a decimal number.
struct StepResult {
  std::string Step;
  bool Passed = false;
  std::string Output;
  // The size of the whole output when Output keeps only the two ends of a
  // claude capture; -1 when Output is whole.
  int64_t WholeBytes = -1;
  // The byte length recorded as the step's output size.
  int64_t OutputBytes() const { return WholeBytes >= 0 ? WholeBytes : static_cast<int64_t>(Output.size()); }
};

// What a pipeline did: its skill directory (empty when the run stopped before
// it was known) and its steps in recording order; steps are only appended.
// A record, not base::Result<T>: a run's error travels beside it in RunResult.
struct Result {
  std::string SkillDir;
  std::vector<StepResult> Steps;

  // The names of the failed steps in step order (see failedStepNames).
  std::vector<std::string> FailedStepNames() const;
  // True when no step failed; an empty list passes.
  bool Passed() const;
};

// A pipeline's outcome: the steps recorded so far beside the error that ended
// the run, if any.
struct RunResult {
  Result result;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// The failed steps: every step that did not pass, except real-task round
// steps ("real-task-execute-", "real-task-audit-") when the first
// "real-task-summary" step passed, and QA cycle steps ("qa-cycle-") when the
// first "qa-passed" step passed. Prefixes are exact and case-sensitive.
std::vector<std::string> failedStepNames(const std::vector<StepResult>& steps);

// True when the first step named "real-task-summary" passed.
bool realTaskFailureWasRecovered(const std::vector<StepResult>& steps);

// The English text when the response language is exactly "en", else the
// Chinese one; asked at every call.
std::string uiText(const std::string& english, const std::string& chinese);

// --- The five modes -----------------------------------------------------------

enum class Mode { Legacy, TestSkill, Superpowers, OMCPipeline, Adversarial };

// What a mode applies where an option is zero or negative: one table, read by
// the pipelines, the manifest and the generate command.
struct ModeDefaults {
  Mode Kind;
  // The name the generate command chooses the mode by ("omc" for the OMC
  // pipeline) and the name the run log and the manifest report.
  std::string_view CommandName;
  std::string_view Name;
  // The time limit of each direct claude run (the legacy and test-driven
  // runs, the adversarial evaluator). The loop modes run their ticks without
  // a limit; for them it is only what the manifest records.
  base::Duration Timeout;
  int64_t LoopMaxIters;        // the recorded tick budget; 0: none recorded
  int64_t MaxQACycles;         // 0: the mode has no QA cycles
  int64_t EarlyExitThreshold;  // 0: the mode has no QA cycles
};

// Every mode, in the order of the enumeration.
const std::vector<ModeDefaults>& modeTable();
const ModeDefaults& defaultsOf(Mode mode);
// The mode a report name or a command name names; nothing for another name.
std::optional<Mode> modeNamed(std::string_view name);
std::optional<Mode> modeForCommand(std::string_view commandName);

// The generation pipelines. Each checks the skill name once, before any file
// is touched, and, once claude has been found, writes the generation
// manifest and then logs the end event on every way out; an exception inside
// a pipeline becomes its error.
RunResult Run(Options opts);  // the legacy mode: one direct claude run, then the gates
RunResult RunWithTestSkill(Options opts);
// Mode "omc-pipeline" when OMCEnabled, else "superpowers".
RunResult RunWithSuperpowers(Options opts);
// OMCEnabled on, TestSkillEnabled off, then RunWithSuperpowers.
RunResult RunWithOMCPipeline(Options opts);
// The OMC pipeline without its real-task stage, the isolated critic's
// review, then the real-task stage.
RunResult RunWithAdversarial(Options opts);

// --- Improvement and the self-iteration loop -------------------------------------

// The input of one improvement run, passed by value.
struct ImproveOptions {
  std::string Name;         // empty: the base name of the resolved directory
  std::string Description;  // blank: the goal uses the default objective
  std::string SkillDir;     // empty: Name is resolved under SkillsDir
  std::string SkillsDir;    // empty: <Claude directory>/skills
  std::vector<std::string> Logs;
  int64_t MaxLogBytes = 0;  // below 1: 262144
  std::string ClaudeBin;    // empty: "claude" on the search path
  int64_t LoopMaxIters = 0;  // below 1: 25 (by the driver)
  std::string LoopStateDir;  // empty: .claude/loops inside the skill
  bool OMCEnabled = false;
  ProgressFunc Progress;  // absent: no progress calls
  bool SkipVerify = false;
};

// Options of the self-iteration loop, passed by value.
struct SkillLoopOptions {
  std::string Name;  // empty: the skill directory's base name
  std::string Description;
  std::string SkillDir;
  std::string SkillsDir;
  std::vector<std::string> Logs;
  int64_t MaxLogBytes = 0;
  std::string ClaudeBin;
  int64_t LoopMaxIters = 0;
  std::string LoopStateDir;
  bool OMCEnabled = false;
  bool SkipVerify = false;
  int64_t Cycles = 1;
  bool DryRun = false;
  bool InitOnly = false;
  int64_t BudgetTokens = 200000;
  ProgressFunc Progress;  // absent: no progress calls
};

// The readiness audit of a skill's self-iteration kit.
struct SkillLoopAudit {
  std::string SkillDir;  // empty: never taken
  int Score = 0;
  std::string Level;
  std::vector<std::string> Checks;
  std::vector<std::string> Recommendations;
  bool HasLoopDoc = false;
  bool HasState = false;
  bool HasRunLog = false;
  bool HasBudget = false;
  bool HasSkill = false;
  bool HasContract = false;
  bool HasEvals = false;
  bool HasLoopStateDir = false;
  bool HasImprovementManifests = false;
  bool HasLastRun = false;
};

// One self-iteration cycle: one improvement run.
struct SkillLoopCycle {
  int64_t Number = 0;  // from 1
  base::Time StartedAt;
  base::Time CompletedAt;
  bool Passed = false;  // no error and no failed step
  generate::Result Result;  // the improvement run's record (the field bears its type's name)
  std::string Error;        // empty when none
};

struct SkillLoopResult {
  std::string SkillDir;  // empty when the skill was not found
  std::vector<std::string> Files;
  SkillLoopAudit Audit;  // the last one taken; empty SkillDir when none
  std::vector<SkillLoopCycle> Cycles;
  // Every cycle passed; no cycles passes.
  bool Passed() const;
};

struct SkillLoopRun {
  SkillLoopResult result;
  std::optional<base::Error> error;
};

// The kit, its audit, or Cycles improvement cycles (loop skill init, audit
// and run); the cycles stop at the first that does not pass.
SkillLoopRun RunSkillSelfLoop(SkillLoopOptions opts);

// The improve command: one cycle of the self-iteration loop, whose single
// improvement run is RunImproveExistingSkillOnce.
RunResult RunImproveExistingSkill(const ImproveOptions& opts);

}  // namespace tarnwick::generate
