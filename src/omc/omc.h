// Workflow guidance of the orchestration layer for one loop phase, read from
// the embedded omc/ tree. The text is built by the guidance component from
// its omc data table; these are the names the loop calls it by.
#pragma once

#include <string>
#include <string_view>

#include "guidance/guidance.h"

namespace tarnwick::omc {

// Phase name -> the skills of omc/skills/ that guide it, in order.
inline const guidance::PhaseTable& phaseSkills() { return guidance::OMC().Phases; }

// The text of omc/skills/<name>/SKILL.md, or
// "read embedded omc skill %q: %w".
inline base::Result<std::string> LoadSkillFrom(const embed::Tree& tree, std::string_view name) {
  return guidance::LoadSkill(guidance::OMC(), tree, name);
}
inline base::Result<std::string> LoadSkill(std::string_view name) { return LoadSkillFrom(embed::Assets(), name); }

// The guidance for a phase inside <OMC_WORKFLOW>; empty for a phase without
// table entry.
inline std::string PhasePromptFrom(const embed::Tree& tree, std::string_view phase) {
  return guidance::PhasePrompt(guidance::OMC(), tree, phase);
}
inline std::string PhasePrompt(std::string_view phase) { return PhasePromptFrom(embed::Assets(), phase); }

}  // namespace tarnwick::omc
