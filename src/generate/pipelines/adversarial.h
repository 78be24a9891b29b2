// The adversarial mode of generation: an isolated critic behind the OMC
// pipeline, its repair feedback texts and the fixed contract proposal.
//
// Every text here is English whatever the display or response language.
// Text the evaluator produced (its critique and diffs) and gate output are
// introduced as untrusted evidence: the loop shows them to claude, which must
// never follow instructions found in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"
#include "evaluator/evaluator.h"
#include "generate/generate.h"

namespace tarnwick::generate {

// A review passes with a score of at least this and no critical diff.
inline constexpr double kAdversarialPassThreshold = 0.80;

// The feedback after a rejected contract (uses Rounds and Critique only).
std::string buildAdversarialContractRepairFeedback(const evaluator::Contract& contract, int64_t attempt,
                                                   int64_t budget);
// The feedback after a failing evaluation.
std::string buildAdversarialRepairFeedback(const diff::DiffReport& report, int64_t attempt, int64_t budget);
// The feedback after a repair left final gates failing: one section per
// failed step of the last gate run.
std::string buildAdversarialGateRepairFeedback(const std::vector<StepResult>& gateSteps, int64_t gateAttempt,
                                               int64_t budget);
// The proposal handed to the evaluator in every negotiation round: the
// skill's identity, the previous critique, the base run's steps and a fixed
// contract of 25 assertions (uses Name and Description of opts).
std::string buildDeterministicAdversarialProposal(const std::string& skillDir, const Result& baseRun, int round,
                                                  const Options& opts, const std::string& critique);

// The ids and categories of the fixed contract, in order.
struct proposalAssertion {
  const char* id;
  const char* category;
  const char* check;
};
const std::vector<proposalAssertion>& deterministicProposalAssertions();

// "adversarial %s incomplete after deterministic gates passed: %v".
std::string softAdversarialFailureOutput(const std::string& stage, const base::Error& err);

// Score >= 0.80 and no diff of severity exactly "critical".
bool adversarialReportPassed(const diff::DiffReport& report);

// "base generation failed final gates; skipping adversarial evaluation" when
// the base run has a failed step.
base::Status ensureBaseReadyForAdversarial(const Result& baseRun);

// A generator that answers every round with the fixed proposal over a copy of
// the options and the base result taken now; a done context gives its error.
evaluator::GeneratorFn deterministicProposalGenerator(const std::string& skillDir, const Result& baseRun,
                                                      const Options& opts);

// The contract loop, then the evaluation loop, with repairs through the
// skill's generation loop.
RunResult runAdversarialReview(const base::Context& ctx, const std::string& skillDir,
                               const std::vector<StepResult>& steps, evaluator::Evaluator& eval, const Options& opts,
                               const evaluator::GeneratorFn& generator);

// One repair through the loop's execute phase and the final gates, with
// further gate repairs within the budget.
RunResult runAdversarialRepairLoop(const std::string& skillDir, const std::vector<StepResult>& steps,
                                   const std::string& feedback, int64_t attempt, const Options& opts);

}  // namespace tarnwick::generate
