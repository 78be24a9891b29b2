// The command-line invoker: one claude run with no tools, its output echoed
// as "[evaluator]" lines and kept in ".adversarial/response.txt".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "console/console.h"
#include "evaluator/internal.h"

namespace tarnwick::evaluator {

namespace {

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

base::Context withLimit(const base::Context& ctx, base::Duration timeout) {
  if (timeout < base::kNanosecond) return ctx;
  return base::WithTimeout(ctx, timeout);
}

base::Result<std::string> cliInvoker::Invoke(const base::Context& ctx, const ClaudeRequest& req) {
  if (binary.empty()) return base::Fail("cliInvoker: claude binary path is empty");

  std::vector<std::string> args = {"-p"};
  for (std::string& a : claudecli::NonInteractiveAuthArgs()) args.push_back(std::move(a));
  args.insert(args.end(), {"--dangerously-skip-permissions", "--tools", ""});

  // Without a work directory the response file gets a fresh directory of its
  // own: a fixed name in the shared temporary directory could be planted.
  std::string home = req.WorkDir;
  if (home.empty()) {
    auto tmp = base::TempDir::Create("tarnwick-evaluator-");
    if (!tmp) return base::Fail(base::Errorf("failed to create response dir: %w", tmp.error()));
    home = tmp->Keep();  // the response file stays on disk, unless the run is interrupted
  }
  auto dir = adversarialDir(home);
  if (!dir) return base::Fail(base::Errorf("failed to create response dir: %w", dir.error()));
  const std::string responsePath = base::Join(*dir, "response.txt");
  auto fd = openArtifact(responsePath, 0666);
  if (!fd) return base::Fail(base::Errorf("failed to create response file: %w", fd.error()));
  fdCloser closer(*fd);

  auto stream = console::NewStream(out ? out : base::Stdout());
  auto outEcho = console::NewPrefixWriter(stream, std::string(kEchoPrefix), std::string(console::kCyan));
  auto errEcho = console::NewPrefixWriter(stream, std::string(kEchoPrefix), std::string(console::kCyan));

  claudecli::RunRequest run;
  run.Binary = binary;
  run.Args = std::move(args);
  run.Dir = req.WorkDir;
  run.Stdin = claudecli::WithLanguageInstruction(req.Prompt);
  run.Ctx = ctx;
  if (req.Timeout >= base::kNanosecond) run.Timeout = req.Timeout;
  run.OutputFd = *fd;
  run.OutputPath = responsePath;
  run.LiveStdout = outEcho;
  run.LiveStderr = errEcho;
  claudecli::RunResult r = claudecli::Run(run);
  (void)outEcho->Flush();
  (void)errEcho->Flush();

  if (r.Err) {
    std::string_view stderrText = base::TrimSpace(r.Stderr);
    if (!stderrText.empty()) return base::Fail(base::Errorf("claude invocation failed: %w: %s", *r.Err, stderrText));
    return base::Fail(base::Errorf("claude invocation failed: %w", *r.Err));
  }
  if (r.CaptureErr) return base::Fail(base::Errorf("failed to write response file: %w", *r.CaptureErr));
  // The response file holds the kept text, masked; the answer is parsed as
  // claude wrote it.
  return std::string(base::TrimSpace(r.RawStdout));
}

}  // namespace tarnwick::evaluator
