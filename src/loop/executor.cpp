// The system resolver and the lookup and argument list of a loop run of claude.
#include <memory>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "claudecli/claudecli.h"
#include "loop/claude_internal.h"
#include "loop/executors.h"
#include "loop/loop.h"

namespace tarnwick::loop {

namespace {

class systemResolver : public ExecutorResolver {
 public:
  explicit systemResolver(std::string claudeBin) : ClaudeBin(std::move(claudeBin)) {}

  base::Result<ResolvedExecutor> Resolve(const std::string& name) override {
    const std::string n = normalizeExecutorName(name);
    if (n == "auto") {
      auto bin = resolveClaudeBinary(ClaudeBin);
      if (bin) return ResolvedExecutor{"claude", NewClaudeCLIExecutor(*bin)};
      // A path the user named that cannot be run is a mistake to report; only
      // the absence of claude on PATH falls back to the mock.
      if (!ClaudeBin.empty()) return base::Fail(bin.error());
      return ResolvedExecutor{"mock", NewMockExecutor()};
    }
    if (n == "mock") return ResolvedExecutor{"mock", NewMockExecutor()};
    if (n == "claude") {
      TW_ASSIGN(std::string bin, resolveClaudeBinary(ClaudeBin));
      return ResolvedExecutor{"claude", NewClaudeCLIExecutor(bin)};
    }
    return base::Fail(base::Errorf("unknown executor %q", n));
  }

  // The program the user named (--claude-bin); empty when none was.
  std::string ConfiguredClaudeBin() const override { return ClaudeBin; }

  std::string ClaudeBin;
};

}  // namespace

ExecutorResolverPtr NewSystemExecutorResolver(const std::string& claudeBin) {
  return std::make_shared<systemResolver>(claudeBin);
}

std::shared_ptr<ClaudeCLIExecutor> NewClaudeCLIExecutor(const std::string& binary) {
  auto exec = std::make_shared<ClaudeCLIExecutor>();
  exec->Binary = binary;
  return exec;
}

base::Result<std::string> resolveClaudeBinary(const std::string& configured) {
  std::string found;
  if (!configured.empty()) {
    auto r = base::LookPath(configured);
    if (!r) return base::Fail(base::Errorf("find claude binary %q: %w", configured, r.error()));
    found = *r;
  } else {
    auto r = base::LookPath("claude");
    if (!r) return base::Fail(base::Errorf("find claude binary in PATH: %w", r.error()));
    found = *r;
  }
  auto abs = base::Abs(found);
  if (!abs) return base::Fail(base::Errorf("find claude binary %q: %w", found, abs.error()));
  return *abs;
}

base::Result<std::string> defaultWorkDir() {
  auto wd = base::Getwd();
  if (!wd) return base::Fail(base::Errorf("determine working directory: %w", wd.error()));
  return *wd;
}

std::vector<std::string> claudePrintArgs(std::string prompt) {
  // Built element by element: a braced list would copy the prompt.
  std::vector<std::string> args;
  args.emplace_back("-p");
  args.push_back(std::move(prompt));
  for (std::string& a : claudecli::NonInteractiveAuthArgs()) args.push_back(std::move(a));
  for (const char* a : {"--dangerously-skip-permissions", "--setting-sources", "project",
                        "--disable-slash-commands", "--no-session-persistence", "--tools",
                        "Read,Write,Edit,Glob,Grep,LS"}) {
    args.emplace_back(a);
  }
  return args;
}

}  // namespace tarnwick::loop
