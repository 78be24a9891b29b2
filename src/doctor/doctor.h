// Diagnostics of the Claude setup: whether this machine can carry the tool's
// non-interactive work (skill generation through the managed loop, claude -p
// runs, the adversarial evaluator). Run performs a fixed sequence of checks,
// a subset chosen by four switches, and returns them as data: a failed check
// is a result, never an error.
//
// Check names, details and the heading the command prints are English; the
// suggestions are Simplified Chinese in both display languages. Every detail
// is masked (claudehome::StandardRedactor of the Claude directory in use) before
// it leaves Run, so no secret of the environment or of its settings is
// printed or bundled; the probes themselves read claude's output unmasked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tarnwick::doctor {

struct ErrorClassification {
  std::string Kind;        // "none", "transient", "auth", "config" or "runtime"
  std::string Suggestion;  // fixed hint in Simplified Chinese; empty for passed checks
};

struct Check {
  std::string ID;    // stable identifier, lower-case words joined by "-"
  std::string Name;  // short human-readable name
  bool Passed = false;
  std::string Detail;  // a path, a program's output, an error message
  ErrorClassification Classification;
};

struct Report {
  std::vector<Check> Checks;    // in the order they ran
  std::string DebugBundlePath;  // the bundle this run wrote, else empty
};

// One child process.
struct CommandRequest {
  std::string Binary;
  std::vector<std::string> Args;
  std::string Stdin;    // empty: no input
  std::string WorkDir;  // empty: the current directory
  base::Duration Timeout{0};  // zero or less: none
};

struct CommandResult {
  std::string Stdout;
  std::string Stderr;
  std::optional<base::Error> Err;  // none on exit status 0
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const base::Context& ctx, const CommandRequest& req) = 0;
};

// The real runner, over the one claude runner: the child and everything it
// starts run in one process group, which is killed when the time limit
// passes, and whatever is left in it when the child ends is killed before the
// child is reaped; output is read for at most a short grace period after the
// kill (or after the child exits while a descendant still holds its pipes),
// so no probe outlasts its limit by more.
class execRunner : public CommandRunner {
 public:
  CommandResult Run(const base::Context& ctx, const CommandRequest& req) override;
};

using LookupFunc = std::function<base::Result<std::string>(const std::string& name)>;

struct DoctorOptions {
  std::string ClaudeDir;  // empty: the one Claude Code reads (claudehome::ClaudeDir)
  std::string ClaudeBin;  // empty: "claude" on the search path
  bool CheckClaude = false;        // lookup, version, connectivity
  bool PreflightGenerate = false;  // local checks, lookup, version, generate-loop probe
  bool CheckAdversarial = false;   // lookup, version, connectivity, adversarial smoke test
  bool DebugBundle = false;        // write the diagnostic bundle
  bool FixClaude = false;          // allow the provider repair after an auth/config probe failure
  base::Duration Timeout{0};       // each claude run; zero or less: 20 seconds
  std::shared_ptr<CommandRunner> Runner;  // none: execRunner
  LookupFunc LookupBinary;                // none: the search-path lookup
};

// Runs the checks the options select, in their fixed order. Never fails.
Report Run(const base::Context& ctx, DoctorOptions options);

// The kind of a failure and its fixed suggestion, from the failure's text:
// transient markers win over authentication markers, and both over
// configuration markers; anything else is "runtime", a blank text "none".
ErrorClassification ClassifyClaudeError(const std::string& text);

}  // namespace tarnwick::doctor
