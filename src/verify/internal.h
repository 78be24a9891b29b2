// Internals of the verification runner, shared by its files and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/tempdir.h"
#include "contract/contract.h"
#include "eval/eval.h"
#include "verify/verify.h"


namespace tarnwick::verify {

// Workspace variables by name: skill_dir, temp_dir, input_dir, output_dir,
// venv_dir. Placeholders are written "${name}".
using Vars = std::map<std::string, std::string>;

inline constexpr std::string_view kReportFile = "diff-report.json";

// The chosen suite file and its document.
struct ChosenSuite {
  std::string Path;
  eval::Suite Suite;
};

base::Result<ChosenSuite> loadSuite(const std::string& skillDir, const std::string& requested);

// The workspace of one run. The directory is removed when this is destroyed
// unless it was released.
struct Workspace {
  base::TempDir Dir;
  Vars Variables;
};

base::Result<Workspace> materializeWorkDir(const std::string& skillDir, const eval::Suite& suite);

struct BuiltCommand {
  std::vector<std::string> Argv;
  std::vector<std::string> Env;  // "NAME=value", de-duplicated, the last of a name wins
  std::string Dir;
};

base::Result<BuiltCommand> buildCommand(const std::string& skillDir, const Vars& vars, const contract::Spec& spec,
                                        const eval::Suite& suite);

// How a child run ended.
struct CommandOutcome {
  enum class End { Ok, TimedOut, ExitError, StartError };
  End Ending = End::Ok;
  std::string Stdout;
  std::string Stderr;
  int64_t ExitCode = -1;
  std::optional<base::Error> Err;  // none exactly when Ending is Ok
};

// Runs argv in dir with exactly env, stdin empty, both streams captured apart,
// under the time limit (zero or less: expired before the start, nothing runs),
// in a process group of its own: at the limit the group is killed, and when
// the run ends whatever is left in the group is killed before this returns.
CommandOutcome runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& dir, base::Duration limit);

std::string interpolate(std::string_view text, const Vars& vars);
std::vector<std::string> interpolateSlice(const std::vector<std::string>& items, const Vars& vars);

// Refuses an include destination (input/<entry as written>) that lies
// outside input/, lexically or through the real location of its deepest
// existing ancestor.
base::Status checkDestinationWithin(const std::string& inputDir, const std::string& dest);

base::Status copyDirContents(const std::string& src, const std::string& dst);
base::Status copyPath(const std::string& src, const std::string& dst);

// The canonical form of path (relative: below the canonical root) when it lies
// within the canonical root; else "path escapes root".
base::Result<std::string> resolvePathWithin(const std::string& root, const std::string& path);

// The allow-listed part of the tool's environment.
std::vector<std::string> minimalEnv();

// Checks.
CheckResult runCheck(const Vars& vars, const eval::Check& check);
CheckResult runSkillEvalCheck(const Vars& vars, const eval::Check& check);
base::Result<std::string> resolveCheckPath(const std::string& path, const Vars& vars);
base::Result<std::string> resolveTestSkillDir(const std::string& name, const std::string& skillDir);
base::Result<std::vector<std::string>> buildTestSkillCommand(const std::string& testSkillDir, const Vars& vars,
                                                             const contract::Spec& spec);
base::Result<nlohmann::ordered_json> loadJSONPointer(const std::string& path, const std::string& pointer);
base::Result<nlohmann::ordered_json> resolvePointer(const nlohmann::ordered_json& value, const std::string& pointer);
nlohmann::ordered_json normalizeComparable(const nlohmann::ordered_json& value);
bool deepEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
std::string previewForDetail(std::string_view text, int limit);
std::string valueForDetail(const nlohmann::ordered_json& value);

}  // namespace tarnwick::verify
