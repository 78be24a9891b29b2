#include <signal.h>

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "base/proc.h"
#include "doctor/doctor.h"

namespace tarnwick::doctor {

namespace {

// How long output is still read after the group was killed, or after claude
// exited while something it started holds its pipes.
constexpr std::chrono::milliseconds kDrainGrace{500};

}  // namespace

CommandResult execRunner::Run(const base::Context& ctx, const CommandRequest& req) {
  base::Context derived = req.Timeout > base::Duration::zero() ? base::WithTimeout(ctx, req.Timeout)
                                                                : base::WithCancel(ctx);
  base::Command cmd;
  cmd.Argv.reserve(req.Args.size() + 1);
  cmd.Argv.push_back(req.Binary);
  cmd.Argv.insert(cmd.Argv.end(), req.Args.begin(), req.Args.end());
  cmd.Dir = req.WorkDir;
  cmd.Stdin = req.Stdin.empty() ? base::StdinSource::Null() : base::StdinSource::Bytes(req.Stdin);
  cmd.Ctx = derived;
  cmd.Kill = base::KillMode::Group;
  cmd.Grace = kDrainGrace;
  base::ProcResult r = base::Run(cmd);
  if (r.OutputCut && r.Pid > 0) {
    // claude is gone but something it started still held its pipes: that
    // process is still in the group (so the group id cannot have been
    // reused) and must not outlive the probe.
    ::kill(-r.Pid, SIGKILL);
  }

  CommandResult out{std::move(r.Stdout), std::move(r.Stderr), std::move(r.Err)};
  if (out.Err && derived.Done()) {
    // The runner already names the deadline when its kill ended the child;
    // a child that failed on its own as the limit passed gets it added.
    auto why = derived.Err();
    if (!why.has_value() && !base::Is(*out.Err, base::ErrDeadlineExceeded()) &&
        !base::Is(*out.Err, base::ErrCanceled())) {
      out.Err = base::Errorf("%w: %v", why.error(), *out.Err);
    }
  }
  derived.Cancel();
  return out;
}

}  // namespace tarnwick::doctor
