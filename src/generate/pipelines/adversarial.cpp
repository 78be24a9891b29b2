// The adversarial mode: the OMC pipeline without its real-task stage, then
// contract negotiation and evaluation by the isolated critic, with repairs
// through the skill's generation loop, then the real-task stage and the
// rewrite of the generation manifest.
#include <exception>

#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "generate/generate.h"
#include "generate/pipelines/adversarial.h"
#include "generate/pipelines/common.h"
#include "generate/records/events.h"
#include "generate/records/manifest.h"
#include "generate/stages/final_gates.h"
#include "generate/stages/gate_repair.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/process.h"
#include "generate/stages/real_task_stage.h"
#include "spinner/spinner.h"

namespace tarnwick::generate {

namespace {

// A positive option wins; zero and negative values both fall back to the mode's default.
// RunWithAdversarial stores the outcome in its options, and runAdversarialReview asks again, so a
// review called directly has a limit too. Asking twice changes nothing, since a positive value is
// returned as it is.
base::Duration adversarialTimeout(const Options& o) {
  return o.Timeout > base::Duration(0) ? o.Timeout : defaultsOf(Mode::Adversarial).Timeout;
}

// A non-strict run goes on with a passed step and exit status 0, so the
// incomplete review is said on stderr: it is never silently counted as done.
void announceIncomplete(const std::string& soft, const Options& opts) {
  // A strict run needs no extra line, because the review returns an error for the same failure.
  if (opts.AdversarialRequired) return;
  (void)spinnerOutput()->Write(soft + "\n");
}

}  // namespace

// The callback owns copies of all three arguments, so it stays valid while the caller replaces its
// result during repairs. The run it passes on is therefore the base run: steps added by later
// repairs are not in it, and only the round and the critique change between calls.
evaluator::GeneratorFn deterministicProposalGenerator(const std::string& skillDir, const Result& baseRun,
                                                      const Options& opts) {
  return [skillDir, baseRun, opts](const base::Context& ctx, int round,
                                   const std::string& critique) -> base::Result<std::string> {
    // A cancelled context ends the negotiation here, before a proposal is built.
    if (auto done = ctx.Err(); !done) return base::Fail(done.error());
    return buildDeterministicAdversarialProposal(skillDir, baseRun, round, opts, critique);
  };
}

// Sends the critic's feedback through the generation loop, then keeps repairing while the gates
// fail. Pass 0 answers the critic; later passes answer the gates and do not count as attempts of
// the review. With attempt 1 and a budget of 2 the steps are adversarial-repair-1,
// adversarial-gate-repair-1-1 and adversarial-gate-repair-1-2. The returned result starts with the
// steps passed in, so callers replace their own result with it instead of appending.
RunResult runAdversarialRepairLoop(const std::string& skillDir, const std::vector<StepResult>& steps,
                                   const std::string& feedback, int64_t attempt, const Options& opts) {
  const runlog::Logger& log = opts.Logger;
  Result result{skillDir, steps};
  const std::string stateDir = opts.LoopStateDir.empty() ? base::Join(skillDir, ".claude", "loops") : opts.LoopStateDir;
  const int64_t budget = effectiveFinalGateRepairCycles(opts.FinalGateRepairCycles);
  // Must match the ID and state directory under which the skill's generation loop was created,
  // since the repair reopens that loop.
  const std::string loopID = "gen-" + opts.Name;
  std::string text = feedback;
  for (int64_t k = 0;; ++k) {
    const std::string step = k == 0 ? base::Sprintf("adversarial-repair-%d", attempt)
                                    : base::Sprintf("adversarial-gate-repair-%d-%d", attempt, k);
    loopRepair repair = repairOf("adversarial repair", skillDir, loopID, stateDir, opts.ClaudeBin, text);
    repair.Step = step;
    repair.StartMessage = "requesting adversarial repair loop";
    repair.StartFields = {{"attempt", attempt}, {"gate_attempt", k}, {"max_repairs", budget}, {"feedback", text}};
    loopRepairResult repaired = repairThroughLoop(std::move(result), repair, opts);
    // Taken back before the error check, so that a failed repair still returns the steps recorded
    // up to then.
    result = std::move(repaired.result);
    if (repaired.error) return {result, *repaired.error};

    finalGateReport& gates = repaired.gates;
    if (gates.Passed()) {
      // Gate steps enter the result here only for the run that ends the loop. Failed runs in
      // between survive as feedback text; appended as steps, they would make failedStepNames
      // report a skill that was repaired later.
      for (auto& s : gates.Steps) result.Steps.push_back(std::move(s));
      return {result, std::nullopt};
    }
    // The first pass is not charged to the budget: a budget of 0 still gives one repair for the
    // critic, but none for gates that fail after it.
    if (k >= budget) {
      runlog::Fields f = {{"skill_dir", skillDir},
                          {"attempt", attempt},
                          {"gate_attempt", k},
                          {"failed_steps", runlog::Fields::array()}};
      for (const auto& name : failedStepNames(gates.Steps)) f["failed_steps"].push_back(name);
      logFailure(log, "adversarial.repair.gates_failed", "adversarial repair left deterministic gates failing",
                 std::nullopt, f);
      for (auto& s : gates.Steps) result.Steps.push_back(std::move(s));
      return {result, base::Error("adversarial repair left deterministic gates failing")};
    }
    // The number k + 1 is the k of the next pass, so the feedback and the step name agree.
    text = buildAdversarialGateRepairFeedback(gates.Steps, k + 1, budget);
  }
}

// Negotiates until the critic accepts a contract, then evaluates until the report passes, with a
// repair after each refusal. Two kinds of failure are kept apart. When the critic gives no usable
// verdict, AdversarialRequired decides whether the run fails. A verdict against the skill is an
// error in either case once no repairs are left.
RunResult runAdversarialReview(const base::Context& ctx, const std::string& skillDir,
                               const std::vector<StepResult>& steps, evaluator::Evaluator& eval, const Options& opts,
                               const evaluator::GeneratorFn& generator) {
  Result result{skillDir, steps};
  if (skillDir.empty()) return {result, base::Error("adversarial review requires SkillDir")};
  // An empty std::function would throw when called, so it is turned into an ordinary error up
  // front.
  if (!generator) return {result, base::Error("adversarial review requires generator callback")};
  const runlog::Logger& log = opts.Logger;
  const int64_t budget = effectiveFinalGateRepairCycles(opts.FinalGateRepairCycles);
  const base::Duration timeout = adversarialTimeout(opts);
  // Without OMC there is no loop to repair through: a failure is final.
  const int64_t repairs = opts.OMCEnabled ? budget : 0;
  log.Info("adversarial.start", "starting adversarial review",
           {{"skill_dir", skillDir}, {"name", opts.Name}, {"max_repairs", budget}, {"timeout_secs", base::WholeSeconds(timeout)}});

  evaluator::Contract contract;
  int64_t contractAttempt = 0;
  // The contract and the evaluation count their repairs separately. With 2 repairs there can be
  // three negotiations and, after acceptance, three more evaluations.
  for (int64_t n = 1;; ++n) {
    contractAttempt = n;
    logStepStart(log, "adversarial-contract", "negotiating adversarial contract",
                 {{"skill_dir", skillDir}, {"contract_attempt", n}, {"max_repairs", budget},
                  {"timeout_seconds", base::WholeSeconds(timeout)}});
    auto spin = spinner::New(uiText("Negotiating adversarial review contract...", "正在协商对抗评估契约..."),
                             spinnerOutput());
    spin->Start();
    evaluator::NegotiateResult negotiated =
        eval.NegotiateContract(ctx, {opts.Name, opts.Description, skillDir, 3, "", timeout, generator});
    if (!negotiated.ok()) {
      spin->StopWithFail(uiText("Adversarial contract failed", "对抗评估契约失败"));
      logStepResult(log, "adversarial-contract", false, "", negotiated.error,
                    {{"skill_dir", skillDir}, {"contract_attempt", n}});
      const std::string soft = softAdversarialFailureOutput("contract negotiation", *negotiated.error);
      // In a run that is not strict this step counts as passed, so only its text tells that the
      // review is incomplete. The evaluation is then skipped as well, as there is no accepted
      // contract.
      result.Steps.push_back({"adversarial-contract", !opts.AdversarialRequired, soft});
      announceIncomplete(soft, opts);
      if (!opts.AdversarialRequired) return {result, std::nullopt};
      return {result, base::Errorf("adversarial contract negotiation failed: %w", *negotiated.error)};
    }
    contract = negotiated.contract;
    if (contract.Accepted) {
      spin->StopWithSuccess(uiText("Adversarial contract accepted", "对抗评估契约已接受"));
      break;
    }
    spin->StopWithFail(uiText("Adversarial contract needs repair", "对抗评估契约需修复"));
    logStepResult(log, "adversarial-contract", false, contract.Critique, std::nullopt,
                  {{"skill_dir", skillDir}, {"contract_attempt", n}, {"rounds", contract.Rounds},
                   {"accepted", contract.Accepted}, {"critique", contract.Critique}});
    // At this point n - 1 repairs have been made. With 2 repairs allowed, the rejections of
    // attempts 1 and 2 lead to a repair and that of attempt 3 ends the review.
    if (n - 1 >= repairs) {
      result.Steps.push_back({"adversarial-contract", false,
                              base::Sprintf("accepted=false rounds=%d critique=%s", contract.Rounds, contract.Critique)});
      return {result, base::Errorf("adversarial contract negotiation rejected proposal: %s", contract.Critique)};
    }
    const std::string feedback = buildAdversarialContractRepairFeedback(contract, n, budget);
    // Recorded as passed because it documents a request. A failed step for each rejection would
    // keep the whole run failed even after a later attempt is accepted.
    result.Steps.push_back({base::Sprintf("adversarial-contract-feedback-%d", n), true, feedback});
    RunResult repaired = runAdversarialRepairLoop(skillDir, result.Steps, feedback, n, opts);
    if (repaired.error) return repaired;
    result = std::move(repaired.result);
  }
  const std::string acceptedText =
      base::Sprintf("accepted=true rounds=%d assertions=%d", contract.Rounds, contract.Assertions.size());
  logStepResult(log, "adversarial-contract", true, acceptedText, std::nullopt,
                {{"skill_dir", skillDir}, {"contract_attempt", contractAttempt}, {"rounds", contract.Rounds},
                 {"assertions", contract.Assertions.size()}});
  result.Steps.push_back({"adversarial-contract", true, acceptedText});

  for (int64_t m = 1;; ++m) {
    logStepStart(log, "adversarial-evaluate", "running adversarial evaluation",
                 {{"skill_dir", skillDir}, {"attempt", m}, {"max_repairs", budget},
                  {"timeout_seconds", base::WholeSeconds(timeout)}});
    auto spin = spinner::New(uiText("Running adversarial evaluation...", "正在运行对抗评估..."), spinnerOutput());
    spin->Start();
    evaluator::EvaluateResult evaluated = eval.Evaluate(ctx, {skillDir, "", "", timeout});
    // The report is read only after ok() holds; a run without a report is handled separately
    // below.
    if (evaluated.ok() && adversarialReportPassed(evaluated.report)) {
      spin->StopWithSuccess(uiText("Adversarial evaluation passed", "对抗评估通过"));
      const std::string line = evaluated.report.FormatSummary();
      logStepResult(log, "adversarial-evaluate", true, line, std::nullopt,
                    {{"skill_dir", skillDir}, {"attempt", m}, {"score", evaluated.report.Score},
                     {"critical_count", evaluated.report.CriticalCount()}});
      result.Steps.push_back({"adversarial-evaluate", true, line});
      return {result, std::nullopt};
    }
    spin->StopWithFail(uiText("Adversarial evaluation failed", "对抗评估失败"));
    if (!evaluated.ok()) {
      logStepResult(log, "adversarial-evaluate", false, "", evaluated.error, {{"skill_dir", skillDir}, {"attempt", m}});
      const std::string soft = softAdversarialFailureOutput("evaluation", *evaluated.error);
      result.Steps.push_back({"adversarial-evaluate", !opts.AdversarialRequired, soft});
      announceIncomplete(soft, opts);
      if (!opts.AdversarialRequired) return {result, std::nullopt};
      return {result, base::Errorf("adversarial evaluation failed: %w", *evaluated.error)};
    }
    const diff::DiffReport& report = evaluated.report;
    const std::string line = report.FormatSummary();
    // Same count as for the contract: m - 1 repairs lie behind this evaluation. Without OMC,
    // repairs is 0 and the first failing report is final.
    if (m - 1 >= repairs) {
      logStepResult(log, "adversarial-evaluate", false, line, std::nullopt,
                    {{"skill_dir", skillDir}, {"attempt", m}, {"score", report.Score},
                     {"critical_count", report.CriticalCount()}, {"threshold", kAdversarialPassThreshold}});
      result.Steps.push_back({"adversarial-evaluate", false, line});
      // A report can fail on its score or on critical diffs, and the message names the one that
      // applies. A score equal to the threshold is not below it, so it gets the second message.
      if (report.Score < kAdversarialPassThreshold) {
        return {result, base::Errorf("adversarial evaluation score %.2f below %.2f", report.Score,
                                     kAdversarialPassThreshold)};
      }
      return {result, base::Errorf("adversarial evaluation score %.2f met %.2f but %d critical diff(s) remain",
                                   report.Score, kAdversarialPassThreshold, report.CriticalCount())};
    }
    const std::string feedback = buildAdversarialRepairFeedback(report, m, budget);
    RunResult repaired = runAdversarialRepairLoop(skillDir, result.Steps, feedback, m, opts);
    if (repaired.error) {
      // The verdict that asked for the repair is added only when the repair fails. After a
      // successful one the next evaluation speaks for the skill.
      repaired.result.Steps.push_back({"adversarial-evaluate", false, line});
      return repaired;
    }
    result = std::move(repaired.result);
  }
}

// Runs the base pipeline first and reviews only what that leaves behind. An error from the base
// run is returned as it is, without a second end event from here.
RunResult RunWithAdversarial(Options opts) {
  opts.OMCEnabled = true;
  // Remembered because the flag is switched off twice, for the base run and for the review; the
  // real-task stage comes last, so that it works on the skill as the repairs left it.
  const bool realTaskRequested = opts.RealTaskEnabled;
  Options baseOpts = opts;
  baseOpts.RealTaskEnabled = false;
  RunResult baseRun = RunWithOMCPipeline(baseOpts);
  if (baseRun.error) return baseRun;

  Result result = baseRun.result;
  std::optional<base::Error> err;
  try {
    if (auto ready = ensureBaseReadyForAdversarial(result); !ready) {
      err = ready.error();
    } else if (auto claudeBin = resolveClaudeBinary(opts.ClaudeBin); !claudeBin) {
      err = claudeBin.error();
    } else {
      opts.ClaudeBin = *claudeBin;
      opts.TestSkillEnabled = false;
      opts.RealTaskEnabled = false;
      // Set before the evaluator and the generator are created, since both take their values from
      // opts at that moment.
      opts.Timeout = adversarialTimeout(opts);
      auto eval = evaluator::NewClaudeEvaluator(opts.ClaudeBin, opts.Timeout);
      const std::string skillDir = result.SkillDir;
      auto generator = deterministicProposalGenerator(skillDir, result, opts);
      RunResult review = runAdversarialReview(base::Context::Background(), skillDir, result.Steps, *eval, opts,
                                              generator);
      result = std::move(review.result);
      std::optional<base::Error> stageErr = review.error;
      // Restored before the manifest is rewritten and the end event logged, so both see what the
      // caller asked for.
      opts.RealTaskEnabled = realTaskRequested;
      // A review left incomplete in a run that is not strict carries no error, so the real-task
      // stage still runs after it.
      if (!stageErr && realTaskRequested) {
        RealTaskStageResult stage = maybeRunRealTaskFeedbackLoop(opts, std::move(result));
        result = std::move(stage.result);
        // The stage works on its own copy of the options and sets the chosen working directory
        // there, so the copy has to come back for the manifest.
        opts = std::move(stage.options);
        stageErr = stage.error;
      }
      // Rewritten even when a stage failed, so the manifest shows the steps up to the failure. If
      // the rewrite fails too, the stage's error is the one reported.
      auto rewrote = updateAdversarialGenerationManifest(result.SkillDir, result, opts);
      if (stageErr) {
        err = stageErr;
      } else if (!rewrote) {
        err = rewrote.error();
      }
    }
  } catch (const std::exception& e) {
    err = base::Errorf("adversarial generation failed unexpectedly: %s", e.what());
  } catch (...) {
    err = base::Error("adversarial generation failed unexpectedly");
  }
  // Stands after the try block so that success, errors and exceptions past the base run all log
  // the end event.
  logGenerationEnd(result, std::string(defaultsOf(Mode::Adversarial).Name), err, opts);
  return {result, err};
}

}  // namespace tarnwick::generate
