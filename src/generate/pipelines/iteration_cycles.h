// The skill self-iteration loop: the kit, its readiness audit, and one or
// more improvement cycles, each recorded in loop-run-log.md and STATE.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "generate/generate.h"
#include "generate/pipelines/improve.h"
#include "generate/stages/iteration_kit.h"

namespace tarnwick::generate {

Result resultFromSkillLoop(const SkillLoopResult& loop);

struct SkillLoopTarget {
  std::string SkillDir;
  std::string Name;
};
base::Result<SkillLoopTarget> resolveSkillLoopTarget(const SkillLoopOptions& opts);

// The user's logs, then the kit's own history that exists (the run log only
// when a regular file stands at its name).
std::vector<std::string> skillLoopEvidenceLogs(const std::string& skillDir, const std::vector<std::string>& logs);

std::string buildSkillLoopImproveDescription(int64_t cycle, const SkillLoopOptions& opts);

std::string cycleSummary(const SkillLoopCycle& cycle);

base::Status appendSkillLoopRunLog(const std::string& skillDir, const std::string& skillName,
                                   const SkillLoopCycle& cycle);
base::Status writeSkillLoopState(const std::string& skillDir, const std::string& skillName,
                                 const SkillLoopCycle& cycle);

}  // namespace tarnwick::generate
