// The default runner of claude, over the one claude runner: the prompt on
// stdin, stdout teed into a private capture file and the live writer, stderr
// captured and shown.
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "claudecli/claudecli.h"
#include "loop/claude_internal.h"

namespace tarnwick::loop {

namespace {

class defaultCommandRunner : public commandRunner {
 public:
  explicit defaultCommandRunner(base::WriterPtr liveStdout) : stdout_(std::move(liveStdout)) {}

  commandResult Run(const base::Context& ctx, const std::string& binary, const std::vector<std::string>& args,
                    const std::string& dir) override {
    claudecli::RunRequest req;
    req.Binary = binary;
    if (args.size() >= 2 && args[0] == "-p") {
      req.Stdin = args[1];
      req.Args.push_back("-p");
      req.Args.insert(req.Args.end(), args.begin() + 2, args.end());
    } else {
      req.Args = args;
    }
    req.Dir = dir;
    req.Ctx = ctx;
    req.TempPrefix = "tarnwick-loop-";
    req.TempSuffix = ".txt";
    req.LiveStdout = stdout_ ? stdout_ : base::Stdout();
    req.LiveStderr = base::Stderr();

    claudecli::RunResult r = claudecli::Run(req);
    commandResult out;
    // As claude wrote them: the executor parses them and masks what it keeps.
    out.Output.Stdout = std::move(r.RawStdout);
    out.Output.Stderr = std::move(r.RawStderr);
    out.Err = std::move(r.Err);
    // The run's own failure comes first; a capture that could not be written
    // fails a run that succeeded, so partial output never counts as a result.
    if (r.CaptureErr && !out.Err) {
      out.Err = r.Started ? base::Errorf("write captured output: %w", *r.CaptureErr) : *r.CaptureErr;
    }
    return out;
  }

 private:
  base::WriterPtr stdout_;
};

}  // namespace

std::shared_ptr<commandRunner> newDefaultCommandRunner(base::WriterPtr liveStdout) {
  return std::make_shared<defaultCommandRunner>(std::move(liveStdout));
}

}  // namespace tarnwick::loop
