// The first texts of the self-iteration kit's Markdown files (LOOP.md,
// STATE.md, loop-budget.md and loop-run-log.md): the kit writes them once,
// and each cycle's record (iteration_state.h) starts from them.
#pragma once

#include <string>

#include "generate/generate.h"

namespace tarnwick::generate {

std::string buildSkillLoopDoc(const SkillLoopOptions& opts);
std::string buildInitialSkillLoopState(const SkillLoopOptions& opts);
std::string buildSkillLoopBudget(const SkillLoopOptions& opts);
std::string buildInitialSkillLoopRunLog(const SkillLoopOptions& opts);

}  // namespace tarnwick::generate
