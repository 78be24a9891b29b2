// The goal text of the generation loop: a fixed Simplified Chinese template
// (the language block of each prompt governs the answer's language).
#pragma once

#include <string>
#include <vector>

#include "generate/records/probe_report.h"

namespace tarnwick::generate {

struct Options;

// The goal of the generation loop for the skill in skillDir from the options'
// name, description and probe report, with the embedded Superpowers version.
std::string buildSkillGenerationGoal(const std::string& skillDir, const Options& opts);

// The goal for the skill in skillDir; report is null when no probe ran or it
// failed. superpowersVersion is the embedded Superpowers version text.
std::string buildSkillGenerationGoalText(const std::string& skillDir, const std::string& name,
                                         const std::string& description, const BrainstormProbeReport* report,
                                         const std::string& superpowersVersion);

// The probe bullets of the goal.
std::string formatBrainstormProbeForGoal(const BrainstormProbeReport& report);

// "- <label>:" and one "  - <item>" line per item; nothing for an empty list.
void writeGoalList(std::string& out, const std::string& label, const std::vector<std::string>& items);

}  // namespace tarnwick::generate
