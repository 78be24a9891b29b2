// Run, the shared records and helpers, the claude lookup and the bundle.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "claudehome/claudehome.h"
#include "doctor/doctor.h"
#include "doctor/internal.h"

namespace tarnwick::doctor {

namespace {

namespace json = base::json;

constexpr const char* kBundleSuggestion = "检查 Claude 目录权限，或使用 --claude-dir 指向可写目录后重试。";

// Lays out the bundle's document. Without checks "Checks" is null, not an empty array. The keys
// appear in the order they are assigned here, since ordered_json keeps insertion order.
json::ordered_json bundleJSON(const Report& report) {
  json::ordered_json checks = nullptr;
  if (!report.Checks.empty()) {
    checks = json::ordered_json::array();
    for (const Check& c : report.Checks) {
      json::ordered_json cls = json::ordered_json::object();
      cls["Kind"] = c.Classification.Kind;
      cls["Suggestion"] = c.Classification.Suggestion;
      json::ordered_json o = json::ordered_json::object();
      o["ID"] = c.ID;
      o["Name"] = c.Name;
      o["Passed"] = c.Passed;
      o["Detail"] = c.Detail;
      o["Classification"] = std::move(cls);
      checks.push_back(std::move(o));
    }
  }
  json::ordered_json doc = json::ordered_json::object();
  doc["Checks"] = std::move(checks);
  doc["DebugBundlePath"] = report.DebugBundlePath;
  return doc;
}

}  // namespace

Check passed(std::string id, std::string name, std::string detail) {
  return Check{std::move(id), std::move(name), true, std::move(detail), {"none", ""}};
}

// An empty Kind asks for the classification to be derived from the detail: "exit status 1" becomes
// "runtime". This has to happen before the detail is moved into the result.
Check failed(std::string id, std::string name, std::string detail, ErrorClassification c) {
  if (c.Kind.empty()) c = ClassifyClaudeError(detail);
  return Check{std::move(id), std::move(name), false, std::move(detail), std::move(c)};
}

// Joins standard output, standard error and the error message, in that order, one per line. Blank
// streams are dropped, so output " a\n" with an empty error stream and the error "exit status 1"
// gives "a\nexit status 1".
std::string commandDetails(const std::string& out, const std::string& err, const std::optional<base::Error>& e) {
  std::vector<std::string> parts;
  if (auto o = base::TrimSpace(out); !o.empty()) parts.emplace_back(o);
  if (auto s = base::TrimSpace(err); !s.empty()) parts.emplace_back(s);
  if (e) parts.push_back(e->Message());
  return base::Join(parts, std::string_view("\n"));
}

std::string defaultClaudeDir() {
  std::string dir = claudehome::ClaudeDir();
  // The fallback is relative to the current directory; Run makes it absolute before handing it to
  // the probes.
  return dir.empty() ? ".claude" : dir;
}

base::Result<std::string> defaultLookupBinary(const std::string& name) { return base::LookPath(name); }

// An empty configured name means "claude", and an empty lookup function means the default search.
// The error quotes the name that was looked up and keeps the cause wrapped.
base::Result<std::string> resolveClaudeBinary(const std::string& configured, const LookupFunc& lookup) {
  const std::string name = configured.empty() ? "claude" : configured;
  auto path = lookup ? lookup(name) : defaultLookupBinary(name);
  if (!path) return base::Fail(base::Errorf("find claude binary %q: %w", name, path.error()));
  return *path;
}

std::string preflightDir(const std::string& claudeDir) { return base::Join(claudeDir, "skills", ".doctor-preflight"); }

// Nested below preflightDir, so the loop state of the preflight stays apart from that of real
// skills.
std::string preflightStateDir(const std::string& claudeDir) {
  return base::Join(preflightDir(claudeDir), ".claude", "loops");
}

base::Result<std::string> writeDebugBundle(const Report& report, const DoctorOptions& options) {
  const std::string claudeDir = options.ClaudeDir.empty() ? defaultClaudeDir() : options.ClaudeDir;
  const std::string dir = base::Join(claudeDir, "tarnwick", "doctor-bundles");
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Fail(base::Errorf("create debug bundle directory: %w", st.error()));
  }
  auto text = json::Marshal(bundleJSON(report), {.indent = true, .escapeHTML = true});
  if (!text) return base::Fail(base::Errorf("encode debug bundle: %w", text.error()));

  // The bundle may quote a program's output: it is created 0600, and never
  // over an existing file (nor through a link planted at its name).
  const std::string stem = base::Join(dir, "doctor-report-" + base::DashStamp(base::Now()));
  for (int n = 1; n <= 1000; ++n) {
    // The first attempt has no number; later ones give "-2.json", "-3.json" and so on, so two runs
    // with the same time stamp get separate files.
    std::string path = n == 1 ? stem + ".json" : stem + "-" + std::to_string(n) + ".json";
    auto st = base::CreateExclusive(path, *text, 0600);
    if (st) return path;
    // Only a name already taken justifies another attempt. Any other failure, such as a lack of
    // permission, would recur with the next name and is returned at once.
    if (!base::HasErrno(st.error(), EEXIST)) return base::Fail(base::Errorf("write debug bundle: %w", st.error()));
  }
  return base::Fail(base::Errorf("write debug bundle: %w", base::PathError("open", stem + ".json", EEXIST)));
}

// Runs the selected checks and collects them in order: files in the Claude directory, the binary,
// the probes that start it, and last the bundle. A failed check does not end the run; it only
// leaves out what depends on it. The options are taken by value because defaults are filled in
// here for the probes.
Report Run(const base::Context& ctx, DoctorOptions o) {
  Report report;
  auto& checks = report.Checks;
  // The probes run claude in other directories and hand it the settings
  // path: a relative directory would name another file there.
  std::string D = o.ClaudeDir.empty() ? defaultClaudeDir() : o.ClaudeDir;
  // If the path cannot be made absolute, the directory is used as given instead of ending the run.
  if (auto abs = base::Abs(D)) D = *abs;

  // These checks need no claude binary, so they are reported even when the lookup below fails.
  if (o.PreflightGenerate) {
    checks.push_back(checkSettingsJSON(D));
    checks.push_back(checkHookPlaceholders(D));
    checks.push_back(checkDirWritable("skills-dir-writable", "skills directory writable", base::Join(D, "skills")));
    checks.push_back(
        checkDirWritable("loop-state-dir-writable", "loop state directory writable", preflightStateDir(D)));
    checks.push_back(checkLoopStateSmoke(D));
  }

  // Zero and negative limits both mean the default. The runner, lookup and directory are completed
  // as well before o is passed to any probe.
  if (o.Timeout <= base::Duration::zero()) o.Timeout = kDefaultTimeout;
  if (!o.Runner) o.Runner = std::make_shared<execRunner>();
  if (!o.LookupBinary) o.LookupBinary = defaultLookupBinary;
  o.ClaudeDir = D;

  // Stays empty when the lookup fails or is not needed; the adversarial step below tests it to
  // decide whether it can run.
  std::string claude;
  if (o.CheckClaude || o.PreflightGenerate || o.CheckAdversarial) {
    auto bin = resolveClaudeBinary(o.ClaudeBin, o.LookupBinary);
    if (!bin) {
      checks.push_back(failed("claude-binary", "claude CLI found", bin.error().Message()));
    } else {
      claude = *bin;
      checks.push_back(passed("claude-binary", "claude CLI found", claude));
      checks.push_back(runClaudeVersion(ctx, claude, o));
      // The adversarial check brings the connectivity probe with it even if CheckClaude is off.
      // The preflight alone does not.
      if (o.CheckClaude || o.CheckAdversarial) checks.push_back(runClaudeConnectivity(ctx, claude, o));
      if (o.PreflightGenerate) {
        // The probe may give several checks. The returned temporary lives until the loop ends, so
        // its elements can be moved out.
        for (auto& c : runClaudeGenerateLoopProbeWithRepair(ctx, claude, o)) checks.push_back(std::move(c));
      }
    }
  }

  if (o.CheckAdversarial) {
    if (!claude.empty()) {
      checks.push_back(runAdversarialSmoke(ctx, claude, o));
    } else {
      // The skipped test is recorded as a failure, so the report does not look as if it had
      // passed. The classification is given explicitly and is not derived from the text.
      checks.push_back(failed("adversarial-smoke", "adversarial evaluator smoke test",
                              "skipped because claude binary is unavailable",
                              {"runtime", "Fix the claude CLI path first, then rerun doctor --check-adversarial."}));
    }
  }

  // Details quote files and program output; mask every known secret before
  // anything is bundled or handed back for printing. The settings are read
  // now, after a repair may have changed them.
  const base::Redactor redactor = claudehome::StandardRedactor(D);
  // Must come before the bundle is written, because the snapshot copies these details. The failure
  // added for the bundle comes later, so it masks its own message.
  for (Check& c : checks) c.Detail = redactor.Redact(c.Detail);

  if (o.DebugBundle) {
    // The snapshot is taken before the bundle's own check is added, so the written file has
    // neither that check nor its own path.
    Report snapshot{checks, ""};
    auto path = writeDebugBundle(snapshot, o);
    if (!path) {
      // The kind is fixed as "config": classified by its text, a message with "permission denied"
      // would become "auth" and advise on logging in.
      checks.push_back(failed("debug-bundle", "debug bundle written", redactor.Redact(path.error().Message()),
                              {"config", kBundleSuggestion}));
    } else {
      checks.push_back(passed("debug-bundle", "debug bundle written", *path));
      report.DebugBundlePath = *path;
    }
  }

  // Covers checks that come back from a probe without a kind, so every check in the returned
  // report has one.
  for (Check& c : checks) {
    if (c.Classification.Kind.empty()) c.Classification.Kind = "none";
  }
  return report;
}

}  // namespace tarnwick::doctor
