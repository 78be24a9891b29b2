// The evaluator's two passes: contract negotiation and evaluation.
#include "evaluator/evaluator.h"

#include <memory>
#include <string>

#include "base/file_info.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "claudehome/claudehome.h"
#include "evaluator/internal.h"

namespace tarnwick::evaluator {

namespace {

constexpr const char* kPseudoToolFallbackCritique =
    "Evaluator repeatedly emitted pseudo tool calls while tools were disabled; generated a local fallback "
    "contract from standard skill quality gates.";

// The response file is a capture of claude's output; anything near this size
// is not one.
constexpr size_t kMaxResponseFileBytes = 256u << 20;

// Every call of the critic passes through here: secret values are masked in
// the prompt it gets (and so in a repair prompt that quotes an answer), in an
// error that quotes its output, and in the response file the command-line
// invoker keeps in the work directory. The answer itself comes back as the
// critic wrote it, to be parsed; the contract and the report made from it are
// masked before they are kept (maskedContract, maskedReport).
class maskingInvoker : public ClaudeInvoker {
 public:
  explicit maskingInvoker(ClaudeInvokerPtr inner) : inner_(std::move(inner)) {}

  base::Result<std::string> Invoke(const base::Context& ctx, const ClaudeRequest& req) override {
    claudehome::AddWorkDir(req.WorkDir);
    const base::Redactor secrets = claudehome::StandardRedactor();
    ClaudeRequest masked = req;
    masked.Prompt = secrets.Redact(req.Prompt);
    auto answer = inner_->Invoke(ctx, masked);
    if (!req.WorkDir.empty()) maskResponseFile(secrets, base::Join(req.WorkDir, ".adversarial", "response.txt"));
    if (!answer) return base::Fail(secrets.RedactError(answer.error()));
    return answer;
  }

 private:
  static void maskResponseFile(const base::Redactor& secrets, const std::string& path) {
    auto info = base::Lstat(path);
    if (!info || !info->IsRegular()) return;
    auto text = base::ReadRegularFile(path, kMaxResponseFileBytes);
    if (!text) return;
    std::string clean = secrets.Redact(*text);
    if (clean != *text) (void)writeArtifact(path, clean, 0666);
  }

  ClaudeInvokerPtr inner_;
};

Contract maskedContract(Contract c) {
  const base::Redactor secrets = claudehome::StandardRedactor();
  for (Assertion& a : c.Assertions) {
    for (std::string* t : {&a.ID, &a.Category, &a.Check}) *t = secrets.Redact(*t);
  }
  c.Critique = secrets.Redact(c.Critique);
  return c;
}

diff::DiffReport maskedReport(diff::DiffReport r) {
  const base::Redactor secrets = claudehome::StandardRedactor();
  for (diff::DiffItem& d : r.Diffs) {
    for (std::string* t : {&d.Location, &d.Type, &d.Severity, &d.Expected, &d.Actual}) *t = secrets.Redact(*t);
  }
  r.Summary = secrets.Redact(r.Summary);
  return r;
}

}  // namespace

std::shared_ptr<ClaudeEvaluator> NewClaudeEvaluator(const std::string& claudeBin, base::Duration timeout) {
  auto e = std::make_shared<ClaudeEvaluator>();
  e->ClaudeBin = claudeBin;
  e->Timeout = timeout;
  return e;
}

ClaudeInvokerPtr ClaudeEvaluator::getInvoker() const {
  return std::make_shared<maskingInvoker>(invoker ? invoker : std::make_shared<cliInvoker>(ClaudeBin, Stdout));
}

GateRunnerPtr ClaudeEvaluator::getGateRunner() const {
  if (gateRunner) return gateRunner;
  return std::make_shared<commandGateRunner>();
}

NegotiateResult ClaudeEvaluator::NegotiateContract(const base::Context& ctx, const NegotiateOptions& opts) {
  if (!opts.Generator) return {Contract{}, base::Error("NegotiateContract: Generator callback is required")};
  const base::Duration timeout = opts.Timeout > base::Duration::zero() ? opts.Timeout : Timeout;
  const int maxRounds = opts.MaxRounds > 0 ? opts.MaxRounds : 3;
  ClaudeInvokerPtr inv = getInvoker();

  const std::string snapshot = buildSkillSnapshot(opts.SkillDir);
  std::string critique;
  Contract last;
  int pseudoToolRounds = 0;
  for (int round = 1; round <= maxRounds; ++round) {
    auto proposal = opts.Generator(ctx, round, critique);
    if (!proposal) return {Contract{}, base::Errorf("generator failed on round %d: %w", round, proposal.error())};

    const std::string prompt = SystemPrompt() + std::string(kPromptSeparator) +
                               NegotiatePrompt(opts.SkillName, opts.Description, opts.SkillDir, round, maxRounds,
                                               *proposal, critique, snapshot);
    auto answer = inv->Invoke(ctx, ClaudeRequest{prompt, opts.SkillDir, timeout});
    if (!answer) return {Contract{}, base::Errorf("evaluator invocation failed on round %d: %w", round, answer.error())};

    auto parsed = parseEvaluatorResponse(*answer);
    if (!parsed) {
      // The critique goes to the generator and into the contract: masked.
      if (isPseudoToolResponse(*answer)) {
        critique = claudehome::StandardRedactor().Redact(invalidToolCritique(parsed.error()));
        ++pseudoToolRounds;
      } else {
        critique = claudehome::StandardRedactor().Redact(*answer);
      }
      last = Contract{};
      last.Critique = critique;
      continue;
    }
    if (parsed->Accepted) {
      Contract accepted = maskedContract(std::move(*parsed));
      accepted.Rounds = round;
      if (auto st = writeContractArtifact(opts.SkillDir, accepted); !st) {
        return {accepted, base::Errorf("failed to write contract artifact: %w", st.error())};
      }
      return {accepted, std::nullopt};
    }
    last = maskedContract(std::move(*parsed));
    critique = last.Critique;
  }

  if (pseudoToolRounds == maxRounds) {
    // The critic never answered at all, only tried to call tools it does not
    // have: fall back to the standard quality gates as the contract.
    Contract fallback = defaultFallbackContract(maxRounds, kPseudoToolFallbackCritique);
    if (auto st = writeContractArtifact(opts.SkillDir, fallback); !st) {
      return {fallback, base::Errorf("failed to write fallback contract artifact: %w", st.error())};
    }
    return {fallback, std::nullopt};
  }
  last.Rounds = maxRounds;
  return {maskedContract(std::move(last)), std::nullopt};
}

diff::DiffReport ClaudeEvaluator::repairOrFallbackDiffReport(const base::Context& ctx, ClaudeInvoker& inv,
                                                             const std::string& answer,
                                                             const base::Error& parseErr,
                                                             const std::string& workDir,
                                                             base::Duration timeout) const {
  auto repaired = inv.Invoke(ctx, ClaudeRequest{buildDiffReportRepairPrompt(answer, parseErr), workDir, timeout});
  if (repaired) {
    if (auto report = parseDiffReportResponse(*repaired)) return *report;
  }
  // Announced, so a run is never silently counted as reviewed.
  const std::string responsePath = base::Join(workDir, ".adversarial", "response.txt");
  (void)(Stderr ? Stderr : base::Stderr())
      ->Write(claudehome::StandardRedactor().Redact(fallbackNotice(parseErr, responsePath)));
  return fallbackInvalidEvaluatorReport(answer, parseErr);
}

EvaluateResult ClaudeEvaluator::Evaluate(const base::Context& ctx, const EvaluateOptions& opts) {
  if (opts.SkillDir.empty()) return {diff::DiffReport{}, base::Error("Evaluate: SkillDir is required")};
  const base::Duration timeout = opts.Timeout > base::Duration::zero() ? opts.Timeout : Timeout;

  auto gates = getGateRunner()->RunGates(ctx, opts.SkillDir, timeout);
  if (!gates) return {diff::DiffReport{}, gates.error()};
  // Gate output goes into the prompt and, for a failed gate, into the report.
  const base::Redactor secrets = claudehome::StandardRedactor();
  for (GateResult* g : {&gates->Validate, &gates->Test, &gates->Verify}) g->Output = secrets.Redact(g->Output);
  auto contractText = loadContractMarkdown(opts.SkillDir, opts.ContractPath);
  if (!contractText) return {diff::DiffReport{}, contractText.error()};

  const std::string prompt =
      SystemPrompt() + std::string(kPromptSeparator) +
      EvaluatePrompt(base::Base(opts.SkillDir), opts.SkillDir, *contractText, gates->Validate.Output,
                     gates->Test.Output, gates->Verify.Output, buildSkillSnapshot(opts.SkillDir));
  ClaudeInvokerPtr inv = getInvoker();
  auto answer = inv->Invoke(ctx, ClaudeRequest{prompt, opts.SkillDir, timeout});
  if (!answer) return {diff::DiffReport{}, answer.error()};

  diff::DiffReport report;
  if (auto parsed = parseDiffReportResponse(*answer)) {
    report = std::move(*parsed);
  } else {
    report = repairOrFallbackDiffReport(ctx, *inv, *answer, parsed.error(), opts.SkillDir, timeout);
  }
  report = maskedReport(mergeGateFailures(std::move(report), *gates));
  if (auto st = writeDiffReportArtifact(opts.SkillDir, report); !st) return {report, st.error()};
  return {report, std::nullopt};
}

}  // namespace tarnwick::evaluator
