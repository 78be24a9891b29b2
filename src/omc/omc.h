// Workflow guidance of the orchestration layer for one loop phase, read from
// the embedded omc/ tree (never from an installed copy).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embed/embed.h"

namespace tarnwick::omc {

// Phase name -> the skills of omc/skills/ that guide it, in order. Fixed for
// the whole process; phases outside the loop ("completed") have no entry.
const std::map<std::string, std::vector<std::string>, std::less<>>& phaseSkills();

// The text of omc/skills/<name>/SKILL.md, or
// "read embedded omc skill %q: %w".
base::Result<std::string> LoadSkill(std::string_view name);
base::Result<std::string> LoadSkillFrom(const embed::Tree& tree, std::string_view name);

// The guidance for a phase: the non-interactive preamble, then every
// loadable skill of the phase in its own tag inside <OMC_WORKFLOW>. Empty for
// a phase without table entry (names are compared exactly). Never fails: a
// skill that cannot be read is left out.
std::string PhasePrompt(std::string_view phase);
std::string PhasePromptFrom(const embed::Tree& tree, std::string_view phase);

}  // namespace tarnwick::omc
