// The improve command (RunImproveExistingSkill in generate.h, one cycle of
// the self-iteration loop) and its one improvement run of an existing skill:
// its log evidence, a managed loop over the skill, the final gates once
// without repair, and the run's record in
// <skill>/.tarnwick/improvement/<stamp>.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "generate/generate.h"
#include "generate/records/manifest.h"
#include "generate/stages/improve_logs.h"

namespace tarnwick::generate {

struct ImprovementManifest {
  std::string Schema = "tarnwick.improvement/v1";
  std::string SkillName;
  std::string Description;
  std::string SkillDir;
  base::Time CreatedAt;
  base::Time CompletedAt;
  bool Passed = false;
  std::string PromptHash;
  std::string LogHash;
  std::vector<ImproveLogEntry> Logs;
  std::string ClaudeBin;
  int64_t LoopMaxIters = 0;
  bool OMCEnabled = false;
  std::vector<StepManifest> Steps;
  std::vector<std::string> FailedSteps;

  base::json::ordered_json ToJSON() const;
};

inline constexpr const char* kDefaultImproveObjective =
    "Infer the highest-value improvements from the existing skill and the supplied execution logs.";

// One improvement run, the single run inside each self-iteration cycle
// (RunImproveExistingSkill in generate.h is the improve command's whole cycle).
RunResult RunImproveExistingSkillOnce(ImproveOptions opts);

// The absolute directory of an existing skill named by name or path; a bare
// name is looked for under skillsDir (empty: <Claude directory>/skills) first.
base::Result<std::string> resolveExistingSkillDir(const std::string& target, const std::string& skillsDir);

// opts carries the resolved Name and SkillDir.
std::string buildImproveGoal(const std::string& logHash, const std::string& logDocument, const ImproveOptions& opts,
                             const std::string& contextPath);

// promptHash: the SHA-256 (hex) of the loop's goal as the loop keeps it
// (masked), empty when it had none;
// the manifest records the hash alone, so the goal need not be kept.
ImprovementManifest buildImprovementManifest(const Result& result, const std::string& promptHash,
                                             const ImproveOptions& opts, const ImproveLogContext& logs,
                                             base::Time start);
base::Status writeImprovementManifest(const std::string& skillDir, const Result& result,
                                      const std::string& promptHash, const ImproveOptions& opts,
                                      const ImproveLogContext& logs, base::Time start);

}  // namespace tarnwick::generate
