// What every pipeline shares (common.cpp): the request and skill-name checks,
// the skill directory's claim (stages/skill_claim.h), the start of a run and
// its exit path (the manifest and the end event), and the errors of a claude
// run and of --force.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "generate/generate.h"
#include "generate/stages/skill_claim.h"
#include "runlog/runlog.h"

namespace tarnwick::generate {

base::Error wrapClaudeError(const base::Error& err, const std::string& context, base::Duration limit);

// Removes dir for --force: only a path strictly inside skillsDir (never
// skillsDir itself), a symbolic link removed and never followed, and each
// directory named on `notice` before it goes. Failures are returned for the
// log; the caller ignores them as the mode says.
base::Status forceRemoveSkillPath(const std::string& skillsDir, const std::string& dir,
                                  const std::function<void(const std::string&)>& notice);

// SkillsDir, or skills under claudehome::ClaudeDir(); "resolve home directory: %w"
// when that is unknown.
base::Result<std::string> resolveSkillsDir(const std::string& configured);
// Refuses a skill name that cannot be one path element below the skills
// directory: empty, ".", "..", or holding "/", "\" or NUL.
base::Status validateSkillPathName(const std::string& name);
// validateSkillPathName, and refuses a name whose loop id "gen-<name>" a loop
// would refuse.
base::Status validateLoopSkillName(const std::string& name);
// What every pipeline checks before it touches a file: a name and a
// description are given and the name is safe; then the skills directory
// (resolveSkillsDir). The modes that start a "gen-" loop (startsLoop) take
// validateLoopSkillName's names; the legacy and test-driven modes start no
// loop and take every name validateSkillPathName takes, so every name
// `create` takes (`create` then refuses the rest itself).
base::Result<std::string> checkRequestAndSkillsDir(const Options& o, bool startsLoop);
// resolveClaudeBinary between the "resolve-claude" start and finish events.
base::Result<std::string> resolveClaudeLogged(const runlog::Logger& log, const std::string& requested);

struct pipelineRun;

// What the legacy and the loop pipelines know once they may start.
struct pipelineStart {
  std::string SkillsDir;
  std::string SkillDir;
  std::string ClaudeBin;  // resolved
};
// The first steps of the legacy and the loop pipelines: the request checked
// (checkRequestAndSkillsDir), the start event, the skill directory set on
// the result and refused when it exists, claude found; from then on the
// manifest is written on the way out.
base::Result<pipelineStart> startPipeline(pipelineRun& run, bool startsLoop);
// The skill directory claimed (skillDirClaim) right before the "create"
// scaffold step: a lost claim disarms the manifest and ends the run, and so
// does a failed scaffold ("create scaffold: %w", no step recorded).
std::optional<base::Error> claimAndCreateSkill(pipelineRun& run, const pipelineStart& start);

// One pipeline run's state as its exit path sees it.
struct pipelineRun {
  std::string mode;
  base::Time start;
  Options opts;
  Result result;
  bool manifestArmed = false;  // claude was found: the manifest is written on the way out
  std::string prompt;          // the prompt or goal the manifest hashes
};

// Runs body and then, on every way out, writes the manifest (when armed) and
// logs the end event; an exception thrown by body becomes the error.
RunResult runPipeline(pipelineRun& run, const std::function<std::optional<base::Error>(pipelineRun&)>& body);

}  // namespace tarnwick::generate
