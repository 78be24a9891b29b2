/*
 * Turns the outcome of a generation run into a JSON record and puts it on disk. For a new record,
 * data flows from the raw options through effectiveManifestOptions, which fills in the mode's
 * defaults, to buildGenerationManifest, which copies the facts into plain structs, and then to the
 * toJSON overloads, which decide key order and which empty keys vanish. The adversarial rewrite
 * takes another path: it edits the JSON already on disk, so values it does not own survive. Both
 * paths refuse a linked ".tarnwick" directory before they write. No state is held between calls,
 * but both depend on what the file system holds when they run.
 */
#include "generate/records/manifest.h"

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/sha256.h"
#include "base/tempname.h"
#include "base/text.h"
#include "claudehome/claudehome.h"

namespace tarnwick::generate {

using base::json::ordered_json;

RealTaskManifest realTaskManifest(const Options& opts) {
  RealTaskManifest rt;
  rt.InvocationWorkdir = opts.InvocationWorkdir;
  // TrimSpace serves only the test for blanks; a path that passes it is recorded with its own
  // spaces intact.
  rt.Workdir = base::TrimSpace(opts.realTaskSelectedWorkdir).empty() ? opts.RealTaskWorkdir
                                                                       : opts.realTaskSelectedWorkdir;
  rt.MaxRounds = opts.RealTaskMaxRounds;
  // Fractions of a second are dropped, so 90500 ms is recorded as 90. A limit under one second
  // becomes 0, and its key is then left out by PutInt.
  rt.TimeoutSeconds = base::WholeSeconds(opts.RealTaskTimeout);
  rt.AllowBash = opts.RealTaskAllowBash;
  rt.AllowEdits = opts.RealTaskAllowEdits;
  return rt;
}

BrainstormProbeManifest brainstormProbeManifest(const BrainstormProbeReport& report) {
  BrainstormProbeManifest m;
  m.Schema = report.Schema;
  m.DurationMillis = report.DurationMillis;
  // Counted from the same list that is copied below, so the number and the worker results cannot
  // disagree.
  m.Workers = static_cast<int64_t>(report.Workers.size());
  m.Summary = report.Summary;
  m.WorkerResults = report.Workers;
  return m;
}

ordered_json toJSON(const StepManifest& s) {
  ordered_json o = ordered_json::object();
  o["step"] = s.Step;
  o["passed"] = s.Passed;
  // A step that printed nothing has no "output_bytes" key at all, while its name and verdict are
  // written in every case.
  base::json::PutInt(o, "output_bytes", s.OutputBytes);
  return o;
}

ordered_json toJSON(const RealTaskManifest& m) {
  ordered_json o = ordered_json::object();
  // Nothing here sets Enabled to false: a run without the stage has no block, which is how a
  // reader tells the two apart.
  o["enabled"] = m.Enabled;
  base::json::PutText(o, "invocation_workdir", m.InvocationWorkdir);
  base::json::PutText(o, "workdir", m.Workdir);
  base::json::PutInt(o, "max_rounds", m.MaxRounds);
  base::json::PutInt(o, "timeout_seconds", m.TimeoutSeconds);
  o["allow_bash"] = m.AllowBash;
  o["allow_edits"] = m.AllowEdits;
  return o;
}

ordered_json toJSON(const BrainstormProbeManifest& m) {
  ordered_json o = ordered_json::object();
  o["schema"] = m.Schema;
  o["duration_millis"] = m.DurationMillis;
  // Assigned directly and not through PutInt, so a count of 0 stays visible when the list below is
  // left out.
  o["workers"] = m.Workers;
  o["summary"] = toJSON(m.Summary);
  if (!m.WorkerResults.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& w : m.WorkerResults) list.push_back(toJSON(w));
    o["worker_results"] = list;
  }
  return o;
}

// The order of the assignments is the order of the keys in the file.
// updateAdversarialGenerationManifest also takes its list of accepted keys from this function, so
// an optional key added here must be given a value in its "full" record too, or the rewrite will
// drop it from existing files.
ordered_json toJSON(const GenerationManifest& m) {
  ordered_json o = ordered_json::object();
  o["schema"] = m.Schema;
  o["skill_name"] = m.SkillName;
  o["description"] = m.Description;
  o["mode"] = m.Mode;
  o["skill_dir"] = m.SkillDir;
  o["created_at"] = base::FormatRFC3339Nano(m.CreatedAt);
  o["completed_at"] = base::FormatRFC3339Nano(m.CompletedAt);
  o["passed"] = m.Passed;
  base::json::PutText(o, "prompt_hash", m.PromptHash);
  base::json::PutText(o, "claude_bin", m.ClaudeBin);
  base::json::PutInt(o, "timeout_seconds", m.TimeoutSeconds);
  base::json::PutInt(o, "loop_max_iters", m.LoopMaxIters);
  base::json::PutInt(o, "qa_cycles", m.QACycles);
  base::json::PutInt(o, "early_exit", m.EarlyExit);
  base::json::PutBool(o, "omc_enabled", m.OMCEnabled);
  // An unset optional gives no key, not a null.
  if (m.RealTask) o["real_task"] = toJSON(*m.RealTask);
  if (m.BrainstormProbe) o["brainstorm_probe"] = toJSON(*m.BrainstormProbe);
  base::json::PutText(o, "test_skill", m.TestSkill);
  // Built as an array before the loop, so a run without steps writes [] and not null.
  ordered_json steps = ordered_json::array();
  for (const auto& s : m.Steps) steps.push_back(toJSON(s));
  o["steps"] = steps;
  if (!m.FailedSteps.empty()) o["failed_steps"] = m.FailedSteps;
  return o;
}

std::string hashPrompt(const std::string& prompt) {
  // PutText leaves empty text out, so a run without a prompt has no "prompt_hash" rather than the
  // digest of zero bytes.
  if (prompt.empty()) return "";
  return base::Sha256Hex(prompt);
}

// The mode is matched against the names used in records, not the command's names. "omc-pipeline"
// with unset options gets 900 seconds and 25 iterations, while "omc" matches no row and gets the
// 900 seconds alone.
Options effectiveManifestOptions(const std::string& mode, Options opts) {
  const std::optional<Mode> known = modeNamed(mode);
  // A name outside the table records the time limit of the command's default
  // mode and nothing else.
  const ModeDefaults& d = defaultsOf(known.value_or(Mode::OMCPipeline));
  // Must come before the return for unknown names, which still need a time limit.
  if (opts.Timeout.count() <= 0) opts.Timeout = d.Timeout;
  if (!known) return opts;
  // The second condition leaves the caller's value alone when the mode has no default of its own:
  // -1 in "legacy" stays -1 and is not turned into 0.
  if (opts.LoopMaxIters <= 0 && d.LoopMaxIters > 0) opts.LoopMaxIters = d.LoopMaxIters;
  if (opts.MaxQACycles <= 0 && d.MaxQACycles > 0) opts.MaxQACycles = d.MaxQACycles;
  if (opts.EarlyExitThreshold <= 0 && d.EarlyExitThreshold > 0) opts.EarlyExitThreshold = d.EarlyExitThreshold;
  return opts;
}

// Applies no defaults itself: the caller passes options that have been through
// effectiveManifestOptions, or zero limits are recorded as they are.
GenerationManifest buildGenerationManifest(const std::string& skillDir, const Result& result,
                                           const std::string& mode, const Options& effective,
                                           const std::string& prompt, base::Time start, base::Time completed) {
  GenerationManifest m;
  m.SkillName = effective.Name;
  // The description is an option the user typed: a key in it stays out of
  // the file. The prompt went to claude masked, and is hashed as it went.
  const base::Redactor secrets = claudehome::StandardRedactor();
  m.Description = secrets.Redact(effective.Description);
  m.Mode = mode;
  m.SkillDir = skillDir;
  m.CreatedAt = start;
  m.CompletedAt = completed;
  m.FailedSteps = result.FailedStepNames();
  // Derived from the list above, so "passed" and "failed_steps" agree; a result without steps
  // counts as passed.
  m.Passed = m.FailedSteps.empty();
  m.PromptHash = hashPrompt(secrets.Redact(prompt));
  m.ClaudeBin = effective.ClaudeBin;
  m.TimeoutSeconds = base::WholeSeconds(effective.Timeout);
  m.LoopMaxIters = effective.LoopMaxIters;
  m.QACycles = effective.MaxQACycles;
  m.EarlyExit = effective.EarlyExitThreshold;
  m.OMCEnabled = effective.OMCEnabled;
  if (effective.RealTaskEnabled) m.RealTask = realTaskManifest(effective);
  // The report is copied out of the pointer, so the manifest does not depend on the report's
  // lifetime.
  if (effective.BrainstormProbeReport) m.BrainstormProbe = brainstormProbeManifest(*effective.BrainstormProbeReport);
  if (effective.TestSkillEnabled) m.TestSkill = effective.Name + "-test";
  for (const auto& s : result.Steps) {
    // Only the size is taken from the output: "made" is recorded as 4.
    m.Steps.push_back({s.Step, s.Passed, s.OutputBytes()});
  }
  return m;
}

// The answer depends on which directories exist at the time of the call. Inside a skill the name
// is fixed, so a later run replaces the record; beside a missing skill the start time goes into
// the name, which keeps runs that started at different seconds apart.
std::string generationManifestPath(const std::string& skillDir, base::Time start) {
  if (base::IsDir(skillDir)) return base::Join(skillDir, ".tarnwick", "generation.json");
  const std::string parent = base::Dir(skillDir);
  if (base::IsDir(parent)) {
    const std::string name = base::Sprintf("%s-%s.json", base::Base(skillDir), base::CompactStamp(start));
    return base::Join(parent, ".tarnwick", "generations", name);
  }
  return "";
}

base::Status writeGenerationManifest(const std::string& skillDir, const Result& result, const std::string& mode,
                                     const Options& opts, const std::string& prompt, base::Time start) {
  if (skillDir.empty()) return {};
  const Options effective = effectiveManifestOptions(mode, opts);
  // The completion time is read here and not passed in, so the call belongs at the very end of the
  // run.
  const base::Time completed = base::Now();
  const GenerationManifest m = buildGenerationManifest(skillDir, result, mode, effective, prompt, start, completed);
  const std::string path = generationManifestPath(skillDir, start);
  if (!path.empty()) {
    // claude works in the skill directory: ".tarnwick" there (or beside it)
    // must be a real directory, and a link left at the manifest's name is
    // replaced below, never written through.
    const std::string clean = base::Clean(skillDir);
    // The anchor is the directory that is known to exist, and only what lies below it is created.
    // For an existing /s/demo it is /s/demo, with ".tarnwick" to make; for a missing /s/gone it is
    // /s, with ".tarnwick/generations" to make. The added slash keeps /s/demo from matching a path
    // under /s/demo2.
    const std::string anchor = base::HasPrefix(path, clean + "/") ? clean : base::Dir(clean);
    auto rel = base::Rel(anchor, base::Dir(path));
    if (!rel) return base::Fail(base::Errorf("create generation manifest directory: %w", rel.error()));
    if (auto st = base::MkdirAllNoFollow(anchor, *rel, 0755); !st) {
      return base::Fail(base::Errorf("create generation manifest directory: %w", st.error()));
    }
    // Comes after the directory step, so a linked ".tarnwick" has been refused before anything
    // inside it is removed.
    base::RemoveStaleTempFiles(base::Dir(path), {base::Base(path)});
  }
  base::json::MarshalOptions mo;
  mo.indent = true;
  mo.finalNewline = true;
  auto text = base::json::Marshal(toJSON(m), mo);
  if (!text) return base::Fail(base::Errorf("marshal generation manifest: %w", text.error()));
  // Neither the skill directory nor its parent exists. No directory was created above in this
  // case, and the caller gets an error instead of a success with no file.
  if (path.empty()) {
    return base::Fail(base::Errorf("write generation manifest: %w",
                                   base::Error("no directory for the manifest of " + skillDir)));
  }
  if (auto st = base::WriteFileAtomicNoFollow(path, *text, 0644); !st) {
    return base::Fail(base::Errorf("write generation manifest: %w", st.error()));
  }
  return {};
}

// Works on the parsed JSON rather than on a GenerationManifest, so the creation time, prompt hash
// and limits of the first run pass through unchanged. The steps are replaced, not merged with the
// earlier ones.
base::Status updateAdversarialGenerationManifest(const std::string& skillDir, const Result& result,
                                                 const Options& opts) {
  if (skillDir.empty()) return {};
  const std::string path = base::Join(skillDir, ".tarnwick", "generation.json");
  // Lstat describes the entry itself and not its target; with a call that follows links, the check
  // below could not see one.
  auto info = base::Lstat(path);
  if (!info) return {};
  // What a link names is no manifest of this run: it is neither read nor
  // written through.
  if (info->IsSymlink()) {
    return base::Fail(base::Errorf("read adversarial generation manifest: %w",
                                   base::Error("read " + path + ": is a symbolic link")));
  }
  auto text = base::ReadRegularFile(path, 16 << 20);
  if (!text) return base::Fail(base::Errorf("read adversarial generation manifest: %w", text.error()));
  auto parsed = base::json::ParseObject(*text);
  if (!parsed) return base::Fail(base::Errorf("parse adversarial generation manifest: %w", parsed.error()));

  // The keys of the record: a record with every field set shows them all.
  GenerationManifest full;
  // These are placeholders that make each optional key appear. Except for the completion time,
  // none of the values reaches the file.
  full.SkillName = full.Description = full.Mode = full.SkillDir = full.PromptHash = full.ClaudeBin = full.TestSkill =
      "x";
  full.Passed = full.OMCEnabled = true;
  full.TimeoutSeconds = full.LoopMaxIters = full.QACycles = full.EarlyExit = 1;
  // Empty blocks are enough, because only top-level keys are compared; what a kept block contains
  // is copied whole.
  full.RealTask = RealTaskManifest{};
  full.BrainstormProbe = BrainstormProbeManifest{};
  full.Steps = {StepManifest{"x", true, 1}};
  full.FailedSteps = {"x"};
  full.CompletedAt = base::Now();
  const base::json::ordered_json known = toJSON(full);

  base::json::ordered_json out = base::json::ordered_json::object();
  for (const auto& [key, value] : parsed->items()) {
    if (known.contains(key)) out[key] = value;  // unknown keys are dropped
  }
  out["mode"] = defaultsOf(Mode::Adversarial).Name;
  out["completed_at"] = known["completed_at"];
  out["passed"] = failedStepNames(result.Steps).empty();
  if (opts.RealTaskEnabled) out["real_task"] = toJSON(realTaskManifest(opts));
  base::json::ordered_json stepList = base::json::ordered_json::array();
  std::vector<std::string> failed;
  for (const auto& s : result.Steps) {
    stepList.push_back(toJSON(StepManifest{s.Step, s.Passed, s.OutputBytes()}));
    if (!s.Passed) failed.push_back(s.Step);
  }
  out["steps"] = stepList;
  // An earlier record may carry "failed_steps" from its own run. Left in place, it would
  // contradict "passed": true when each step of this run succeeded.
  if (failed.empty()) {
    out.erase("failed_steps");
  } else {
    out["failed_steps"] = failed;
  }
  // The keys in the record's own order, whether read or set here ("real_task"
  // may be new, and belongs before "brainstorm_probe").
  base::json::ordered_json ordered = base::json::ordered_json::object();
  for (const auto& item : known.items()) {
    // Moving out of "out" is fine here: each key is visited once, and "out" is replaced right
    // after the loop.
    if (out.contains(item.key())) ordered[item.key()] = std::move(out[item.key()]);
  }
  out = std::move(ordered);
  // The same writer as the first manifest, so every value kept reads the
  // same bytes as before.
  base::json::MarshalOptions mo;
  mo.indent = true;
  mo.finalNewline = true;
  auto data = base::json::Marshal(out, mo);
  if (!data) return base::Fail(base::Errorf("marshal adversarial generation manifest: %w", data.error()));
  // The Lstat check spoke only for the last name in the path; this call refuses a ".tarnwick" that
  // is itself a link before the write.
  if (auto dir = base::MkdirAllNoFollow(skillDir, ".tarnwick", 0755); !dir) {
    return base::Fail(base::Errorf("write adversarial generation manifest: %w", dir.error()));
  }
  if (auto wrote = base::WriteFileAtomicNoFollow(path, *data, 0644); !wrote) {
    return base::Fail(base::Errorf("write adversarial generation manifest: %w", wrote.error()));
  }
  return {};
}

}  // namespace tarnwick::generate
