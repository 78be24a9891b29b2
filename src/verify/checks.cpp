/*
 * Grades one check of a suite against the files a skill left in its workspace. runCheck
 * interpolates the check's path, confines it to the workspace through resolveCheckPath and then
 * picks a grader by type. The file and JSON graders read the resolved file. A skill_eval check
 * instead runs a second skill as a child process and grades by the diff report that process
 * writes. Failures along the way become a failed CheckResult whose detail text explains them, so
 * the wording of these details is part of what callers see.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "claudehome/claudehome.h"
#include "diff/diff.h"
#include "pythonexec/pythonexec.h"
#include "verify/internal.h"

namespace tarnwick::verify {

namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Applies when the check gives no timeout or one that does not parse.
constexpr base::Duration kTestSkillLimit = 5 * base::kMinute;
// Applies when the configured threshold is zero or negative, so a check cannot ask for a threshold
// of 0.
constexpr double kDefaultThreshold = 0.95;
// Counted in characters, not bytes, and also the fallback when previewForDetail gets a limit of
// zero or less.
constexpr int kPreviewLimit = 1600;
// Files a check reads (outputs of the skill) larger than this fail the check.
constexpr size_t kMaxCheckFileBytes = 64 << 20;

CheckResult pass(const eval::Check& check, std::string detail) {
  return CheckResult{check.ID, check.Type, true, std::move(detail)};
}
CheckResult fail(const eval::Check& check, std::string detail) {
  return CheckResult{check.ID, check.Type, false, std::move(detail)};
}

// The expected value of a json_equals check as a JSON value.
const ordered_json& expectedValue(const eval::Check& check) { return check.Equals; }

// The expected value as the suite wrote it: a text quoted with escapes, an
// integer in decimal, a float in its shortest form (2.0 prints as 2),
// true/false; null and collections in their compact JSON form.
std::string literalForDetail(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return base::Quote(v.get_ref<const std::string&>());
    case ordered_json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case ordered_json::value_t::number_integer:
      return base::Sprintf("%d", v.get<int64_t>());
    case ordered_json::value_t::number_unsigned:
      return base::Sprintf("%d", v.get<uint64_t>());
    case ordered_json::value_t::number_float:
      return base::Sprintf("%#v", v.get<double>());
    default:
      return valueForDetail(v);
  }
}

// A signed decimal index as an array token: digits with an optional sign.
std::optional<int64_t> parseIndex(std::string_view token) {
  size_t i = 0;
  bool negative = false;
  // The sign is accepted here so that "-1" parses and the caller can report it as out of bounds
  // instead of non-numeric.
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  // Refuses an empty token and a sign with no digits after it.
  if (i == token.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < token.size(); ++i) {
    char c = token[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. With n at
    // 922337203685477580 a final digit 7 still fits, while 8 is refused. The lowest int64 value is
    // therefore refused as well, which does no harm because negative indexes are out of bounds
    // anyway.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return negative ? -n : n;
}

// Identity of a file, to tell a freshly written report from one left behind.
struct FileIdentity {
  // All four fields take part in the defaulted comparison. Rewriting a file in place keeps dev and
  // ino, so size and mtime are what reveal it, and mtime does so even when the new content has the
  // same length.
  uint64_t dev, ino, size;
  int64_t mtime;
  bool operator==(const FileIdentity&) const = default;
};

// An empty result covers any stat failure, not just a file that is absent.
std::optional<FileIdentity> identityOf(const std::string& path) {
  auto info = base::Stat(path);
  if (!info) return std::nullopt;
  return FileIdentity{info->dev, info->ino, info->size, info->MtimeNanos()};
}

CheckResult fileExists(const eval::Check& check, const std::string& path) {
  // Only the stat has to succeed, so a directory passes as well as a file.
  auto info = base::Stat(path);
  if (!info) return fail(check, info.error().Message());
  return pass(check, path);
}

CheckResult fileContains(const eval::Check& check, const std::string& path, const Vars& vars) {
  auto text = base::ReadRegularFile(path, kMaxCheckFileBytes);
  if (!text) return fail(check, text.error().Message());
  // Snippets are tried in order and the first one missing ends the check. An empty list passes
  // once the file has been read. The search uses the interpolated snippet, but the detail quotes
  // it as the suite wrote it.
  for (const auto& snippet : check.Contains) {
    if (text->find(interpolate(snippet, vars)) == std::string::npos) {
      return fail(check, base::Sprintf("missing snippet %q in %s; file preview: %s", snippet, path,
                                       previewForDetail(*text, kPreviewLimit)));
    }
  }
  return pass(check, path);
}

CheckResult jsonEquals(const eval::Check& check, const std::string& path) {
  auto pointer = check.ResolvePointer();
  if (!pointer) return fail(check, pointer.error().Message());
  auto actual = loadJSONPointer(path, *pointer);
  if (!actual) return fail(check, actual.error().Message());
  ordered_json expected = expectedValue(check);
  // Only the comparison sees normalized copies. The details below print the values as loaded, so
  // integers stay integers in the message.
  if (!deepEqual(normalizeComparable(*actual), normalizeComparable(expected))) {
    return fail(check, base::Sprintf("value mismatch at %s: got %s, want %s", *pointer, valueForDetail(*actual),
                                     valueForDetail(expected)));
  }
  return pass(check, base::Sprintf("%s == %s", *pointer, literalForDetail(expected)));
}

CheckResult jsonArrayMinItems(const eval::Check& check, const std::string& path) {
  auto pointer = check.ResolvePointer();
  if (!pointer) return fail(check, pointer.error().Message());
  auto value = loadJSONPointer(path, *pointer);
  if (!value) return fail(check, value.error().Message());
  // Tested before min_items, so a pointer to an object gives the array message even when min_items
  // is absent too.
  if (!value->is_array()) return fail(check, "pointer does not resolve to an array");
  if (!check.MinItems) return fail(check, "min_items is not configured");
  const auto n = static_cast<int64_t>(value->size());
  if (n >= *check.MinItems) return pass(check, base::Sprintf("%d items", n));
  return fail(check, base::Sprintf("got %d items, want >= %d", n, *check.MinItems));
}

}  // namespace

// Turns text into one line for a detail message. The order matters: line ends are unified and the
// text trimmed first, then it is cut, and newlines are escaped last. A newline thus counts as one
// character against the limit although it prints as two.
std::string previewForDetail(std::string_view text, int limit) {
  std::string s = base::ReplaceAll(text, "\r\n", "\n");
  s = std::string(base::TrimSpace(s));
  if (limit <= 0) limit = kPreviewLimit;
  bool cut = false;
  // Text within the limit skips decoding, so an invalid byte in it is kept as it is. Only text
  // that gets cut has such bytes replaced.
  if (base::CharCount(s) > static_cast<size_t>(limit)) {
    std::string kept;
    size_t i = 0;
    for (int n = 0; n < limit && i < s.size(); ++n) {
      size_t len = 0;
      char32_t r = base::DecodeRune(s, i, &len);
      base::AppendRune(kept, r);  // an invalid byte decodes to U+FFFD
      i += len;
    }
    s = std::move(kept);
    cut = true;
  }
  s = base::ReplaceAll(s, "\n", "\\n");
  if (cut) s += "...(truncated)";
  return s;
}

std::string valueForDetail(const ordered_json& value) {
  json::MarshalOptions opts;
  // Sorted keys make the printed form independent of the insertion order that ordered_json keeps.
  opts.sortKeys = true;
  auto text = json::Marshal(value, opts);
  if (text) return *text;
  // Only NaN and infinities (and binary values, which no document yields)
  // have no JSON form. They are written as %v prints them, everything around
  // them as JSON, so the detail never depends on a throwing encoder.
  switch (value.type()) {
    case ordered_json::value_t::number_float:
      return base::Sprintf("%v", value.get<double>());
    case ordered_json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ",";
        out += valueForDetail(value[i]);
      }
      return out + "]";
    }
    case ordered_json::value_t::object: {
      // Sorted here as well, so that an object holding a NaN prints its keys in a stable order.
      std::vector<std::string> keys;
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      std::string out = "{";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ",";
        out += json::QuoteString(keys[i]) + ":" + valueForDetail(value[keys[i]]);
      }
      return out + "}";
    }
    default:
      return "<binary>";
  }
}

// Rebuilds the value with each integer turned into a double, at any depth, so that 1 and 1.0 end
// up with the same type and value. Floats are doubles already and pass through the default case
// with strings, booleans and null.
ordered_json normalizeComparable(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case ordered_json::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case ordered_json::value_t::object: {
      ordered_json out = ordered_json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = normalizeComparable(it.value());
      return out;
    }
    case ordered_json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : value) out.push_back(normalizeComparable(item));
      return out;
    }
    default:
      return value;
  }
}

// Compares by structure: arrays element by element in order, objects by key whatever their order.
// The plain operator of ordered_json would not do for objects, since it compares members in
// insertion order.
bool deepEqual(const ordered_json& a, const ordered_json& b) {
  if (a.is_number() && b.is_number()) {
    // NaN compares unequal to everything, itself included.
    return a.get<double>() == b.get<double>();
  }
  // Types must match from here on, so true never equals 1 and null never equals false.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!deepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus finding each key of a in b is enough, because keys within an object are
    // unique.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !deepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

base::Result<ordered_json> resolvePointer(const ordered_json& value, const std::string& pointer) {
  // The empty pointer names the whole document.
  if (pointer.empty()) return value;
  if (pointer[0] != '/') return base::Fail(base::Error("pointer must start with /"));
  // The leading slash is dropped before splitting, so "/arr/1" gives "arr" and "1". A trailing
  // slash leaves an empty last token, which is a legal object key but not an array index.
  std::vector<std::string> tokens = base::Split(std::string_view(pointer).substr(1), "/");
  // Walks by pointer into the caller's document, and only the value finally reached is copied into
  // the result.
  const ordered_json* cur = &value;
  for (auto& raw : tokens) {
    // "~1" has to be replaced before "~0". The token "~01" stands for the key "~1"; in the other
    // order it would first become "~1" and then wrongly "/".
    std::string token = base::ReplaceAll(base::ReplaceAll(raw, "~1", "/"), "~0", "~");
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return base::Fail(base::Errorf("pointer %s not found", pointer));
      cur = &*it;
    } else if (cur->is_array()) {
      auto index = parseIndex(token);
      if (!index) return base::Fail(base::Errorf("pointer %s uses non-numeric array index %q", pointer, token));
      // The sign is tested before the cast to size_t below, which would turn -1 into a huge index.
      if (*index < 0 || *index >= static_cast<int64_t>(cur->size())) {
        return base::Fail(base::Errorf("pointer %s index %d out of bounds", pointer, *index));
      }
      cur = &(*cur)[static_cast<size_t>(*index)];
    } else {
      return base::Fail(base::Errorf("pointer %s hit non-container value", pointer));
    }
  }
  return *cur;
}

// Read errors are passed on unchanged, while parse errors gain the path of the file. The size
// limit applies before any parsing.
base::Result<ordered_json> loadJSONPointer(const std::string& path, const std::string& pointer) {
  TW_ASSIGN(std::string text, base::ReadRegularFile(path, kMaxCheckFileBytes));
  auto value = json::Parse(text);
  if (!value) return base::Fail(base::Errorf("parse JSON %s: %w", path, value.error()));
  return resolvePointer(*value, pointer);
}

// Accepts a path that lies within at least one of three roots and returns it in absolute form. A
// relative path is resolved against the current directory of this process, not the workspace. A
// root missing from vars is skipped, and skill_dir is not a root.
base::Result<std::string> resolveCheckPath(const std::string& path, const Vars& vars) {
  auto abs = base::Abs(path);
  if (!abs) return base::Fail(base::Errorf("resolve check path: %w", abs.error()));
  for (const char* root : {"temp_dir", "output_dir", "input_dir"}) {
    auto it = vars.find(root);
    if (it != vars.end() && base::IsWithinRoot(it->second, *abs)) return *abs;
  }
  return base::Fail(base::Error("check path must stay within the verification workspace"));
}

base::Result<std::string> resolveTestSkillDir(const std::string& name, const std::string& skillDir) {
  // The name becomes one path element below the search directories; anything
  // that could climb out of them or name another place is refused.
  if (!base::ValidComponentName(name)) {
    return base::Fail(base::Errorf("test skill name %q must be a plain directory name", name));
  }
  // The order is the precedence: a test skill shipped beside the skill under test wins over one of
  // the same name in the Claude directory.
  std::vector<std::string> candidates = {base::Join(skillDir, "test-skills", name)};
  if (std::string claudeDir = claudehome::ClaudeDir(); !claudeDir.empty()) {
    candidates.push_back(base::Join(claudeDir, "skills", name));
  }
  for (const auto& c : candidates) {
    // The first existing directory ends the search even if it holds no contract. The caller then
    // reports that directory instead of trying the next one.
    if (base::IsDir(c)) return c;
  }
  return base::Fail(base::Errorf("test skill %q not found (searched: %s)", name, base::Join(candidates, std::string_view(", "))));
}

// Builds the argument list without starting anything. A script is used only for the kind "python",
// where it takes precedence over a command; otherwise the command is copied without interpolation.
// Both forms get the input and output directories appended, and vars must hold both keys because
// at() throws on a missing one.
base::Result<std::vector<std::string>> buildTestSkillCommand(const std::string& testSkillDir, const Vars& vars,
                                                             const contract::Spec& spec) {
  const auto& ep = spec.Entrypoint;
  std::vector<std::string> argv;
  if (ep.Kind == "python" && !ep.Script.empty()) {
    auto script = base::Abs(base::Join(testSkillDir, ep.Script));
    if (!script) return base::Fail(base::Errorf("resolve test skill script: %w", script.error()));
    argv = pythonexec::Command();
    argv.push_back(*script);
  } else if (!ep.Command.empty()) {
    argv = ep.Command;
  } else {
    return base::Fail(base::Error("test skill entrypoint has no command or script"));
  }
  argv.insert(argv.end(), {"--input-dir", vars.at("input_dir"), "--output-dir", vars.at("output_dir")});
  return argv;
}

// Runs the named test skill on the workspace and grades by the report it writes. Everything that
// can fail without starting a process, such as lookup, contract and command line, is settled
// first. The check's own path plays no part here.
CheckResult runSkillEvalCheck(const Vars& vars, const eval::Check& check) {
  auto dir = resolveTestSkillDir(check.Skill, vars.at("skill_dir"));
  if (!dir) return fail(check, dir.error().Message());
  auto contractPath = contract::Discover(*dir);
  if (!contractPath) return fail(check, base::Sprintf("test skill %q has no contract at %s", check.Skill, *dir));
  auto spec = contract::ParseFile(*contractPath);
  if (!spec) return fail(check, spec.error().Message());

  base::Duration limit = kTestSkillLimit;
  if (!check.Config.Timeout.empty()) {
    if (auto parsed = base::ParseDuration(check.Config.Timeout)) limit = *parsed;
  }
  auto argv = buildTestSkillCommand(*dir, vars, *spec);
  if (!argv) return fail(check, argv.error().Message());

  // A report the skill under test (or an earlier test skill) left behind
  // must not grade this test skill: remember what was there before it ran.
  const std::string reportPath = base::Join(vars.at("output_dir"), kReportFile);
  const std::optional<FileIdentity> before = identityOf(reportPath);

  CommandOutcome run = runCommand(*argv, minimalEnv(), *dir, limit);
  // A non-zero exit has its own branch because it carries an exit code. For the other endings
  // besides Ok the branch below dereferences run.Err, so runCommand has to set it for them.
  if (run.Ending == CommandOutcome::End::ExitError) {
    return fail(check, base::Sprintf("test skill exited with code %d\nstdout: %s\nstderr: %s", run.ExitCode,
                                     run.Stdout, run.Stderr));
  }
  if (run.Ending != CommandOutcome::End::Ok) {
    return fail(check, base::Sprintf("test skill execution failed: %v\nstdout: %s\nstderr: %s", *run.Err,
                                     run.Stdout, run.Stderr));
  }

  // Gives the variable a value to start from; both branches below replace it.
  base::Result<diff::DiffReport> report = base::Fail(base::Error("unset"));
  // The test of before is needed because two empty optionals compare equal. Without it, a report
  // absent both before and after the run would be described as left over. With it, that case goes
  // to ParseFile, which reports the file it cannot open.
  if (before && identityOf(reportPath) == before) {
    report = base::Fail(base::Error("read diff report: the test skill did not write it (the file is left from before its run)"));
  } else {
    report = diff::ParseFile(reportPath);
  }
  if (!report) {
    return fail(check, base::Sprintf("failed to parse diff report at %s: %v", reportPath, report.error()));
  }
  const double threshold = check.Config.Threshold > 0 ? check.Config.Threshold : kDefaultThreshold;
  // The summary is the detail for a pass and a failure alike, so the score can be read either way.
  std::string summary = report->FormatSummary();
  if (report->PassesThreshold(threshold)) return pass(check, std::move(summary));
  return fail(check, std::move(summary));
}

CheckResult runCheck(const Vars& vars, const eval::Check& check) {
  // Comes before the type is looked at, so even skill_eval and unsupported types need a path
  // inside the workspace, and a bad path hides an unsupported type. Type names below are matched
  // exactly, including case.
  auto path = resolveCheckPath(interpolate(check.Path, vars), vars);
  if (!path) return fail(check, path.error().Message());
  if (check.Type == "file_exists") return fileExists(check, *path);
  if (check.Type == "file_contains") return fileContains(check, *path, vars);
  if (check.Type == "json_equals") return jsonEquals(check, *path);
  if (check.Type == "json_array_min_items") return jsonArrayMinItems(check, *path);
  if (check.Type == "skill_eval") return runSkillEvalCheck(vars, check);
  return fail(check, "unsupported check type");
}

}  // namespace tarnwick::verify
