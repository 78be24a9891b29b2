// Running claude for the real-task trial.
#include "base/format.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "realtask/internal.h"

namespace tarnwick::realtask {

namespace {

// How long output is still read once claude is gone (killed at its limit, or
// exited while something it started keeps the pipes open).
constexpr std::chrono::milliseconds kOutputGrace{1000};

base::Error invocationError(const base::Error& runErr, std::string_view stderrText) {
  std::string_view trimmed = base::TrimSpace(stderrText);
  if (!trimmed.empty()) return base::Errorf("claude invocation failed: %w: %s", runErr, trimmed);
  return base::Errorf("claude invocation failed: %w", runErr);
}

}  // namespace

claudeRun runClaudeTask(const base::Context& ctx, const std::string& claudeBin, const std::string& prompt,
                        const std::string& dir, base::Duration timeout,
                        const std::optional<std::vector<std::string>>& tools) {
  claudeRun out;
  if (base::TrimSpace(claudeBin).empty()) {
    out.Err = base::Error("claude binary is required");
    return out;
  }
  claudecli::RunRequest req;
  req.Binary = claudeBin;
  req.Args = {"-p"};
  for (auto& a : claudecli::NonInteractiveAuthArgs()) req.Args.push_back(std::move(a));
  req.Args.push_back("--dangerously-skip-permissions");
  if (tools) {
    req.Args.push_back("--tools");
    req.Args.push_back(base::Join(*tools, std::string_view(",")));
  }
  req.Dir = dir;
  req.Stdin = claudecli::WithLanguageInstruction(prompt);
  req.Ctx = ctx;
  req.Timeout = timeout;
  req.Grace = kOutputGrace;

  claudecli::RunResult r = claudecli::Run(req);
  // The error quotes the masked stderr: it is shown and kept, never parsed.
  if (r.Err) {
    out.Err = invocationError(*r.Err, r.Stderr);
  } else if (r.TimedOut || r.Canceled) {
    // The limit passed while claude's group held the pipes after it exited:
    // the run did not end in time.
    out.Err = invocationError(r.TimedOut ? base::ErrDeadlineExceeded() : base::ErrCanceled(), r.Stderr);
  }
  out.Stdout = std::move(r.RawStdout);
  out.Stderr = std::move(r.RawStderr);
  return out;
}

base::Result<std::string> invokeClaude(const base::Context& ctx, const std::string& claudeBin,
                                       const std::string& prompt, const std::string& dir,
                                       base::Duration timeout,
                                       const std::optional<std::vector<std::string>>& tools) {
  claudeRun run = runClaudeTask(ctx, claudeBin, prompt, dir, timeout, tools);
  if (run.Err) return base::Fail(*run.Err);
  return std::string(base::TrimSpace(run.Stdout));
}

}  // namespace tarnwick::realtask
