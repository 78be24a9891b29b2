// Workflow guidance for one loop phase, built from a skill set embedded in the
// executable (never from an installed copy). Two sets exist, each a fixed data
// table: the orchestration layer's (omc/) and Superpowers (superpowers/). The
// omc and superpowers components offer them under their own names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embed/embed.h"

namespace tarnwick::guidance {

// Phase name -> the skills that guide it, in order. Phases outside the loop
// ("completed") have no entry.
using PhaseTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// Everything that tells one skill set's guidance from the other's. The
// format texts are fixed here, never taken from input.
struct SkillSet {
  PhaseTable Phases;
  std::string_view SkillFile;    // tree path of a skill's text; %s is the skill name
  std::string_view LoadError;    // %q the skill name, %w the read error
  std::string_view AskRule;      // the preamble's rule for steps that would ask the user
  std::string_view ExtraRules;   // preamble rules of this set alone ("" for none)
  std::string_view WorkflowTag;  // the tag around the whole guidance
  std::string_view Heading;      // %q the phase
  std::string_view Adapt;        // the line after the heading, with its blank line
  std::string_view SkillTag;     // the tag around each skill's text
};

// The two sets; fixed for the whole process, built without touching files.
const SkillSet& OMC();
const SkillSet& Superpowers();

// The text of one skill of the set, or the set's LoadError.
base::Result<std::string> LoadSkill(const SkillSet& set, const embed::Tree& tree, std::string_view name);

// The guidance for a phase: the non-interactive preamble, then every loadable
// skill of the phase in its own tag inside the set's workflow tag. Empty for a
// phase without table entry (names are compared exactly). Never fails: a skill
// that cannot be read is left out.
std::string PhasePrompt(const SkillSet& set, const embed::Tree& tree, std::string_view phase);

// superpowers/VERSION trimmed, or "unknown" when it cannot be read.
std::string SuperpowersVersion(const embed::Tree& tree);

}  // namespace tarnwick::guidance
