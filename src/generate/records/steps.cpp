#include <string_view>

#include "base/text.h"
#include "claudecli/claudecli.h"
#include "generate/generate.h"

namespace tarnwick::generate {

namespace {

// Passed of the first step with exactly this name; false when there is none.
bool firstStepPassed(const std::vector<StepResult>& steps, std::string_view name) {
  for (const auto& s : steps) {
    if (s.Step == name) return s.Passed;
  }
  return false;
}

}  // namespace

bool realTaskFailureWasRecovered(const std::vector<StepResult>& steps) {
  return firstStepPassed(steps, "real-task-summary");
}

std::vector<std::string> failedStepNames(const std::vector<StepResult>& steps) {
  // Retries that succeeded later: the round steps of a real-task stage whose
  // summary passed, and the cycle steps of a QA run that passed.
  const bool realTaskRecovered = realTaskFailureWasRecovered(steps);
  const bool qaRecovered = firstStepPassed(steps, "qa-passed");
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (s.Passed) continue;
    const bool roundStep = base::HasPrefix(s.Step, "real-task-execute-") || base::HasPrefix(s.Step, "real-task-audit-");
    if (roundStep && realTaskRecovered) continue;
    if (base::HasPrefix(s.Step, "qa-cycle-") && qaRecovered) continue;
    out.push_back(s.Step);
  }
  return out;
}

std::vector<std::string> Result::FailedStepNames() const { return failedStepNames(Steps); }

bool Result::Passed() const { return FailedStepNames().empty(); }

std::string uiText(const std::string& english, const std::string& chinese) {
  return claudecli::DetectResponseLanguage() == "en" ? english : chinese;
}

}  // namespace tarnwick::generate
