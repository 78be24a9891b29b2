// What every component needs to run the claude program non-interactively.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/redact.h"
#include "base/writer.h"

namespace tarnwick::claudecli {

// The authentication arguments of a non-interactive claude run, decided from
// the settings.json of Claude Code's own directory (claudehome::ClaudeDir()) and the
// process environment: empty, ["--bare"], or
// ["--bare", "--settings", <path>]. Only the presence of keys decides; their
// values are never read into the result. Never fails.
std::vector<std::string> NonInteractiveAuthArgs();

// The same decision for a given settings file (an empty path reads as absent).
std::vector<std::string> NonInteractiveAuthArgsForSettings(const std::string& settingsPath);

// The language-instruction block of the current response language, from
// "<LANGUAGE_INSTRUCTION>" to "</LANGUAGE_INSTRUCTION>", without a final line
// break.
std::string LanguageInstruction();

// The block, a blank line and the trimmed prompt with its secret values
// masked (claudehome::StandardRedactor); the block alone for a blank prompt.
std::string WithLanguageInstruction(std::string_view prompt);

// The response language, "en" or "zh-CN": the first of TARNWICK_LANG, LC_ALL,
// LC_MESSAGES and LANG that names a usable language ("en" and "en-*"/"en_*"
// give "en", any other usable value "zh-CN"; empty, "auto", "C" and "POSIX"
// are passed over), else "zh-CN". Read from the environment at every call.
std::string DetectResponseLanguage();

// What a provider repair found and did. No field ever holds a key's value.
struct ProviderRepairResult {
  bool Changed = false;      // the settings file was rewritten
  std::string Provider;      // "deepseek" or "glm"
  std::string Source;        // "settings.json env", "process environment" or "settings.json model"
  std::string SettingsPath;  // as given; filled on every way out
  std::string BackupPath;    // the copy of the old file; empty when none was written
  // "set env.<name>" and "set model" in the order made, or the single note
  // "settings.json already contains a usable provider configuration".
  std::vector<std::string> Changes;
};

// Makes the settings file at settingsPath usable for non-interactive claude
// runs against DeepSeek's or GLM's Anthropic-compatible endpoint: finds a
// provider configuration in the file's "env", else in the process
// environment, else in its "model", and writes the provider's base URL and key
// into env.ANTHROPIC_BASE_URL and env.ANTHROPIC_API_KEY and, where needed, a
// model name into "model". A provider's own key variable, when set, is always
// preferred over an Anthropic-style key, so a separate Anthropic key is never
// sent to the other provider.
//
// The file is rewritten only when something changes: atomically, mode 0600
// whatever its old mode, after an exclusive 0600 backup of the old content
// beside it ("<path>.bak-<yyyymmdd-hhmmss>", a suffix "-2", "-3", ... when
// that name is taken). Every other key is kept. result is filled on every way
// out, also beside an error.
//
// To write, the repair holds the run lock of install and uninstall
// (claudehome::RunLock of the file's directory), waiting at most lockWait
// for it, and reads the file again under it. It leaves what that lock
// leaves: no lock file, and no tarnwick/ (nor tarnwick/backups) that holds
// nothing else, whether this run or a killed one made it; a failed removal
// of them fails the repair. A repair with nothing to write takes no lock and
// makes nothing (it only removes what dead repairs left: their temporary
// files, which hold a key).
base::Status RepairNonInteractiveProviderSettings(const std::string& settingsPath, ProviderRepairResult* result,
                                                  std::chrono::milliseconds lockWait = std::chrono::seconds(10));

// ---------------------------------------------------------------------------
// Running claude: the one way every component starts the program.
//
// Every run:
// - starts claude in its own process group with a parent-death signal, so
//   whatever it leaves in its group is killed when it ends, times out or is
//   cancelled, and it dies with a tool that is killed outright;
// - masks secret values (SecretRedactor) in everything it passes on: the live
//   copies, the capture file and the texts it returns for keeping or showing,
//   also where a value is split across two pieces of output; beside them it
//   returns the streams as claude wrote them, for the caller to parse;
// - keeps of each stream at most its first and its last kCaptureKeepBytes
//   bytes, with DroppedMarker between them, in memory and in the capture
//   file; the result still counts the whole size;
// - reports a capture file that cannot be written or closed as an error
//   naming the file.

// How much of each end of a stream a capture keeps.
inline constexpr size_t kCaptureKeepBytes = size_t{8} << 20;

struct RunRequest {
  std::string Binary;             // path of claude, or a name looked up on PATH
  std::vector<std::string> Args;  // the arguments after the program
  std::string Stdin;              // the whole standard input; empty: none
  std::string Dir;                // working directory; empty: the tool's
  base::Context Ctx;              // the caller's cancellation and deadline
  base::Duration Timeout{0};      // positive: a further limit, counted from the start
  // How long output is still read after a kill, or after claude exited while
  // something in its group holds the pipes (then the group is killed).
  std::chrono::milliseconds Grace{1000};
  // Standard output also goes into a file: with TempPrefix set, a new private
  // temporary file "<TMPDIR>/<TempPrefix><pid>-XXXXXX<TempSuffix>" that is
  // removed before Run returns (those of killed runs, by the next Run with
  // the same prefix and suffix: base::RemoveStalePidTemps); else, with
  // OutputFd set, the caller's open file (OutputPath names it in errors; the
  // caller closes it).
  std::string TempPrefix;
  std::string TempSuffix;
  int OutputFd = -1;
  std::string OutputPath;
  // Live copies of the masked streams as they arrive (none: not shown).
  // Their write errors are ignored: a closed terminal does not stop a run.
  base::WriterPtr LiveStdout;
  base::WriterPtr LiveStderr;
};

struct RunResult {
  bool Started = false;
  int ExitCode = -1;      // -1: not started, killed, or ended by the context
  bool TimedOut = false;  // the limit passed and claude was killed
  bool Canceled = false;  // the context was cancelled and claude was killed
  // The masked streams; a stream longer than twice the keep limit holds its
  // first and last part with DroppedMarker between them.
  std::string Stdout;
  std::string Stderr;
  // The same streams as claude wrote them, bounded alike: what the caller
  // parses or compares (a result block, an answer). Never kept or shown
  // as they are.
  std::string RawStdout;
  std::string RawStderr;
  // The whole sizes of the masked streams, dropped parts included.
  int64_t StdoutBytes = 0;
  int64_t StderrBytes = 0;
  // The run: a start failure, "exit status N", "signal: killed", or the
  // context's error (base::Run's texts). None for exit status 0.
  std::optional<base::Error> Err;
  // The capture file: "create output temp file: %w" (then nothing was
  // started), or the failed write or close of the file, which the error
  // names. Output that did not reach the file is still in Stdout.
  std::optional<base::Error> CaptureErr;
  // The run's context (Ctx with Timeout) had ended by the time Run returned.
  std::optional<base::Error> ContextErr;
};

// Runs claude once as the request says. Never throws.
RunResult Run(const RunRequest& req);

// The text that stands for n dropped bytes between the two kept ends.
std::string DroppedMarker(int64_t n);

// The redactor of everything passed on from claude: the secrets of the
// environment and of the settings of the Claude directory in use
// (claudehome::StandardRedactor), read at each call.
base::Redactor SecretRedactor();

// What starts the prepared process of a run. The real one is base::Run; a
// test replaces it to answer without a process. cmd's sinks lead to the
// masking and the capture, so whatever a replacement writes to them is
// handled as claude's own output.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual base::ProcResult Launch(const RunRequest& req, const base::Command& cmd) = 0;
};

// Replaces the launcher of every later run; null restores base::Run.
// Returns the replacement that was in place (null: none).
std::shared_ptr<Launcher> SetLauncherForTesting(std::shared_ptr<Launcher> launcher);
// Replaces kCaptureKeepBytes for every later run; 0 restores it.
void SetCaptureKeepBytesForTesting(size_t bytes);

}  // namespace tarnwick::claudecli
