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
#include "generate/improve.h"
#include "generate/skill_loop.h"

namespace tarnwick::generate {

struct SkillLoopCycle {
  int64_t Number = 0;  // from 1
  base::Time StartedAt;
  base::Time CompletedAt;
  bool Passed = false;  // no error and no failed step
  generate::Result Result;
  std::string Error;  // empty when none
};

struct SkillLoopResult {
  std::string SkillDir;  // empty when the skill was not found
  std::vector<std::string> Files;
  SkillLoopAudit Audit;  // the last one taken; empty SkillDir when none
  std::vector<SkillLoopCycle> Cycles;
  // Every cycle passed; no cycles passes.
  bool Passed() const;
};

struct SkillLoopRun {
  SkillLoopResult result;
  std::optional<base::Error> error;
};

SkillLoopRun RunSkillSelfLoop(SkillLoopOptions opts);

// One cycle of the self-iteration loop, as the improve command runs it.
RunResult RunImproveExistingSkill(const ImproveOptions& opts);

Result resultFromSkillLoop(const SkillLoopResult& loop);

struct SkillLoopTarget {
  std::string SkillDir;
  std::string Name;
};
base::Result<SkillLoopTarget> resolveSkillLoopTarget(const SkillLoopOptions& opts);

// The user's logs, then the kit's own history that exists.
std::vector<std::string> skillLoopEvidenceLogs(const std::string& skillDir, const std::vector<std::string>& logs);

std::string buildSkillLoopImproveDescription(int64_t cycle, const SkillLoopOptions& opts);

std::string cycleSummary(const SkillLoopCycle& cycle);

base::Status appendSkillLoopRunLog(const std::string& skillDir, const std::string& skillName,
                                   const SkillLoopCycle& cycle);
base::Status writeSkillLoopState(const std::string& skillDir, const std::string& skillName,
                                 const SkillLoopCycle& cycle);

}  // namespace tarnwick::generate
