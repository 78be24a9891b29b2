// The final deterministic gates (the tool's own validate, test and a verbose
// smoke verify that keeps its workspace, run as children) and the feedback
// that asks for their repair (the repair itself: gate_repair.h).
//
// A failing gate is a failed step, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "generate/generate.h"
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

}  // namespace tarnwick::generate
