// The skill contract (skill.contract.yaml, else contract.yaml): which entry
// point runs the skill, what it takes and produces, the invariants a review
// holds it to and the fixture datasets that exercise it.
//
// Reading fails only on unreadable files and undecodable YAML. Validation
// never fails: it returns every problem, in a fixed order, as a lower-case
// sentence that begins with where the problem lies; an empty list means the
// contract is valid.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::contract {

inline constexpr std::string_view kSchema = "tarnwick.contract/v1";
inline constexpr std::string_view kFileName = "skill.contract.yaml";
inline constexpr std::string_view kFallbackFileName = "contract.yaml";

// The entry-point kinds, in their listed order: "command", "python".
const std::vector<std::string>& EntrypointKinds();

struct Entrypoint {
  std::string Kind;                  // "kind": "command" or "python"
  std::string Script;                // "script": relative to the skill directory, or absolute
  std::vector<std::string> Command;  // "command": program then arguments
  std::string WorkDir;               // "work_dir": relative to the skill directory, or absolute
};

struct Input {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
};

struct Output {
  std::string Name;
  std::string Type;
  std::string Path;
  bool Required = false;
  std::string Description;
};

struct Invariant {
  std::string ID;
  std::string Description;
  std::string Severity;  // optional; the scaffold writes "error"
};

// A fixture dataset of the contract (the evaluation suite has its own record).
struct Dataset {
  std::string ID;
  std::string Path;  // a directory relative to the skill directory, or absolute
  std::vector<std::string> Include;
  std::string Description;
};

struct Spec {
  std::string Schema;
  std::string Name;
  std::string Description;
  std::string TaskType;  // "task_type"
  contract::Entrypoint Entrypoint;
  std::vector<Input> Inputs;
  std::vector<Output> Outputs;
  std::vector<Invariant> Invariants;
  std::vector<Dataset> Datasets;

  // The rules that need no file system.
  std::vector<std::string> Validate() const;
  // Validate, then the rules on the paths below skillDir (entry-point script
  // and working directory, dataset directories), each kept inside it by the
  // containment rule.
  std::vector<std::string> ValidateInDir(std::string_view skillDir) const;
};

// The path itself when it is a directory or cannot be examined; otherwise
// (an existing file) the directory that holds it.
std::string SkillDir(std::string_view path);

// The contract file of the skill directory that SkillDir gives for path:
// skill.contract.yaml, else contract.yaml; anything of that name that can be
// examined counts. nullopt when neither exists.
std::optional<std::string> Discover(std::string_view path);

// Decodes the YAML; failure: "parse contract YAML: <cause>".
base::Result<Spec> Parse(std::string_view data);

// Reads the file ("read contract: <cause>"), then Parse.
base::Result<Spec> ParseFile(const std::string& path);

// The path made absolute with the symbolic links of its longest existing
// leading part resolved and the missing rest appended unchanged. An existing
// path gives its fully resolved form; "link/missing.py" below a link to /x
// gives "/x/missing.py", so a path that does not exist yet is judged by the
// directory it would be created in. Failures other than a missing part (a
// file used as a directory, a loop of links, no permission) are returned.
base::Result<std::string> ResolveSymlinks(std::string_view path);

// Free forms of the Spec methods.
std::vector<std::string> Validate(const Spec& spec);
std::vector<std::string> ValidateInDir(const Spec& spec, std::string_view skillDir);

}  // namespace tarnwick::contract
