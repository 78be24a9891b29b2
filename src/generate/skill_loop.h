// The self-iteration kit of a skill (LOOP.md, STATE.md, loop-budget.md,
// loop-run-log.md and .tarnwick/skill-loop.json) and its readiness audit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "generate/generate.h"

namespace tarnwick::generate {

// Options of the self-iteration loop, passed by value.
struct SkillLoopOptions {
  std::string Name;  // empty: the skill directory's base name
  std::string Description;
  std::string SkillDir;
  std::string SkillsDir;
  std::vector<std::string> Logs;
  int64_t MaxLogBytes = 0;
  std::string ClaudeBin;
  int64_t LoopMaxIters = 0;
  std::string LoopStateDir;
  bool OMCEnabled = false;
  bool SkipVerify = false;
  int64_t Cycles = 1;
  bool DryRun = false;
  bool InitOnly = false;
  int64_t BudgetTokens = 200000;
  ProgressFunc Progress;  // absent: no progress calls
};

struct SkillLoopAudit {
  std::string SkillDir;  // empty: never taken
  int Score = 0;
  std::string Level;
  std::vector<std::string> Checks;
  std::vector<std::string> Recommendations;
  bool HasLoopDoc = false;
  bool HasState = false;
  bool HasRunLog = false;
  bool HasBudget = false;
  bool HasSkill = false;
  bool HasContract = false;
  bool HasEvals = false;
  bool HasLoopStateDir = false;
  bool HasImprovementManifests = false;
  bool HasLastRun = false;
};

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

std::string buildSkillLoopDoc(const SkillLoopOptions& opts);
std::string buildInitialSkillLoopState(const SkillLoopOptions& opts);
std::string buildSkillLoopBudget(const SkillLoopOptions& opts);
std::string buildInitialSkillLoopRunLog(const SkillLoopOptions& opts);

// Sets up the kit after the final gates and records "skill-loop-init"
// (passed with "initialized %d loop file(s)", or failed with the error); an
// empty skill directory returns the result unchanged.
Result appendSkillLoopInitializationStep(Result result, const std::string& skillDir, const Options& opts);

// Each item trimmed; empty items and repeats dropped; first occurrences kept.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);

}  // namespace tarnwick::generate
