// The default runner of claude: one process group per run, the prompt on
// stdin, stdout teed into a private capture file and the live writer, stderr
// captured and shown.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/proc.h"
#include "loop/claude_internal.h"

namespace tarnwick::loop {

namespace {

// Copies everything to the capture file and to the live writer. Only the
// capture matters for the result: the live writer's errors are dropped (it
// may be a closed terminal), the first capture error is kept.
class captureTee : public base::Writer {
 public:
  captureTee(base::TempFile* file, base::WriterPtr live) : file_(file), live_(std::move(live)) {}

  base::Status Write(std::string_view data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err_) {
        if (auto st = file_->Write(data); !st) err_ = st.error();
      }
    }
    if (live_) (void)live_->Write(data);
    return {};
  }

  std::optional<base::Error> error() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  base::TempFile* file_;
  base::WriterPtr live_;
  std::optional<base::Error> err_;
};

class defaultCommandRunner : public commandRunner {
 public:
  explicit defaultCommandRunner(base::WriterPtr liveStdout) : stdout_(std::move(liveStdout)) {}

  commandResult Run(const base::Context& ctx, const std::string& binary, const std::vector<std::string>& args,
                    const std::string& dir) override {
    commandResult out;
    auto file = base::TempFile::Create("tarnwick-loop-", ".txt");
    if (!file) {
      out.Err = base::Errorf("create output temp file: %w", file.error());
      return out;
    }
    // From here the TempFile's destructor closes and removes the file.

    base::Command cmd;
    cmd.Argv.push_back(binary);
    if (args.size() >= 2 && args[0] == "-p") {
      cmd.Stdin = base::StdinSource::Bytes(args[1]);
      cmd.Argv.push_back("-p");
      cmd.Argv.insert(cmd.Argv.end(), args.begin() + 2, args.end());
    } else {
      cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
    }
    cmd.Dir = dir;
    auto tee = std::make_shared<captureTee>(&*file, stdout_ ? stdout_ : base::Stdout());
    cmd.StdoutSink = tee;
    cmd.StderrSink = base::Stderr();
    cmd.Ctx = ctx;
    // claude starts further processes; a deadline must end all of them.
    cmd.Kill = base::KillMode::Group;

    base::ProcResult r = base::Run(cmd);
    out.Err = r.Err;
    out.Output.Stderr = std::move(r.Stderr);

    std::optional<base::Error> captureErr = tee->error();
    if (auto st = file->Close(); !st && !captureErr) captureErr = st.error();
    if (!captureErr) {
      auto text = base::ReadFile(file->Path());
      if (text) {
        out.Output.Stdout = std::move(*text);
      } else {
        captureErr = text.error();
      }
    }
    if (captureErr && !out.Err) out.Err = base::Errorf("read captured output: %w", *captureErr);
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
