// Workflow guidance of the Superpowers skill set for one loop phase, and the
// version of the set, read from the embedded superpowers/ tree (never from an
// installed copy).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embed/embed.h"

namespace tarnwick::superpowers {

// Phase name -> the skills of superpowers/ that guide it, in order. Fixed for
// the whole process; phases outside the loop ("completed") have no entry.
const std::map<std::string, std::vector<std::string>, std::less<>>& phaseSkills();

// The text of superpowers/<name>/SKILL.md, or "read embedded skill %q: %w".
base::Result<std::string> LoadSkill(std::string_view name);
base::Result<std::string> LoadSkillFrom(const embed::Tree& tree, std::string_view name);

// The guidance for a phase: the non-interactive preamble, then every
// loadable skill of the phase in its own tag inside <SUPERPOWERS_WORKFLOW>.
// Empty for a phase without table entry (names are compared exactly). Never
// fails: a skill that cannot be read is left out.
std::string PhasePrompt(std::string_view phase);
std::string PhasePromptFrom(const embed::Tree& tree, std::string_view phase);

// superpowers/VERSION trimmed, or "unknown" when it cannot be read.
std::string Version();
std::string VersionFrom(const embed::Tree& tree);

}  // namespace tarnwick::superpowers
