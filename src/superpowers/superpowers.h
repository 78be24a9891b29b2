// Workflow guidance of the Superpowers skill set for one loop phase, and the
// version of the set, read from the embedded superpowers/ tree. The text is
// built by the guidance component from its Superpowers data table; these are
// the names the loop and the engine call it by.
#pragma once

#include <string>
#include <string_view>

#include "guidance/guidance.h"

namespace tarnwick::superpowers {

// Phase name -> the skills of superpowers/ that guide it, in order.
inline const guidance::PhaseTable& phaseSkills() { return guidance::Superpowers().Phases; }

// The text of superpowers/<name>/SKILL.md, or "read embedded skill %q: %w".
inline base::Result<std::string> LoadSkillFrom(const embed::Tree& tree, std::string_view name) {
  return guidance::LoadSkill(guidance::Superpowers(), tree, name);
}
inline base::Result<std::string> LoadSkill(std::string_view name) { return LoadSkillFrom(embed::Assets(), name); }

// The guidance for a phase inside <SUPERPOWERS_WORKFLOW>; empty for a phase
// without table entry.
inline std::string PhasePromptFrom(const embed::Tree& tree, std::string_view phase) {
  return guidance::PhasePrompt(guidance::Superpowers(), tree, phase);
}
inline std::string PhasePrompt(std::string_view phase) { return PhasePromptFrom(embed::Assets(), phase); }

// superpowers/VERSION trimmed, or "unknown" when it cannot be read.
inline std::string VersionFrom(const embed::Tree& tree) { return guidance::SuperpowersVersion(tree); }
inline std::string Version() { return VersionFrom(embed::Assets()); }

}  // namespace tarnwick::superpowers
