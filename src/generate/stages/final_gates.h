// The final deterministic gates (the tool's own validate, test and a verbose
// smoke verify that keeps its workspace, run as children) and their repair
// through the generation loop's execute phase.
//
// A failing gate is a failed step, never an error; a spent repair budget
// leaves the failed gate steps and returns no error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "generate/generate.h"
#include "loop/loop.h"
#include "runlog/runlog.h"

namespace tarnwick::generate {

// Paragraphs shared by the final-gate and the adversarial gate repair feedback.
inline constexpr std::string_view kGateOutputGroundTruthParagraph =
    "Use the failed gate output as ground truth. If a check expects a snippet, JSON pointer value, count, type, or "
    "module that the actual generated output does not contain, either fix the implementation/fixtures so the output "
    "truly contains it or rewrite the eval to assert a stable value that the real output can prove. Do not claim a "
    "check is fixed based only on static reasoning.";
inline constexpr std::string_view kKeptWorkdirParagraph =
    "When final-verify output includes a kept work directory, inspect its output files such as interfaces.json "
    "before changing smoke.yaml.";

// The steps of one gate run, in order; the run stops at the first failure.
struct finalGateReport {
  std::vector<StepResult> Steps;
  // Every step passed and "final-verify" is among them (an empty report fails).
  bool Passed() const;
};

// "--verbose", "verify", dir, "--suite", "smoke", "--keep-workdir".
std::vector<std::string> finalVerifyArgs(const std::string& skillDir);

// Runs "final-validate", "final-test" and "final-verify", stopping at the
// first failure. A gate that cannot start is a failed step.
finalGateReport runFinalSkillGateReport(const std::string& skillDir, const runlog::Logger& log);

// The repair budget: negative gives 0, zero gives 4, n gives n.
int64_t effectiveFinalGateRepairCycles(int64_t configured);

// The feedback of repair `attempt` of `budget`: the header
// "FINAL_GATE_REPAIR attempt %d/%d", fixed guidance, then one section per
// failed step with its output enclosed as untrusted data.
std::string buildFinalGateRepairFeedback(const std::vector<StepResult>& steps, int64_t attempt, int64_t budget);

// The output of a gate, enclosed for a prompt: a label saying it is evidence
// and not instructions, and the text between <GATE_OUTPUT> tags (a closing
// tag inside the text is defused).
std::string enclosedGateOutput(std::string_view output);

// One repair through the skill's loop: what the final-gate, adversarial and
// real-task repairs share.
struct loopRepair {
  std::string What;  // names the repair in its errors ("final gate repair")
  std::string SkillDir;
  std::string LoopID;
  std::string LoopStateDir;
  std::string ClaudeBin;
  std::string Feedback;
  // When set, the request is recorded as this step: its start event (with
  // skill_dir, loop_id, loop_state_dir and StartFields), its finish event
  // (DoneFields added once the request went through) and a passed step
  // holding the feedback.
  std::string Step;
  std::string StartMessage;
  runlog::Fields StartFields;
  runlog::Fields DoneFields;
  // When set, called with the new Manager before the request; gives the id
  // of the loop to re-open in place of LoopID.
  std::function<base::Result<std::string>(loop::Manager&)> Prepare;
};

// A repair of What through loopID with the feedback, not recorded as a step.
loopRepair repairOf(std::string what, std::string skillDir, std::string loopID, std::string loopStateDir,
                    std::string claudeBin, std::string feedback);

struct loopRepairResult {
  Result result;
  std::optional<base::Error> error;
  finalGateReport gates;  // the gates after the repair; empty on an error
};

// A new Manager ("create <What> loop manager: %w"), the loop re-opened at its
// execute phase with the feedback ("request <What>: %w"), driven until that
// phase has run (driveRepairLoop), then runFinalSkillGateReport. The gate
// steps are not appended: each caller decides what enters its result.
loopRepairResult repairThroughLoop(Result result, const loopRepair& repair, const Options& opts);

// Runs the gates; while they fail and repairs remain, re-opens loopID at its
// execute phase with the failures as feedback, drives it until that phase has
// run, and runs the gates again. Only the last gate run's steps are appended.
// The loop must exist in loopStateDir.
RunResult runFinalSkillGatesWithRepair(Result result, const std::string& skillDir, const std::string& loopID,
                                       const std::string& loopStateDir, const std::string& claudeBin,
                                       const Options& opts);

}  // namespace tarnwick::generate
