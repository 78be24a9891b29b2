// Masking of secret values in text that leaves the tool: what it prints, logs,
// bundles, writes into its files or forwards into a prompt. A secret is the
// value, kMinLength characters or longer, of a variable whose name says it
// holds a credential (IsSecretName), from the process environment or from the
// "env" of the settings files the caller names (which files a child program
// reads is the caller's knowledge, not this layer's). Model names, URLs,
// numbers and switches are not secrets and stay as they are.
//
// Masking works on values, not on names: a Redactor collects the values it
// must hide and replaces every occurrence of one in a text by kRedacted, so a
// key is hidden also where a child program echoed it inside a message. A
// value is also hidden in the forms a file or a program gives it: as the
// inside of a JSON string as the default writers of Python, nlohmann, Go,
// JavaScript, PHP, Java (Gson, Jackson) and .NET spell it (\\ \" and control
// characters escaped; non-ASCII characters as they are or as \uXXXX escapes
// in either letter case; "/" as it is or as \/; the HTML-sensitive ASCII
// characters each of those writers escapes, as \u00XX), and that spelling
// quoted once more. Text the tool parses or compares (a result block, an
// answer, an id, a path) is never masked; what it keeps or shows of it is.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/writer.h"

namespace tarnwick::base {

// What a masked value becomes.
inline constexpr std::string_view kRedacted = "[redacted]";

// True when a variable of this name holds a secret: the name ends in
// "_API_KEY", "_AUTH_TOKEN", "_TOKEN", "_SECRET" or "_PASSWORD" (letter case
// aside). "MAX_OUTPUT_TOKENS" or "SERVICE_MODEL" does not.
bool IsSecretName(std::string_view name);

class Redactor {
 public:
  // Values trimmed of white space shorter than this (in characters) are not
  // secrets: no usable key is that short, and masking short words would
  // garble every text.
  static constexpr size_t kMinLength = 8;
  // A cut text's tail of at least this many bytes that starts a secret is
  // masked (RedactCut); a shorter one cannot be told from plain text.
  static constexpr size_t kMinCutTail = 4;

  // A redactor that knows the secrets of the process environment.
  static Redactor FromEnvironment();

  // Collects one value known to be a secret (trimmed; blank or short ones
  // are ignored), with its JSON spellings.
  void Add(std::string_view value);
  // Collects value when name is a secret's name (IsSecretName).
  void AddVariable(std::string_view name, std::string_view value);
  // Collects the text values of the members of an "env" object whose names
  // are secrets' names. Anything else (and a non-object) adds nothing.
  void AddEnvObject(const json::ordered_json& env);
  // Collects the secrets of the "env" of the settings file at path (key
  // matched without regard to letter case). A file that is missing,
  // unreadable or not JSON adds nothing.
  void AddSettingsFile(const std::string& path);

  // text with every occurrence of a collected value replaced by kRedacted.
  // Where two values overlap at one place, the longer one is masked.
  std::string Redact(std::string_view text) const;
  // Redact of text itself: a text that holds no collected value is left as
  // it is, without a copy (a goal with its logs, a prompt, may be large).
  void RedactInPlace(std::string& text) const;

  // Redact for a text cut from a longer one: a tail of at least kMinCutTail
  // bytes that is the start of a collected value is masked too, since the cut
  // may have fallen inside a secret.
  std::string RedactCut(std::string_view text) const;

  // err itself when its message holds no collected value; else an error with
  // the masked message that keeps err as its cause (sentinels stay findable).
  Error RedactError(const Error& err) const;

  // value with every string inside it masked, at any depth; object keys and
  // other values stay.
  template <typename JSON>
  JSON RedactStrings(const JSON& value) const {
    if (value.is_string()) return JSON(Redact(value.template get_ref<const std::string&>()));
    if (!value.is_array() && !value.is_object()) return value;
    JSON out = value;
    for (auto& item : out) item = RedactStrings(item);
    return out;
  }

  // RedactStrings of value itself, copying only the strings that hold a
  // collected value, and the member names of every object as well: a
  // JSON value that a harness or a model returns may carry a key as a name
  // ({"sk-...": 2}). Members keep their places. When masking makes two names
  // of one object equal, the first member under that name keeps it and the
  // later ones are left out, so the result is still an object with unique
  // names. True when a member name changed (a caller that keeps members
  // sorted by name sorts again).
  template <typename JSON>
  bool RedactJSONInPlace(JSON& value) const {
    if (values_.empty()) return false;
    if (value.is_string()) {
      RedactInPlace(value.template get_ref<std::string&>());
      return false;
    }
    if (value.is_array()) {
      bool renamed = false;
      for (auto& item : value) renamed = RedactJSONInPlace(item) || renamed;
      return renamed;
    }
    if (!value.is_object()) return false;
    bool renamed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      renamed = RedactJSONInPlace(it.value()) || renamed;
    }
    bool masksAName = false;
    for (auto it = value.begin(); it != value.end() && !masksAName; ++it) masksAName = holdsAValue(it.key());
    if (!masksAName) return renamed;
    JSON rebuilt = JSON::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      rebuilt.emplace(Redact(it.key()), std::move(it.value()));  // keeps an earlier member of that name
    }
    value = std::move(rebuilt);
    return true;
  }

  // RedactJSONInPlace of a copy of value.
  template <typename JSON>
  JSON RedactJSON(const JSON& value) const {
    JSON out = value;
    RedactJSONInPlace(out);
    return out;
  }

  // Where a text that a stream goes on after may be cut, so that masking the
  // part before the cut now and the rest later hides every collected value:
  // the largest position at most text.size() - (longest value's size - 1),
  // so that no value that text only begins is cut, and that no value lying
  // whole in text spans. text.size() when nothing is collected; 0 when no
  // such position exists (text shorter than the longest value, or values
  // overlapping all the way to its start).
  size_t SafeCut(std::string_view text) const;

  // What Redact masks: the collected values and their JSON spellings,
  // longest first.
  const std::vector<std::string>& Values() const { return values_; }

 private:
  // True when text holds a collected value.
  bool holdsAValue(std::string_view text) const {
    for (const auto& v : values_) {
      if (text.find(v) != std::string_view::npos) return true;
    }
    return false;
  }
  // Adds one text to mask, unless it is already known.
  void insert(std::string v);
  std::string redact(std::string_view text, bool cut) const;
  // True when tail is a proper prefix of a collected value.
  bool startsAValue(std::string_view tail) const;

  std::vector<std::string> values_;  // longest first, no duplicates
  std::array<bool, 256> starts_{};   // the first bytes of values_
};

// A writer that masks each text it is handed before passing it on. Each
// Write must be a whole message (a spinner frame, a line): a secret split
// over two writes is not seen.
class RedactingWriter : public Writer {
 public:
  RedactingWriter(Redactor redactor, WriterPtr target) : redactor_(std::move(redactor)), target_(std::move(target)) {}
  Status Write(std::string_view data) override { return target_->Write(redactor_.Redact(data)); }

 private:
  Redactor redactor_;
  WriterPtr target_;
};

}  // namespace tarnwick::base
