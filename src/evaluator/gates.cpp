// The deterministic gates: the tool's own validate, test and verify, run as
// children on the skill.
#include <string>
#include <vector>

#include "base/proc.h"
#include "base/text.h"
#include "evaluator/internal.h"

namespace tarnwick::evaluator {

GateResult runGateCommand(const base::Context& ctx, const std::string& subcommand, const std::string& skillDir,
                          base::Duration timeout) {
  GateResult g;
  g.Name = subcommand;
  auto self = base::SelfExe();
  if (!self) {
    g.Output = self.error().Message();
    return g;
  }
  base::Command cmd;
  cmd.Argv = {*self, subcommand, skillDir};
  cmd.Ctx = withLimit(ctx, timeout);
  cmd.Kill = base::KillMode::Child;
  base::ProcResult r = base::Run(cmd);
  g.Passed = r.Started && r.ExitCode == 0 && !r.Err;
  std::vector<std::string> parts = {r.Stdout, r.Stderr};
  // A gate that never started or was ended at its limit says so: its own
  // output alone would not tell why it failed.
  if (!r.Started || r.TimedOut || r.Canceled) parts.push_back(r.ErrorText());
  g.Output = std::string(base::TrimSpace(base::Join(nonEmpty(parts), "\n")));
  return g;
}

base::Result<GateResults> commandGateRunner::RunGates(const base::Context& ctx, const std::string& skillDir,
                                                      base::Duration timeout) {
  GateResults out;
  out.Validate = runGateCommand(ctx, "validate", skillDir, timeout);
  out.Test = runGateCommand(ctx, "test", skillDir, timeout);
  out.Verify = runGateCommand(ctx, "verify", skillDir, timeout);
  return out;
}

}  // namespace tarnwick::evaluator
