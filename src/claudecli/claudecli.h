// What every component needs to run the claude program non-interactively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::claudecli {

// The authentication arguments of a non-interactive claude run, decided from
// ~/.claude/settings.json and the process environment: empty, ["--bare"], or
// ["--bare", "--settings", <path>]. Only the presence of keys decides; their
// values are never read into the result. Never fails.
std::vector<std::string> NonInteractiveAuthArgs();

// The same decision for a given settings file (an empty path reads as absent).
std::vector<std::string> NonInteractiveAuthArgsForSettings(const std::string& settingsPath);

// The language-instruction block of the current response language, from
// "<LANGUAGE_INSTRUCTION>" to "</LANGUAGE_INSTRUCTION>", without a final line
// break.
std::string LanguageInstruction();

// The block, a blank line and the trimmed prompt; the block alone for a blank
// prompt.
std::string WithLanguageInstruction(std::string_view prompt);

// The response language, "en" or "zh-CN": the first of TARNWICK_LANG, LC_ALL,
// LC_MESSAGES and LANG that names a usable language ("en" and "en-*"/"en_*"
// give "en", any other usable value "zh-CN"; empty, "auto", "C" and "POSIX"
// are passed over), else "zh-CN". Read from the environment at every call.
std::string DetectResponseLanguage();

}  // namespace tarnwick::claudecli
