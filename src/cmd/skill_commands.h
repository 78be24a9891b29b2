// Helpers shared by the skill authoring commands (create, validate, test).
#pragma once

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

}  // namespace tarnwick::cmd
