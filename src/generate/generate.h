// The skill generation and improvement engine: the options of one run, the
// steps every pipeline records, and the rule that decides which steps failed.
//
// A failed check is a step, not an error: a gate, a claude run inside a step,
// a probe, an audit or a review that does not pass is recorded as a
// StepResult with Passed false and its captured text. An error is returned
// only for conditions that end a run. Callers judge a run by both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "runlog/runlog.h"

namespace tarnwick::realtask {
struct DetectionResult;
}

namespace tarnwick::generate {

// The brainstorm probe's report (defined with the probe).
struct BrainstormProbeReport;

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
  std::string SkillsDir;    // empty: ~/.claude/skills
  std::string ClaudeBin;    // empty: "claude" on the search path
  bool SkipVerify = false;
  base::Duration Timeout{0};  // each direct claude run and each loop tick
  bool SkipBrainstormProbe = false;
  base::Duration BrainstormProbeTimeout{0};
  int64_t BrainstormProbeWorkers = 0;
  BrainstormReviewFunc BrainstormReview;                       // absent: no review
  std::shared_ptr<generate::BrainstormProbeReport> BrainstormProbeReport;  // set by the pipeline after a probe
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

}  // namespace tarnwick::generate
