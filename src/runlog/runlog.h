// The generation run log: one compact JSON object per line, written for people
// and tools that inspect a run afterwards. Nothing in the tool reads it back.
//
// A Logger is a small handle; copies share one open file. The default Logger
// is absent: every operation on it does nothing, so callers can log
// unconditionally. Once open, the log never reports a failure except from
// Close: an event that cannot be encoded is dropped, write and flush errors
// are ignored.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarnwick::runlog {

// The fields of one event: a JSON object (keys kept in byte order). Values are
// strings, integers, booleans, lists of strings or nested objects. A null
// value stands for "no fields".
using Fields = base::json::sorted_json;

// Written in the middle of a value that was cut to its limit.
inline constexpr std::string_view kTruncationMarker = "\n... [truncated by tarnwick generation log] ...\n";
// A top-level string field is cut to this many bytes.
inline constexpr size_t kMaxStringFieldBytes = 262144;
// Each item of a top-level list-of-strings field is cut to this many bytes.
inline constexpr size_t kMaxListItemBytes = 65536;

// One line of the log, keys in this order. Message, Fields and Truncated are
// left out when empty.
struct Event {
  base::Time Time;
  std::string Level;
  std::string Event;
  std::string Message;
  runlog::Fields Fields;
  std::vector<std::string> Truncated;
};

class Logger {
 public:
  // An absent log.
  Logger() = default;

  // True when this handle names a log (open or already closed).
  explicit operator bool() const { return state_ != nullptr; }

  // Appends one event. The level is normalised, the message trimmed, the
  // fields bounded and secret values masked; the line is flushed to stable
  // storage before Write returns. Nothing happens for an absent or closed log.
  void Write(std::string_view level, std::string_view event, std::string_view message,
             const Fields& fields = Fields()) const;
  void Info(std::string_view event, std::string_view message, const Fields& fields = Fields()) const;
  void Error(std::string_view event, std::string_view message, const Fields& fields = Fields()) const;

  // Closes the file; later writes do nothing. No error for an absent log or a
  // second Close.
  base::Status Close() const;

  // The absolute path of the file; empty for an absent log.
  std::string Path() const;

  // The clock that stamps events (tests pin it).
  void SetClockForTesting(std::function<base::Time()> clock) const;

 private:
  struct State;
  explicit Logger(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend base::Result<Logger> openLog(const std::string& path);
  std::shared_ptr<State> state_;
};

// Opens a new log at path (parents made 0755, the file created 0600). The
// file is created exclusively and a symbolic link at the path is never
// followed: an existing path fails, whatever it is. The secret values masked
// in every event (those of claudehome::StandardRedactor()) are collected here.
base::Result<Logger> New(const std::string& path);

// The log of one generation: <skills dir>/.tarnwick/logs/generate/
// <sanitizeName(skill)>-<stamp>.jsonl, the stamp being the start time in UTC
// (a zero time means now). An empty skills directory means skills under the
// Claude directory Claude Code reads (claudehome::ClaudeDir()). When a log of the
// same name exists already (two runs in one second), a suffix "-2", "-3", ...
// is added before ".jsonl"; the earlier log is never touched.
base::Result<Logger> NewGeneration(const std::string& skillName, const std::string& skillsDir,
                                   base::Time start = base::Time());

// ---------------------------------------------------------------------------
// The pieces of Write, exposed for tests.

// Lower-cased; every character other than a-z, 0-9, "-", "." and "_" becomes
// "-"; leading and trailing "-", "." and "_" removed; "skill" when empty.
std::string sanitizeName(std::string_view name);

// "debug", "info", "warn" or "error" (trimmed, lower-cased); anything else "info".
std::string normalizeLevel(std::string_view level);

// Exactly limit bytes: the head, the marker, the tail. Cuts fall on bytes,
// also inside a multi-byte character.
std::string truncateMiddle(std::string_view text, size_t limit);

// The fields with top-level strings and top-level lists of strings bounded,
// and the names of the cut fields in byte order.
std::pair<Fields, std::vector<std::string>> boundedFields(const Fields& fields);

// The event as one compact JSON line without its line feed; nothing when it
// cannot be encoded.
base::Result<std::string> encodeEvent(const Event& event);

}  // namespace tarnwick::runlog
