#include "base/redact.h"

#include <algorithm>

#include "base/file_read.h"
#include "base/proc.h"
#include "base/text.h"

namespace tarnwick::base {

namespace {

// Settings files are small; anything far larger is not one.
constexpr size_t kMaxSettingsBytes = 16u << 20;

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
  if (std::find(values_.begin(), values_.end(), v) != values_.end()) return;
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
