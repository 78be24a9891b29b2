/*
 * Resolves the display language and looks up catalogue texts in it. Init runs the resolution over
 * the flag, environment and configuration file, then stores the outcome behind a reader-writer
 * lock; Text reads it and picks the matching column. Resolution takes its sources as functions, so
 * the same code runs on the real environment or on values a caller injects. Problems fall back to
 * a default and are not reported.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/dirs.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "i18n/catalogue.h"
#include "i18n/locale.h"

namespace tarnwick::i18n {

namespace {

// Guards the display language: Init writes under the writer lock, T reads
// under the reader lock. Holds one of the two constants, never a copy.
std::shared_mutex languageMu;
std::string_view displayLanguage = kChinese;

// A configuration file larger than this is not a settings file; treat it as
// unreadable rather than read it whole at every start.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The name is copied because getenv needs a terminating zero, which a string_view does not
// promise.
std::string getenvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// A binary search, so it relies on the rows being sorted bytewise by key. The lower bound is the
// first key not less than the wanted one, hence the equality test after it.
const Entry* findIn(std::span<const Entry> entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

const Entry* find(std::string_view key) {
  if (const Entry* e = findIn(Entries(), key)) return e;
  return findIn(OwnEntries(), key);
}

}  // namespace

bool isAuto(std::string_view value) { return base::ToLowerASCII(base::TrimSpace(value)) == "auto"; }

std::optional<std::string> normalize(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  // Only lower-case "auto" is unusable here; "AUTO" goes on to the last line and gives English.
  // Callers that give the word its meaning test isAuto first.
  if (v.empty() || v == "auto") return std::nullopt;
  // Drops the encoding: "zh_CN.UTF-8" becomes "zh_CN", then "zh-cn", and matches the "zh-" prefix.
  // Without a dot the whole value stays.
  v = v.substr(0, v.find('.'));
  std::string s = base::ToLowerASCII(v);
  std::replace(s.begin(), s.end(), '_', '-');
  if (s == "c" || s == "posix") return std::nullopt;
  if (s == "en" || s.starts_with("en-")) return std::string(kEnglish);
  if (s == "zh" || s.starts_with("zh-")) return std::string(kChinese);
  // Any other name counts as a usable choice and gives English, so "fr_FR" ends the search and
  // does not pass to the next source.
  return std::string(kEnglish);
}

std::string resolveSystemLocale(const EnvLookup& env) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto lang = normalize(env(name))) return *lang;
  }
  return std::string(kChinese);
}

std::string resolveWith(std::string_view flagValue, const EnvLookup& env,
                        const std::function<std::string()>& configLanguageFn) {
  // Returns before the configuration is read, so "auto" as the flag never touches the file.
  if (isAuto(flagValue)) return resolveSystemLocale(env);
  // All candidates are read before any is judged.
  const std::string candidates[] = {
      std::string(flagValue), env("TARNWICK_LANG"), configLanguageFn(),
      env("LC_ALL"),          env("LC_MESSAGES"),   env("LANG"),
  };
  for (const std::string& c : candidates) {
    // Must come before normalize, which treats "auto" as unusable and would let a later source
    // decide.
    if (isAuto(c)) return resolveSystemLocale(env);
    if (auto lang = normalize(c)) return *lang;
  }
  return std::string(kChinese);
}

std::string languageFromConfigText(std::string_view text) {
  auto doc = base::json::ParseObject(text);
  if (!doc) return {};
  const base::json::ordered_json* member = base::json::Field(*doc, "language");
  if (!member || !member->is_string()) return {};
  return member->get<std::string>();
}

std::string configLanguage(std::string_view home) {
  if (home.empty()) return {};
  auto text = base::ReadRegularFile(base::Join(std::string(home), ".tarnwick/config.json"), kMaxConfigBytes);
  if (!text) return {};
  return languageFromConfigText(*text);
}

std::string Resolve(std::string_view flagValue) {
  return resolveWith(flagValue, getenvText, [] { return configLanguage(base::HomeDir()); });
}

std::string Init(std::string_view flagValue) {
  // Resolved before the lock is taken, so readers don't wait for the file read.
  std::string lang = Resolve(flagValue);
  std::unique_lock lock(languageMu);
  // Stores one of the constants, as a view of the local string would dangle after the return.
  displayLanguage = lang == kEnglish ? kEnglish : kChinese;
  return std::string(displayLanguage);
}

std::string Language() {
  std::shared_lock lock(languageMu);
  return std::string(displayLanguage);
}

std::string_view Text(std::string_view key) {
  bool chinese;
  {
    // The lock covers only the language read; the lookup runs without it.
    std::shared_lock lock(languageMu);
    chinese = displayLanguage == kChinese;
  }
  const Entry* e = find(key);
  // The result then views the caller's own key and is valid only as long as that storage lives.
  if (!e) return key;
  if (chinese && !e->zh.empty()) return e->zh;
  if (!e->en.empty()) return e->en;
  return key;
}

std::string TV(std::string_view key, std::span<const base::FmtArg> args) {
  return base::SprintfV(Text(key), args);
}

bool Has(std::string_view key) { return find(key) != nullptr; }

std::span<const Entry> Catalogue() { return Entries(); }

}  // namespace tarnwick::i18n
