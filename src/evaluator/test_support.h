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
  // Used only when error is absent; Invoke trims it before handing it out, so blanks and line
  // breaks at either end never reach the caller.
  std::string text;
  // Presence alone decides: once set, even to an empty message, Invoke fails with it and ignores
  // text.
  std::optional<std::string> error{};
};

inline FakeAnswer Answer(std::string text) { return FakeAnswer{std::move(text)}; }
inline FakeAnswer Failure(std::string message) { return FakeAnswer{"", std::move(message)}; }

// Plays its answers in order (trimmed, as the real invoker gives them) and
// records every request; a call beyond the script fails.
class FakeInvoker : public ClaudeInvoker {
 public:
  explicit FakeInvoker(std::vector<FakeAnswer> answers) : answers_(std::move(answers)) {}

  // The request is recorded before the script is checked, so a call that finds no answer left
  // still shows up in requests. With two answers, the third call makes the size 3, which is above
  // 2, and fails.
  base::Result<std::string> Invoke(const base::Context&, const ClaudeRequest& req) override {
    requests.push_back(req);
    if (requests.size() > answers_.size()) return base::Fail("fake invoker: no answer left");
    const FakeAnswer& a = answers_[requests.size() - 1];
    if (a.error) return base::Fail(*a.error);
    return std::string(base::TrimSpace(a.text));
  }

  // Doubles as the script position: the size after recording, minus one, picks the answer.
  // Clearing it in a test restarts the script from the first answer.
  std::vector<ClaudeRequest> requests;

 private:
  std::vector<FakeAnswer> answers_;
};

// Gives fixed gate results; an optional hook runs inside RunGates.
class FakeGateRunner : public GateRunner {
 public:
  explicit FakeGateRunner(GateResults results) : results_(std::move(results)) {}

  // Each call is recorded first, then the hook runs, then error is looked at. A hook can therefore
  // edit the skill directory, or set error and make the very call it runs in fail. Without an
  // error, every call returns the same results.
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

// Critic answers shared by the fake-invoker tables and the stand-in runs.
namespace answers {

// The characters <, & and > in the last check would come out changed if the text were escaped on
// its way.
inline const std::string kAccepted =
    "accepted: true\n"
    "contract:\n"
    "  - id: trigger-specific\n"
    "    category: content\n"
    "    check: SKILL.md names its trigger\n"
    "  - id: rows\n"
    "    category: quality\n"
    "    check: output has <3 & >1 rows\n";
// Built from kAccepted, so it must stand below it. The final line break of kAccepted puts the
// closing fence on its own line.
inline const std::string kAcceptedFenced = "Here is my verdict:\n```yaml\n" + kAccepted + "```\nThanks.";
// Written out in full rather than derived, so a change to kAccepted has to be repeated here.
inline const std::string kAcceptedCRLF =
    "accepted: true\r\ncontract:\r\n  - id: trigger-specific\r\n    category: content\r\n    check: SKILL.md "
    "names its trigger\r\n  - id: rows\r\n    category: quality\r\n    check: output has <3 & >1 rows\r\n";
// The last line without a line break.
inline const std::string kAcceptedNoFinalNewline = kAccepted.substr(0, kAccepted.size() - 1);
// Both keys are list items, which makes the top level a sequence instead of a mapping.
inline const std::string kListDash =
    "- accepted: true\n- contract:\n  - id: a\n    category: content\n    check: c\n";
// The contract entry is a plain string, with no id, category or check.
inline const std::string kAcceptedWithoutItems = "accepted: true\ncontract:\n  - SKILL.md has a trigger\n";
inline const std::string kRejected =
    "accepted: false\nissues:\n  - too vague\n  - no edge cases\nsuggestions:\n  - name the inputs\n";
inline const std::string kRejectedCritique = "Issues:\n- too vague\n  - no edge cases\n\nSuggestions:\n- name the inputs";
// The second line has no key, so the whole text is not a YAML mapping although its first line is.
inline const std::string kRejectedBare = "accepted: false\nThe proposal is too broad.";
inline const std::string kPseudoTool = "Let me look first.\n<bash>cat SKILL.md</bash>";
inline const std::string kUnreadable = "I think the proposal looks fine overall.";

inline const std::string kReport =
    "{\"score\": 0.9, \"diffs\": [{\"location\": \"SKILL.md:3\", \"type\": \"content_loss\", \"severity\": "
    "\"info\", \"expected\": \"an example\", \"actual\": \"none\"}], \"summary\": \"solid skill\"}";
inline const std::string kReportFenced = "```json\n" + kReport + "\n```";
inline const std::string kReportLow = "{\"score\": 0.4, \"diffs\": [], \"summary\": \"weak\"}";
inline const std::string kReportRepaired = "{\"score\": 0.7, \"diffs\": [], \"summary\": \"repaired\"}";
inline const std::string kReportOutOfRange = "{\"score\": 1.2, \"diffs\": [], \"summary\": \"too kind\"}";
// Mentions a score in prose but holds no JSON object.
inline const std::string kReportProse = "The skill is fine, I would give it 0.9.";

}  // namespace answers

inline GateResults PassingGates() {
  return GateResults{{"validate", true, "✓ SKILL.md is valid"},
                     {"test", true, "✓ 8 checks passed"},
                     {"verify", true, "✓ Verification passed"}};
}

}  // namespace tarnwick::evaluator::testing
