// Helpers shared by the skill authoring commands (create, validate, test).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace tarnwick::cmd {

// The unfinished-template phrases found in text, compared without letter
// case, each once and in the fixed phrase order, as the phrase is written
// ("[name]" in the text reports "[Name]").
std::vector<std::string> findTemplatePlaceholders(std::string_view text);

// Whether dir/scripts can be read and holds an entry other than ".gitkeep".
bool hasScriptArtifacts(const std::string& skillDir);

// Called by create with each entry of the scaffold right after it has made
// it, relative to the skill directory ("" for the directory itself, "scripts/"
// for a sub-directory with its placeholder, "SKILL.md" for a file), and with
// "*" once the scaffold is whole and the directory is kept. Tests stop a
// create there; null (the default) calls nothing.
void SetCreateHookForTesting(std::function<void(const std::string& entry)> hook);

}  // namespace tarnwick::cmd
