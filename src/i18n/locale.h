// Language resolution internals, exposed for the unit tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::i18n {

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// Resolve against an injected environment and configuration reader.
std::string resolveWith(std::string_view flagValue, const EnvLookup& env,
                        const std::function<std::string()>& configLanguage);

// The first usable of LC_ALL, LC_MESSAGES, LANG; "zh-CN" when none is.
std::string resolveSystemLocale(const EnvLookup& env);

// The value trimmed equals "auto" in any letter case.
bool isAuto(std::string_view value);

// The language a locale-like value names, or nothing when it is unusable.
std::optional<std::string> normalize(std::string_view value);

// The "language" member of <home>/.tarnwick/config.json; empty on any problem.
std::string configLanguage(std::string_view home);

// Decodes the text of a configuration file; empty unless it is one JSON
// object whose "language" member (letter case ignored, an exact match
// preferred) is a string.
std::string languageFromConfigText(std::string_view text);

}  // namespace tarnwick::i18n
