// One phase execution by claude: prompt and output artifacts in the execution
// directory, one run, and the result block turned into an ExecutionResult.
#include <string>
#include <string_view>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "claudehome/claudehome.h"
#include "loop/claude_internal.h"
#include "loop/executors.h"
#include "loop/loop.h"

namespace tarnwick::loop {

namespace {

// claude may write in the loop's tree itself: the directories from the
// loop's own down to the execution's (path is
// <state dir>/<loop id>/artifacts/executions/<execution id>/<name>) must still
// be real directories, not links swapped in while it ran.
base::Status checkExecutionDir(const std::string& path) {
  const std::string executionDir = base::Dir(path);
  const std::string stateDir = base::Dir(base::Dir(base::Dir(base::Dir(executionDir))));
  if (auto rel = base::Rel(stateDir, executionDir)) TW_TRY(base::MkdirAllNoFollow(stateDir, *rel, 0755));
  return {};
}

// Like the loop's own files, the artefacts of an execution are replaced
// through a temporary file and a rename (a link claude left under an
// artefact's name is replaced, never written through), and not flushed to
// stable storage.
base::Status writeArtifact(const std::string& path, std::string_view data) {
  TW_TRY(checkExecutionDir(path));
  return base::WriteFileAtomicNoFollow(path, data, 0644, base::Durability::Unsynced);
}

// The envelope as kept: every text masked, the ids it was checked by included.
void writeResultArtifact(const std::string& dir, const claudeResultEnvelope& env, const base::Redactor& secrets) {
  const std::string path = base::Join(dir, "result.json");
  if (!checkExecutionDir(path)) return;
  (void)base::json::WriteArtifact(path, secrets.RedactStrings(env.toJSON()),
                                  {.mode = 0644, .durability = base::Durability::Unsynced});
}

// The last line of text that is not blank, trimmed; empty when none is.
std::string_view lastNonEmptyLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.rfind('\n');
    std::string_view line = base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return {};
}

// Why a failed run failed, as far as claude said: the last non-empty line of
// its standard error, else of its standard output, with secrets masked and
// cut to 200 bytes at a character boundary. Empty when both are blank.
std::string failureReason(const base::Redactor& secrets, std::string_view out, std::string_view err) {
  constexpr size_t kReasonBytes = 200;
  for (std::string_view text : {err, out}) {
    std::string_view line = lastNonEmptyLine(text);
    if (!line.empty()) return base::CutBytes(secrets.Redact(line), kReasonBytes);
  }
  return "";
}

}  // namespace

base::Result<ExecutionResult> ClaudeCLIExecutor::Execute(const base::Context& ctx, const ExecutionRequest& req) {
  if (!Runner) Runner = newDefaultCommandRunner(Stdout);

  if (auto st = base::MkdirAll(req.ExecutionDir, 0755); !st) {
    return base::Fail(base::Errorf("create execution directory: %w", st.error()));
  }
  // The directory comes back after a repair resets the attempt counter: a
  // result.json of the earlier run must not stand for this one.
  const std::string resultPath = base::Join(req.ExecutionDir, "result.json");
  if (auto st = base::Remove(resultPath); !st && !base::IsNotExist(st.error())) {
    return base::Fail(base::Errorf("remove previous result artifact: %w", st.error()));
  }

  // The runner's output is parsed as claude wrote it; what is sent, kept or
  // reported of a run is masked.
  claudehome::AddWorkDir(req.WorkDir);
  const base::Redactor secrets = claudecli::SecretRedactor();
  std::string prompt = buildClaudePrompt(req);
  secrets.RedactInPlace(prompt);
  if (auto st = writeArtifact(base::Join(req.ExecutionDir, "prompt.txt"), prompt); !st) {
    return base::Fail(base::Errorf("write prompt artifact: %w", st.error()));
  }

  // The prompt moves into the arguments: it holds the goal, which may be large.
  commandResult run = Runner->Run(ctx, Binary, claudePrintArgs(std::move(prompt)), req.WorkDir);
  const std::string& out = run.Output.Stdout;
  (void)writeArtifact(base::Join(req.ExecutionDir, "stdout.txt"), secrets.Redact(out));
  (void)writeArtifact(base::Join(req.ExecutionDir, "stderr.txt"), secrets.Redact(run.Output.Stderr));

  std::string apiLine = extractAPIError(out, run.Output.Stderr);
  if (!apiLine.empty() && !hasStructuredResultBlock(out)) {
    std::string msg = formatClaudeAPIError(req.LoopID, req.LoopDir, secrets.Redact(apiLine));
    if (run.Err) return base::Fail(base::Errorf("%s: %w", msg, *run.Err));
    return base::Fail(base::Error(msg));
  }
  if (run.Err) {
    std::string reason = failureReason(secrets, out, run.Output.Stderr);
    if (reason.empty()) return base::Fail(base::Errorf("run claude executor: %w", *run.Err));
    return base::Fail(base::Errorf("run claude executor: %w: %s", *run.Err, reason));
  }

  parsedClaudeResult parsed = parseClaudeResult(out, req);
  ExecutionResult result;
  claudeResultEnvelope envelope;
  if (parsed.err) {
    // A parse error quotes what claude wrote: it is kept in the loop's files.
    const base::Error err = secrets.RedactError(*parsed.err);
    pendingResult pending;
    if (isMissingResultBlock(out)) {
      pending = pendingMissingResultBlockResult(req);
    } else if (parsed.malformed) {
      pending = pendingMalformedResultBlockResult(err, req);
    } else {
      return base::Fail(err);
    }
    result = std::move(pending.result);
    envelope = std::move(pending.envelope);
  } else {
    result = std::move(parsed.result);
    envelope = std::move(parsed.envelope);
  }
  if (result.NextAction.empty()) result.NextAction = nextActionForPhase(req.Phase, result.Complete);

  writeResultArtifact(req.ExecutionDir, envelope, secrets);
  return result;
}

}  // namespace tarnwick::loop
