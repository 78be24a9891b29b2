/*
 * Reads a skill's contract from YAML into a Spec and lists what is wrong with it. Discover picks
 * the file, ParseFile reads it, and Parse decodes it, stopping at the first value of the wrong
 * kind. Validation works the other way: it collects its problems as strings and returns them
 * together, an empty list meaning that none was found. Validate looks at the fields alone, and
 * ValidateInDir adds the checks that need the skill directory on disk.
 */
#include "contract/contract.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "base/file_info.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/yaml.h"

namespace tarnwick::contract {

using base::Errorf;
using base::Result;
using base::Sprintf;
using base::Status;
using base::YamlNode;

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& EntrypointKinds() {
  static const std::vector<std::string> kinds = {"command", "python"};
  return kinds;
}

// Accepts the directory itself or a file in it. A path that cannot be examined comes back
// unchanged, which leaves the error to whoever uses it next.
std::string SkillDir(std::string_view path) {
  std::string p(path);
  auto info = base::Stat(p);
  if (!info || info->IsDir()) return p;
  return base::Dir(p);
}

// The order of the names matters: when both files are present, kFileName wins.
std::optional<std::string> Discover(std::string_view path) {
  const std::string dir = SkillDir(path);
  for (std::string_view name : {kFileName, kFallbackFileName}) {
    std::string candidate = base::Join(dir, name);
    // Anything of that name that can be examined counts (a directory too:
    // the reader then reports what is wrong with it).
    if (base::Stat(candidate)) return candidate;
  }
  return std::nullopt;
}

// Also works for a path whose last parts do not exist yet. If /s/link points to /data and new is
// missing, /s/link/new/x is cut back to /s/link, that becomes /data, and the result is
// /data/new/x.
Result<std::string> ResolveSymlinks(std::string_view path) {
  TW_ASSIGN(std::string abs, base::Abs(path));
  // Walk up to the longest part that exists, then resolve that part.
  std::string existing = abs;
  std::vector<std::string> missing;  // innermost first
  for (;;) {
    // Lstat looks at the link itself, so a link with a missing target counts as existing and goes
    // on to CanonicalPath instead of being taken for a missing name.
    auto info = base::Lstat(existing);
    if (info) break;
    // Another error, such as a denied permission, does not prove that the part is missing, so it
    // is returned and the walk ends.
    if (!base::IsNotExist(info.error())) return base::Fail(info.error());
    if (existing == "/") break;
    missing.push_back(base::Base(existing));
    existing = base::Dir(existing);
  }
  TW_ASSIGN(std::string resolved, base::CanonicalPath(existing));
  // The parts were collected from the end of the path towards its start, so they are put back in
  // reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved = base::Join(resolved, *it);
  return resolved;
}

namespace {

// Decoding: every getter fails on a value of the wrong kind with the key
// named; unknown keys are ignored.

Result<Entrypoint> decodeEntrypoint(const YamlNode& n) {
  TW_TRY(n.ExpectMap());
  Entrypoint e;
  TW_ASSIGN(e.Kind, n.Get("kind").Text());
  TW_ASSIGN(e.Script, n.Get("script").Text());
  TW_ASSIGN(e.Command, n.Get("command").TextList());
  TW_ASSIGN(e.WorkDir, n.Get("work_dir").Text());
  return e;
}

Result<Input> decodeInput(const YamlNode& n) {
  TW_TRY(n.ExpectMap());
  Input in;
  TW_ASSIGN(in.Name, n.Get("name").Text());
  TW_ASSIGN(in.Type, n.Get("type").Text());
  TW_ASSIGN(in.Required, n.Get("required").Bool());
  TW_ASSIGN(in.Description, n.Get("description").Text());
  return in;
}

Result<Output> decodeOutput(const YamlNode& n) {
  TW_TRY(n.ExpectMap());
  Output out;
  TW_ASSIGN(out.Name, n.Get("name").Text());
  TW_ASSIGN(out.Type, n.Get("type").Text());
  TW_ASSIGN(out.Path, n.Get("path").Text());
  TW_ASSIGN(out.Required, n.Get("required").Bool());
  TW_ASSIGN(out.Description, n.Get("description").Text());
  return out;
}

Result<Invariant> decodeInvariant(const YamlNode& n) {
  TW_TRY(n.ExpectMap());
  Invariant inv;
  TW_ASSIGN(inv.ID, n.Get("id").Text());
  TW_ASSIGN(inv.Description, n.Get("description").Text());
  TW_ASSIGN(inv.Severity, n.Get("severity").Text());
  return inv;
}

Result<Dataset> decodeDataset(const YamlNode& n) {
  TW_TRY(n.ExpectMap());
  Dataset ds;
  TW_ASSIGN(ds.ID, n.Get("id").Text());
  TW_ASSIGN(ds.Path, n.Get("path").Text());
  TW_ASSIGN(ds.Include, n.Get("include").TextList());
  TW_ASSIGN(ds.Description, n.Get("description").Text());
  return ds;
}

// T is deduced from the decoder passed in, so decodeInput yields a list of Input. One item that
// cannot be decoded fails the whole list.
template <typename T>
Result<std::vector<T>> decodeList(const YamlNode& n, Result<T> (*decode)(const YamlNode&)) {
  TW_ASSIGN(std::vector<YamlNode> items, n.List());
  std::vector<T> out;
  out.reserve(items.size());
  for (const YamlNode& item : items) {
    TW_ASSIGN(T value, decode(item));
    out.push_back(std::move(value));
  }
  return out;
}

// Checks the kinds of the values, not their content: a Spec with empty names can leave here and is
// reported later by Validate.
Result<Spec> decodeSpec(const YamlNode& root) {
  TW_TRY(root.ExpectMap());
  Spec s;
  TW_ASSIGN(s.Schema, root.Get("schema").Text());
  TW_ASSIGN(s.Name, root.Get("name").Text());
  TW_ASSIGN(s.Description, root.Get("description").Text());
  TW_ASSIGN(s.TaskType, root.Get("task_type").Text());
  TW_ASSIGN(s.Entrypoint, decodeEntrypoint(root.Get("entrypoint")));
  TW_ASSIGN(s.Inputs, decodeList(root.Get("inputs"), &decodeInput));
  TW_ASSIGN(s.Outputs, decodeList(root.Get("outputs"), &decodeOutput));
  TW_ASSIGN(s.Invariants, decodeList(root.Get("invariants"), &decodeInvariant));
  TW_ASSIGN(s.Datasets, decodeList(root.Get("datasets"), &decodeDataset));
  return s;
}

// An item rule gives the item's key (for the duplicate test) and its problems.
struct ItemCheck {
  std::string key;
  std::vector<std::string> problems;
};

// Runs the rule on every item and adds the list name and the zero-based index to its problems. For
// inputs named "a", "" and "a" this gives "inputs[1]: name is required" and then one duplicate
// message for "a".
void validateNamedItems(std::vector<std::string>& problems, std::string_view listName, size_t count,
                        const std::function<ItemCheck(size_t)>& rule) {
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    ItemCheck item = rule(i);
    for (const std::string& p : item.problems) problems.push_back(Sprintf("%s[%d]: %s", listName, i, p));
    // Items without a key already have their own problem; without this line two of them would also
    // be called duplicates of each other.
    if (item.key.empty()) continue;
    // The first use of a key is accepted and each further one is reported, so a key used three
    // times gives two messages.
    if (!seen.insert(item.key).second) problems.push_back(Sprintf("%s: duplicate item %q", listName, item.key));
  }
}

// Both problems can be reported for the same item. The key is passed on even when empty, and
// validateNamedItems skips it.
ItemCheck requireTwo(const std::string& key, std::string_view keyProblem, bool secondEmpty,
                     std::string_view secondProblem) {
  ItemCheck c{key, {}};
  if (key.empty()) c.problems.emplace_back(keyProblem);
  if (secondEmpty) c.problems.emplace_back(secondProblem);
  return c;
}

// A document path as checked: resolved, it is already in its canonical form.
struct Candidate {
  std::string path;
  // Decides which form of the skill directory the path is compared with in ValidateInDir.
  bool resolved = false;
};

// The candidate path of a document path: absolute as written, else below the
// absolute skill directory; then its symbolic links resolved as far as it
// exists. A resolution failure is reported through resolveProblem and the
// candidate is kept.
Candidate resolveCandidate(const std::string& absDir, const std::string& value,
                           const std::function<void(const base::Error&)>& resolveProblem) {
  // An absolute path is not refused here; whether it lies inside the skill directory is tested by
  // the caller.
  std::string candidate = base::IsAbs(value) ? value : base::Join(absDir, value);
  auto resolved = ResolveSymlinks(candidate);
  if (resolved) return {*resolved, true};
  // Handed to a callback because each caller words the problem with its own field name or dataset
  // id.
  resolveProblem(resolved.error());
  return {candidate, false};
}

}  // namespace

// Success means that the document could be decoded, not that the contract is valid; callers run
// one of the validation methods next.
Result<Spec> Parse(std::string_view data) {
  auto doc = base::ParseYaml(data);
  if (!doc) return base::Fail(Errorf("parse contract YAML: %w", doc.error()));
  auto spec = decodeSpec(doc->Root());
  if (!spec) return base::Fail(Errorf("parse contract YAML: %w", spec.error()));
  return spec;
}

// The read is limited to the YAML size limit. Errors from Parse already carry their own prefix and
// pass through unchanged.
Result<Spec> ParseFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, base::kYamlMaxBytes);
  if (!data) return base::Fail(Errorf("read contract: %w", data.error()));
  return Parse(*data);
}

// Does not touch the file system, and goes on after a problem so that the author of a contract
// sees them all at once.
std::vector<std::string> Spec::Validate() const {
  std::vector<std::string> problems;
  if (Schema != kSchema) problems.push_back(Sprintf("schema must be %q", kSchema));
  if (Name.empty()) problems.push_back("name is required");
  if (TaskType.empty()) problems.push_back("task_type is required");
  const auto& kinds = EntrypointKinds();
  // An empty kind is handled apart, so that it gives one message and not also the one about
  // allowed values.
  if (Entrypoint.Kind.empty()) {
    problems.push_back("entrypoint.kind is required");
  } else if (std::find(kinds.begin(), kinds.end(), Entrypoint.Kind) == kinds.end()) {
    problems.push_back(Sprintf("entrypoint.kind must be one of %v", kinds));
  }
  if (Entrypoint.Command.empty() && Entrypoint.Script.empty()) {
    problems.push_back("entrypoint must define either command or script");
  }
  // Separate from the test above: a python entrypoint with just a command passes that one and
  // fails here, and one with neither gets both messages.
  if (Entrypoint.Kind == "python" && Entrypoint.Script.empty()) {
    problems.push_back("python entrypoint requires entrypoint.script");
  }
  if (Inputs.empty()) problems.push_back("at least one input is required");

  validateNamedItems(problems, "inputs", Inputs.size(), [&](size_t i) {
    return requireTwo(Inputs[i].Name, "name is required", Inputs[i].Type.empty(), "type is required");
  });
  validateNamedItems(problems, "outputs", Outputs.size(), [&](size_t i) {
    return requireTwo(Outputs[i].Name, "name is required", Outputs[i].Type.empty(), "type is required");
  });
  validateNamedItems(problems, "invariants", Invariants.size(), [&](size_t i) {
    return requireTwo(Invariants[i].ID, "id is required", Invariants[i].Description.empty(),
                      "description is required");
  });
  validateNamedItems(problems, "datasets", Datasets.size(), [&](size_t i) {
    return requireTwo(Datasets[i].ID, "id is required", Datasets[i].Path.empty(), "path is required");
  });
  return problems;
}

// The path checks run even when Validate found problems, so the list can hold both sorts, field
// problems first.
std::vector<std::string> Spec::ValidateInDir(std::string_view skillDir) const {
  std::vector<std::string> problems = Validate();
  auto absDirResult = base::Abs(skillDir);
  // Without an absolute directory there is nothing to compare the paths with, so the field
  // problems are returned with this one added.
  if (!absDirResult) {
    problems.push_back(Sprintf("resolve skill directory: %v", absDirResult.error()));
    return problems;
  }
  const std::string absDir = *absDirResult;
  // The skill directory is resolved once for all the paths below; a resolved
  // candidate needs no second resolution.
  const base::Result<std::string> canonDir = base::CanonicalPath(absDir);
  // Both sides of the comparison must be in the same form. A resolved path is compared with the
  // canonical directory, an unresolved one with the absolute directory. If the directory itself
  // could not be made canonical, a resolved path counts as outside.
  auto within = [&](const Candidate& c) {
    if (!c.resolved) return base::IsWithinRoot(absDir, c.path);
    return canonDir.has_value() && base::IsWithinCanonicalRoot(*canonDir, c.path);
  };

  // An empty script is allowed here, since Validate has already decided whether one is needed.
  if (!Entrypoint.Script.empty()) {
    Candidate c = resolveCandidate(absDir, Entrypoint.Script, [&](const base::Error& err) {
      problems.push_back(Sprintf("resolve entrypoint.script symlink: %v", err));
    });
    const std::string& path = c.path;
    // Location is tested before existence, so a script outside the directory gets just that
    // message and is not looked up.
    if (!within(c)) {
      problems.push_back("entrypoint.script must stay within the skill directory");
    } else if (!base::Stat(path)) {
      problems.push_back(Sprintf("entrypoint.script does not exist: %s", Entrypoint.Script));
    }
  }

  // The first test guards the index. Later elements may be empty, as an empty argument can be
  // meant.
  if (!Entrypoint.Command.empty() && Entrypoint.Command[0].empty()) {
    problems.push_back("entrypoint.command[0] must not be empty");
  }

  if (!Entrypoint.WorkDir.empty()) {
    Candidate c = resolveCandidate(absDir, Entrypoint.WorkDir, [&](const base::Error& err) {
      problems.push_back(Sprintf("resolve entrypoint.work_dir symlink: %v", err));
    });
    const std::string& path = c.path;
    if (!within(c)) {
      problems.push_back("entrypoint.work_dir must stay within the skill directory");
    } else if (auto info = base::Stat(path); !info) {
      // The messages show the path as the contract writes it, not the resolved one, so that its
      // author can find it.
      problems.push_back(Sprintf("entrypoint.work_dir does not exist: %s", Entrypoint.WorkDir));
    } else if (!info->IsDir()) {
      problems.push_back(Sprintf("entrypoint.work_dir must be a directory: %s", Entrypoint.WorkDir));
    }
  }

  // Follows the same steps as work_dir, but names the dataset by its id, because several can fail
  // in one run.
  for (const Dataset& ds : Datasets) {
    // An empty path stands for the skill directory itself.
    Candidate c = resolveCandidate(absDir, ds.Path, [&](const base::Error& err) {
      problems.push_back(Sprintf("resolve dataset %q symlink: %v", ds.ID, err));
    });
    const std::string& path = c.path;
    if (!within(c)) {
      problems.push_back(Sprintf("dataset %q path must stay within the skill directory", ds.ID));
    } else if (auto info = base::Stat(path); !info) {
      problems.push_back(Sprintf("dataset %q path does not exist: %s", ds.ID, ds.Path));
    } else if (!info->IsDir()) {
      problems.push_back(Sprintf("dataset %q path must be a directory: %s", ds.ID, ds.Path));
    }
  }
  return problems;
}

// The free functions forward to the methods, so both forms give the same list.
std::vector<std::string> Validate(const Spec& spec) { return spec.Validate(); }

std::vector<std::string> ValidateInDir(const Spec& spec, std::string_view skillDir) {
  return spec.ValidateInDir(skillDir);
}

}  // namespace tarnwick::contract
