// The command-line invoker: one claude run with no tools, its output echoed
// as "[evaluator]" lines and kept in ".adversarial/response.txt".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "console/console.h"
#include "evaluator/internal.h"

namespace tarnwick::evaluator {

namespace {

// Copies claude's standard output into the response file and the echo. The
// first failed file write is kept (and no more is written to the file); the
// echo goes on regardless.
class responseSink : public base::Writer {
 public:
  responseSink(int fd, std::string path, std::shared_ptr<console::PrefixWriter> echo)
      : fd_(fd), path_(std::move(path)), echo_(std::move(echo)) {}

  base::Status Write(std::string_view data) override {
    std::string_view rest = data;
    while (!failure_ && !rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = base::PathError("write", path_, errno);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    (void)echo_->Write(data);
    return {};
  }

  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  int fd_;
  std::string path_;
  std::shared_ptr<console::PrefixWriter> echo_;
  std::optional<base::Error> failure_;
};

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

base::Result<std::string> readBack(int fd, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

base::Context withLimit(const base::Context& ctx, base::Duration timeout) {
  if (timeout < base::kNanosecond) return ctx;
  return base::WithTimeout(ctx, timeout);
}

base::Result<std::string> cliInvoker::Invoke(const base::Context& ctx, const ClaudeRequest& req) {
  if (binary.empty()) return base::Fail("cliInvoker: claude binary path is empty");

  std::vector<std::string> argv = {binary, "-p"};
  for (std::string& a : claudecli::NonInteractiveAuthArgs()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"--dangerously-skip-permissions", "--tools", ""});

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
  auto sink = std::make_shared<responseSink>(*fd, responsePath, outEcho);

  base::Command cmd;
  cmd.Argv = std::move(argv);
  cmd.Dir = req.WorkDir;
  cmd.Stdin = base::StdinSource::Bytes(claudecli::WithLanguageInstruction(req.Prompt));
  cmd.StdoutSink = sink;
  cmd.StderrSink = errEcho;
  cmd.Ctx = withLimit(ctx, req.Timeout);
  cmd.Kill = base::KillMode::Child;
  base::ProcResult r = base::Run(cmd);
  (void)outEcho->Flush();
  (void)errEcho->Flush();

  if (r.Err) {
    std::string_view stderrText = base::TrimSpace(r.Stderr);
    if (!stderrText.empty()) return base::Fail(base::Errorf("claude invocation failed: %w: %s", *r.Err, stderrText));
    return base::Fail(base::Errorf("claude invocation failed: %w", *r.Err));
  }
  if (sink->failure()) return base::Fail(base::Errorf("failed to write response file: %w", *sink->failure()));
  auto text = readBack(*fd, responsePath);
  if (!text) return base::Fail(base::Errorf("read evaluator output: %w", text.error()));
  return std::string(base::TrimSpace(*text));
}

}  // namespace tarnwick::evaluator
