// Link stand-in for NewMockExecutor while the mock lives on another branch:
// weak, so the real definition replaces it. Delete once mock.cpp is merged.
#include "loop/loop.h"

namespace tarnwick::loop {

namespace {
class unmergedMock : public Executor {
 public:
  base::Result<ExecutionResult> Execute(const base::Context&, const ExecutionRequest&) override {
    return base::Fail(base::Error("mock executor not merged yet"));
  }
};
}  // namespace

__attribute__((weak)) ExecutorPtr NewMockExecutor() { return std::make_shared<unmergedMock>(); }

}  // namespace tarnwick::loop
