// What every component needs to run the claude program non-interactively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// The block, a blank line and the trimmed prompt with its secret values
// masked (base::Redactor::Standard); the block alone for a blank prompt.
std::string WithLanguageInstruction(std::string_view prompt);

// The response language, "en" or "zh-CN": the first of TARNWICK_LANG, LC_ALL,
// LC_MESSAGES and LANG that names a usable language ("en" and "en-*"/"en_*"
// give "en", any other usable value "zh-CN"; empty, "auto", "C" and "POSIX"
// are passed over), else "zh-CN". Read from the environment at every call.
std::string DetectResponseLanguage();

// What a provider repair found and did. No field ever holds a key's value.
struct ProviderRepairResult {
  bool Changed = false;      // the settings file was rewritten
  std::string Provider;      // "deepseek" or "glm"
  std::string Source;        // "settings.json env", "process environment" or "settings.json model"
  std::string SettingsPath;  // as given; filled on every way out
  std::string BackupPath;    // the copy of the old file; empty when none was written
  // "set env.<name>" and "set model" in the order made, or the single note
  // "settings.json already contains a usable provider configuration".
  std::vector<std::string> Changes;
};

// Makes the settings file at settingsPath usable for non-interactive claude
// runs against DeepSeek's or GLM's Anthropic-compatible endpoint: finds a
// provider configuration in the file's "env", else in the process
// environment, else in its "model", and writes the provider's base URL and key
// into env.ANTHROPIC_BASE_URL and env.ANTHROPIC_API_KEY and, where needed, a
// model name into "model". A provider's own key variable, when set, is always
// preferred over an Anthropic-style key, so a separate Anthropic key is never
// sent to the other provider.
//
// The file is rewritten only when something changes: atomically, mode 0600
// whatever its old mode, after an exclusive 0600 backup of the old content
// beside it ("<path>.bak-<yyyymmdd-hhmmss>", a suffix "-2", "-3", ... when
// that name is taken). Every other key is kept. result is filled on every way
// out, also beside an error.
base::Status RepairNonInteractiveProviderSettings(const std::string& settingsPath,
                                                  ProviderRepairResult* result);

}  // namespace tarnwick::claudecli
