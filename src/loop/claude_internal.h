// Internals of the claude executor: the claude lookup and argument list, the
// default process runner, the phase prompt and the reader of the result
// block. Private to the loop component.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/writer.h"
#include "loop/loop.h"

namespace tarnwick::loop {

// ---------------------------------------------------------------------------
// Lookup and arguments (executor.cpp).

// The configured path or name of claude, else "claude" on PATH. A configured
// value holding "/" is taken as a path, any other is searched on PATH; the
// result is absolute, because the child starts in the loop's working
// directory and the path is stored with the loop. Errors:
// "find claude binary %q: %w" and "find claude binary in PATH: %w".
base::Result<std::string> resolveClaudeBinary(const std::string& configured);

// The current directory, or "determine working directory: %w".
base::Result<std::string> defaultWorkDir();

// "-p" and the prompt, the authentication arguments, then the fixed options
// of a loop run. The runner takes the prompt out and feeds it on stdin.
std::vector<std::string> claudePrintArgs(std::string prompt);

// ---------------------------------------------------------------------------
// The default runner (runner.cpp).

// Runs the program through the one claude runner (its own process group,
// masked live copies and capture, bounded captures) under the context, and
// returns its output as claude wrote it: the prompt (the argument
// after a leading "-p") on stdin, stdout to a private tarnwick-loop-*.txt
// capture file in $TMPDIR and to liveStdout (none: the process's stdout),
// stderr to memory and the process's stderr. When the context ends, the
// whole group is killed and reading stops after a bounded grace period. The
// capture file is removed on every way out; one that cannot be written fails
// a run that succeeded with "write captured output: %w", naming the file.
std::shared_ptr<commandRunner> newDefaultCommandRunner(base::WriterPtr liveStdout);

// ---------------------------------------------------------------------------
// Phase prompt (prompt.cpp).

std::string buildClaudePrompt(const ExecutionRequest& req);

// ---------------------------------------------------------------------------
// Result block (result.cpp).

inline constexpr std::string_view kResultBeginMarker = "TARNWICK_RESULT_BEGIN";
inline constexpr std::string_view kResultEndMarker = "TARNWICK_RESULT_END";
inline constexpr std::string_view kResultSchema = "tarnwick.loop.result/v1";

// The JSON object between the markers, and the content of result.json.
struct claudeResultEnvelope {
  std::string Schema;
  std::string LoopID;
  std::string Phase;
  int64_t Attempt = 0;
  bool Advance = false;
  bool Complete = false;
  std::string Summary;
  std::string NextAction;
  std::string RollbackTarget;  // left out of the JSON when empty

  base::json::ordered_json toJSON() const;
};

struct parsedClaudeResult {
  ExecutionResult result;
  claudeResultEnvelope envelope;
  std::optional<base::Error> err;
  // err is a decoding failure of the block: the execution stays pending
  // instead of failing.
  bool malformed = false;
};

parsedClaudeResult parseClaudeResult(std::string_view output, const ExecutionRequest& req);

std::string trimResultPayloadToJSONObject(std::string_view text);
std::string escapeInvalidJSONStringEscapes(std::string_view text);
bool isMissingResultBlock(std::string_view output);
bool hasStructuredResultBlock(std::string_view output);

struct pendingResult {
  ExecutionResult result;
  claudeResultEnvelope envelope;
};
pendingResult pendingMissingResultBlockResult(const ExecutionRequest& req);
pendingResult pendingMalformedResultBlockResult(const base::Error& parseErr, const ExecutionRequest& req);

// The first trimmed line of stdout, then of stderr, that names a Claude API
// error; empty when none does.
std::string extractAPIError(std::string_view output, std::string_view errors);
std::string formatClaudeAPIError(const std::string& loopID, const std::string& loopDir,
                                 const std::string& line);
std::string formatLoopRetryCommand(const std::string& loopID, const std::string& loopDir);
// POSIX single quotes unless the text is made only of characters that no
// shell treats specially.
std::string shellQuoteArg(std::string_view text);


}  // namespace tarnwick::loop
