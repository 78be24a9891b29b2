// The real-task trial: after a skill has been generated, claude uses it on a
// real project directory and a second, tool-less claude run audits the result.
//
//   DetectWorkdir        chooses the project directory (or asks the user)
//   RunExecution         one round: snapshot, claude run, snapshot, git artefacts
//   RunAudit             judges one round into a Report
//   BuildRepairFeedback  the feedback text for the skill repair loop
//   WriteSummary         summary.md and rounds.json of the whole trial
//
// The round directory of round N is <workdir>/.tarnwick/real-task/<skill>/runs/NN
// (chosen by the caller). Every document written here is JSON indented by two
// spaces with a final newline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tarnwick::realtask {

inline constexpr const char* kDetectionSchema = "tarnwick.real-task-detection/v1";
inline constexpr const char* kExecutionSchema = "tarnwick.real-task-execution/v1";
inline constexpr const char* kReportSchema = "tarnwick.real-task-report/v1";

// ---------------------------------------------------------------------------
// Working-directory detection.

// A bounded census of a directory tree (at most about 2000 entries are looked
// at; symbolic links are never followed).
struct DirectorySummary {
  int64_t FileCount = 0;                    // "file_count": entries that are not directories
  int64_t DirCount = 0;                     // "dir_count": directories below the root, skip list excluded
  int64_t SourceFiles = 0;                  // "source_files"
  std::vector<std::string> MarkerFiles;     // "marker_files": at most 12, walk order
  std::vector<std::string> TopDirectories;  // "top_directories": at most 12
  std::vector<std::string> SampleFiles;     // "sample_files": first 16, relative to the root
  std::string GitRoot;                      // "git_root": git top level, cleaned
};

// One inspected directory.
struct WorkdirCandidate {
  std::string Path;    // "path": absolute and cleaned
  std::string Source;  // "source": "explicit", "cwd", "description" or "git-root"
  bool Exists = false;
  bool Safe = false;
  std::string Risk;          // "risk": why it is unsafe ("root directory", "system directory", ...)
  DirectorySummary Summary;  // all zero when the directory does not exist
  std::string Description;   // never filled
};

// The decision of DetectWorkdir; also the shape of claude's answer.
struct DetectionResult {
  std::string Schema;           // kDetectionSchema
  std::string SelectedWorkdir;  // "selected_workdir": empty when the user must be asked
  double Confidence = 0;        // 0 to 1
  std::string Reason;
  bool NeedsUserInput = false;
  std::string Question;                     // English text for the user when input is needed
  std::vector<WorkdirCandidate> Candidates;  // in rank order: explicit, cwd, description, git-root
};

// Chooses the directory for the real-task trial from the explicit directory
// (any non-empty text makes it the only acceptable choice), the invocation
// directory, paths named in the description and the invocation directory's
// git top level. The skill directory, the root and the system directories
// are never chosen. claude (when claudeBin is not blank) is asked only when
// the rules cannot decide; its pick must be a listed, existing, safe candidate
// with confidence of at least 0.8. timeout bounds that run (45 s when not
// positive); ctx bounds only that run. Never fails and writes no file.
DetectionResult DetectWorkdir(const base::Context& ctx, const std::string& description,
                              const std::string& invocationDir, const std::string& explicitDir,
                              const std::string& skillDir, const std::string& claudeBin,
                              base::Duration timeout);

// ---------------------------------------------------------------------------
// Execution round.

// The git artefacts of a round. A path is set only once its file has been
// written; when its git run failed it stays empty.
struct SnapshotDelta {
  std::string GitBeforePath;          // git-status-before.txt
  std::string GitAfterPath;           // git-status-after.txt
  std::string PatchPath;              // changes.patch
  std::vector<std::string> ChangedFiles;  // paths of the short status after the run
};

// The outcome of one round, written to execution-result.json; also the shape
// of the result block claude prints between the execution markers.
struct ExecutionResult {
  std::string Schema;  // kExecutionSchema
  bool Passed = false;  // the run succeeded and its result block (if any) says passed
  std::string Summary;
  std::vector<std::string> ResultPaths;   // as claude named them
  std::vector<std::string> CreatedFiles;  // observed: relative to the work directory, "/" separated
  std::vector<std::string> ChangedFiles;
  std::vector<std::string> DeletedFiles;
  std::vector<std::string> CommandsRun;
  std::vector<std::string> Risks;  // claude's, plus the error output of a failed run
  std::string StdoutPath;
  std::string StderrPath;
  std::string PromptPath;
  SnapshotDelta Snapshot;
};

// RunExecution's result beside its error: with an error from the input
// checks, the round directory, the git status before the run or the prompt
// file, Result is empty (claude did not run); with an error of the claude run
// or of a git record after it, Result is complete (Passed false). When both
// the run and a record failed, the run's error is the one returned.
struct ExecutionOutcome {
  ExecutionResult Result;
  std::optional<base::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// Runs one round in workdir: claude carries out the user's request with the
// generated skill, with the tools Read, Write, Glob, Grep, LS, plus Edit when
// allowEdits and Bash when allowBash. Creates roundDir (with parents) and
// fills it with the prompt, the raw output streams, snapshots before and
// after, the git status and patch (git work trees only) and
// execution-result.json. timeout: 30 minutes when not positive.
ExecutionOutcome RunExecution(const base::Context& ctx, const std::string& skillName,
                              const std::string& skillDir, const std::string& description,
                              const std::string& workdir, int round, const std::string& roundDir,
                              const std::string& claudeBin, base::Duration timeout, bool allowBash,
                              bool allowEdits);

// ---------------------------------------------------------------------------
// Audit.

struct ReportIssue {
  std::string Severity;  // "critical", "warning" or "info" (as the auditor wrote it)
  std::string Location;
  std::string Expected;
  std::string Actual;
};

// The audit verdict, written to audit-report.json.
struct Report {
  std::string Schema;  // kReportSchema
  bool Passed = false;
  double Score = 0;  // 0 to 1
  std::string Summary;
  std::vector<ReportIssue> Issues;  // most important first
  std::vector<std::string> SkillFeedback;
};

struct AuditInput {
  std::string Name;  // skill name
  std::string SkillDir;
  std::string Description;  // the user's original request
  std::string Workdir;
  int Round = 0;  // from 1
  std::string RoundDir;  // required
  std::string ClaudeBin;
  base::Duration Timeout{0};  // 30 minutes when not positive
  ExecutionResult Execution;
};

// RunAudit's report beside its error.
struct AuditOutcome {
  realtask::Report Result;
  std::optional<base::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// Audits one round with a tool-less claude run in the work directory and
// writes audit-prompt.txt, audit-stdout.txt, audit-stderr.txt and
// audit-report.json into the round directory. Errors: "real task audit
// requires round dir" (empty report, nothing written), or the claude run's
// error beside the fixed failure report. An unreadable answer is no error: a
// fallback report is salvaged from it. A failed execution always fails the
// audit and caps its score at 0.59.
AuditOutcome RunAudit(const base::Context& ctx, const AuditInput& input);

// ---------------------------------------------------------------------------
// Feedback and summary.

// One round as stored in rounds.json.
struct RoundResult {
  int Round = 0;
  std::string RoundDir;
  ExecutionResult Execution;
  realtask::Report Report;
};

// The feedback text for a skill repair after a failed round, beginning with
// "REAL_TASK_REPAIR attempt <attempt>/<maxAttempts>". The model-written parts
// (execution and audit evidence) are enclosed as untrusted data.
std::string BuildRepairFeedback(const std::string& skillName, const std::string& description,
                                const std::string& workdir, int attempt, int maxAttempts,
                                const RoundResult& round);

// Creates root (with parents) and writes root/summary.md and root/rounds.json;
// returns the path of summary.md once both are written. Fails, naming the
// file, when root cannot be created or either file cannot be written whole.
base::Result<std::string> WriteSummary(const std::string& root, const std::string& skillName,
                                       const std::vector<RoundResult>& rounds, bool passed,
                                       const std::string& stopReason);

}  // namespace tarnwick::realtask
