// Substitutes for the evaluator's claude invoker and gate runner (tests only).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "evaluator/evaluator.h"

namespace tarnwick::evaluator::testing {

// One scripted call: an answer, or an error.
struct FakeAnswer {
  std::string text;
  std::optional<std::string> error{};
};

inline FakeAnswer Answer(std::string text) { return FakeAnswer{std::move(text)}; }
inline FakeAnswer Failure(std::string message) { return FakeAnswer{"", std::move(message)}; }

// Plays its answers in order (trimmed, as the real invoker gives them) and
// records every request; a call beyond the script fails.
class FakeInvoker : public ClaudeInvoker {
 public:
  explicit FakeInvoker(std::vector<FakeAnswer> answers) : answers_(std::move(answers)) {}

  base::Result<std::string> Invoke(const base::Context&, const ClaudeRequest& req) override {
    requests.push_back(req);
    if (requests.size() > answers_.size()) return base::Fail("fake invoker: no answer left");
    const FakeAnswer& a = answers_[requests.size() - 1];
    if (a.error) return base::Fail(*a.error);
    return std::string(base::TrimSpace(a.text));
  }

  std::vector<ClaudeRequest> requests;

 private:
  std::vector<FakeAnswer> answers_;
};

// Gives fixed gate results; an optional hook runs inside RunGates.
class FakeGateRunner : public GateRunner {
 public:
  explicit FakeGateRunner(GateResults results) : results_(std::move(results)) {}

  base::Result<GateResults> RunGates(const base::Context&, const std::string& skillDir,
                                     base::Duration timeout) override {
    calls.emplace_back(skillDir, timeout);
    if (onRun) onRun(skillDir);
    if (error) return base::Fail(*error);
    return results_;
  }

  std::vector<std::pair<std::string, base::Duration>> calls;
  std::function<void(const std::string&)> onRun;
  std::optional<std::string> error;

 private:
  GateResults results_;
};

inline GateResults PassingGates() {
  return GateResults{{"validate", true, "✓ SKILL.md is valid"},
                     {"test", true, "✓ 8 checks passed"},
                     {"verify", true, "✓ Verification passed"}};
}

}  // namespace tarnwick::evaluator::testing
