// Evaluation suites: evals/*.yaml (or .yml) of a skill directory. A suite
// names the exit codes the entry point may end with, the fixture dataset it
// runs on, the arguments and environment of the run, and the checks applied
// to what the run produced.
//
// Reading fails only on unreadable files and undecodable YAML. Validation
// never fails: it returns every problem, in a fixed order, as a lower-case
// sentence headed by where it lies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::eval {

inline constexpr std::string_view kSchema = "tarnwick.eval/v1";

// The check types, in their listed order: "file_exists", "file_contains",
// "json_array_min_items", "json_equals", "skill_eval".
const std::vector<std::string>& CheckTypes();

// Whether a key was in the file: absent, given as null (or left empty), or
// given a value.
enum class Presence { Absent, Null, Value };

// The dataset of a suite (the contract has its own record of this name).
struct Dataset {
  std::string Path;  // a directory below the skill directory
  std::vector<std::string> Include;
};

struct Command {
  // Arguments for the entry point; may hold "${input_dir}"-style placeholders.
  std::vector<std::string> Args;
  // An args list given in the file, even an empty one, differs from a
  // missing or null one.
  Presence ArgsPresence = Presence::Absent;
  std::map<std::string, std::string> Env;

  // True when the file gives args as a list (an empty list counts).
  bool HasArgs() const { return ArgsPresence == Presence::Value; }
};

struct SkillEvalConfig {
  double Threshold = 0;      // 0 to 1
  std::string OutputFormat;  // "output_format", read by nothing
  std::string Timeout;       // duration text
};

struct Check {
  std::string ID;
  std::string Type;
  std::string Path;
  std::vector<std::string> Contains;
  std::string Pointer;   // a JSON pointer
  std::string JSONPath;  // "jsonpath"
  // "equals": the YAML value as JSON (texts as strings, core-schema scalars
  // as bool, integer or float, sequences as arrays, mappings as objects in
  // file order). Null when absent or null; EqualsPresence tells those apart.
  nlohmann::ordered_json Equals;
  Presence EqualsPresence = Presence::Absent;
  std::optional<int64_t> MinItems;  // absent differs from 0
  std::string Skill;                // name of a test skill
  SkillEvalConfig Config;

  // Where in a JSON document the check looks: the trimmed Pointer when not
  // empty (its form is not examined), else JSONPath turned into a pointer.
  base::Result<std::string> ResolvePointer() const;
};

struct Suite {
  std::string Schema;
  std::string Name;
  std::string Description;
  std::string Goal;
  std::string Timeout;  // duration text
  std::vector<int64_t> ExpectedExitCodes;
  eval::Dataset Dataset;
  eval::Command Command;
  std::vector<Check> Checks;
  std::map<std::string, std::string> Metadata;

  // The rules that need no file system.
  std::vector<std::string> Validate() const;
  // Validate, then the suite timeout and the dataset directory (kept inside
  // skillDir by the containment rule).
  std::vector<std::string> ValidateInDir(std::string_view skillDir) const;
};

// The suite files of the skill directory (or of the directory holding the
// given file): entries of evals/ that are not directories and whose names end
// in .yaml or .yml in any letter case, sorted by bytes. No evals directory
// gives an empty list; any other failure "read evals directory: <cause>".
base::Result<std::vector<std::string>> Discover(std::string_view path);

// Decodes the YAML; failure: "parse eval YAML: <cause>".
base::Result<Suite> Parse(std::string_view data);

// Reads the file ("read eval file: <cause>"), then Parse.
base::Result<Suite> ParseFile(const std::string& path);

// Free forms of the methods.
std::vector<std::string> Validate(const Suite& suite);
std::vector<std::string> ValidateInDir(const Suite& suite, std::string_view skillDir);
base::Result<std::string> ResolvePointer(const Check& check);

// The subset of JSONPath made of dotted keys and numeric indexes, as a JSON
// pointer: "$" is "" (the whole document), "$.items[0].name" is
// "/items/0/name". Errors: "empty jsonpath", "unsupported jsonpath %q".
base::Result<std::string> jsonPathToPointer(std::string_view path);

// A key escaped for a JSON pointer: "~" as "~0", then "/" as "~1".
std::string pointerEscape(std::string_view key);

}  // namespace tarnwick::eval
