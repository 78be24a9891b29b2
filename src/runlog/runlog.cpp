/*
 * Creates a log file that must not exist yet and appends events to it as JSON lines. New and
 * NewGeneration both go through openLog, which collects the secret values before it hands out a
 * Logger. Info and Error go through Write, which stamps, masks, bounds and encodes an event in
 * that order, then appends it under the mutex. Close sets the shared descriptor to -1, after which
 * writes through any copy return early.
 */
#include "runlog/runlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/text.h"
#include "claudehome/claudehome.h"

namespace tarnwick::runlog {

// Shared by all copies of a Logger, so a Close or a new clock set through one copy holds for the
// others. mu guards clock as well; path and redactor are set before openLog returns and not
// changed afterwards, so they are read without it.
struct Logger::State {
  std::mutex mu;  // guards fd and the line writes
  int fd = -1;    // -1 once closed
  std::string path;
  std::function<base::Time()> clock = base::Now;
  // Secret values (provider and ANTHROPIC_* variables, the env entries of
  // ~/.claude/settings.json) known when the log was opened; never written.
  base::Redactor redactor;
};

namespace {

// Runs of the same cleaned name within one second get these suffixes; more
// than that in one second is not a real workload.
constexpr int kMaxNameAttempts = 1000;

bool isStringList(const Fields& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// The value bounded, and whether it was cut. Only top-level strings and
// top-level lists of strings are bounded; nested values stay whole.
std::pair<Fields, bool> boundValue(const Fields& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() > kMaxStringFieldBytes) return {truncateMiddle(s, kMaxStringFieldBytes), true};
    return {value, false};
  }
  // A single non-string item makes the list count as nested, so none of its strings are cut.
  if (isStringList(value)) {
    Fields out = Fields::array();
    bool cut = false;
    for (const auto& item : value) {
      const auto& s = item.get_ref<const std::string&>();
      if (s.size() > kMaxListItemBytes) {
        out.push_back(truncateMiddle(s, kMaxListItemBytes));
        cut = true;
      } else {
        out.push_back(s);
      }
    }
    return {out, cut};
  }
  return {value, false};
}

bool hasFields(const Fields& fields) { return fields.is_object() && !fields.empty(); }

}  // namespace

// As a friend of Logger it may use the private constructor. Its errors are wrapped with %w so that
// NewGeneration can still find the errno of a failed open.
base::Result<Logger> openLog(const std::string& path) {
  if (base::TrimSpace(path).empty()) return base::Fail("log path is required");
  auto abs = base::Abs(path);
  if (!abs) return base::Fail(base::Errorf("resolve log path: %w", abs.error()));
  if (auto st = base::MkdirAll(base::Dir(*abs), 0755); !st) {
    return base::Fail(base::Errorf("create log directory: %w", st.error()));
  }
  // O_EXCL with O_CREAT refuses any existing entry, a dangling symbolic link
  // included, so the log can never be redirected onto another file.
  int fd = ::open(abs->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open log file: %w", base::PathError("open", *abs, errno)));
  auto state = std::make_shared<Logger::State>();
  state->fd = fd;
  state->path = *abs;
  state->redactor = claudehome::StandardRedactor();
  return Logger(std::move(state));
}

base::Result<Logger> New(const std::string& path) { return openLog(path); }

base::Result<Logger> NewGeneration(const std::string& skillName, const std::string& skillsDir,
                                   base::Time start) {
  if (start.IsZero()) start = base::Now();
  // This local does not hide the namespace base: a name before :: is looked up among namespaces
  // and types only.
  std::string base = skillsDir;
  if (base::TrimSpace(base).empty()) {
    std::string claudeDir = claudehome::ClaudeDir();
    if (claudeDir.empty()) {
      return base::Fail(base::Errorf("resolve home directory: %w", base::Error("$HOME is not defined")));
    }
    base = base::Join(claudeDir, "skills");
  }
  const std::string dir = base::Join(base, ".tarnwick", "logs", "generate");
  const std::string stem = base::Sprintf("%s-%s", sanitizeName(skillName), base::CompactStamp(start));
  base::Error last;
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    std::string name = attempt == 1 ? stem + ".jsonl" : base::Sprintf("%s-%d.jsonl", stem, attempt);
    auto log = openLog(base::Join(dir, name));
    if (log) return log;
    last = log.error();
    // Only a taken name is worth another try; a missing permission would fail the same way for
    // each suffix. Since the open itself claims the name, two processes cannot end up with the
    // same file.
    if (!base::HasErrno(last, EEXIST)) break;
  }
  return base::Fail(last);
}

void Logger::Write(std::string_view level, std::string_view event, std::string_view message,
                   const Fields& fields) const {
  if (!state_) return;
  std::function<base::Time()> clock;
  {
    // The clock is copied here and called after the lock is released, because mu is not recursive:
    // a clock that used this same log would otherwise deadlock.
    std::lock_guard lock(state_->mu);
    if (state_->fd < 0) return;
    clock = state_->clock;
  }
  Event ev;
  ev.Time = clock();
  ev.Level = normalizeLevel(level);
  ev.Event = std::string(event);
  const bool masking = !state_->redactor.Values().empty();
  ev.Message = std::string(base::TrimSpace(message));
  if (masking) ev.Message = state_->redactor.Redact(ev.Message);
  if (hasFields(fields)) {
    // Masking has to come before cutting. A secret that straddles a cut would be split in two, no
    // longer match its full value, and leave its pieces in the line.
    auto [bounded, cut] = boundedFields(masking ? state_->redactor.RedactStrings(fields) : fields);
    ev.Fields = std::move(bounded);
    ev.Truncated = std::move(cut);
  }
  auto line = encodeEvent(ev);
  if (!line) return;  // dropped without a trace
  *line += '\n';
  // Close may have run while the event was being encoded, so fd is checked again. Holding the lock
  // through the append and the flush keeps lines from mixing and the descriptor from being closed
  // midway.
  std::lock_guard lock(state_->mu);
  if (state_->fd < 0) return;
  // A line that does not fit (a full disk) is cut off again, so the log
  // ends at its last whole line; the failure itself is ignored, as the log
  // never fails the run.
  if (base::AppendWhole(state_->fd, *line, state_->path)) ::fdatasync(state_->fd);
}

void Logger::Info(std::string_view event, std::string_view message, const Fields& fields) const {
  Write("info", event, message, fields);
}

void Logger::Error(std::string_view event, std::string_view message, const Fields& fields) const {
  Write("error", event, message, fields);
}

base::Status Logger::Close() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->fd < 0) return {};
  int fd = state_->fd;
  // Cleared before the close and even if it fails, since the system may give the same number to
  // another file that a later Write would hit.
  state_->fd = -1;
  if (::close(fd) != 0) return base::Fail(base::PathError("close", state_->path, errno));
  return {};
}

// Needs no lock, as path stays fixed once the log is open, and it still answers after Close.
std::string Logger::Path() const { return state_ ? state_->path : std::string(); }

void Logger::SetClockForTesting(std::function<base::Time()> clock) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->clock = std::move(clock);
}

std::string sanitizeName(std::string_view name) {
  std::string lowered = base::ToLowerASCII(base::TrimSpace(name));
  std::string out;
  for (size_t i = 0; i < lowered.size();) {
    size_t len = 0;
    // Decoding whole characters gives one "-" for each, not one for each byte: "aÄb" becomes
    // "a-b". A slash is replaced too, so the name cannot add a directory level.
    char32_t r = base::DecodeRune(lowered, i, &len);
    const bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '.' || r == '_';
    out += keep ? static_cast<char>(r) : '-';
    i += len;
  }
  auto trimmed = [](char c) { return c == '-' || c == '.' || c == '_'; };
  size_t b = 0, e = out.size();
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return out.empty() ? "skill" : out;
}

std::string normalizeLevel(std::string_view level) {
  std::string l = base::ToLowerASCII(base::TrimSpace(level));
  if (l == "debug" || l == "info" || l == "warn" || l == "error") return l;
  return "info";
}

std::string truncateMiddle(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const size_t m = kTruncationMarker.size();
  if (limit <= m) return std::string(text.substr(0, limit));
  // The marker has 48 bytes, so a limit of 120 leaves 72: 36 for the head and 36 for the tail.
  // With an odd remainder the tail gets the extra byte.
  const size_t head = (limit - m) / 2;
  const size_t tail = limit - m - head;
  std::string out;
  out.reserve(limit);
  out.append(text.substr(0, head));
  out.append(kTruncationMarker);
  out.append(text.substr(text.size() - tail));
  return out;
}

std::pair<Fields, std::vector<std::string>> boundedFields(const Fields& fields) {
  Fields out = Fields::object();
  std::vector<std::string> cut;
  for (const auto& [key, value] : fields.items()) {
    auto [bounded, wasCut] = boundValue(value);
    out[key] = std::move(bounded);
    if (wasCut) cut.push_back(key);
  }
  return {std::move(out), std::move(cut)};
}

base::Result<std::string> encodeEvent(const Event& event) {
  namespace json = base::json;
  // Built by hand to fix the order of the outer keys; the keys inside fields follow the sorted
  // order of their own type.
  std::string line = "{\"time\":" + json::QuoteString(base::FormatRFC3339Nano(event.Time));
  line += ",\"level\":" + json::QuoteString(event.Level);
  line += ",\"event\":" + json::QuoteString(event.Event);
  if (!event.Message.empty()) line += ",\"message\":" + json::QuoteString(event.Message);
  if (hasFields(event.Fields)) {
    auto fields = json::Marshal(event.Fields);
    if (!fields) return base::Fail(fields.error());
    line += ",\"fields\":" + *fields;
  }
  if (!event.Truncated.empty()) {
    line += ",\"truncated\":[";
    for (size_t i = 0; i < event.Truncated.size(); ++i) {
      if (i > 0) line += ',';
      line += json::QuoteString(event.Truncated[i]);
    }
    line += ']';
  }
  line += '}';
  return line;
}

}  // namespace tarnwick::runlog
