// Child processes of generation: direct prompt runs of claude, copies of the
// tool itself (create and the deterministic gates), their spinner wrappers,
// and the lookup of claude.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/writer.h"

namespace tarnwick::generate {

// The text of a run beside its error: output is kept also when the run
// failed.
struct runOutput {
  std::string Output;  // masked (a claude run's): what is kept or shown
  std::optional<base::Error> Err;
  // The size of the whole output when Output keeps only its two ends (a
  // claude capture is bounded); -1 when Output is whole.
  int64_t WholeBytes = -1;
  // A claude run's output as claude wrote it, for what parses it; empty for
  // the other runs.
  std::string Raw{};
  bool ok() const { return !Err.has_value(); }
  int64_t Bytes() const { return WholeBytes >= 0 ? WholeBytes : static_cast<int64_t>(Output.size()); }
};

// The six tools every direct claude run is allowed.
const std::vector<std::string>& directClaudeTools();

// The argument list of a direct run: "-p", "--dangerously-skip-permissions",
// the authentication arguments, then "--allowedTools" and one tool, six times.
// The prompt is never an argument.
std::vector<std::string> directClaudeArgs();

// Runs claude once on the prompt (behind the language block, on standard
// input) in workDir, through the one claude runner. Standard output goes to
// a private temporary file "tarnwick-output-*.txt" (removed on every way
// out); on failure the standard error is appended when it is not blank. The
// time limit counts from the call: zero or less has expired before the child
// starts. At the limit the child's whole process group is killed and the
// error begins "context deadline exceeded". A capture file that cannot be
// written fails the run with "write captured output: %w", naming the file.
runOutput runClaude(const std::string& claudeBin, const std::string& prompt, const std::string& workDir,
                    base::Duration timeout);

// Runs the tool itself with args (standard input empty, standard output and
// error in one stream in arrival order, no time limit). After the child has
// ended, output still held open by a leftover background process is read
// only for a short grace period.
runOutput runTarnwick(const std::vector<std::string>& args);

// "create <name> --path <skillsDir>"; a failure gives
// "tarnwick create failed: %w\n%s" with the combined output. When the skill
// directory is the empty claim of the calling run (skillDirClaim), create
// writes into a staging directory inside it and the scaffold is moved up;
// the output names the skill directory as a direct create would.
runOutput runCreate(const std::string& name, const std::string& skillsDir);

// Runs op under a spinner with the working text, ending it with the success or
// failure text.
runOutput runStringStep(const std::string& working, const std::string& success, const std::string& failure,
                        const std::function<runOutput()>& op);

runOutput runCreateWithSpinner(const std::string& name, const std::string& skillsDir);
// A blank working text means the default "Claude is working...".
runOutput runClaudeWithSpinner(const std::string& claudeBin, const std::string& prompt, const std::string& workDir,
                               base::Duration timeout, const std::string& working);
// A blank working text means the default "Running verification...".
runOutput runTarnwickWithSpinner(const std::vector<std::string>& args, const std::string& working);

// The claude program to run: the requested path or name (a name is searched
// on PATH, a path is made absolute), or "claude" on PATH when nothing was
// requested.
base::Result<std::string> resolveClaudeBinary(const std::string& requested);

// Where spinners and their end lines go: standard error unless a test
// redirects it (null restores standard error).
base::WriterPtr spinnerOutput();
void setSpinnerOutputForTesting(base::WriterPtr w);

}  // namespace tarnwick::generate
