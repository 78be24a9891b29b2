// The adversarial evaluator: an isolated critic for a freshly generated skill.
//
// The critic is a separate claude run with every tool switched off; it sees
// the skill only through a text snapshot collected here and through the
// output of the tool's own deterministic gates (validate, test, verify run as
// child processes). It first negotiates a contract (what "done" means) with
// the generation engine's proposal generator, then scores the finished skill
// against that contract and answers with a diff report.
//
// Files, all in the skill's ".adversarial" directory (a real directory; a
// symbolic link there is refused): "response.txt" (the last claude answer),
// "contract.json" (accepted or fallback contracts only) and
// "diff-report.json" (every evaluation that gets that far).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/writer.h"
#include "diff/diff.h"

namespace tarnwick::evaluator {

// One negotiated criterion. Built-in categories: "content", "structure",
// "quality".
struct Assertion {
  std::string ID;        // "id"
  std::string Category;  // "category"
  std::string Check;     // "check"
};

// The negotiated criteria, as written to contract.json.
struct Contract {
  std::vector<Assertion> Assertions;  // "assertions"
  // The critic accepted the proposal, or the fallback contract was used.
  bool Accepted = false;  // "accepted"
  // Round of acceptance; the round budget for a contract that was not
  // accepted and for the fallback contract.
  int Rounds = 0;  // "rounds"
  // The critic's last critique (empty for an accepted answer; the fixed text
  // for the fallback contract). Left out of the JSON when empty.
  std::string Critique;  // "critique"
};

// The proposal generator the generation engine hands to NegotiateContract:
// (context, round counted from 1, previous critique — empty in round 1) ->
// proposal text. Called once at the start of every round.
using GeneratorFn =
    std::function<base::Result<std::string>(const base::Context& ctx, int round, const std::string& critique)>;

struct NegotiateOptions {
  std::string SkillName;
  std::string Description;
  std::string SkillDir;
  int MaxRounds = 0;            // 0 or less: 3
  std::string ClaudeBin;        // not read: the evaluator's own ClaudeBin serves
  base::Duration Timeout{0};    // 0 or less: the evaluator's Timeout
  GeneratorFn Generator;        // required
};

struct EvaluateOptions {
  std::string SkillDir;  // required
  // Contract artifact shown to the critic; empty: ".adversarial/contract.json"
  // in the skill, which may be missing.
  std::string ContractPath;
  std::string ClaudeBin;      // not read: the evaluator's own ClaudeBin serves
  base::Duration Timeout{0};  // each gate and each claude call; 0 or less: the evaluator's
};

// A contract beside its error: a contract that could not be written is
// returned together with the write error.
struct NegotiateResult {
  Contract contract;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// A report beside its error: a report that could not be written is returned
// together with the write error.
struct EvaluateResult {
  diff::DiffReport report;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual EvaluateResult Evaluate(const base::Context& ctx, const EvaluateOptions& opts) = 0;
  virtual NegotiateResult NegotiateContract(const base::Context& ctx, const NegotiateOptions& opts) = 0;
};
using EvaluatorPtr = std::shared_ptr<Evaluator>;

// One claude call of the critic.
struct ClaudeRequest {
  std::string Prompt;
  // Working directory of claude and home of ".adversarial/response.txt".
  // Empty: claude runs in the tool's current directory and the response file
  // goes into a fresh directory under the system temporary directory.
  std::string WorkDir;
  base::Duration Timeout{0};  // below 1ns: no limit
};

class ClaudeInvoker {
 public:
  virtual ~ClaudeInvoker() = default;
  // The answer, trimmed of surrounding white space.
  virtual base::Result<std::string> Invoke(const base::Context& ctx, const ClaudeRequest& req) = 0;
};
using ClaudeInvokerPtr = std::shared_ptr<ClaudeInvoker>;

// One deterministic gate.
struct GateResult {
  std::string Name;  // "validate", "test" or "verify"
  bool Passed = false;  // the child ran and exited with status 0
  // Its standard output and standard error, each trimmed, the non-blank ones
  // joined by a line break, standard output first.
  std::string Output;
};

struct GateResults {
  GateResult Validate;
  GateResult Test;
  GateResult Verify;
};

class GateRunner {
 public:
  virtual ~GateRunner() = default;
  virtual base::Result<GateResults> RunGates(const base::Context& ctx, const std::string& skillDir,
                                             base::Duration timeout) = 0;
};
using GateRunnerPtr = std::shared_ptr<GateRunner>;

// The evaluator over the claude program. Keeps nothing between calls.
class ClaudeEvaluator : public Evaluator {
 public:
  std::string ClaudeBin;       // path of claude, used for the default invoker
  base::Duration Timeout{0};   // per-call limit when the options give none; below 1ns: none
  // Unset: a command-line invoker over ClaudeBin, made at each use.
  ClaudeInvokerPtr invoker;
  // Unset: the gate runner over the tool's own validate, test and verify.
  GateRunnerPtr gateRunner;
  // Where the default invoker echoes claude's output as "[evaluator]" lines;
  // unset: the process's standard output.
  base::WriterPtr Stdout;
  // Where notices go (an unusable critic answer); unset: standard error.
  base::WriterPtr Stderr;

  EvaluateResult Evaluate(const base::Context& ctx, const EvaluateOptions& opts) override;
  NegotiateResult NegotiateContract(const base::Context& ctx, const NegotiateOptions& opts) override;

  // The invoker (the set one or the default) behind the masking of secret
  // values in every prompt, answer, error and response file.
  ClaudeInvokerPtr getInvoker() const;
  GateRunnerPtr getGateRunner() const;
  // The single repair call after an unreadable report, else the fallback
  // report (announced on Stderr). Never fails.
  diff::DiffReport repairOrFallbackDiffReport(const base::Context& ctx, ClaudeInvoker& inv, const std::string& answer,
                                              const base::Error& parseErr, const std::string& workDir,
                                              base::Duration timeout) const;
};

// An evaluator with ClaudeBin and Timeout set and both interfaces unset.
std::shared_ptr<ClaudeEvaluator> NewClaudeEvaluator(const std::string& claudeBin, base::Duration timeout);

// The critic's role text.
std::string SystemPrompt();

// The negotiation prompt of one round (rounds counted from 1).
std::string NegotiatePrompt(const std::string& skillName, const std::string& description,
                            const std::string& skillDir, int round, int maxRounds, const std::string& proposal,
                            const std::string& critique, const std::string& snapshot);

// The evaluation prompt: contract text, the three gate outputs and the snapshot.
std::string EvaluatePrompt(const std::string& skillName, const std::string& skillDir,
                           const std::string& contractText, const std::string& validateOutput,
                           const std::string& testOutput, const std::string& verifyOutput,
                           const std::string& snapshot);

}  // namespace tarnwick::evaluator
