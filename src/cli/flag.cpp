/*
 * Turns command-line text into typed flag values and keeps what the help output needs to describe
 * them. FlagSet's maker methods create each Flag through add and return it, so that Short,
 * Required and Hidden can be chained on. Flag::Set converts text according to type_, stores it in
 * value_ and raises changed_, while def_ stays as given for Reset and the help text. type_ must
 * agree with the alternative held in value_ and def_; the makers pair them, and DefaultText and
 * DefaultIsZero depend on it.
 */
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "cli/cli.h"

namespace tarnwick::cli {

namespace {

// Accepts only these spellings; empty text or mixed case such as "tRUE" is a syntax error, not
// false.
base::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return base::Fail(base::Sprintf("parsing %q: invalid syntax", s));
}

// A signed integer with an optional base prefix (0x, 0o, 0b, or a leading 0
// for octal) and "_" separators after a prefix.
base::Result<int64_t> parseInt(std::string_view text) {
  // Errors quote text, which is never altered, so the sign and prefix stripped from s still show
  // in the message.
  auto syntax = [&] { return base::Fail(base::Sprintf("parsing %q: invalid syntax", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" is too short for this branch and stays decimal. "010" loses its leading 0 and reads
  // as octal 8, and "0x" leaves s empty, which the next check rejects.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, prefixed = true, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, prefixed = true, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, prefixed = true, s.remove_prefix(2);
    else base = 8, prefixed = true, s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // The magnitude is collected unsigned because the negative side reaches one further, to 2^63.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool range = false;
  bool lastUnderscore = true;  // no leading "_" after the prefix
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return syntax();
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'z') d = unsigned(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') d = unsigned(c - 'A') + 10;
    else return syntax();
    if (d >= base) return syntax();
    // Tests v * base + d against limit without computing it, as the product could wrap. In base 10
    // with v at 922337203685477580, digit 7 fits the positive limit and 8 does not. The loop goes
    // on after a range hit, so a bad character later in the text is still reported as invalid
    // syntax.
    if (v > (limit - d) / base) range = true;
    else v = v * base + d;
  }
  if (lastUnderscore) return syntax();
  if (range) return base::Fail(base::Sprintf("parsing %q: value out of range", text));
  // 2^63 does not fit a positive int64_t, so it cannot be cast and negated like the rest; the
  // minimum is returned directly.
  if (neg) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                        : -int64_t(v);
  return int64_t(v);
}

}  // namespace

// def is copied into def_, then moved into value_. Members are initialised in the order the class
// declares them, so def_ must stay declared ahead of value_ or it would copy a moved-from value.
Flag::Flag(std::string name, FlagType type, Value def, std::string usage)
    : name_(std::move(name)), type_(type), def_(def), value_(std::move(def)), usage_(std::move(usage)) {}

Flag& Flag::Short(char shorthand) {
  shorthand_ = shorthand;
  return *this;
}

Flag& Flag::Required() {
  required_ = true;
  return *this;
}

Flag& Flag::Hidden() {
  hidden_ = true;
  return *this;
}

// get_if gives null when value_ holds another type, so a bool read of such a flag is false; the
// other getters likewise fall back to 0 or an empty value.
bool Flag::BoolValue() const {
  const bool* v = std::get_if<bool>(&value_);
  return v && *v;
}

const std::string& Flag::StringValue() const {
  // Static, because the returned reference must outlive the call.
  static const std::string empty;
  const std::string* v = std::get_if<std::string>(&value_);
  return v ? *v : empty;
}

int64_t Flag::IntValue() const {
  const int64_t* v = std::get_if<int64_t>(&value_);
  return v ? *v : 0;
}

std::chrono::nanoseconds Flag::DurationValue() const {
  const auto* v = std::get_if<std::chrono::nanoseconds>(&value_);
  return v ? *v : std::chrono::nanoseconds(0);
}

const std::vector<std::string>& Flag::StringsValue() const {
  static const std::vector<std::string> empty;
  const auto* v = std::get_if<std::vector<std::string>>(&value_);
  return v ? *v : empty;
}

base::Status Flag::Set(std::string_view text) {
  switch (type_) {
    case FlagType::Bool: {
      TW_ASSIGN(bool b, parseBool(text));
      value_ = b;
      break;
    }
    case FlagType::String:
      value_ = std::string(text);
      break;
    case FlagType::Int:
    case FlagType::Int64: {
      TW_ASSIGN(int64_t n, parseInt(text));
      value_ = n;
      break;
    }
    case FlagType::Duration: {
      TW_ASSIGN(base::Duration d, base::ParseDuration(text));
      value_ = d;
      break;
    }
    case FlagType::StringArray: {
      // The first occurrence replaces the default, later ones append.
      auto* list = std::get_if<std::vector<std::string>>(&value_);
      // Reset lowers changed_ again, so the next Set after it starts a fresh list. text is
      // appended whole: "a,b" stays one element.
      if (!changed_) list->clear();
      list->emplace_back(text);
      break;
    }
  }
  changed_ = true;
  return {};
}

void Flag::Reset() {
  value_ = def_;
  changed_ = false;
}

std::string Flag::TypeName() const {
  switch (type_) {
    // Empty text makes flagUsages leave out the placeholder after the flag's name.
    case FlagType::Bool: return "";
    case FlagType::String: return "string";
    case FlagType::Int: return "int";
    case FlagType::Int64: return "int64";
    case FlagType::Duration: return "duration";
    case FlagType::StringArray: return "stringArray";
  }
  return "";
}

std::string Flag::DefaultText() const {
  switch (type_) {
    case FlagType::Bool: return std::get<bool>(def_) ? "true" : "false";
    case FlagType::String: return std::get<std::string>(def_);
    case FlagType::Int:
    case FlagType::Int64: return std::to_string(std::get<int64_t>(def_));
    case FlagType::Duration: return base::FormatDuration(std::get<std::chrono::nanoseconds>(def_));
    case FlagType::StringArray: {
      std::string out = "[";
      const auto& list = std::get<std::vector<std::string>>(def_);
      for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
      return out + "]";
    }
  }
  return "";
}

bool Flag::DefaultIsZero() const {
  switch (type_) {
    case FlagType::Bool: return !std::get<bool>(def_);
    case FlagType::String: return std::get<std::string>(def_).empty();
    case FlagType::Int:
    case FlagType::Int64: return std::get<int64_t>(def_) == 0;
    case FlagType::Duration: return std::get<std::chrono::nanoseconds>(def_).count() == 0;
    case FlagType::StringArray: return std::get<std::vector<std::string>>(def_).empty();
  }
  return true;
}

// Flags live behind unique_ptr so the reference returned here stays valid when flags_ grows. Names
// are not checked for duplicates; Lookup returns the earliest match.
Flag& FlagSet::add(std::string name, FlagType type, Flag::Value def, std::string usage) {
  flags_.push_back(std::make_unique<Flag>(std::move(name), type, std::move(def), std::move(usage)));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return add(std::move(name), FlagType::Bool, def, std::move(usage));
}
Flag& FlagSet::String(std::string name, std::string def, std::string usage) {
  return add(std::move(name), FlagType::String, std::move(def), std::move(usage));
}
Flag& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  return add(std::move(name), FlagType::Int, def, std::move(usage));
}
Flag& FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  return add(std::move(name), FlagType::Int64, def, std::move(usage));
}
Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return add(std::move(name), FlagType::Duration, def, std::move(usage));
}
Flag& FlagSet::StringArray(std::string name, std::string usage) {
  return add(std::move(name), FlagType::StringArray, std::vector<std::string>{}, std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

}  // namespace tarnwick::cli
