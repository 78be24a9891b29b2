// The self-iteration kit of a skill (LOOP.md, STATE.md, loop-budget.md,
// loop-run-log.md and .tarnwick/skill-loop.json) and its readiness audit.
// The first texts of the Markdown files are in records/kit_texts.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "generate/generate.h"

namespace tarnwick::generate {

// What EnsureSkillLoopFiles created (or would create in a dry run), relative
// to the skill directory; given also beside an error for what was done.
struct SkillLoopFiles {
  std::vector<std::string> Created;
  std::optional<base::Error> Err;
};

// Makes sure the kit exists: the missing Markdown files are written (an
// existing entry of any kind, a symbolic link included, is left alone and
// never followed), the metadata file every time.
SkillLoopFiles EnsureSkillLoopFiles(const std::string& skillDir, SkillLoopOptions opts);

base::Result<SkillLoopAudit> AuditSkillLoop(const std::string& skillDir);

// Sets up the kit after the final gates and records "skill-loop-init"
// (passed with "initialized %d loop file(s)", or failed with the error); an
// empty skill directory returns the result unchanged.
Result appendSkillLoopInitializationStep(Result result, const std::string& skillDir, const Options& opts);

// Each item trimmed; empty items and repeats dropped; first occurrences kept.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);

}  // namespace tarnwick::generate
