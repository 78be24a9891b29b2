// The test double of every claude run: while a FakeClaude exists, each run of
// claudecli::Run is answered by its Respond function instead of a process.
// Only the process is replaced: the answer is written through the run's own
// sinks, so masking, the capture bounds, the capture file and the callers'
// error texts are those of a real run. Every call is recorded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc.h"
#include "claudecli/claudecli.h"

namespace tarnwick::testsupport {

struct FakeReply {
  std::vector<std::string> Chunks;  // written to stdout one by one, before Stdout
  std::string Stdout;
  std::string Stderr;
  int Exit = 0;                      // non-zero: the run fails with "exit status N"
  std::optional<std::string> Error;  // the run's error text instead (exit code -1)
  // Blocks until the run's context ends, then fails as a killed run does
  // ("context deadline exceeded: signal: killed").
  bool HangUntilContextEnds = false;
};

class FakeClaude {
 public:
  struct Call {
    claudecli::RunRequest Request;
    base::Command Command;  // as prepared for the process
  };

  // The answer to each run; unset: empty output and exit status 0.
  std::function<FakeReply(const claudecli::RunRequest&)> Respond;

  FakeClaude() : launcher_(std::make_shared<launcher>(this)) { claudecli::SetLauncherForTesting(launcher_); }
  // Uninstalls itself unless a later FakeClaude has taken its place.
  ~FakeClaude() {
    auto current = claudecli::SetLauncherForTesting(nullptr);
    if (current != launcher_) claudecli::SetLauncherForTesting(current);
  }
  FakeClaude(const FakeClaude&) = delete;
  FakeClaude& operator=(const FakeClaude&) = delete;

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  class launcher : public claudecli::Launcher {
   public:
    explicit launcher(FakeClaude* owner) : owner_(owner) {}
    base::ProcResult Launch(const claudecli::RunRequest& req, const base::Command& cmd) override {
      std::function<FakeReply(const claudecli::RunRequest&)> respond;
      {
        std::lock_guard lock(owner_->mu_);
        owner_->calls_.push_back({req, cmd});
        respond = owner_->Respond;
      }
      base::ProcResult r;
      if (auto st = cmd.Ctx.Err(); !st) {
        r.Err = st.error();
        r.TimedOut = base::Is(st.error(), base::ErrDeadlineExceeded());
        r.Canceled = !r.TimedOut;
        return r;
      }
      FakeReply a = respond ? respond(req) : FakeReply{};
      r.Started = true;
      for (const std::string& c : a.Chunks) (void)cmd.StdoutSink->Write(c);
      if (!a.Stdout.empty()) (void)cmd.StdoutSink->Write(a.Stdout);
      if (!a.Stderr.empty()) (void)cmd.StderrSink->Write(a.Stderr);
      if (a.HangUntilContextEnds) {
        cmd.Ctx.Wait();
        base::Error why = cmd.Ctx.Err().error();
        r.TimedOut = base::Is(why, base::ErrDeadlineExceeded());
        r.Canceled = !r.TimedOut;
        r.Signal = 9;
        r.Err = base::Error(why.Message() + ": signal: killed", why);
      } else if (a.Error) {
        r.Err = base::Error(*a.Error);
      } else {
        r.ExitCode = a.Exit;
        if (a.Exit != 0) r.Err = base::Error("exit status " + std::to_string(a.Exit));
      }
      return r;
    }

   private:
    FakeClaude* owner_;
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::shared_ptr<launcher> launcher_;
};

}  // namespace tarnwick::testsupport
