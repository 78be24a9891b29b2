// Internals of the real-task trial, shared by its files, its tests and the
// snapshot benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "realtask/realtask.h"

namespace tarnwick::realtask {

namespace json = base::json;

// ---------------------------------------------------------------------------
// Records as JSON (records.cpp). Encoders leave out the keys the documents
// mark as left out when empty; decoders are lenient (keys matched without
// regard to letter case, unknown keys ignored, wrong types refused).

json::ordered_json toJSON(const DirectorySummary& s);
json::ordered_json toJSON(const WorkdirCandidate& c);
json::ordered_json toJSON(const DetectionResult& r);
json::ordered_json toJSON(const SnapshotDelta& d);
json::ordered_json toJSON(const ExecutionResult& r);
json::ordered_json toJSON(const ReportIssue& i);
json::ordered_json toJSON(const Report& r);
json::ordered_json toJSON(const RoundResult& r);

base::Result<DetectionResult> decodeDetectionResult(std::string_view text);
base::Result<ExecutionResult> decodeExecutionResult(std::string_view text);
base::Result<Report> decodeReport(std::string_view text);

// Two-space indentation; with finalNewline, one "\n" after the value.
std::string marshalIndented(const json::ordered_json& value, bool finalNewline);
// Writes marshalIndented(value, true) with mode 0644 into a directory that
// ensureRealTaskDir checks (and makes), by json::WriteArtifact; errors are the
// caller's to ignore.
base::Status writeJSONFile(const std::string& path, const json::ordered_json& value);

// The real-task tree lies in the user's project, which a cloned repository
// or the trial's own claude can fill with links:
// <work dir>/.tarnwick/real-task/<skill>[/runs/<NN>]. ensureRealTaskDir makes
// dir (with its parents) so that every element from ".tarnwick" down is a
// real directory, and a symbolic link in place of one is an error naming it;
// a directory outside that layout has its own last element checked so.
base::Status ensureRealTaskDir(const std::string& dir);
// Writes a file of that tree with mode 0644: its directory is checked (and
// made) by ensureRealTaskDir, then the file is replaced through a temporary
// file and a rename, so a link planted at its name is replaced and never
// written through.
base::Status writeRealTaskFile(const std::string& path, std::string_view data);

// ---------------------------------------------------------------------------
// Detection (detect.cpp).

struct candidateSeed {
  std::string path;
  std::string source;
};

int candidateRank(std::string_view source);
std::vector<std::string> extractPaths(std::string_view description);
std::vector<WorkdirCandidate> collectCandidates(const std::string& description,
                                                const std::string& invocationDir,
                                                const std::string& explicitDir,
                                                const std::string& skillDir);
WorkdirCandidate buildCandidate(const std::string& path, const std::string& source,
                                const std::string& skillDir);
// The refusing rule's risk text, or "" when the path is safe.
std::string candidateSafety(const std::string& path, const std::string& skillDir);
DirectorySummary summarizeDirectory(const std::string& root);
bool shouldSkipSummaryDir(std::string_view name);
double candidateScore(std::string_view description, const WorkdirCandidate& c);
bool descriptionMentionsCurrent(std::string_view description);
// The deterministic decision, or nullopt when the rules do not decide.
std::optional<DetectionResult> deterministicWorkdir(const std::string& description,
                                                    const std::vector<WorkdirCandidate>& candidates);
base::Result<DetectionResult> detectWorkdirWithClaude(const base::Context& ctx, const std::string& description,
                                                      const std::string& invocationDir,
                                                      const std::string& claudeBin, base::Duration timeout,
                                                      const std::vector<WorkdirCandidate>& candidates);
std::string buildDetectionPrompt(const std::string& description, const std::vector<WorkdirCandidate>& candidates);
DetectionResult validateDetectionResult(DetectionResult answer, const std::vector<WorkdirCandidate>& candidates);
// Index of the best safe candidate (score without description), or -1.
int bestSafeCandidate(const std::vector<WorkdirCandidate>& candidates);
bool samePath(std::string_view a, std::string_view b);
std::string normalizePathKey(std::string_view path);

// One enclosing Markdown code fence removed; the text trimmed.
std::string stripCodeFences(std::string_view text);

// ---------------------------------------------------------------------------
// claude runs (claude.cpp).

struct claudeRun {
  std::string Stdout;  // as claude wrote it: parsed as it is, masked where kept
  std::string Stderr;  // as claude wrote it
  std::optional<base::Error> Err;  // masked
};

// claude -p <auth args> --dangerously-skip-permissions [--tools <a,b,...>]
// with the prompt behind the language block on standard input. A positive
// timeout ends the child at its expiry; reading stops shortly after even when
// descendants keep the output pipes open.
claudeRun runClaudeTask(const base::Context& ctx, const std::string& claudeBin, const std::string& prompt,
                        const std::string& dir, base::Duration timeout,
                        const std::optional<std::vector<std::string>>& tools);
// run with secret values masked in both streams and the error: what a round
// writes or shows of claude's output; it parses the unmasked run.
claudeRun maskSecrets(claudeRun run);
// The detection's form: the standard output, as claude wrote it, trimmed on
// success.
base::Result<std::string> invokeClaude(const base::Context& ctx, const std::string& claudeBin,
                                       const std::string& prompt, const std::string& dir,
                                       base::Duration timeout,
                                       const std::optional<std::vector<std::string>>& tools);

// ---------------------------------------------------------------------------
// Snapshots (snapshot.cpp).

inline constexpr size_t kSnapshotMaxFiles = 5000;
inline constexpr uint64_t kHashMaxBytes = 2 * 1024 * 1024;

struct fileState {
  int64_t size = 0;
  int64_t modTime = 0;  // nanoseconds since the epoch
  std::string hash;     // empty: not hashed (too large, unreadable, not a regular file)
};

struct fileSnapshot {
  // Relative path ("/" separated) to state; std::map keeps byte order.
  std::map<std::string, fileState> files;
  bool truncated = false;
};

fileSnapshot captureSnapshot(const std::string& root);
bool shouldSkipSnapshotDir(std::string_view name);
// Lower-case hex SHA-256 of a regular file's content; "" when it cannot be
// opened or read or is not a regular file.
std::string hashFile(const std::string& path);
// The snapshot document, JSON indented by two spaces with a final newline.
std::string snapshotText(const fileSnapshot& snap);
base::Status writeSnapshot(const std::string& path, const fileSnapshot& snap);

struct snapshotDiff {
  std::vector<std::string> created, changed, deleted;
};
snapshotDiff diffSnapshots(const fileSnapshot& before, const fileSnapshot& after);

// ---------------------------------------------------------------------------
// git (git.cpp). No git run starts a program that the repository (or any git
// configuration) names: the file-system monitor and hooks are off, every
// configured filter driver is emptied, and diff runs with --no-ext-diff
// --no-textconv.

std::string gitRoot(const std::string& dir);
base::Result<std::string> runGit(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& args);
std::vector<std::string> parseGitStatusFiles(std::string_view status);

// The git records of a round. A path in Delta is set only once its file has
// been written whole; a git run that fails leaves its path empty.
struct gitRecords {
  bool WorkTree = false;  // the work directory was in a git work tree before the run
  std::string RoundDir;
  SnapshotDelta Delta;
};
// The status before the run. An error names the record that could not be
// written.
base::Result<gitRecords> captureGitArtifacts(const base::Context& ctx, const std::string& workdir,
                                             const std::string& roundDir);
// The status and the patch after the run, into records; an error names the
// record that could not be written (the records before it stay).
base::Status refreshGitArtifacts(const base::Context& ctx, const std::string& workdir, gitRecords& records);

// ---------------------------------------------------------------------------
// Execution (execution.cpp).

std::string buildExecutionPrompt(const std::string& skillName, const std::string& skillDir,
                                 const std::string& description, const std::string& workdir, int round,
                                 const std::string& roundDir, bool allowBash, bool allowEdits);
std::vector<std::string> executionTools(bool allowBash, bool allowEdits);
base::Result<std::string> extractMarkedJSON(std::string_view text, std::string_view begin, std::string_view end);
base::Result<ExecutionResult> parseExecutionResult(std::string_view stdoutText);
// The first non-blank line, trimmed and cut to 240 bytes.
std::string firstNonEmptyLine(std::string_view text);

// ---------------------------------------------------------------------------
// Audit (audit.cpp, report_parse.cpp).

std::string buildAuditPrompt(const AuditInput& input);
std::string summarizeArtifacts(const std::string& workdir, const std::string& roundDir,
                               const ExecutionResult& execution);
std::vector<std::string> candidateArtifactPaths(const std::string& workdir, const std::string& roundDir,
                                                const ExecutionResult& execution);
bool fileLooksReadable(const std::string& path);
std::string readTextPrefix(const std::string& path, size_t limit);

void normalizeReport(Report& r);
base::Result<Report> parseReport(std::string_view answer);
base::Result<std::string> extractJSONObject(std::string_view text);
base::Result<std::string> repairLooseJSONObject(std::string_view text);
bool quoteEndsJSONString(std::string_view text, size_t quotePos);
std::string escapeBareQuotesInStrings(std::string_view text);
Report salvageAuditReport(std::string_view answer);
Report fallbackAuditReport(std::string_view answer, const base::Error& parseErr);

struct looseBool {
  bool value = false;
  bool found = false;
};
struct looseNumber {
  double value = 0;
  bool found = false;
};
looseBool extractLooseBool(std::string_view text, std::string_view key);
looseNumber extractLooseNumber(std::string_view text, std::string_view key);
std::string extractLooseString(std::string_view text, std::string_view key);
std::string extractLooseArrayBlock(std::string_view text, std::string_view key);
std::vector<std::string> extractLooseObjects(std::string_view text);
std::vector<ReportIssue> extractLooseIssues(std::string_view text);
std::vector<std::string> extractLooseStringArray(std::string_view text, std::string_view key);
std::string unescapeLooseJSONString(std::string_view text);
std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& list);
// Trimmed; when longer than limit bytes, its first limit bytes and
// "\n... [truncated] ...". The cut counts bytes.
std::string trimText(std::string_view text, size_t limit);
base::Status writeReport(const std::string& roundDir, const Report& r);

}  // namespace tarnwick::realtask
