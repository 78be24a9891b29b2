/*
 * Runs improvement cycles on one existing skill and leaves a trace of each cycle in the skill's
 * own records. RunSkillSelfLoop drives the work: it resolves the target, sets up the kit files,
 * audits them, and then for each cycle builds a description, gathers logs, runs one improvement
 * and writes the run-log row and the state before deciding whether to go on. Because logs are
 * gathered after the previous cycle's writes, earlier outcomes can serve as evidence for the next
 * one. A failed cycle ends the run, and the partial result is returned beside the error.
 * resultFromSkillLoop flattens such a result into a plain step list.
 */
#include "generate/pipelines/iteration_cycles.h"


#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/writer.h"
#include "claudehome/claudehome.h"
#include "generate/records/iteration_state.h"

namespace tarnwick::generate {

namespace {

// An empty list gives an empty string, which appendSkillLoopRunLog takes to mean that no step
// failed.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Description, logs and stateDir are parameters because they are worked out by the loop; the rest
// is copied from the options. A field not set here keeps its ImproveOptions default, so a new loop
// option that must reach the improvement run needs a line here.
ImproveOptions improveOptionsFor(const SkillLoopOptions& o, const std::string& description,
                                 const std::vector<std::string>& logs, const std::string& stateDir) {
  ImproveOptions io;
  io.Name = o.Name;
  io.Description = description;
  io.SkillDir = o.SkillDir;
  io.SkillsDir = o.SkillsDir;
  io.Logs = logs;
  io.MaxLogBytes = o.MaxLogBytes;
  io.ClaudeBin = o.ClaudeBin;
  io.LoopMaxIters = o.LoopMaxIters;
  io.LoopStateDir = stateDir;
  io.OMCEnabled = o.OMCEnabled;
  io.Progress = o.Progress;
  io.SkipVerify = o.SkipVerify;
  return io;
}

// The kit records are a convenience beside the run: a failed write is
// reported and the loop goes on.
void warnKitWrite(const base::Status& st) {
  if (st) return;
  (void)base::Stderr()->Write("warning: " + st.error().Message() + "\n");
}

}  // namespace

// True when there are no cycles, as after a dry run. A run that stopped before its first cycle has
// none either, so SkillLoopRun's error must be read as well.
bool SkillLoopResult::Passed() const {
  for (const auto& c : Cycles) {
    if (!c.Passed) return false;
  }
  return true;
}

base::Result<SkillLoopTarget> resolveSkillLoopTarget(const SkillLoopOptions& opts) {
  // An explicit directory wins over the name; the name is looked up only when no directory was
  // given.
  const std::string& target = opts.SkillDir.empty() ? opts.Name : opts.SkillDir;
  if (target.empty()) return base::Fail("skill name or skill directory is required");
  TW_ASSIGN(std::string dir, resolveExistingSkillDir(target, opts.SkillsDir));
  return SkillLoopTarget{dir, opts.Name.empty() ? base::Base(dir) : opts.Name};
}

std::vector<std::string> skillLoopEvidenceLogs(const std::string& skillDir, const std::vector<std::string>& logs) {
  std::vector<std::string> out = logs;
  // The run log is the kit's own file only when a regular file stands at its
  // name: a link put there (claude works in the skill) is not read through.
  const std::string runLog = base::Join(skillDir, "loop-run-log.md");
  if (auto info = base::Lstat(runLog); info && info->IsRegular()) out.push_back(runLog);
  for (const char* rel : {".tarnwick/improvement", ".tarnwick/logs"}) {
    std::string p = base::Join(skillDir, rel);
    if (base::Exists(p)) out.push_back(p);
  }
  // The user may already have passed one of the kit's paths in logs, so repeats are dropped at the
  // end, over the combined list.
  return uniqueStrings(out);
}

std::string buildSkillLoopImproveDescription(int64_t cycle, const SkillLoopOptions& opts) {
  // A description of blanks alone counts as empty and gets the default objective.
  std::string objective(base::TrimSpace(opts.Description));
  if (objective.empty()) {
    objective = "Improve this skill from loop state, run logs, improvement manifests, and supplied execution evidence.";
  }
  // The objective is an argument, not part of the format string, so percent signs in a user's
  // description stay literal. Cycle 2 of 3 reads "Self-iteration cycle: 2/3".
  std::string text = base::Sprintf(
      "%s\n\nSelf-iteration cycle: %d/%d\n\nLoop-engineering operating contract:\n"
      "- Read LOOP.md, STATE.md, loop-budget.md, and loop-run-log.md before deciding what to change.\n"
      "- Treat this as an L2 assisted loop: make small evidence-backed edits only, then rely on deterministic "
      "gates.\n"
      "- Preserve the public skill contract unless STATE.md or real execution evidence proves it is wrong.\n"
      "- Escalate by writing the concern into STATE.md instead of making broad speculative rewrites.",
      objective, cycle, opts.Cycles);
  return std::string(base::TrimSpace(text));
}

std::string cycleSummary(const SkillLoopCycle& cycle) {
  // The error comes first because a run can have both an error and failed steps; the step names
  // are not lost, since writeSkillLoopState stores them separately.
  if (!cycle.Error.empty()) return cycle.Error;
  if (!failedStepNames(cycle.Result.Steps).empty()) return "failed deterministic gates";
  return "passed deterministic gates";
}

base::Status appendSkillLoopRunLog(const std::string& skillDir, const std::string& skillName,
                                   const SkillLoopCycle& cycle) {
  // The reverse of cycleSummary's preference: failed step names fill the cell, and the error text
  // is used only when no step failed. Either one is escaped because it lands inside a table row.
  std::string cell = joinNames(failedStepNames(cycle.Result.Steps));
  if (cell.empty() && !cycle.Error.empty()) cell = cycle.Error;
  std::string row = skillLoopRunLogRow(cycle.CompletedAt, cycle.Number, cycle.Passed, escapeTableCell(cell),
                                       cycle.Result.Steps.size());
  return appendSkillLoopRunLogRow(skillDir, skillName, row);
}

base::Status writeSkillLoopState(const std::string& skillDir, const std::string& skillName,
                                 const SkillLoopCycle& cycle) {
  SkillLoopStatus st;
  st.CompletedAt = cycle.CompletedAt;
  st.Passed = cycle.Passed;
  st.Cycle = cycle.Number;
  st.Outcome = cycleSummary(cycle);
  st.FailedSteps = failedStepNames(cycle.Result.Steps);
  return writeSkillLoopStateFile(skillDir, skillName, st);
}

SkillLoopRun RunSkillSelfLoop(SkillLoopOptions opts) {
  SkillLoopRun run;
  auto target = resolveSkillLoopTarget(opts);
  if (!target) {
    run.error = target.error();
    return run;
  }
  // The resolved directory and name are written back into the local copy of the options, since the
  // kit, the logs and the improvement run all read them from there.
  opts.SkillDir = target->SkillDir;
  opts.Name = target->Name;
  run.result.SkillDir = opts.SkillDir;
  if (opts.Cycles < 1) opts.Cycles = 1;
  if (opts.BudgetTokens < 1) opts.BudgetTokens = 200000;

  SkillLoopFiles files = EnsureSkillLoopFiles(opts.SkillDir, opts);
  // Stored before the error check, so files created ahead of a failure are still reported.
  run.result.Files = files.Created;
  if (files.Err) {
    run.error = files.Err;
    return run;
  }
  auto audit = AuditSkillLoop(opts.SkillDir);
  if (!audit) {
    run.error = audit.error();
    return run;
  }
  run.result.Audit = *audit;
  // Tested after the kit and audit calls, so such a run still returns files and an audit, with no
  // cycles and no error.
  if (opts.DryRun || opts.InitOnly) return run;

  const std::string stateDir =
      opts.LoopStateDir.empty() ? base::Join(opts.SkillDir, ".claude", "loops") : opts.LoopStateDir;
  for (int64_t i = 1; i <= opts.Cycles; ++i) {
    SkillLoopCycle cycle;
    cycle.Number = i;
    cycle.StartedAt = base::Now();
    const std::string description = buildSkillLoopImproveDescription(i, opts);
    // Gathered anew in each cycle, because the previous cycle may have added to the run log or
    // created files in the skill.
    const std::vector<std::string> evidence = skillLoopEvidenceLogs(opts.SkillDir, opts.Logs);
    RunResult r = RunImproveExistingSkillOnce(improveOptionsFor(opts, description, evidence, stateDir));
    cycle.CompletedAt = base::Now();
    cycle.Result = r.result;
    // The text goes into loop-run-log.md, STATE.md and the report.
    if (r.error) cycle.Error = claudehome::StandardRedactor().Redact(r.error->Message());
    // Both conditions are needed: a run can fail without a failed step, and a step can fail
    // without an error.
    cycle.Passed = !r.error && failedStepNames(r.result.Steps).empty();
    run.result.Cycles.push_back(cycle);

    warnKitWrite(appendSkillLoopRunLog(opts.SkillDir, opts.Name, cycle));
    warnKitWrite(writeSkillLoopState(opts.SkillDir, opts.Name, cycle));

    if (!cycle.Passed) {
      // The cycle may have changed the kit files. If this second audit fails, the earlier one is
      // kept, so the cycle's own failure stays the reported error.
      if (auto again = AuditSkillLoop(opts.SkillDir)) run.result.Audit = *again;
      run.error = r.error ? *r.error : base::Error(base::Sprintf("skill self-loop cycle %d did not pass final gates", i));
      return run;
    }
  }
  // After the last passed cycle a failed audit does become the run's error; the finished cycles
  // stay in the result.
  auto last = AuditSkillLoop(opts.SkillDir);
  if (!last) {
    run.error = last.error();
    return run;
  }
  run.result.Audit = *last;
  return run;
}

Result resultFromSkillLoop(const SkillLoopResult& loop) {
  Result out;
  out.SkillDir = loop.SkillDir;
  for (const auto& c : loop.Cycles) {
    for (const auto& s : c.Result.Steps) out.Steps.push_back(s);
    if (!c.Passed) {
      // Added after the cycle's own steps, so a cycle that failed by error alone still shows a
      // failed step, for example "skill-loop-cycle-2".
      out.Steps.push_back({base::Sprintf("skill-loop-cycle-%d", c.Number), false,
                           c.Error.empty() ? "skill self-loop cycle did not pass" : c.Error});
    }
  }
  // SkillDir is empty when the target could not be resolved; the step list then stays empty.
  if (loop.Cycles.empty() && !loop.SkillDir.empty()) {
    out.Steps.push_back({"skill-loop-init", true, base::Sprintf("initialized %d loop file(s)", loop.Files.size())});
  }
  return out;
}

}  // namespace tarnwick::generate
