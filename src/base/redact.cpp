#include "base/redact.h"

#include <algorithm>
#include <iterator>

#include "base/file_read.h"
#include "base/proc.h"
#include "base/text.h"

namespace tarnwick::base {

namespace {

// Settings files are small; anything far larger is not one.
constexpr size_t kMaxSettingsBytes = 16u << 20;

// The ASCII characters a writer spells as \u00XX so that its output is safe
// inside HTML, one set for each kind of writer.
constexpr std::string_view kHTMLEscapes[] = {
    "",          // most writers
    "<>&",       // Go's encoding/json, this tool's own writer
    "<>&='",     // Java's Gson
    "<>&'\"+`",  // .NET's System.Text.Json (its " too, in place of \")
};
constexpr unsigned kHTMLEscapeSets = std::size(kHTMLEscapes);

// How one JSON writer spells the characters of a string. The default
// writers of Python (json, with or without ensure_ascii), nlohmann, Go,
// JavaScript (JSON.stringify), PHP (json_encode), Java (Gson, Jackson) and
// .NET (System.Text.Json) differ in these points only; every combination is
// a form in which a secret may stand in a file or in a program's output. A
// writer set to escape some other choice of characters (PHP's JSON_HEX_QUOT,
// a custom .NET encoder) is not among them.
struct jsonSpelling {
  bool asciiOnly = false;     // U+007F and above as \uXXXX, UTF-16 pairs above U+FFFF
  bool upperHex = false;      // \u00E9 rather than \u00e9
  bool shortBF = false;       // \b and \f rather than \u0008 and \u000c
  bool lineSeps = false;      // U+2028 and U+2029 as \u2028 and \u2029
  bool slash = false;         // / as \/
  std::string_view html;      // these ASCII characters as \u00XX (kHTMLEscapes)
};
constexpr unsigned kFlagBits = 5;
constexpr unsigned kSpellings = (1u << kFlagBits) * kHTMLEscapeSets;

jsonSpelling spellingOf(unsigned n) {
  const unsigned bits = n % (1u << kFlagBits);
  return {(bits & 1) != 0, (bits & 2) != 0,  (bits & 4) != 0,
          (bits & 8) != 0, (bits & 16) != 0, kHTMLEscapes[n >> kFlagBits]};
}

void appendUnicodeEscape(std::string& out, unsigned unit, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// s as the inside of a JSON string literal, spelled as sp says. \" \\ \n
// \r \t are written so by every writer; other control characters as
// \u00XX. Bytes that are not UTF-8 stay as they are: no writer emits them,
// and a changed byte would be another text.
std::string jsonSpelled(std::string_view s, const jsonSpelling& sp) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (sp.html.find(static_cast<char>(c)) != std::string_view::npos) {
        appendUnicodeEscape(out, c, sp.upperHex);
        ++i;
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          if (sp.shortBF) out += "\\b";
          else appendUnicodeEscape(out, c, sp.upperHex);
          break;
        case '\f':
          if (sp.shortBF) out += "\\f";
          else appendUnicodeEscape(out, c, sp.upperHex);
          break;
        case '/': out += sp.slash ? "\\/" : "/"; break;
        default:
          if (c < 0x20 || (c == 0x7F && sp.asciiOnly)) appendUnicodeEscape(out, c, sp.upperHex);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(s, i, &len);
    if (len <= 1) {  // not UTF-8 (a lead byte at or above 0x80 is never one byte long)
      out += s[i++];
      continue;
    }
    if (sp.asciiOnly) {
      if (r > 0xFFFF) {
        r -= 0x10000;
        appendUnicodeEscape(out, 0xD800 + static_cast<unsigned>(r >> 10), sp.upperHex);
        appendUnicodeEscape(out, 0xDC00 + static_cast<unsigned>(r & 0x3FF), sp.upperHex);
      } else {
        appendUnicodeEscape(out, static_cast<unsigned>(r), sp.upperHex);
      }
    } else if (sp.lineSeps && (r == 0x2028 || r == 0x2029)) {
      appendUnicodeEscape(out, static_cast<unsigned>(r), sp.upperHex);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  const std::string upper = ToUpperASCII(name);
  for (std::string_view suffix : {"_API_KEY", "_AUTH_TOKEN", "_TOKEN", "_SECRET", "_PASSWORD"}) {
    if (HasSuffix(upper, suffix)) return true;
  }
  return false;
}

Redactor Redactor::FromEnvironment() {
  Redactor r;
  for (const std::string& entry : Environ()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    r.AddVariable(std::string_view(entry.data(), eq), std::string_view(entry).substr(eq + 1));
  }
  return r;
}

void Redactor::AddVariable(std::string_view name, std::string_view value) {
  if (IsSecretName(name)) Add(value);
}

void Redactor::Add(std::string_view value) {
  std::string v(TrimSpace(value));
  if (CharCount(v) < kMinLength) return;
  // A settings file holds the value inside a JSON string, and a program
  // that prints the file (or quotes it in JSON of its own) shows it so: each
  // writer's spelling, and that spelling quoted once more, is masked too.
  for (unsigned bits = 0; bits < kSpellings; ++bits) {
    const jsonSpelling sp = spellingOf(bits);
    std::string once = jsonSpelled(v, sp);
    if (once == v) continue;  // nothing in it that a writer spells otherwise
    insert(jsonSpelled(once, sp));
    insert(std::move(once));
  }
  insert(std::move(v));
}

void Redactor::insert(std::string v) {
  if (std::find(values_.begin(), values_.end(), v) != values_.end()) return;
  starts_[static_cast<unsigned char>(v[0])] = true;
  auto at = std::find_if(values_.begin(), values_.end(),
                         [&](const std::string& known) { return known.size() < v.size(); });
  values_.insert(at, std::move(v));
}

bool Redactor::startsAValue(std::string_view tail) const {
  for (const auto& v : values_) {
    if (v.size() > tail.size() && v.compare(0, tail.size(), tail) == 0) return true;
  }
  return false;
}

void Redactor::AddEnvObject(const json::ordered_json& env) {
  if (!env.is_object()) return;
  for (const auto& [name, value] : env.items()) {
    if (value.is_string()) AddVariable(name, value.get_ref<const std::string&>());
  }
}

void Redactor::AddSettingsFile(const std::string& path) {
  if (path.empty()) return;
  auto text = ReadRegularFile(path, kMaxSettingsBytes);
  if (!text) return;
  auto doc = json::Parse(*text);
  if (!doc) return;
  if (const auto* env = json::Field(*doc, "env")) AddEnvObject(*env);
}

std::string Redactor::Redact(std::string_view text) const { return redact(text, false); }

void Redactor::RedactInPlace(std::string& text) const {
  for (const auto& v : values_) {
    if (text.find(v) != std::string::npos) {
      text = redact(text, false);
      return;
    }
  }
}

std::string Redactor::RedactCut(std::string_view text) const { return redact(text, true); }

Error Redactor::RedactError(const Error& err) const {
  std::string message = Redact(err.Message());
  if (message == err.Message()) return err;
  return Error(std::move(message), err);
}

std::string Redactor::redact(std::string_view text, bool cut) const {
  if (values_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // No value (and so no value's start) begins with this byte.
    if (!starts_[static_cast<unsigned char>(text[i])]) {
      out += text[i++];
      continue;
    }
    // values_ is longest first, so the first hit is the longest one here.
    const std::string* hit = nullptr;
    for (const auto& v : values_) {
      if (text.compare(i, v.size(), v) == 0) {
        hit = &v;
        break;
      }
    }
    if (hit) {
      out += kRedacted;
      i += hit->size();
    } else if (cut && text.size() - i >= kMinCutTail && startsAValue(text.substr(i))) {
      out += kRedacted;
      break;
    } else {
      out += text[i++];
    }
  }
  return out;
}

size_t Redactor::SafeCut(std::string_view text) const {
  if (values_.empty()) return text.size();
  const size_t longest = values_.front().size();
  if (text.size() < longest) return 0;
  size_t cut = text.size() - (longest - 1);
  // A value that spans the cut starts less than its size before it; the cut
  // moves to that start, until none spans it.
  for (bool moved = true; moved && cut > 0;) {
    moved = false;
    for (const auto& v : values_) {
      const size_t from = cut >= v.size() ? cut - v.size() + 1 : 0;
      const size_t at = text.substr(from, cut - from + v.size() - 1).find(v);
      if (at != std::string_view::npos && from + at < cut) {
        cut = from + at;
        moved = true;
      }
    }
  }
  return cut;
}

}  // namespace tarnwick::base
