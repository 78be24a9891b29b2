// execRunner: the CommandRunner doctor uses unless its options name another;
// each claude run in its own process group, under the probe's time limit.

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "claudecli/claudecli.h"
#include "doctor/doctor.h"

namespace tarnwick::doctor {

namespace {

// How long output is still read after the group was killed, or after claude
// exited while something it started holds its pipes (that process is then
// killed with the group, before claude is reaped).
constexpr std::chrono::milliseconds kDrainGrace{500};

}  // namespace

CommandResult execRunner::Run(const base::Context& ctx, const CommandRequest& req) {
  claudecli::RunRequest run;
  run.Binary = req.Binary;
  run.Args = req.Args;
  run.Stdin = req.Stdin;
  run.Dir = req.WorkDir;
  run.Ctx = ctx;
  run.Timeout = req.Timeout;
  run.Grace = kDrainGrace;
  claudecli::RunResult r = claudecli::Run(run);

  // As claude wrote it: the probes compare and parse it, and Run masks the
  // details made from it before any leaves doctor.
  CommandResult out{std::move(r.RawStdout), std::move(r.RawStderr), std::move(r.Err)};
  if (out.Err && r.ContextErr) {
    // The runner already names the deadline when its kill ended the child;
    // a child that failed on its own as the limit passed gets it added.
    if (!base::Is(*out.Err, base::ErrDeadlineExceeded()) && !base::Is(*out.Err, base::ErrCanceled())) {
      out.Err = base::Errorf("%w: %v", *r.ContextErr, *out.Err);
    }
  }
  return out;
}

}  // namespace tarnwick::doctor
