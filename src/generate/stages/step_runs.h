// The one way a child run becomes a step: the "step.start" event, the run
// under its spinner, the "step.finish" event, then the step itself. Every
// scaffold, direct claude run and gate of the pipelines goes through here, so
// no run can miss an event or its step.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "generate/generate.h"
#include "generate/stages/process.h"
#include "runlog/runlog.h"

namespace tarnwick::generate {

struct recordedStep {
  std::string Step;
  std::string StartMessage;
  runlog::Fields Fields;       // on both events
  runlog::Fields StartFields;  // added to the start event only; may be null
  // False: a failed run is logged but not recorded, because the caller ends
  // the run with an error instead (the scaffold steps).
  bool RecordFailure = true;
};

// Runs run and records it into steps as s says; gives the run's outcome.
runOutput runRecordedStep(const runlog::Logger& log, const recordedStep& s, std::vector<StepResult>& steps,
                          const std::function<runOutput()>& run);

// The scaffold step: create of name under skillsDir (runCreateWithSpinner)
// with the fields skill_dir and skills_dir, recorded only when it passed: a
// failed scaffold ends the caller's run with an error.
runOutput runScaffoldStep(const runlog::Logger& log, const std::string& step, const std::string& startMessage,
                          const std::string& name, const std::string& skillsDir, std::vector<StepResult>& steps);
// The scaffold step when its directory could not be claimed, so create never
// ran: logged as runScaffoldStep logs a failed create, with err; gives err.
base::Error failScaffoldStep(const runlog::Logger& log, const std::string& step, const std::string& startMessage,
                             const std::string& name, const std::string& skillsDir, std::vector<StepResult>& steps,
                             const base::Error& err);

// One gate: a run of the tool itself on the skill.
struct gateStep {
  std::string Step;
  std::vector<std::string> Args;
  std::string StartMessage;
  std::string SpinnerText;  // empty: "Running <Step>..." in the response language
};

// Runs the gates in order, each a recorded step with the fields skill_dir and
// args, and stops after the first that fails. True when every gate passed.
bool runGates(const runlog::Logger& log, const std::string& skillDir, const std::vector<gateStep>& gates,
              std::vector<StepResult>& steps);

}  // namespace tarnwick::generate
