// JSON forms of the real-task records.
#include "base/format.h"
#include "base/dirs.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "realtask/internal.h"

namespace tarnwick::realtask {

namespace {

using json::ordered_json;

// ---- decoding helpers

base::Result<ordered_json> objectOrEmpty(const ordered_json& value, const std::string& field, const char* type) {
  // null is treated like {}, so a model that writes "summary": null does not lose its whole answer
  // over it.
  if (value.is_null()) return ordered_json::object();
  if (!value.is_object()) return base::Fail(json::TypeError(value, field, type));
  return value;
}

// The first field that cannot be read ends the decoding with its error; the partly filled record
// is dropped. The other decoders here work the same way.
base::Result<DirectorySummary> decodeSummary(const ordered_json& value, const std::string& field) {
  TW_ASSIGN(ordered_json obj, objectOrEmpty(value, field, "realtask.DirectorySummary"));
  DirectorySummary s;
  TW_ASSIGN(s.FileCount, json::GetInt64(obj, "file_count"));
  TW_ASSIGN(s.DirCount, json::GetInt64(obj, "dir_count"));
  TW_ASSIGN(s.SourceFiles, json::GetInt64(obj, "source_files"));
  TW_ASSIGN(s.MarkerFiles, json::GetStringList(obj, "marker_files"));
  TW_ASSIGN(s.TopDirectories, json::GetStringList(obj, "top_directories"));
  TW_ASSIGN(s.SampleFiles, json::GetStringList(obj, "sample_files"));
  TW_ASSIGN(s.GitRoot, json::GetString(obj, "git_root"));
  return s;
}

// field, such as "candidates[2]", is used only when the element itself is not an object; the
// getters below are given just the key.
base::Result<WorkdirCandidate> decodeCandidate(const ordered_json& value, const std::string& field) {
  TW_ASSIGN(ordered_json obj, objectOrEmpty(value, field, "realtask.WorkdirCandidate"));
  WorkdirCandidate c;
  TW_ASSIGN(c.Path, json::GetString(obj, "path"));
  TW_ASSIGN(c.Source, json::GetString(obj, "source"));
  TW_ASSIGN(c.Exists, json::GetBool(obj, "exists"));
  TW_ASSIGN(c.Safe, json::GetBool(obj, "safe"));
  TW_ASSIGN(c.Risk, json::GetString(obj, "risk"));
  const ordered_json* summary = json::Field(obj, "summary");
  // Without the key the summary keeps its defaults, zero counts and empty lists, the same values a
  // directory that does not exist has.
  if (summary != nullptr) {
    TW_ASSIGN(c.Summary, decodeSummary(*summary, "summary"));
  }
  TW_ASSIGN(c.Description, json::GetString(obj, "description"));
  return c;
}

base::Result<SnapshotDelta> decodeDelta(const ordered_json& value, const std::string& field) {
  TW_ASSIGN(ordered_json obj, objectOrEmpty(value, field, "realtask.SnapshotDelta"));
  SnapshotDelta d;
  TW_ASSIGN(d.GitBeforePath, json::GetString(obj, "git_before_path"));
  TW_ASSIGN(d.GitAfterPath, json::GetString(obj, "git_after_path"));
  TW_ASSIGN(d.PatchPath, json::GetString(obj, "patch_path"));
  TW_ASSIGN(d.ChangedFiles, json::GetStringList(obj, "changed_files"));
  return d;
}

base::Result<ReportIssue> decodeIssue(const ordered_json& value, const std::string& field) {
  TW_ASSIGN(ordered_json obj, objectOrEmpty(value, field, "realtask.ReportIssue"));
  ReportIssue i;
  TW_ASSIGN(i.Severity, json::GetString(obj, "severity"));
  TW_ASSIGN(i.Location, json::GetString(obj, "location"));
  TW_ASSIGN(i.Expected, json::GetString(obj, "expected"));
  TW_ASSIGN(i.Actual, json::GetString(obj, "actual"));
  return i;
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// keys in the written files. Moving a line changes the output. The keys must match those read in
// decodeSummary.
ordered_json toJSON(const DirectorySummary& s) {
  ordered_json o = ordered_json::object();
  o["file_count"] = s.FileCount;
  o["dir_count"] = s.DirCount;
  o["source_files"] = s.SourceFiles;
  json::PutList(o, "marker_files", s.MarkerFiles);
  json::PutList(o, "top_directories", s.TopDirectories);
  json::PutList(o, "sample_files", s.SampleFiles);
  json::PutText(o, "git_root", s.GitRoot);
  return o;
}

ordered_json toJSON(const WorkdirCandidate& c) {
  ordered_json o = ordered_json::object();
  o["path"] = c.Path;
  o["source"] = c.Source;
  o["exists"] = c.Exists;
  o["safe"] = c.Safe;
  json::PutText(o, "risk", c.Risk);
  // Written for each candidate, with zero counts when the directory was never inspected.
  o["summary"] = toJSON(c.Summary);
  json::PutText(o, "description", c.Description);
  return o;
}

ordered_json toJSON(const DetectionResult& r) {
  ordered_json o = ordered_json::object();
  o["schema"] = r.Schema;
  json::PutText(o, "selected_workdir", r.SelectedWorkdir);
  o["confidence"] = r.Confidence;
  json::PutText(o, "reason", r.Reason);
  o["needs_user_input"] = r.NeedsUserInput;
  json::PutText(o, "question", r.Question);
  // An empty list leaves the key out instead of writing an empty array.
  if (!r.Candidates.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : r.Candidates) list.push_back(toJSON(c));
    o["candidates"] = std::move(list);
  }
  return o;
}

ordered_json toJSON(const SnapshotDelta& d) {
  ordered_json o = ordered_json::object();
  json::PutText(o, "git_before_path", d.GitBeforePath);
  json::PutText(o, "git_after_path", d.GitAfterPath);
  json::PutText(o, "patch_path", d.PatchPath);
  json::PutList(o, "changed_files", d.ChangedFiles);
  return o;
}

// Keys set directly, such as passed, are written whatever their value, so a failed round shows an
// explicit false. The test for planted links compares execution-result.json byte for byte with
// this form, marshalled with a final newline.
ordered_json toJSON(const ExecutionResult& r) {
  ordered_json o = ordered_json::object();
  o["schema"] = r.Schema;
  o["passed"] = r.Passed;
  json::PutText(o, "summary", r.Summary);
  json::PutList(o, "result_paths", r.ResultPaths);
  json::PutList(o, "created_files", r.CreatedFiles);
  json::PutList(o, "changed_files", r.ChangedFiles);
  json::PutList(o, "deleted_files", r.DeletedFiles);
  json::PutList(o, "commands_run", r.CommandsRun);
  json::PutList(o, "risks", r.Risks);
  json::PutText(o, "stdout_path", r.StdoutPath);
  json::PutText(o, "stderr_path", r.StderrPath);
  json::PutText(o, "prompt_path", r.PromptPath);
  // Stays an object even when the work directory is no git tree and the record holds nothing.
  o["snapshot"] = toJSON(r.Snapshot);
  return o;
}

ordered_json toJSON(const ReportIssue& i) {
  ordered_json o = ordered_json::object();
  json::PutText(o, "severity", i.Severity);
  json::PutText(o, "location", i.Location);
  json::PutText(o, "expected", i.Expected);
  json::PutText(o, "actual", i.Actual);
  return o;
}

// score is written even at 0. A report that went through normalizeReport does not hold 0, since
// that is replaced by 0.85 or 0.5 according to the verdict.
ordered_json toJSON(const Report& r) {
  ordered_json o = ordered_json::object();
  o["schema"] = r.Schema;
  o["passed"] = r.Passed;
  o["score"] = r.Score;
  json::PutText(o, "summary", r.Summary);
  if (!r.Issues.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& i : r.Issues) list.push_back(toJSON(i));
    o["issues"] = std::move(list);
  }
  json::PutList(o, "skill_feedback", r.SkillFeedback);
  return o;
}

// Nests the same forms of execution and report that are used on their own, so a key added to
// either one appears here too.
ordered_json toJSON(const RoundResult& r) {
  ordered_json o = ordered_json::object();
  o["round"] = r.Round;
  o["round_dir"] = r.RoundDir;
  o["execution"] = toJSON(r.Execution);
  o["report"] = toJSON(r.Report);
  return o;
}

// Checks only the shape of the answer. The schema name, the range of confidence and whether the
// selected directory is among the candidates are passed on as claude gave them, so the caller has
// to judge them.
base::Result<DetectionResult> decodeDetectionResult(std::string_view text) {
  TW_ASSIGN(ordered_json root, json::ParseObject(text));
  DetectionResult r;
  TW_ASSIGN(r.Schema, json::GetString(root, "schema"));
  TW_ASSIGN(r.SelectedWorkdir, json::GetString(root, "selected_workdir"));
  TW_ASSIGN(r.Confidence, json::GetDouble(root, "confidence"));
  TW_ASSIGN(r.Reason, json::GetString(root, "reason"));
  TW_ASSIGN(r.NeedsUserInput, json::GetBool(root, "needs_user_input"));
  TW_ASSIGN(r.Question, json::GetString(root, "question"));
  TW_ASSIGN(ordered_json list, json::GetArray(root, "candidates"));
  for (size_t i = 0; i < list.size(); ++i) {
    // The index counts from 0: a string in third place is reported as candidates[2]. One bad
    // element fails the whole answer; it is not skipped.
    TW_ASSIGN(WorkdirCandidate c, decodeCandidate(list[i], base::Sprintf("candidates[%d]", i)));
    r.Candidates.push_back(std::move(c));
  }
  return r;
}

// Reads what claude says about its own run, file lists and paths included. These are claims taken
// from the text; nothing here compares them with the disk.
base::Result<ExecutionResult> decodeExecutionResult(std::string_view text) {
  TW_ASSIGN(ordered_json root, json::ParseObject(text));
  ExecutionResult r;
  TW_ASSIGN(r.Schema, json::GetString(root, "schema"));
  TW_ASSIGN(r.Passed, json::GetBool(root, "passed"));
  TW_ASSIGN(r.Summary, json::GetString(root, "summary"));
  TW_ASSIGN(r.ResultPaths, json::GetStringList(root, "result_paths"));
  TW_ASSIGN(r.CreatedFiles, json::GetStringList(root, "created_files"));
  TW_ASSIGN(r.ChangedFiles, json::GetStringList(root, "changed_files"));
  TW_ASSIGN(r.DeletedFiles, json::GetStringList(root, "deleted_files"));
  TW_ASSIGN(r.CommandsRun, json::GetStringList(root, "commands_run"));
  TW_ASSIGN(r.Risks, json::GetStringList(root, "risks"));
  TW_ASSIGN(r.StdoutPath, json::GetString(root, "stdout_path"));
  TW_ASSIGN(r.StderrPath, json::GetString(root, "stderr_path"));
  TW_ASSIGN(r.PromptPath, json::GetString(root, "prompt_path"));
  // A missing snapshot leaves the paths empty, which is also how a round without git records
  // looks.
  if (const ordered_json* snap = json::Field(root, "snapshot")) {
    TW_ASSIGN(r.Snapshot, decodeDelta(*snap, "snapshot"));
  }
  return r;
}

// parseReport calls this on the whole answer, then on the span from the first "{" to the last "}",
// then on the repaired span, and moves on when it fails. It must therefore stay strict and free of
// side effects. A score of 1.7 leaves here as 1.7; normalizeReport then brings it down to 1.
base::Result<Report> decodeReport(std::string_view text) {
  TW_ASSIGN(ordered_json root, json::ParseObject(text));
  Report r;
  TW_ASSIGN(r.Schema, json::GetString(root, "schema"));
  TW_ASSIGN(r.Passed, json::GetBool(root, "passed"));
  TW_ASSIGN(r.Score, json::GetDouble(root, "score"));
  TW_ASSIGN(r.Summary, json::GetString(root, "summary"));
  TW_ASSIGN(ordered_json issues, json::GetArray(root, "issues"));
  for (size_t i = 0; i < issues.size(); ++i) {
    // A single malformed issue fails the report as a whole, which sends parseReport on to its next
    // attempt.
    TW_ASSIGN(ReportIssue issue, decodeIssue(issues[i], base::Sprintf("issues[%d]", i)));
    r.Issues.push_back(std::move(issue));
  }
  TW_ASSIGN(r.SkillFeedback, json::GetStringList(root, "skill_feedback"));
  return r;
}

std::string marshalIndented(const ordered_json& value, bool finalNewline) {
  json::MarshalOptions opts;
  opts.indent = true;
  opts.finalNewline = finalNewline;
  auto text = json::Marshal(value, opts);
  // Only a NaN or infinite number fails, and no record holds one unless a
  // caller put it there; an empty text then writes nothing useful but is safe.
  return text ? *text : std::string();
}

// The directory is checked again at each write, not once per round, because claude can swap it for
// a link while it runs. If the check fails, the function returns before anything is written.
base::Status writeJSONFile(const std::string& path, const ordered_json& value) {
  TW_TRY(ensureRealTaskDir(base::Dir(path)));
  return json::WriteArtifact(path, value);
}

// Splits dir into a part taken as given and a part below it in which no symbolic link is accepted,
// then creates what is missing. The result is an error such as "mkdir <path>: is a symbolic link"
// when an element of the second part is a link.
base::Status ensureRealTaskDir(const std::string& dir) {
  // The work directory is the user's choice and trusted as given; the tree
  // below it is checked element by element. The last occurrence wins: the
  // work directory's own path may hold the same names.
  constexpr std::string_view kTree = "/.tarnwick/real-task/";
  // Cleaning comes first, so that doubled slashes or "." elements cannot hide the tree's name from
  // the search.
  const std::string clean = base::Clean(dir);
  // The added slash lets a directory that ends in real-task itself match. For
  // /w/.tarnwick/real-task/demo the result is 2, the slash after /w.
  const size_t at = (clean + "/").rfind(kTree);
  // At position 0 there would be no text left to name the work directory, so such a path takes the
  // general way below.
  if (at != std::string::npos && at > 0) {
    // With at = 2 this passes "/w" and ".tarnwick/real-task/demo". The + 1 drops the slash and
    // makes the second part relative. The view points into clean, which outlives the call.
    return base::MkdirAllNoFollow(clean.substr(0, at), std::string_view(clean).substr(at + 1), 0755);
  }
  // For a directory outside such a tree only the last element is passed as the part to check:
  // /tmp/out gives "/tmp" and "out".
  return base::MkdirAllNoFollow(base::Dir(clean), base::Base(clean), 0755);
}

// The counterpart of writeJSONFile for plain text. The directory comes first, since the file needs
// its parent, and the checks cover different things: the first refuses links among the
// directories, the second keeps a link at the file's own name from being followed.
base::Status writeRealTaskFile(const std::string& path, std::string_view data) {
  TW_TRY(ensureRealTaskDir(base::Dir(path)));
  return base::WriteFileAtomicNoFollow(path, data, 0644);
}

}  // namespace tarnwick::realtask
