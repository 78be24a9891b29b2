// The mock executor and the static resolver, which knows only the mock.
#include "base/format.h"
#include "loop/executors.h"
#include "loop/loop.h"
#include "loop/store.h"

namespace tarnwick::loop {

namespace {

// Does no work and keeps no state: each call succeeds and advances, so a loop driven by it walks
// straight through its phases.
class mockExecutor : public Executor {
 public:
  base::Result<ExecutionResult> Execute(const base::Context&, const ExecutionRequest& req) override {
    ExecutionResult r;
    r.Advance = true;
    r.Complete = req.Phase == "review";
    r.Summary = base::Sprintf("Mock executor completed %s phase.", req.Phase);
    // Uses the same completion flag as the result: "plan" leads to "Implement the current plan.",
    // while a complete "review" leads to "Loop completed."
    r.NextAction = nextActionForPhase(req.Phase, r.Complete);
    return r;
  }
};

class staticResolver : public ExecutorResolver {
 public:
  base::Result<ResolvedExecutor> Resolve(const std::string& name) override {
    const std::string n = normalizeExecutorName(name);
    // Matching is exact after the empty name became "auto": no trimming or case folding, so "Mock"
    // ends up as an unknown executor.
    if (n == "auto" || n == "mock") return ResolvedExecutor{"mock", NewMockExecutor()};
    if (n == "claude") return base::Fail("claude executor is unavailable in the default test resolver");
    return base::Fail(base::Errorf("unknown executor %q", n));
  }
};

}  // namespace

std::string normalizeExecutorName(const std::string& name) { return name.empty() ? "auto" : name; }

std::string nextPhaseName(const std::string& phase, bool complete) {
  auto step = advancePhase(phase, complete);
  // A phase that advancePhase does not know comes back unchanged, so "odd" falls through to
  // "Continue the loop." in nextActionForPhase.
  return step ? step->Phase : phase;
}

std::string nextActionForPhase(const std::string& phase, bool complete) {
  const std::string next = nextPhaseName(phase, complete);
  if (next == "plan") return "Gather requirements and create an execution plan.";
  if (next == "execute") return "Implement the current plan.";
  if (next == "verify") return "Run checks and validate the output.";
  if (next == "review") return "Review results and decide whether the loop can finish.";
  if (next == kPhaseCompleted) return "Loop completed.";
  return "Continue the loop.";
}

ExecutorPtr NewMockExecutor() { return std::make_shared<mockExecutor>(); }

ExecutorResolverPtr NewStaticExecutorResolver() { return std::make_shared<staticResolver>(); }

}  // namespace tarnwick::loop
