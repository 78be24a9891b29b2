// Display language and message catalogue.
//
// The display language is "en" or "zh-CN". It is "zh-CN" from process start
// until Init stores the resolved value once, before any command handler runs;
// it never changes afterwards. Every text the command layer prints comes from
// the catalogue through T, which picks the display language's text, falls back
// to English and then to the key itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tarnwick::i18n {

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kChinese = "zh-CN";

// One catalogue row. Keys are dotted lower-case words whose first component
// is the command family ("validate.issues_found").
struct Entry {
  std::string_view key;
  std::string_view en;
  std::string_view zh;
};

// Resolves the display language from the value of the --lang pre-scan (empty
// when none was given), stores it and returns it. Called once at start-up.
std::string Init(std::string_view flagValue);

// The resolution alone: the flag value, TARNWICK_LANG, the "language" member of
// ~/.tarnwick/config.json, LC_ALL, LC_MESSAGES, LANG; "auto" consults only the
// last three; nothing usable gives "zh-CN". Never fails.
std::string Resolve(std::string_view flagValue);

// The current display language.
std::string Language();

// The stored text of key in the display language (no formatting).
std::string_view Text(std::string_view key);

// T with an argument list: the text used as a printf format.
std::string TV(std::string_view key, std::span<const base::FmtArg> args);

// The text for key in the display language. With arguments the text is a
// printf format for them (a missing key is then used as the format itself);
// without arguments it is returned unchanged, so a "%" in it stays as is.
template <typename... A>
std::string T(std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(Text(key));
  } else {
    const base::FmtArg list[] = {base::FmtArg(args)...};
    return TV(key, std::span<const base::FmtArg>(list, sizeof...(A)));
  }
}

// Whether the catalogue holds key (in both languages: every row has both).
bool Has(std::string_view key);

// Every row of the shared table, sorted by key. The tool's own few rows
// beyond it (catalogue.h) are found by T and Has all the same.
std::span<const Entry> Catalogue();

}  // namespace tarnwick::i18n
