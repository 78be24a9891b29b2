/*
 * Tries a freshly generated skill on a real project and sends audit feedback back into the skill
 * until a round passes or the round budget is spent. Control sits in maybeRunRealTaskFeedbackLoop:
 * it finds a directory, then executes, audits and, after a failed audit, repairs, and writes a
 * summary before the rounds end. The outside work goes through realTaskOperations, so a caller can
 * replace it. One Result is threaded through the stage and gathers the steps; it is moved into a
 * repair and taken back afterwards. The small text helpers feed progress messages, logs and step
 * outputs.
 */
#include "generate/stages/real_task_stage.h"

#include "base/context.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "generate/records/events.h"
#include "generate/stages/final_gates.h"
#include "generate/stages/gate_repair.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/process.h"

namespace tarnwick::generate {

namespace {

constexpr const char* kPhase = "real-task";

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }
// Whitespace counts as empty throughout the stage, so a name, reason or answer of only spaces or
// newlines takes the same branch as a missing one.
bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// The separator goes in front of every part but the first, so an empty list gives an empty string
// and a single part comes back unchanged.
std::string joinParts(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

runlog::Fields textList(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list show up in the log as an empty array
  // rather than as a null value.
  runlog::Fields a = runlog::Fields::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// The default operations.

realtask::DetectionResult realTaskOperations::DetectWorkdir(const std::string& description,
                                                            const std::string& invocationDir,
                                                            const std::string& explicitDir,
                                                            const std::string& skillDir,
                                                            const std::string& claudeBin, base::Duration timeout) {
  // A background context is handed on here and in the two forwards below, so the timeout argument
  // is the limit that the caller controls.
  return realtask::DetectWorkdir(base::Context::Background(), description, invocationDir, explicitDir, skillDir,
                                 claudeBin, timeout);
}

realtask::ExecutionOutcome realTaskOperations::RunExecution(const std::string& skillName, const std::string& skillDir,
                                                            const std::string& description,
                                                            const std::string& workdir, int round,
                                                            const std::string& roundDir,
                                                            const std::string& claudeBin, base::Duration timeout,
                                                            bool allowBash, bool allowEdits) {
  return realtask::RunExecution(base::Context::Background(), skillName, skillDir, description, workdir, round,
                                roundDir, claudeBin, timeout, allowBash, allowEdits);
}

realtask::AuditOutcome realTaskOperations::RunAudit(const realtask::AuditInput& input) {
  return realtask::RunAudit(base::Context::Background(), input);
}

std::string realTaskOperations::BuildRepairFeedback(const std::string& skillName, const std::string& description,
                                                    const std::string& workdir, int attempt, int maxAttempts,
                                                    const realtask::RoundResult& round) {
  return realtask::BuildRepairFeedback(skillName, description, workdir, attempt, maxAttempts, round);
}

base::Result<std::string> realTaskOperations::WriteSummary(const std::string& root, const std::string& skillName,
                                                           const std::vector<realtask::RoundResult>& rounds,
                                                           bool passed, const std::string& stopReason) {
  return realtask::WriteSummary(root, skillName, rounds, passed, stopReason);
}

RunResult realTaskOperations::Repair(Result result, const std::string& feedback, const std::string& loopID,
                                     const Options& opts, const std::string& loopStateDir, int64_t round) {
  // The result is handed over by move and comes back inside the RunResult, also beside an error,
  // so the caller has to take it back from there.
  return runRealTaskRepairLoop(std::move(result), feedback, loopID, opts, loopStateDir, round);
}

// ---------------------------------------------------------------------------
// Texts.

std::string buildRealTaskRepairGoal(const std::string& name, const std::string& description,
                                    const std::string& skillDir, const std::string& feedback) {
  std::string text = base::Sprintf(
      "Repair generated skill '%s' after a real task run failed.\n"
      "\n"
      "Skill directory: %s\n"
      "\n"
      "Original user request:\n"
      "%s\n"
      "\n"
      "Real task feedback:\n"
      "%s\n"
      "\n"
      "Modify only the generated skill files. Strengthen SKILL.md, contract, evals,\n"
      "fixtures, or scripts so future Claude Code runs on the real task avoid the same\n"
      "failure. Keep deterministic tarnwick validate/test/verify gates passing.",
      name, skillDir, trimmed(description), trimmed(feedback));
  // Description and feedback are trimmed before they are inserted, so their own leading or
  // trailing newlines do not widen the gaps between the sections of the prompt.
  return trimmed(text);
}

std::string realTaskRepairLoopID(const std::string& name, int64_t round, base::Time now) {
  // The name is reduced by sanitizeLoopID first, as the ID must be usable by the loop manager. The
  // round is padded to two digits and the time stamp tells runs apart: name "x", round 12 at Unix
  // time 0 gives real-task-repair-x-12-19700101T000000Z.
  return base::Sprintf("real-task-repair-%s-%02d-%s", sanitizeLoopID(name), round, base::CompactStamp(now));
}

std::string realTaskDetectionSummary(const realtask::DetectionResult& d) {
  // A selected directory takes precedence over a request for confirmation. With "/p", confidence
  // 0.5 and no reason, the text ends in "confidence 0.50，auto-detected"; without a directory, the
  // reason is appended to the request if there is one.
  if (!blank(d.SelectedWorkdir)) {
    const std::string reason = blank(d.Reason) ? "auto-detected" : trimmed(d.Reason);
    return base::Sprintf("真实任务目录：%s（confidence %.2f，%s）", d.SelectedWorkdir, d.Confidence, reason);
  }
  if (!blank(d.Reason)) return "真实任务目录需要确认：" + trimmed(d.Reason);
  return "真实任务目录需要确认";
}

std::string realTaskExecutionSummary(int64_t round, int64_t rounds, bool passed, const realtask::ExecutionResult& e) {
  // The first part is unconditional and the others appear only when they have content, so zero
  // counts are left out. Round 2 of 3 with two result paths, one risk and no commands names the 2
  // and the 1 and does not mention commands.
  std::vector<std::string> parts;
  parts.push_back(base::Sprintf("第 %d/%d 轮执行%s", round, rounds, passed ? "通过" : "失败"));
  if (!blank(e.Summary)) parts.push_back(trimmed(e.Summary));
  if (!e.ResultPaths.empty()) parts.push_back(base::Sprintf("产物 %d 个", static_cast<int64_t>(e.ResultPaths.size())));
  if (!e.CommandsRun.empty()) parts.push_back(base::Sprintf("命令 %d 条", static_cast<int64_t>(e.CommandsRun.size())));
  if (!e.Risks.empty()) parts.push_back(base::Sprintf("风险 %d 条", static_cast<int64_t>(e.Risks.size())));
  return joinParts(parts, "；");
}

// The passed flag comes from the caller and not from the report, because the stage also counts an
// audit that ended in an error as failed, whatever its report says.
std::string realTaskAuditSummary(int64_t round, int64_t rounds, bool passed, const realtask::Report& r) {
  std::vector<std::string> parts;
  parts.push_back(base::Sprintf("第 %d/%d 轮审计%s，score=%.2f", round, rounds, passed ? "通过" : "未通过", r.Score));
  if (!blank(r.Summary)) parts.push_back(trimmed(r.Summary));
  if (!r.Issues.empty()) parts.push_back(base::Sprintf("问题 %d 个", static_cast<int64_t>(r.Issues.size())));
  return joinParts(parts, "；");
}

std::vector<std::string> realTaskIssueSummaries(const std::vector<realtask::ReportIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& issue : issues) {
    std::vector<std::string> parts;
    if (!blank(issue.Severity)) parts.push_back(trimmed(issue.Severity));
    if (!blank(issue.Location)) parts.push_back(trimmed(issue.Location));
    if (!blank(issue.Expected)) parts.push_back("expected: " + trimmed(issue.Expected));
    if (!blank(issue.Actual)) parts.push_back("actual: " + trimmed(issue.Actual));
    // An issue with four blank fields is dropped instead of giving an empty line, so this list can
    // be shorter than the issue count shown in the audit summary. An issue with severity
    // "critical" and expected "x" becomes "critical | expected: x".
    if (!parts.empty()) out.push_back(joinParts(parts, " | "));
  }
  return out;
}

std::vector<std::string> realTaskFailedRounds(const std::vector<realtask::RoundResult>& rounds) {
  std::vector<std::string> out;
  for (const auto& r : rounds) {
    // A round is listed when either half failed. That is stricter than the stage itself, which
    // ends successfully on a passed audit even if the execution failed.
    if (r.Execution.Passed && r.Report.Passed) continue;
    out.push_back(base::Sprintf("round=%d execution=%t audit=%t score=%.2f summary=%s", static_cast<int64_t>(r.Round),
                                r.Execution.Passed, r.Report.Passed, r.Report.Score, trimmed(r.Report.Summary)));
  }
  return out;
}

std::string realTaskAuditNextAction(bool passed, int64_t round, int64_t rounds) {
  if (passed) return "真实任务已通过";
  // Must agree with the loop's own test for the last round: in round 1 of 2 a repair follows, in
  // round 2 of 2 the budget is gone.
  if (round < rounds) return "准备根据审计反馈修复 skill 并重跑真实任务";
  return "真实任务轮数已用完";
}

std::string firstFeedbackLine(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (!blank(l)) return trimmed(l);
  }
  return "";
}

void emitProgress(const Options& opts, const std::string& phase, int64_t number, const std::string& detail,
                  const std::string& next) {
  // The callback is optional, and calling an empty std::function would throw, so the stage reports
  // progress through here and not directly.
  if (opts.Progress) opts.Progress(phase, number, detail, next);
}

// ---------------------------------------------------------------------------
// The repair between rounds.

RunResult runRealTaskRepairLoop(Result result, const std::string& feedback, const std::string& loopID,
                                const Options& opts, const std::string& loopStateDir, int64_t round) {
  // Copied before result is moved into the repair below; the Prepare callback still needs the path
  // at that time.
  const std::string skillDir = result.SkillDir;
  // The repair description is filled in first and given its Prepare step afterwards. The callback
  // captures locals by reference, which holds because repairThroughLoop is called while this
  // function is still running.
  loopRepair repair = repairOf("real task repair", skillDir, loopID, loopStateDir, opts.ClaudeBin, feedback);
  // Without the generation loop (legacy and test-driven runs) the repair
  // starts a loop of its own, which stays in the state directory.
  repair.Prepare = [&](loop::Manager& mgr) -> base::Result<std::string> {
    // An existing generation loop is continued under its own ID. Only if it cannot be loaded is a
    // new one started, and the ID returned here tells which loop to drive.
    if (mgr.Load(loopID).ok()) return loopID;
    const std::string ownID = realTaskRepairLoopID(opts.Name, round, base::Now());
    loop::StartOptions so;
    // The feedback goes into the goal because a loop started here has no earlier history that
    // describes the skill or the user's request.
    so.Goal = buildRealTaskRepairGoal(opts.Name, opts.Description, skillDir, feedback);
    so.Pattern = "sequential";
    so.Executor = "claude";
    so.WorkDir = skillDir;
    so.SuperpowersEnabled = true;
    so.OMCEnabled = opts.OMCEnabled;
    so.VerifyExecutorSeparate = false;
    loop::LoopResult started = mgr.Start(ownID, so);
    // The prefix tells a loop that could not be started from one that ran and failed. The error
    // travels back through the repair result and ends the stage.
    if (!started.ok()) return base::Fail(base::Errorf("start real task repair loop: %w", *started.error));
    return ownID;
  };
  loopRepairResult repaired = repairThroughLoop(std::move(result), repair, opts);
  // The result is taken back before the error is looked at, so steps recorded by a failed repair
  // still reach the caller.
  result = std::move(repaired.result);
  if (repaired.error) return {std::move(result), *repaired.error};

  finalGateReport& gates = repaired.gates;
  // Read before the steps are moved out of the report, since moved-from steps have unspecified
  // text. The steps are then appended in both cases, so that failing gates can be seen beside the
  // error.
  const bool passed = gates.Passed();
  for (auto& s : gates.Steps) result.Steps.push_back(std::move(s));
  if (!passed) {
    // Failing gates are an error even though the loop itself ran through: the next round must not
    // execute a skill that breaks its deterministic checks.
    return {std::move(result),
            base::Errorf("real task repair left deterministic gates failing after round %d", round)};
  }
  return {std::move(result), std::nullopt};
}

// ---------------------------------------------------------------------------
// The stage.

Result skipRealTaskFeedbackForMode(Result result, const std::string& mode, const std::string& reason,
                                   const Options& opts) {
  if (!opts.RealTaskEnabled) return result;
  // A blank reason is replaced by a text naming the mode, while any other reason is passed on
  // untrimmed: " gates failed " keeps its spaces.
  const std::string output = blank(reason) ? base::Sprintf("%s mode does not run real task feedback", mode) : reason;
  // The step is marked passed, so skipping the stage does not turn a good generation into a failed
  // one.
  result.Steps.push_back({"real-task-skip", true, output});
  logStepResult(opts.Logger, "real-task-skip", true, output, std::nullopt, runlog::Fields{{"mode", mode}});
  return result;
}

// Runs the stage with the default operations. The local object outlives the call, which works on
// it by reference.
RealTaskStageResult maybeRunRealTaskFeedbackLoop(Options opts, Result result) {
  realTaskOperations ops;
  return maybeRunRealTaskFeedbackLoop(std::move(opts), std::move(result), ops);
}

// Goes through three phases: checks that can end the stage early, choice of the project directory,
// and the rounds. Options and result are taken by value and handed back through finish on each way
// out, so the caller gets the steps and the resolved options beside an error too.
RealTaskStageResult maybeRunRealTaskFeedbackLoop(Options opts, Result result, realTaskOperations& ops) {
  RealTaskStageResult out;
  // Empties result, opts and out by moving them, so it may be called once, as the value of a
  // return statement, with nothing reading those variables afterwards. Texts needed for the last
  // progress message must be used before it.
  auto finish = [&](std::optional<base::Error> err) {
    out.result = std::move(result);
    out.options = std::move(opts);
    out.error = std::move(err);
    return std::move(out);
  };
  // Comes before all other checks, so a disabled stage adds no step, reports no progress and looks
  // up no binary.
  if (!opts.RealTaskEnabled) return finish(std::nullopt);

  // A skill that failed its own generation is not let loose on a project. The skip is not an
  // error: the earlier failed step already carries the verdict.
  if (!result.Passed()) {
    emitProgress(opts, kPhase, 0, "基础生成未通过，跳过真实任务闭环", "");
    result.Steps.push_back({"real-task-skip", true, "base generation did not pass; skipping real task feedback loop"});
    return finish(std::nullopt);
  }

  // The skill name becomes a path element under the project directory.
  if (!base::ValidComponentName(opts.Name)) {
    base::Error err = base::Errorf("real task stage refuses skill name %q: it must be one directory name", opts.Name);
    result.Steps.push_back({"real-task-detect", false, err.Message()});
    return finish(err);
  }

  // Resolved before detection because detection, execution and audit all receive the path. It is
  // stored in opts, so repairs and the caller see the same binary.
  if (blank(opts.ClaudeBin)) {
    emitProgress(opts, kPhase, 0, "正在解析 Claude CLI 路径", "");
    auto found = resolveClaudeBinary(opts.ClaudeBin);
    if (!found) {
      result.Steps.push_back({"real-task-detect", false, found.error().Message()});
      return finish(found.error());
    }
    opts.ClaudeBin = *found;
  }

  // The stage's own timeout wins over the general one, and 30 minutes apply when neither is
  // positive. The limit holds per execution and per audit, not for the whole stage.
  const base::Duration limit = opts.RealTaskTimeout.count() > 0 ? opts.RealTaskTimeout
                               : opts.Timeout.count() > 0       ? opts.Timeout
                                                                : base::Minutes(30);
  // Detection gets at most 45 seconds but no more than a shorter configured limit: 10 seconds stay
  // 10, while 30 minutes become 45 seconds.
  const base::Duration detectLimit = std::min(limit, base::Seconds(45));
  const std::string skillDir = result.SkillDir;

  // The branch chooses the message and nothing else. An explicit directory still goes through
  // DetectWorkdir, which receives it as an argument.
  if (!blank(opts.RealTaskWorkdir)) {
    emitProgress(opts, kPhase, 0, base::Sprintf("正在使用指定真实任务目录：%s", opts.RealTaskWorkdir), "");
  } else {
    emitProgress(opts, kPhase, 0, "正在识别真实任务工作目录", "");
  }
  realtask::DetectionResult detection = ops.DetectWorkdir(opts.Description, opts.InvocationWorkdir,
                                                          opts.RealTaskWorkdir, skillDir, opts.ClaudeBin, detectLimit);

  // A request for input counts even if a directory was also proposed, so an uncertain guess is not
  // used without an answer.
  if (detection.NeedsUserInput || blank(detection.SelectedWorkdir)) {
    emitProgress(opts, kPhase, 0, realTaskDetectionSummary(detection), "");
    // Without a prompt callback nobody can be asked, so the stage fails here instead of going on.
    // The question stands in when detection gave no reason.
    if (!opts.RealTaskWorkdirPrompt) {
      const std::string why = blank(detection.Reason) ? detection.Question : trimmed(detection.Reason);
      result.Steps.push_back({"real-task-detect", false, why});
      return finish(base::Errorf("real task workdir could not be detected automatically: %s", why));
    }
    auto answer = opts.RealTaskWorkdirPrompt(detection);
    if (!answer) {
      result.Steps.push_back({"real-task-detect", false, answer.error().Message()});
      return finish(answer.error());
    }
    // A blank answer is the user's way to decline: the step is passed and no error is returned,
    // unlike a callback error or a wrong path.
    if (blank(*answer)) {
      result.Steps.push_back(
          {"real-task-skip", true, "real task workdir was not provided; skipping real task feedback loop"});
      return finish(std::nullopt);
    }
    std::string chosen = trimmed(*answer);
    // If the path cannot be made absolute, the trimmed answer is kept and the directory check
    // below decides about it.
    if (auto abs = base::Abs(chosen)) chosen = *abs;
    if (!base::IsDir(chosen)) {
      base::Error err = base::Errorf("manual real task workdir is invalid: %s", chosen);
      result.Steps.push_back({"real-task-detect", false, err.Message()});
      return finish(err);
    }
    detection.SelectedWorkdir = chosen;
    // Overwrites the detected values, so the summary and the log show the user's choice at 1.00.
    // NeedsUserInput is left as it was, and the log therefore still tells whether detection had
    // asked for help.
    detection.Confidence = 1.0;
    detection.Reason = "manual real task workdir";
  }

  const std::string workdir = detection.SelectedWorkdir;
  // Set only now, after a directory is settled; on the earlier exits the field keeps the value the
  // caller passed in.
  opts.realTaskSelectedWorkdir = workdir;
  emitProgress(opts, kPhase, 0, realTaskDetectionSummary(detection), "开始真实任务执行与审计");

  // Round directories and the summary live below this path inside the project, apart by skill
  // name, so two skills tried on one project do not share a root.
  const std::string root = base::Join(workdir, ".tarnwick", "real-task", opts.Name);
  {
    const std::string output = base::Sprintf("selected=%s confidence=%.2f reason=%s", workdir, detection.Confidence,
                                             detection.Reason);
    result.Steps.push_back({"real-task-detect", true, output});
    runlog::Fields f = {{"selected_workdir", workdir},
                        {"confidence", detection.Confidence},
                        {"reason", detection.Reason},
                        {"invocation_workdir", opts.InvocationWorkdir},
                        {"explicit_workdir", opts.RealTaskWorkdir},
                        {"candidate_count", static_cast<int64_t>(detection.Candidates.size())},
                        {"needs_user_input", detection.NeedsUserInput},
                        {"real_task_root_path", root}};
    logStepResult(opts.Logger, "real-task-detect", true, output, std::nullopt, f);
  }

  // The ID that a repair tries to load first; when no such loop is stored, runRealTaskRepairLoop
  // starts one under a different ID.
  const std::string loopID = "gen-" + opts.Name;
  const std::string loopStateDir =
      opts.LoopStateDir.empty() ? base::Join(skillDir, ".claude", "loops") : opts.LoopStateDir;
  // Zero or a negative number means the default of 3. The value is therefore at least 1, which
  // guarantees that the loop below runs and returns from its last round.
  const int64_t rounds = opts.RealTaskMaxRounds < 1 ? 3 : opts.RealTaskMaxRounds;
  std::vector<realtask::RoundResult> history;

  // The summary step passes only once its files are written; a write
  // failure is the step's error (and ends a passing stage with it).
  std::optional<base::Error> summaryWriteErr;
  // Writes the summary, then records the step and the log entry. It reads history, so the current
  // round must have been added before. It returns the path, or an empty string when writing
  // failed.
  auto summaryStep = [&](bool passed, const std::string& stopReason, std::optional<base::Error> err) {
    auto written = ops.WriteSummary(root, opts.Name, history, passed, stopReason);
    const std::string path = written ? *written : "";
    if (!written) {
      summaryWriteErr = written.error();
      // A write failure overrides both the verdict and the error that are recorded for this step.
      // The failing exits of the loop still return their own error; the passing exit checks
      // summaryWriteErr.
      passed = false;
      err = written.error();
    }
    result.Steps.push_back({"real-task-summary", passed, path});
    runlog::Fields f = {{"rounds_root", root},
                        {"summary_path", path},
                        {"round_count", static_cast<int64_t>(history.size())},
                        {"stop_reason", stopReason}};
    if (!passed) f["failed_rounds"] = textList(realTaskFailedRounds(history));
    logStepResult(opts.Logger, "real-task-summary", passed, path, err, f);
    return path;
  };

  for (int64_t n = 1; n <= rounds; ++n) {
    const std::string roundDir = base::Join(root, "runs", base::Sprintf("%02d", n));
    emitProgress(opts, kPhase, n, base::Sprintf("第 %d/%d 轮：正在真实项目中执行 skill", n, rounds),
                 base::Sprintf("工作目录：%s", workdir));

    // The paths in workdir and roundDir are fixed before the call. The same limit is used again
    // for the audit, so one round can take up to twice the limit, plus the repair.
    realtask::ExecutionOutcome exec =
        ops.RunExecution(opts.Name, skillDir, opts.Description, workdir, static_cast<int>(n), roundDir,
                         opts.ClaudeBin, limit, opts.RealTaskAllowBash, opts.RealTaskAllowEdits);
    // Both are needed: the run must end without an error and the result must say that it passed.
    const bool execPassed = exec.ok() && exec.Result.Passed;
    {
      const std::string step = base::Sprintf("real-task-execute-%d", n);
      result.Steps.push_back({step, execPassed, exec.Result.Summary});
      const auto& e = exec.Result;
      runlog::Fields f = {{"round", n},
                          {"round_dir", roundDir},
                          {"workdir", workdir},
                          {"result_paths", textList(e.ResultPaths)},
                          {"created_files", textList(e.CreatedFiles)},
                          {"changed_files", textList(e.ChangedFiles)},
                          {"deleted_files", textList(e.DeletedFiles)},
                          {"commands_run", textList(e.CommandsRun)},
                          {"risks", textList(e.Risks)},
                          {"stdout_path", e.StdoutPath},
                          {"stderr_path", e.StderrPath},
                          {"prompt_path", e.PromptPath},
                          {"snapshot_patch", e.Snapshot.PatchPath},
                          {"snapshot_git_after", e.Snapshot.GitAfterPath}};
      logStepResult(opts.Logger, step, execPassed, e.Summary, exec.Err, f);
    }
    emitProgress(opts, kPhase, n, realTaskExecutionSummary(n, rounds, execPassed, exec.Result),
                 base::Sprintf("产物目录：%s", base::Join(roundDir, "output")));

    emitProgress(opts, kPhase, n, base::Sprintf("第 %d/%d 轮：正在审计真实任务输出", n, rounds), "");
    realtask::AuditInput in;
    in.Name = opts.Name;
    in.SkillDir = skillDir;
    in.Description = opts.Description;
    in.Workdir = workdir;
    in.Round = static_cast<int>(n);
    in.RoundDir = roundDir;
    in.ClaudeBin = opts.ClaudeBin;
    in.Timeout = limit;
    // The execution result goes to the audit even after a failed run, because the audit alone
    // decides whether the round passed.
    in.Execution = exec.Result;
    realtask::AuditOutcome audit = ops.RunAudit(in);
    const bool auditPassed = audit.ok() && audit.Result.Passed;
    {
      const std::string step = base::Sprintf("real-task-audit-%d", n);
      result.Steps.push_back({step, auditPassed, audit.Result.Summary});
      runlog::Fields f = {{"round", n},
                          {"round_dir", roundDir},
                          {"workdir", workdir},
                          {"score", audit.Result.Score},
                          {"issues", textList(realTaskIssueSummaries(audit.Result.Issues))},
                          {"feedback", textList(audit.Result.SkillFeedback)},
                          {"report_path", base::Join(roundDir, "audit-report.json")},
                          {"stdout_path", base::Join(roundDir, "audit-stdout.txt")},
                          {"stderr_path", base::Join(roundDir, "audit-stderr.txt")},
                          {"prompt_path", base::Join(roundDir, "audit-prompt.txt")},
                          {"result_paths", textList(exec.Result.ResultPaths)}};
      logStepResult(opts.Logger, step, auditPassed, audit.Result.Summary, audit.Err, f);
    }
    emitProgress(opts, kPhase, n, realTaskAuditSummary(n, rounds, auditPassed, audit.Result),
                 realTaskAuditNextAction(auditPassed, n, rounds));

    // Added before either summary and before the feedback is built, since both read the current
    // round from history.
    history.push_back({static_cast<int>(n), roundDir, exec.Result, audit.Result});

    // Execution is not checked again here: a failed execution with a passed audit ends the stage
    // successfully, with its failed execute step left in the list.
    if (auditPassed) {
      const std::string path = summaryStep(true, "real task passed", std::nullopt);
      if (summaryWriteErr) return finish(summaryWriteErr);
      emitProgress(opts, kPhase, n,
                   base::Sprintf("真实任务闭环通过：共 %d 轮，summary=%s", static_cast<int64_t>(history.size()), path),
                   "");
      return finish(std::nullopt);
    }
    // Tested before the repair, because a repair after the last round would have no run to prove
    // it. With a budget of 1 the skill is not repaired at all.
    if (n == rounds) {
      base::Error err = base::Errorf("real task feedback loop did not pass after %d round(s)", rounds);
      const std::string path = summaryStep(false, "max real task rounds reached", err);
      emitProgress(opts, kPhase, n, base::Sprintf("真实任务闭环未通过：已达到 %d 轮上限", rounds), path);
      return finish(err);
    }

    // The attempt limit is one less than the rounds, matching the exit above: 3 rounds allow 2
    // repairs, so the feedback says 1 of 2 and then 2 of 2.
    const std::string feedback = ops.BuildRepairFeedback(opts.Name, opts.Description, workdir, static_cast<int>(n),
                                                         static_cast<int>(rounds - 1), history.back());
    emitProgress(opts, "real-task-repair", n,
                 base::Sprintf("第 %d 轮审计未通过，正在把反馈送回 skill 修复循环", n),
                 firstFeedbackLine(audit.Result.SkillFeedback));
    // Must be appended before the result is moved into Repair. It is marked passed because it
    // records the text sent and is no check of its own.
    result.Steps.push_back({base::Sprintf("real-task-feedback-%d", n), true, feedback});

    RunResult repaired = ops.Repair(std::move(result), feedback, loopID, opts, loopStateDir, n);
    result = std::move(repaired.result);
    if (repaired.error) {
      // The repair's message serves as the stop reason, so the summary distinguishes a broken
      // repair from a used-up budget.
      const std::string path = summaryStep(false, repaired.error->Message(), repaired.error);
      emitProgress(opts, kPhase, n, base::Sprintf("真实任务修复循环失败：%v", *repaired.error), path);
      return finish(repaired.error);
    }
  }
  return finish(std::nullopt);  // not reached: the last round always returns
}

}  // namespace tarnwick::generate
