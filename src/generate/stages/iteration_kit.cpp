/*
 * Writes the starting files of a skill's self-iteration loop and scores how ready a skill
 * directory is for such a loop. Setup resolves and checks the directory, fills in default options,
 * creates the missing Markdown files and then rewrites the JSON metadata; a dry run passes through
 * the same decisions but leaves the disk alone. The audit writes nothing: it turns the presence of
 * files into flags, weighs them through one table and derives the score, the check lines, the
 * recommendations and a level from it. The two halves share no state but the directory itself, so
 * files made by setup raise the next audit's score. The pipeline step at the end wraps setup and
 * turns its outcome into a step record.
 */
#include "generate/stages/iteration_kit.h"

#include <algorithm>
#include <set>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempname.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "generate/records/kit_texts.h"

namespace tarnwick::generate {

namespace {

// A kit text stays within the skill directory's own entries: nothing that is
// already there is touched, a symbolic link included.
bool entryExists(const std::string& path) { return base::Lstat(path).has_value(); }

// The kit's Markdown files, whose temporary files a killed writer may have
// left in the skill directory.
const std::vector<std::string>& kitFileNames() {
  static const std::vector<std::string> names = {"LOOP.md", "STATE.md", "loop-budget.md", "loop-run-log.md"};
  return names;
}

}  // namespace

std::vector<std::string> uniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string t(base::TrimSpace(item));
    // The insert both tests and registers the string: its second value is false for a repeat. It
    // copies t, so t is still whole when it is moved into the output.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The options are taken by value because the defaults are filled into this copy before the texts
// are built from it. An error return keeps the names already in Created, since files written
// before the failure stay on disk.
SkillLoopFiles EnsureSkillLoopFiles(const std::string& skillDir, SkillLoopOptions opts) {
  SkillLoopFiles res;
  auto abs = base::Abs(skillDir);
  if (!abs) {
    res.Err = base::Errorf("resolve skill directory: %w", abs.error());
    return res;
  }
  const std::string dir = *abs;
  if (!base::IsDir(dir)) {
    res.Err = base::Errorf("skill directory not found: %s", dir);
    return res;
  }
  if (!base::Exists(base::Join(dir, "SKILL.md"))) {
    res.Err = base::Errorf("directory is not a skill (missing SKILL.md): %s", dir);
    return res;
  }
  if (opts.Name.empty()) opts.Name = base::Base(dir);
  // Zero and negative budgets both become 200000, and the texts and the metadata then carry the
  // same number.
  if (opts.BudgetTokens < 1) opts.BudgetTokens = 200000;

  // Removing leftovers changes the directory too, so a dry run has to skip it.
  if (!opts.DryRun) base::RemoveStaleTempFiles(dir, kitFileNames());
  // The order here is the order of the names in Created, which callers and tests can see.
  const std::pair<const char*, std::string> texts[] = {
      {"LOOP.md", buildSkillLoopDoc(opts)},
      {"STATE.md", buildInitialSkillLoopState(opts)},
      {"loop-budget.md", buildSkillLoopBudget(opts)},
      {"loop-run-log.md", buildInitialSkillLoopRunLog(opts)},
  };
  for (const auto& [name, text] : texts) {
    std::string path = base::Join(dir, name);
    if (entryExists(path)) continue;
    if (!opts.DryRun) {
      // Created exclusively: a link planted meanwhile is never followed.
      auto st = base::CreateExclusive(path, text, 0644);
      if (!st) {
        // The entry appeared between the check above and this creation. It is treated like one
        // that was there from the start: kept, and not reported as created.
        if (base::HasErrno(st.error(), EEXIST)) continue;
        res.Err = base::Errorf("write %s: %w", name, st.error());
        return res;
      }
    }
    // A dry run gets here without writing, so Created then lists what a real run would add.
    res.Created.push_back(name);
  }

  const std::string metaName = ".tarnwick/skill-loop.json";
  // The metadata is listed without a look at the disk because a real run rewrites it even when it
  // exists. The return must come before the directory is made.
  if (opts.DryRun) {
    res.Created.push_back(metaName);
    return res;
  }
  const std::string metaDir = base::Join(dir, ".tarnwick");
  // A link in place of .tarnwick is an error here. The Markdown files are already written by then
  // and stay.
  if (auto st = base::MkdirAllNoFollow(dir, ".tarnwick", 0755); !st) {
    res.Err = base::Errorf("create skill loop metadata directory: %w", st.error());
    return res;
  }
  // The ordered object keeps insertion order, so the alphabetical order of the assignments below
  // is the order of the keys in the file.
  base::json::ordered_json meta = base::json::ordered_json::object();
  meta["budget_tokens"] = opts.BudgetTokens;
  meta["omc_enabled"] = opts.OMCEnabled;
  meta["schema"] = "tarnwick.skill-loop/v1";
  meta["skill_dir"] = dir;
  meta["skill_name"] = opts.Name;
  meta["updated_at"] = base::FormatRFC3339Nano(base::Now());
  auto text = base::json::Marshal(meta, {.indent = true, .finalNewline = true});
  if (!text) {
    res.Err = base::Errorf("marshal skill loop metadata: %w", text.error());
    return res;
  }
  std::string metaPath = base::Join(dir, metaName);
  // This has to follow the directory creation above, which has by then refused a linked .tarnwick;
  // otherwise the cleanup could reach into another directory.
  base::RemoveStaleTempFiles(metaDir, {"skill-loop.json"});
  // The metadata is replaced every time; a symbolic link in its place is
  // replaced too, never written through.
  if (auto st = base::WriteFileAtomicNoFollow(metaPath, *text, 0644); !st) {
    res.Err = base::Errorf("write skill loop metadata: %w", st.error());
    return res;
  }
  res.Created.push_back(metaName);
  return res;
}

// Fails only when the path can't be resolved. A directory that doesn't exist is a valid subject
// and scores 0 at level L0.
base::Result<SkillLoopAudit> AuditSkillLoop(const std::string& skillDir) {
  auto abs = base::Abs(skillDir);
  if (!abs) return base::Fail(base::Errorf("resolve skill directory: %w", abs.error()));
  SkillLoopAudit a;
  a.SkillDir = *abs;
  // Presence is all that counts: an empty file or a link to nowhere earns the full weight.
  auto has = [&](const char* rel) { return entryExists(base::Join(a.SkillDir, rel)); };
  a.HasSkill = has("SKILL.md");
  a.HasLoopDoc = has("LOOP.md");
  a.HasState = has("STATE.md");
  a.HasRunLog = has("loop-run-log.md");
  a.HasBudget = has("loop-budget.md");
  a.HasContract = has("skill.contract.yaml");
  // An unreadable or absent evals directory leaves the flag unset instead of failing the audit.
  // The suffix must be .yaml, so smoke.yml doesn't count.
  if (auto names = base::ReadDirNames(base::Join(a.SkillDir, "evals"))) {
    a.HasEvals = std::any_of(names->begin(), names->end(), [](const std::string& n) {
      return base::HasSuffix(n, ".yaml");
    });
  }
  a.HasLoopStateDir = has(".claude/loops");
  a.HasImprovementManifests = has(".tarnwick/improvement");
  {
    // Read as it is written: a link in its place is not followed, and a FIFO
    // or device counts as unreadable (empty) instead of blocking the audit.
    auto state = base::ReadFilePrefix(base::Join(a.SkillDir, "STATE.md"), 1u << 20, base::FinalLink::Refuse);
    // The search covers the first 1 MiB and ignores ASCII case, so "Last Run: 2026" matches. The
    // line "Last run: never" of a fresh STATE.md matches as well.
    a.HasLastRun = state && base::Contains(base::ToLowerASCII(state->Data), "last run:");
  }

  struct Item {
    bool present;
    int weight;
    const char* ok;
    const char* warn;
  };
  // The weights add up to 100. The row order fixes the order of Checks and Recommendations, so a
  // new row changes both the possible total and the output.
  const Item items[] = {
      {a.HasSkill, 15, "SKILL.md present", "add SKILL.md before enabling a self-loop"},
      {a.HasLoopDoc, 14, "LOOP.md documents cadence, gates, and escalation",
       "run 'tarnwick loop skill init <skill>' to create LOOP.md"},
      {a.HasState, 14, "STATE.md persists loop memory", "create STATE.md so the loop does not start cold"},
      {a.HasRunLog, 10, "loop-run-log.md records cycle history",
       "create loop-run-log.md for append-only cycle history"},
      {a.HasBudget, 10, "loop-budget.md defines budget and kill switch",
       "create loop-budget.md with token caps and a kill switch"},
      {a.HasContract, 10, "skill.contract.yaml provides deterministic structure",
       "add skill.contract.yaml for machine-readable gates"},
      {a.HasEvals, 10, "eval suite detected", "add at least one eval suite under evals/"},
      {a.HasLoopStateDir, 7, "managed loop state directory exists",
       "run one self-loop cycle to create .claude/loops state"},
      {a.HasImprovementManifests, 6, "improvement manifests exist",
       "run one self-loop cycle to create improvement evidence"},
      {a.HasLastRun, 4, "STATE.md records a last run", "run one cycle so STATE.md records Last run"},
  };
  std::vector<std::string> recs;
  for (const auto& it : items) {
    if (it.present) {
      a.Score += it.weight;
      a.Checks.push_back(std::string("OK: ") + it.ok);
    } else {
      a.Checks.push_back(std::string("WARN: ") + it.warn);
      recs.push_back(it.warn);
    }
  }
  // With the present weights the sum can't pass 100; the cap matters once a row is added or a
  // weight raised.
  a.Score = std::min(a.Score, 100);
  a.Recommendations = uniqueStrings(recs);
  // Levels are tried from the top, and each needs its files as well as its score. A score of 90
  // without a budget file misses L3 and gets L2; 80 without a contract or budget drops on to L1 if
  // STATE.md exists.
  if (a.Score >= 82 && a.HasRunLog && a.HasBudget && a.HasLastRun) {
    a.Level = "L3";
  } else if (a.Score >= 62 && a.HasContract && a.HasEvals) {
    a.Level = "L2";
  } else if (a.Score >= 38 && a.HasState) {
    a.Level = "L1";
  } else {
    a.Level = "L0";
  }
  return a;
}

// A setup failure becomes a failed step in the result, not an error for the caller. Apart from the
// name and the OMC flag, the loop options keep their defaults.
Result appendSkillLoopInitializationStep(Result result, const std::string& skillDir, const Options& opts) {
  if (skillDir.empty()) return result;
  SkillLoopOptions loopOpts;
  loopOpts.Name = opts.Name;
  loopOpts.OMCEnabled = opts.OMCEnabled;
  SkillLoopFiles files = EnsureSkillLoopFiles(skillDir, loopOpts);
  if (files.Err) {
    result.Steps.push_back({"skill-loop-init", false, files.Err->Message()});
  } else {
    // The count includes the metadata file, so a repeat on a complete kit reports 1, not 0.
    result.Steps.push_back(
        {"skill-loop-init", true, base::Sprintf("initialized %d loop file(s)", static_cast<int64_t>(files.Created.size()))});
  }
  return result;
}

}  // namespace tarnwick::generate
