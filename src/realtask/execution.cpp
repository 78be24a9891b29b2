// One execution round of the real-task trial.
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/text.h"
#include "claudehome/claudehome.h"
#include "realtask/internal.h"

namespace tarnwick::realtask {

namespace {

constexpr std::string_view kBeginMarker = "TARNWICK_REAL_TASK_EXECUTION_BEGIN";
constexpr std::string_view kEndMarker = "TARNWICK_REAL_TASK_EXECUTION_END";
constexpr size_t kSummaryLineBytes = 240;

}  // namespace

claudeRun maskSecrets(claudeRun run) {
  const base::Redactor secrets = claudehome::StandardRedactor();
  run.Stdout = secrets.Redact(run.Stdout);
  run.Stderr = secrets.Redact(run.Stderr);
  if (run.Err) run.Err = secrets.RedactError(*run.Err);
  return run;
}

std::vector<std::string> executionTools(bool allowBash, bool allowEdits) {
  std::vector<std::string> tools = {"Read", "Write", "Glob", "Grep", "LS"};
  if (allowEdits) tools.push_back("Edit");
  if (allowBash) tools.push_back("Bash");
  return tools;
}

std::string buildExecutionPrompt(const std::string& skillName, const std::string& skillDir,
                                 const std::string& description, const std::string& workdir, int round,
                                 const std::string& roundDir, bool allowBash, bool allowEdits) {
  std::string p;
  p += "You are running tarnwick's real task execution stage.\n\n";
  p += base::Sprintf("Skill to use: %s\n", skillName);
  p += base::Sprintf("Generated skill directory: %s\n", skillDir);
  p += base::Sprintf("Real task working directory: %s\n", workdir);
  p += base::Sprintf("Round: %d\n", round);
  p += base::Sprintf("Round artifact directory: %s\n", roundDir);
  p += base::Sprintf("Default output directory: %s\n\n", base::Join(roundDir, "output"));
  p += "User's original request:\n";
  p += description;
  p += "\n\nAutopilot policy:\n";
  p += "- Use the generated skill as the primary procedure and read its SKILL.md before acting.\n";
  p += "- Work in the real task working directory.\n";
  p += "- Complete the user's real task, not a toy fixture.\n";
  p += allowEdits ? "- You may create and edit files needed for the task.\n"
                  : "- Do not edit existing project files. Use Write only for new deliverables under the default "
                    "output directory.\n";
  p += allowBash ? "- You may run local commands needed for the task.\n"
                 : "- Do not run shell commands; inspect files directly with read/search tools.\n";
  p += "- Prefer writing generated deliverables under the default output directory unless the user request "
       "clearly requires another path.\n";
  p += "- Avoid destructive actions: do not delete large directories, reset git history, format disks, "
       "force-push or change system configuration.\n";
  p += "- Record what was changed and which commands were run.\n\n";
  p += "When finished, print exactly one result block:\n";
  p += kBeginMarker;
  p +=
      "\n{\n"
      "  \"schema\": \"tarnwick.real-task-execution/v1\",\n"
      "  \"passed\": true,\n"
      "  \"summary\": \"short summary\",\n"
      "  \"result_paths\": [\"relative/or/absolute/path\"],\n"
      "  \"created_files\": [],\n"
      "  \"changed_files\": [],\n"
      "  \"deleted_files\": [],\n"
      "  \"commands_run\": [],\n"
      "  \"risks\": []\n"
      "}\n";
  p += kEndMarker;
  p += "\n";
  return std::string(base::TrimSpace(p));
}

base::Result<std::string> extractMarkedJSON(std::string_view text, std::string_view begin, std::string_view end) {
  const size_t b = text.find(begin);
  const size_t e = text.find(end);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b + begin.size()) {
    return base::Fail("missing marked JSON block");
  }
  std::string_view inner = base::TrimSpace(text.substr(b + begin.size(), e - b - begin.size()));
  const size_t open = inner.find('{');
  const size_t close = inner.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail("marked JSON block does not contain an object");
  }
  return std::string(inner.substr(open, close - open + 1));
}

base::Result<ExecutionResult> parseExecutionResult(std::string_view stdoutText) {
  TW_ASSIGN(std::string block, extractMarkedJSON(stdoutText, kBeginMarker, kEndMarker));
  TW_ASSIGN(ExecutionResult r, decodeExecutionResult(block));
  if (r.Schema.empty()) r.Schema = kExecutionSchema;
  return r;
}

std::string firstNonEmptyLine(std::string_view text) {
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    // A byte cut: it may split a character, which the JSON writer then
    // writes as U+FFFD.
    return std::string(t.substr(0, kSummaryLineBytes));
  }
  return "";
}

ExecutionOutcome RunExecution(const base::Context& ctx, const std::string& skillName,
                              const std::string& skillDir, const std::string& description,
                              const std::string& workdir, int round, const std::string& roundDir,
                              const std::string& claudeBin, base::Duration timeout, bool allowBash,
                              bool allowEdits) {
  ExecutionOutcome out;
  if (skillName.empty()) {
    out.Err = base::Error("real task execution requires skill name");
    return out;
  }
  if (skillDir.empty()) {
    out.Err = base::Error("real task execution requires skill dir");
    return out;
  }
  if (workdir.empty()) {
    out.Err = base::Error("real task execution requires workdir");
    return out;
  }
  if (roundDir.empty()) {
    out.Err = base::Error("real task execution requires round dir");
    return out;
  }
  // A round directory (or a directory above it) planted as a link is refused:
  // the round's files would land outside the project.
  if (auto st = ensureRealTaskDir(roundDir); !st) {
    out.Err = base::Errorf("create real task round dir: %w", st.error());
    return out;
  }

  const fileSnapshot before = captureSnapshot(workdir);
  (void)writeSnapshot(base::Join(roundDir, "snapshot-before.json"), before);
  auto captured = captureGitArtifacts(ctx, workdir, roundDir);
  if (!captured) {
    // claude does not act on a project whose state before the run cannot
    // be recorded.
    out.Err = captured.error();
    return out;
  }
  gitRecords git = std::move(*captured);

  // The copy of the prompt is what claude is sent: masked, also of the
  // secrets of the project settings claude is about to read.
  claudehome::AddWorkDir(workdir);
  const base::Redactor secrets = claudehome::StandardRedactor();
  const std::string prompt = secrets.Redact(
      buildExecutionPrompt(skillName, skillDir, description, workdir, round, roundDir, allowBash, allowEdits));
  const std::string promptPath = base::Join(roundDir, "execution-prompt.txt");
  if (auto st = writeRealTaskFile(promptPath, prompt); !st) {
    out.Err = base::Errorf("write real task execution prompt: %w", st.error());
    return out;
  }

  if (timeout <= base::Duration::zero()) timeout = 30 * base::kMinute;
  // The result block is parsed as claude wrote it; what the round keeps of
  // the run is masked.
  const claudeRun raw = runClaudeTask(ctx, claudeBin, prompt, workdir, timeout, executionTools(allowBash, allowEdits));
  claudeRun run = maskSecrets(raw);

  const std::string stdoutPath = base::Join(roundDir, "execution-stdout.txt");
  const std::string stderrPath = base::Join(roundDir, "execution-stderr.txt");
  (void)writeRealTaskFile(stdoutPath, run.Stdout);
  (void)writeRealTaskFile(stderrPath, run.Stderr);

  const fileSnapshot after = captureSnapshot(workdir);
  (void)writeSnapshot(base::Join(roundDir, "snapshot-after.json"), after);
  snapshotDiff diff = diffSnapshots(before, after);
  base::Status recorded = refreshGitArtifacts(ctx, workdir, git);

  ExecutionResult r;
  r.Schema = kExecutionSchema;
  r.Summary = "real task execution completed";
  r.Passed = !run.Err.has_value();
  r.CreatedFiles = std::move(diff.created);
  r.ChangedFiles = std::move(diff.changed);
  r.DeletedFiles = std::move(diff.deleted);
  r.PromptPath = promptPath;
  r.StdoutPath = stdoutPath;
  r.StderrPath = stderrPath;
  r.Snapshot = std::move(git.Delta);

  // The paths stay as claude named them: the audit reads the files they
  // name. The texts are masked; so is every string of the kept record.
  auto maskAll = [&](std::vector<std::string> texts) {
    for (auto& t : texts) t = secrets.Redact(t);
    return texts;
  };
  if (auto block = parseExecutionResult(raw.Stdout)) {
    r.Passed = block->Passed && !run.Err.has_value();
    r.Summary = secrets.Redact(block->Summary);
    r.ResultPaths = block->ResultPaths;
    r.CommandsRun = maskAll(block->CommandsRun);
    r.Risks = maskAll(block->Risks);
    if (!block->CreatedFiles.empty()) r.CreatedFiles = block->CreatedFiles;
    if (!block->ChangedFiles.empty()) r.ChangedFiles = block->ChangedFiles;
    if (!block->DeletedFiles.empty()) r.DeletedFiles = block->DeletedFiles;
  } else if (!base::TrimSpace(run.Stdout).empty()) {
    r.Summary = firstNonEmptyLine(run.Stdout);
  }

  if (run.Err) {
    r.Passed = false;
    if (std::string_view err = base::TrimSpace(run.Stderr); !err.empty()) r.Risks.emplace_back(err);
  }
  // A round whose git records are incomplete does not pass.
  if (!recorded) {
    r.Passed = false;
    if (!run.Err) run.Err = recorded.error();
  }

  (void)writeJSONFile(base::Join(roundDir, "execution-result.json"), secrets.RedactStrings(toJSON(r)));
  out.Result = std::move(r);
  out.Err = std::move(run.Err);
  return out;
}

}  // namespace tarnwick::realtask
