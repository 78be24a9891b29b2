// The evaluation-suite file format: discovery, decoding, validation and the
// JSON location of a check.
#include <algorithm>
#include <set>
#include <utility>

#include "base/dirs.h"
#include "base/duration.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/yaml.h"
#include "contract/contract.h"
#include "eval/eval.h"

namespace tarnwick::eval {

using base::Errorf;
using base::Result;
using base::Sprintf;
using base::YamlNode;

// The list is built on the first call and lives until the program ends, so the returned reference
// stays usable. A type added here passes isCheckType, but gets only the id and path rules until
// validateChecks has a branch for it.
const std::vector<std::string>& CheckTypes() {
  static const std::vector<std::string> types = {"file_exists", "file_contains", "json_array_min_items",
                                                 "json_equals", "skill_eval"};
  return types;
}

// Returns joined paths, not bare names, and does not open the files, so a listed suite may still
// fail to parse.
Result<std::vector<std::string>> Discover(std::string_view path) {
  const std::string evalsDir = base::Join(contract::SkillDir(path), "evals");
  std::vector<std::string> out;
  auto names = base::ReadDirNames(evalsDir);
  if (!names) {
    // A skill without an evals directory simply has no suites. Other read errors, such as evals
    // being a regular file, are reported.
    if (base::IsNotExist(names.error())) return out;
    return base::Fail(Errorf("read evals directory: %w", names.error()));
  }
  for (const std::string& name : *names) {
    std::string full = base::Join(evalsDir, name);
    // The entry's own type: a symbolic link to a directory is not skipped
    // here; reading it as a suite fails later with a clear message.
    auto info = base::Lstat(full);
    // An entry whose Lstat fails is not dropped here; if the suffix fits it stays in the list, and
    // the problem surfaces when it is read.
    if (info && info->IsDir()) continue;
    // Only the suffix test uses the lowered name. The path keeps its spelling, so b.YML is found
    // and returned as b.YML.
    const std::string lower = base::ToLowerASCII(name);
    if (!base::HasSuffix(lower, ".yaml") && !base::HasSuffix(lower, ".yml")) continue;
    out.push_back(std::move(full));
  }
  // Byte order puts capitals first: C.Yaml comes before a.yaml.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Keeps apart a missing key, a key with null and a key with a value, which the decoded field alone
// cannot show.
Presence presenceOf(const YamlNode& n) {
  if (!n.Present()) return Presence::Absent;
  if (n.IsNull()) return Presence::Null;
  return Presence::Value;
}

// Called for each check, including those without a config, so an absent node has to decode without
// an error.
Result<SkillEvalConfig> decodeConfig(const YamlNode& n) {
  TW_TRY(n.ExpectMap());
  SkillEvalConfig c;
  TW_ASSIGN(c.Threshold, n.Get("threshold").Float());
  TW_ASSIGN(c.OutputFormat, n.Get("output_format").Text());
  TW_ASSIGN(c.Timeout, n.Get("timeout").Text());
  return c;
}

// Reads the fields without judging them: an unknown type or a missing path decodes here and is
// reported later by validateChecks.
Result<Check> decodeCheck(const YamlNode& n) {
  TW_TRY(n.ExpectMap());
  Check c;
  TW_ASSIGN(c.ID, n.Get("id").Text());
  TW_ASSIGN(c.Type, n.Get("type").Text());
  TW_ASSIGN(c.Path, n.Get("path").Text());
  TW_ASSIGN(c.Contains, n.Get("contains").TextList());
  TW_ASSIGN(c.Pointer, n.Get("pointer").Text());
  TW_ASSIGN(c.JSONPath, n.Get("jsonpath").Text());
  const YamlNode equals = n.Get("equals");
  // The presence is stored beside the JSON value so that validation can reject a missing or null
  // equals while accepting false, 0 and the empty text.
  c.EqualsPresence = presenceOf(equals);
  c.Equals = base::ToJson(equals);
  const YamlNode minItems = n.Get("min_items");
  // Absent and null both leave MinItems unset. Otherwise validation could not tell a forgotten
  // number from a written 0, which is allowed.
  if (minItems.HasValue()) {
    TW_ASSIGN(c.MinItems, minItems.Int());
  }
  TW_ASSIGN(c.Skill, n.Get("skill").Text());
  TW_ASSIGN(c.Config, decodeConfig(n.Get("config")));
  return c;
}

// Stops at the first value of the wrong kind, unlike validation, which gathers its problems. Keys
// that are not asked for are ignored.
Result<Suite> decodeSuite(const YamlNode& root) {
  TW_TRY(root.ExpectMap());
  Suite s;
  TW_ASSIGN(s.Schema, root.Get("schema").Text());
  TW_ASSIGN(s.Name, root.Get("name").Text());
  TW_ASSIGN(s.Description, root.Get("description").Text());
  TW_ASSIGN(s.Goal, root.Get("goal").Text());
  TW_ASSIGN(s.Timeout, root.Get("timeout").Text());
  TW_ASSIGN(s.ExpectedExitCodes, root.Get("expected_exit_codes").IntList());

  const YamlNode dataset = root.Get("dataset");
  // Without this test a scalar such as "dataset: fixtures" would not be reported as the wrong kind
  // at this point.
  TW_TRY(dataset.ExpectMap());
  TW_ASSIGN(s.Dataset.Path, dataset.Get("path").Text());
  TW_ASSIGN(s.Dataset.Include, dataset.Get("include").TextList());

  const YamlNode command = root.Get("command");
  TW_TRY(command.ExpectMap());
  const YamlNode args = command.Get("args");
  TW_ASSIGN(s.Command.Args, args.TextList());
  // An empty list and a missing key both give empty Args; only the presence tells "args: []" from
  // no args.
  s.Command.ArgsPresence = presenceOf(args);
  TW_ASSIGN(s.Command.Env, command.Get("env").TextMap());

  TW_ASSIGN(std::vector<YamlNode> checks, root.Get("checks").List());
  for (const YamlNode& item : checks) {
    TW_ASSIGN(Check c, decodeCheck(item));
    s.Checks.push_back(std::move(c));
  }
  TW_ASSIGN(s.Metadata, root.Get("metadata").TextMap());
  return s;
}

bool isCheckType(const std::string& type) {
  const auto& types = CheckTypes();
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Appends to the caller's list, check by check, so messages follow the order of the file.
void validateChecks(std::vector<std::string>& problems, const std::vector<Check>& checks) {
  std::set<std::string> seen;
  for (size_t i = 0; i < checks.size(); ++i) {
    const Check& c = checks[i];
    const std::string prefix = Sprintf("checks[%d]", i);
    // An empty id is not put into the set, so two checks without ids give two "id is required"
    // messages and no duplicate.
    if (c.ID.empty()) {
      problems.push_back(prefix + ": id is required");
    } else if (!seen.insert(c.ID).second) {
      problems.push_back(Sprintf("checks: duplicate id %q", c.ID));
    }
    if (!isCheckType(c.Type)) {
      problems.push_back(prefix + ": unsupported type");
      // The remaining rules depend on the type, so an unknown type also hides a missing path. The
      // id rules have already run.
      continue;
    }
    if (c.Path.empty()) problems.push_back(prefix + ": path is required");

    if (c.Type == "file_contains") {
      if (c.Contains.empty()) problems.push_back(prefix + ": contains is required for file_contains");
    } else if (c.Type == "json_array_min_items") {
      // A jsonpath that cannot be translated counts as no pointer, and its own error text is
      // dropped. The path "$" does count, although it resolves to an empty pointer.
      if (!c.ResolvePointer()) problems.push_back(prefix + ": pointer is required for json_array_min_items");
      if (!c.MinItems) {
        problems.push_back(prefix + ": min_items is required for json_array_min_items");
      } else if (*c.MinItems < 0) {
        problems.push_back(prefix + ": min_items must be >= 0");
      }
    } else if (c.Type == "json_equals") {
      if (!c.ResolvePointer()) problems.push_back(prefix + ": pointer is required for json_equals");
      if (c.EqualsPresence != Presence::Value) problems.push_back(prefix + ": equals is required for json_equals");
    } else if (c.Type == "skill_eval") {
      if (c.Skill.empty()) problems.push_back(prefix + ": skill is required for skill_eval");
      // Both bounds are allowed: 0 and 1 pass, 1.5 and -0.1 do not.
      if (c.Config.Threshold < 0 || c.Config.Threshold > 1) {
        problems.push_back(prefix + ": config.threshold must be between 0 and 1");
      }
      if (!c.Config.Timeout.empty()) {
        if (auto d = base::ParseDuration(c.Config.Timeout); !d) {
          problems.push_back(Sprintf("%s: config.timeout must be a valid duration: %v", prefix, d.error()));
        }
      }
    }
  }
}

}  // namespace

// Syntax errors and decoding errors get the same prefix. Success says nothing about the suite
// rules; callers run Validate or ValidateInDir for those.
Result<Suite> Parse(std::string_view data) {
  auto doc = base::ParseYaml(data);
  if (!doc) return base::Fail(Errorf("parse eval YAML: %w", doc.error()));
  auto suite = decodeSuite(doc->Root());
  if (!suite) return base::Fail(Errorf("parse eval YAML: %w", suite.error()));
  return suite;
}

// Reading is bounded by kYamlMaxBytes. The cause is wrapped, so callers can still test for a
// missing file, and parse errors pass through with their own prefix.
Result<Suite> ParseFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, base::kYamlMaxBytes);
  if (!data) return base::Fail(Errorf("read eval file: %w", data.error()));
  return Parse(*data);
}

// Needs no file system. An empty result means valid, and the messages come in the fixed order of
// these lines.
std::vector<std::string> Suite::Validate() const {
  std::vector<std::string> problems;
  if (Schema != kSchema) problems.push_back(Sprintf("schema must be %q", kSchema));
  if (Name.empty()) problems.push_back("name is required");
  if (ExpectedExitCodes.empty()) problems.push_back("expected_exit_codes must include at least one exit code");
  if (Dataset.Path.empty()) problems.push_back("dataset.path is required");
  if (Checks.empty()) problems.push_back("at least one check is required");
  validateChecks(problems, Checks);
  return problems;
}

std::vector<std::string> Suite::ValidateInDir(std::string_view skillDir) const {
  std::vector<std::string> problems = Validate();
  if (!Timeout.empty()) {
    if (auto d = base::ParseDuration(Timeout); !d) {
      problems.push_back(Sprintf("timeout must be a valid duration: %v", d.error()));
    }
  }
  // Validate has already reported the empty path, and the rules below need one.
  if (Dataset.Path.empty()) return problems;

  // The dataset always lies below the skill directory in the join, also when
  // written as an absolute path; ".." and symbolic links are then caught by
  // the containment rule.
  const std::string joined = base::Join(skillDir, Dataset.Path);
  auto absDir = base::Abs(skillDir);
  if (!absDir) {
    problems.push_back(Sprintf("resolve skill directory: %v", absDir.error()));
    return problems;
  }
  auto absPath = base::Abs(joined);
  if (!absPath) {
    problems.push_back(Sprintf("resolve dataset.path: %v", absPath.error()));
    return problems;
  }
  // Links are resolved before the comparison, so a link inside the skill is judged by where it
  // leads.
  auto resolved = contract::ResolveSymlinks(*absPath);
  if (!resolved) {
    problems.push_back(Sprintf("resolve dataset.path symlink: %v", resolved.error()));
    return problems;
  }
  // The resolved path is already canonical: only the directory is resolved.
  auto canonDir = base::CanonicalPath(*absDir);
  // Both sides must be canonical, or a skill directory reached through a link would not match its
  // own content. If the directory cannot be resolved, the dataset is refused. Existence is tested
  // only after containment.
  if (!canonDir || !base::IsWithinCanonicalRoot(*canonDir, *resolved)) {
    problems.push_back("dataset.path must stay within the skill directory");
  } else if (auto info = base::Stat(*resolved); !info) {
    problems.push_back(Sprintf("dataset.path does not exist: %s", Dataset.Path));
  } else if (!info->IsDir()) {
    problems.push_back(Sprintf("dataset.path must be a directory: %s", Dataset.Path));
  }
  return problems;
}

// The tilde has to be replaced first. In the other order the "~1" made from a slash would turn
// into "~01". So a~b/c becomes a~0b~1c.
std::string pointerEscape(std::string_view key) {
  return base::ReplaceAll(base::ReplaceAll(key, "~", "~0"), "/", "~1");
}

// Splits on dots, then takes the brackets out of each segment: "$.items[0].name" gives the tokens
// items, 0 and name, hence "/items/0/name".
Result<std::string> jsonPathToPointer(std::string_view path) {
  const std::string_view text = base::TrimSpace(path);
  if (text.empty()) return base::Fail("empty jsonpath");
  // In a JSON Pointer the empty text means the whole document, so this is a success and not a
  // missing pointer.
  if (text == "$") return std::string();
  auto unsupported = [&] { return base::Fail(Sprintf("unsupported jsonpath %q", text)); };
  if (!base::HasPrefix(text, "$.")) return unsupported();

  std::vector<std::string> tokens;
  for (const std::string& segment : base::Split(text.substr(2), ".")) {
    // Catches "$.", "$..a" and a trailing dot, each of which leaves an empty segment.
    if (segment.empty()) return unsupported();
    std::string_view rest = segment;
    while (!rest.empty()) {
      const size_t open = rest.find('[');
      if (open == std::string_view::npos) {
        tokens.push_back(pointerEscape(rest));
        break;
      }
      // A bracket at the start, as in "$.[3]", has no key before it, so only the index is added.
      if (open > 0) tokens.push_back(pointerEscape(rest.substr(0, open)));
      const size_t close = rest.find(']', open);
      if (close == std::string_view::npos) return unsupported();
      const std::string_view index = rest.substr(open + 1, close - open - 1);
      // Digits only: a negative index, a quoted key, a name or empty brackets make the path
      // unsupported.
      if (index.empty() || !std::all_of(index.begin(), index.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return unsupported();
      }
      tokens.emplace_back(index);
      // Text after the bracket goes round again, so "a[0]b" yields a, 0 and b.
      rest = rest.substr(close + 1);
    }
  }
  std::string pointer;
  for (const std::string& token : tokens) pointer += "/" + token;
  return pointer;
}

// A non-blank pointer wins over the jsonpath and is returned trimmed, without a look at its form.
Result<std::string> Check::ResolvePointer() const {
  const std::string_view pointer = base::TrimSpace(Pointer);
  if (!pointer.empty()) return std::string(pointer);
  return jsonPathToPointer(JSONPath);
}

std::vector<std::string> Validate(const Suite& suite) { return suite.Validate(); }

std::vector<std::string> ValidateInDir(const Suite& suite, std::string_view skillDir) {
  return suite.ValidateInDir(skillDir);
}

Result<std::string> ResolvePointer(const Check& check) { return check.ResolvePointer(); }

}  // namespace tarnwick::eval
