// What every generation pipeline shares: the skills directory, the refusal of
// an existing skill, the exit path with manifest and end event, and the
// --force removal.
#include "generate/pipelines/common.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/proc.h"
#include "claudehome/claudehome.h"
#include "generate/records/events.h"
#include "generate/records/manifest.h"
#include "generate/stages/process.h"
#include "generate/stages/step_runs.h"
#include "loop/store.h"

namespace tarnwick::generate {

base::Status validateSkillPathName(const std::string& name) {
  if (!base::ValidComponentName(name)) {
    return base::Fail(base::Sprintf(
        "invalid skill name %q: it must be one directory name (not empty, \".\" or \"..\", no \"/\" or \"\\\")", name));
  }
  return {};
}

base::Status validateLoopSkillName(const std::string& name) {
  TW_TRY(validateSkillPathName(name));
  const std::string id = "gen-" + name;
  if (!loop::IsLoopID(id)) {
    return base::Fail(base::Sprintf(
        "invalid skill name %q: its generation loop id %q may hold only letters, numbers, hyphens and underscores",
        name, id));
  }
  return {};
}

base::Result<std::string> resolveSkillsDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  const std::string claudeDir = claudehome::ClaudeDir();
  if (claudeDir.empty()) {
    return base::Fail(base::Errorf("resolve home directory: %w", base::Error("$HOME is not defined")));
  }
  return base::Join(claudeDir, "skills");
}

base::Result<std::string> checkRequestAndSkillsDir(const Options& o, bool startsLoop) {
  if (o.Name.empty()) return base::Fail("skill name is required");
  if (o.Description.empty()) return base::Fail("skill description is required");
  TW_TRY(startsLoop ? validateLoopSkillName(o.Name) : validateSkillPathName(o.Name));
  return resolveSkillsDir(o.SkillsDir);
}

base::Result<pipelineStart> startPipeline(pipelineRun& r, bool startsLoop) {
  const Options& o = r.opts;
  pipelineStart s;
  TW_ASSIGN(s.SkillsDir, checkRequestAndSkillsDir(o, startsLoop));
  s.SkillDir = base::Join(s.SkillsDir, o.Name);
  logGenerationStart(r.mode, s.SkillDir, r.start, o);
  r.result.SkillDir = s.SkillDir;
  if (base::Lstat(s.SkillDir)) return base::Fail(skillDirExistsError(s.SkillDir));
  TW_ASSIGN(s.ClaudeBin, resolveClaudeLogged(o.Logger, o.ClaudeBin));
  r.manifestArmed = true;
  return s;
}

std::optional<base::Error> claimAndCreateSkill(pipelineRun& r, const pipelineStart& s) {
  // Of runs of one name that all passed the look at the start, only one gets
  // the directory; the others stop here and leave it, and its manifest,
  // alone. The claim is let go on the way out: it is removed, with whatever
  // a failed scaffold left in it, unless the scaffold has filled it.
  auto claim = skillDirClaim::take(s.SkillDir);
  if (!claim) {
    if (!base::HasErrno(claim.error(), EEXIST)) {
      return base::Errorf("create scaffold: %w",
                          failScaffoldStep(r.opts.Logger, "create", "creating skill scaffold", r.opts.Name,
                                           s.SkillsDir, r.result.Steps, claim.error()));
    }
    r.manifestArmed = false;
    return claim.error();
  }
  runOutput created =
      runScaffoldStep(r.opts.Logger, "create", "creating skill scaffold", r.opts.Name, s.SkillsDir, r.result.Steps);
  if (!created.ok()) return base::Errorf("create scaffold: %w", *created.Err);
  return std::nullopt;
}

base::Result<std::string> resolveClaudeLogged(const runlog::Logger& log, const std::string& requested) {
  runlog::Fields fields = {{"requested_bin", requested}};
  logStepStart(log, "resolve-claude", "resolving Claude CLI", fields);
  auto claudeBin = resolveClaudeBinary(requested);
  fields["resolved_bin"] = claudeBin ? *claudeBin : std::string();
  logStepResult(log, "resolve-claude", claudeBin.has_value(), claudeBin ? *claudeBin : std::string(),
                claudeBin ? std::nullopt : std::optional<base::Error>(claudeBin.error()), fields);
  return claudeBin;
}

RunResult runPipeline(pipelineRun& run, const std::function<std::optional<base::Error>(pipelineRun&)>& body) {
  std::optional<base::Error> err;
  try {
    err = body(run);
  } catch (const std::exception& e) {
    err = base::Errorf("%s generation failed unexpectedly: %s", run.mode, e.what());
  } catch (...) {
    err = base::Errorf("%s generation failed unexpectedly", run.mode);
  }
  if (run.manifestArmed) {
    try {
      (void)writeGenerationManifest(run.result.SkillDir, run.result, run.mode, run.opts, run.prompt, run.start);
    } catch (...) {
      // The manifest never changes a run's outcome.
    }
  }
  try {
    logGenerationEnd(run.result, run.mode, err, run.opts);
  } catch (...) {
  }
  return {run.result, err};
}

base::Error wrapClaudeError(const base::Error& err, const std::string& context, base::Duration limit) {
  if (err.Message().find("signal: killed") != std::string::npos) {
    const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
    return base::Errorf(
        "%s: Claude process was killed (likely exceeded the %d-minute timeout). Try increasing --timeout or "
        "simplifying the task description",
        context, minutes);
  }
  return base::Errorf("%s: %w", context, err);
}

base::Status forceRemoveSkillPath(const std::string& skillsDir, const std::string& dir,
                                  const std::function<void(const std::string&)>& notice) {
  auto root = base::Abs(skillsDir);
  if (!root) return base::Fail(root.error());
  auto target = base::Abs(dir);
  if (!target) return base::Fail(target.error());
  const std::string r = base::Clean(*root), t = base::Clean(*target);
  // Lexically strictly inside: the skills directory itself and anything beside
  // it are never removed, whatever the name held.
  if (t == r || base::Dir(t) != r) {
    return base::Fail(base::Errorf("refusing to remove %s: not a skill directory inside %s", t, r));
  }
  auto info = base::Lstat(t);
  if (!info) return {};  // nothing there
  if (notice) notice(t);
  // RemoveAll never follows symbolic links: a link is unlinked, its target kept.
  return base::RemoveAll(t);
}

}  // namespace tarnwick::generate
