// The loop state smoke test: a loop can be started in the preflight skill
// through the manager and its markers, with the static resolver (which never
// starts claude). The loop "doctor-smoke" stays on disk and is never ticked.

#include <string>

#include "base/dirs.h"
#include "base/format.h"
#include "base/paths.h"
#include "doctor/internal.h"
#include "loop/loop.h"

namespace tarnwick::doctor {

Check checkLoopStateSmoke(const std::string& claudeDir) {
  const char* id = "loop-state-smoke";
  const char* name = "loop state smoke test";
  const std::string dir = preflightDir(claudeDir);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return failed(id, name, st.error().Message(),
                  {"config", "检查 skills 目录权限，或修复 ~/.claude/skills 的访问权限。"});
  }
  const std::string stateDir = preflightStateDir(claudeDir);
  auto manager = loop::NewManagerWithResolver(stateDir, loop::NewStaticExecutorResolver());
  if (!manager) return failed(id, name, manager.error().Message());

  // A loop left by an earlier run would block the start.
  (void)base::RemoveAll(base::Join(stateDir, "doctor-smoke"));

  loop::StartOptions opts;
  opts.Goal = "doctor preflight loop smoke test";
  opts.Pattern = "sequential";
  opts.Executor = "mock";
  opts.WorkDir = dir;
  opts.SuperpowersEnabled = true;
  opts.OMCEnabled = true;
  opts.VerifyExecutorSeparate = false;
  loop::LoopResult r = (*manager)->Start("doctor-smoke", opts);
  if (!r.ok()) return failed(id, name, r.error->Message());
  if (r.state.Status == loop::kStatusRunning && r.state.Phase == "intake") return passed(id, name, stateDir);
  return failed(id, name, base::Sprintf("unexpected state status=%s phase=%s", r.state.Status, r.state.Phase),
                {"runtime", "loop 状态机能写入但初始状态异常；检查 tarnwick loop 实现。"});
}

}  // namespace tarnwick::doctor
