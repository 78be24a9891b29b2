// Start-up localisation of the command tree: the --lang pre-scan, the export
// of TARNWICK_LANG, and the catalogue texts put into help and flag usages.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"

namespace tarnwick::cmd {

// The --lang value of the pre-scan over args (without the program name):
// "--lang <v>" or "--lang=<v>", the first match before "--"; empty when none.
std::string scanLangFlag(const std::vector<std::string>& args);

// Resolves the display language from the pre-scan, exports TARNWICK_LANG and
// applies the translations to the tree.
void initLocale(const std::vector<std::string>& args);

// Which catalogue texts replace the declared help of one command: the
// command found by path from the root (skipped when missing), its short and
// long help keys (empty: left alone) and its flags' keys. A plain flag's key
// is "<flagPrefix>.flag.<name with - as _>"; flags lists the others.
struct FlagText {
  std::string_view flag;
  std::string_view key;
};
struct HelpTexts {
  std::array<std::string_view, 2> path;  // empty names end it; none: the root
  std::string_view shortKey;
  std::string_view longKey;
  std::string_view flagPrefix;
  std::span<const std::string_view> plainFlags;
  std::span<const FlagText> flags;
};
std::span<const HelpTexts> translationRules();
std::span<const HelpTexts> evalTranslationRules();
// Every flag of a rule with its key, the plain ones first.
std::vector<std::pair<std::string_view, std::string>> flagKeys(const HelpTexts& rule);

// Put the texts into the tree as built so far (commands that are not there
// are passed over).
void applyTranslations();
void applyEvalTranslations();
// Whether applyTranslations has run.
bool translationsApplied();

// The direct sub-command of parent named exactly name, or null.
cli::Command* commandByName(cli::Command& parent, std::string_view name);

// Sets the usage of the flag (own flags first, then those the command
// declares persistent) to the catalogue text of key; nothing when not found.
void setFlagUsage(cli::Command& command, std::string_view flagName, std::string_view key);

}  // namespace tarnwick::cmd
