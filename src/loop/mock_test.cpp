/*
 * Pins down the mock executor, the static resolver and the phase helpers they share, mostly
 * through tables of input and expected text. The resolver tests fix which names reach the mock and
 * the exact error for the rest; the executor tests run one request per phase and compare the whole
 * result.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "loop/executors.h"
#include "loop/loop.h"

namespace tarnwick::loop {
namespace {

TEST(StaticResolver, Names) {
  struct Case {
    std::string name;
    std::string want;  // resolved name, or the error
    bool ok;
  };
  // Case and trailing spaces matter: "claude" has its own error, while "CLAUDE" and "claude " are
  // merely unknown names, quoted as given.
  const Case cases[] = {
      {"", "mock", true},
      {"auto", "mock", true},
      {"mock", "mock", true},
      {"claude", "claude executor is unavailable in the default test resolver", false},
      {"CLAUDE", "unknown executor \"CLAUDE\"", false},
      {"claude ", "unknown executor \"claude \"", false},
      {"Mock", "unknown executor \"Mock\"", false},
      {"AUTO", "unknown executor \"AUTO\"", false},
  };
  auto resolver = NewStaticExecutorResolver();
  for (const auto& c : cases) {
    auto r = resolver->Resolve(c.name);
    // Fatal on purpose, since the branches below read the value or the error depending on this
    // answer.
    ASSERT_EQ(r.has_value(), c.ok) << base::Quote(c.name);
    if (c.ok) {
      EXPECT_EQ(r->Name, c.want);
      ASSERT_TRUE(r->Exec);
      EXPECT_EQ(r->Exec->ClaudeBinary(), "");
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_EQ(resolver->ConfiguredClaudeBin(), "");
  EXPECT_EQ(normalizeExecutorName(""), "auto");
  EXPECT_EQ(normalizeExecutorName(" Claude "), " Claude ");
}

TEST(MockExecutor, EveryPhase) {
  struct Case {
    std::string phase;
    bool complete;
    std::string next;
  };
  // Only "review" completes. The unknown phase "odd" still advances, but gets the fallback text.
  const Case cases[] = {
      {"intake", false, "Gather requirements and create an execution plan."},
      {"plan", false, "Implement the current plan."},
      {"execute", false, "Run checks and validate the output."},
      {"verify", false, "Review results and decide whether the loop can finish."},
      {"review", true, "Loop completed."},
      {"odd", false, "Continue the loop."},
  };
  auto mock = NewMockExecutor();
  for (const auto& c : cases) {
    ExecutionRequest req;
    req.Phase = c.phase;
    auto r = mock->Execute(base::Context::Background(), req);
    ASSERT_TRUE(r) << c.phase;
    EXPECT_TRUE(r->Advance);
    EXPECT_EQ(r->Complete, c.complete) << c.phase;
    EXPECT_EQ(r->Summary, base::Sprintf("Mock executor completed %s phase.", c.phase));
    EXPECT_EQ(r->NextAction, c.next) << c.phase;
    EXPECT_EQ(r->RollbackTarget, "");
  }
}

TEST(NextAction, FollowsThePhaseOrder) {
  EXPECT_EQ(nextPhaseName("review", false), "plan");
  EXPECT_EQ(nextPhaseName("review", true), "completed");
  EXPECT_EQ(nextPhaseName("completed", false), "completed");
  // Phase names are case sensitive, so "Plan" is unknown and is returned as it came.
  EXPECT_EQ(nextPhaseName("Plan", false), "Plan");
  EXPECT_EQ(nextActionForPhase("review", false), "Gather requirements and create an execution plan.");
  // A completed loop stays completed even when the flag is false.
  EXPECT_EQ(nextActionForPhase("completed", false), "Loop completed.");
  EXPECT_EQ(nextActionForPhase("", false), "Continue the loop.");
}

}  // namespace
}  // namespace tarnwick::loop
