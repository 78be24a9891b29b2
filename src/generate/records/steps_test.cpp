/*
 * Checks which failed steps still count against a finished run, and which language the interface
 * texts are shown in. The step cases build lists of named results and run them through Result, so
 * the list of failed names and the overall verdict are tested together. The language cases set
 * environment variables of the process and call uiText after each change.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "generate/generate.h"

namespace tarnwick::generate {
namespace {

using Names = std::vector<std::string>;

StepResult pass(const std::string& name) { return {name, true, ""}; }
// The output text is a filler: the verdict depends on the name and the passed flag alone.
StepResult fail(const std::string& name) { return {name, false, "out"}; }

TEST(FailedStepNames, RecoveredRetriesAreNotFailures) {
  // Expected names are in step order. A recovered retry vanishes from the list, but a failed
  // summary is listed itself along with the rounds it did not recover.
  struct Case {
    const char* what;
    std::vector<StepResult> steps;
    Names want;
  } cases[] = {
      {"real-task round 1 failed, round 2 and summary passed",
       {fail("real-task-execute-1"), fail("real-task-audit-1"), pass("real-task-execute-2"), pass("real-task-audit-2"),
        pass("real-task-summary")},
       {}},
      {"the same with a failed summary",
       {fail("real-task-execute-1"), fail("real-task-audit-1"), pass("real-task-execute-2"), pass("real-task-audit-2"),
        fail("real-task-summary")},
       {"real-task-execute-1", "real-task-audit-1", "real-task-summary"}},
      {"the first of two summaries decides",
       {fail("real-task-execute-1"), fail("real-task-summary"), pass("real-task-summary")},
       {"real-task-execute-1", "real-task-summary"}},
      {"QA cycle 1 verification failed, then qa-passed",
       {pass("qa-cycle-1-implement"), fail("qa-cycle-1-verify"), pass("qa-cycle-2-implement"), pass("qa-cycle-2-verify"),
        pass("qa-passed")},
       {}},
      {"QA cycles without qa-passed", {pass("qa-cycle-1-implement"), fail("qa-cycle-1-verify")}, {"qa-cycle-1-verify"}},
      {"feedback steps always count",
       {fail("real-task-execute-1"), fail("real-task-feedback-1"), pass("real-task-summary")},
       {"real-task-feedback-1"}},
      {"prefixes are exact and case-sensitive",
       {fail("Real-Task-Execute-1"), fail("real-task-execute"), fail("QA-cycle-1-verify"), pass("real-task-summary"),
        pass("qa-passed")},
       {"Real-Task-Execute-1", "real-task-execute", "QA-cycle-1-verify"}},
      {"a repeated failed name occurs as often", {fail("final-verify"), pass("x"), fail("final-verify")},
       {"final-verify", "final-verify"}},
  };
  for (const auto& c : cases) {
    Result r{"/skills/x", c.steps};
    EXPECT_EQ(r.FailedStepNames(), c.want) << c.what;
    // The verdict must agree with the list: a run passes exactly when no failed name is left.
    EXPECT_EQ(r.Passed(), c.want.empty()) << c.what;
  }
}

TEST(FailedStepNames, EmptyListPassesAndRecoveryNeedsASummary) {
  // A result without steps has nothing that failed, so it passes.
  EXPECT_TRUE(Result{}.Passed());
  EXPECT_FALSE(realTaskFailureWasRecovered({fail("real-task-execute-1")}));
  // The first summary decides, so a later failed one does not undo the recovery.
  EXPECT_TRUE(realTaskFailureWasRecovered({pass("real-task-summary"), fail("real-task-summary")}));
}

TEST(UiText, EnglishOnlyForExactlyEn) {
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {{"en", "hello"}, {"en_US.UTF-8", "hello"}, {"zh-CN", "你好"}, {"fr", "你好"}, {"", "你好"}};
  // The locale variables are cleared on each round so that the host's own settings cannot change
  // the answer, which matters most for the empty value. The regional form en_US.UTF-8 counts as
  // English; French and the empty value fall back to Chinese.
  for (const auto& c : cases) {
    ::setenv("TARNWICK_LANG", c.lang, 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    EXPECT_EQ(uiText("hello", "你好"), c.want) << c.lang;
  }
  ::unsetenv("TARNWICK_LANG");
}

}  // namespace
}  // namespace tarnwick::generate
