/*
 * Keeps the defaults of each mode in one table and finds a row by enum value, by the name used in
 * records or by the command's name.
 */
#include "generate/generate.h"

namespace tarnwick::generate {

const std::vector<ModeDefaults>& modeTable() {
  static const std::vector<ModeDefaults> table = {
      {Mode::Legacy, "legacy", "legacy", base::Seconds(600), 0, 0, 0},
      {Mode::TestSkill, "test-skill", "test-skill", base::Seconds(900), 0, 5, 3},
      {Mode::Superpowers, "superpowers", "superpowers", base::Seconds(900), 25, 0, 0},
      {Mode::OMCPipeline, "omc", "omc-pipeline", base::Seconds(900), 25, 0, 0},
      {Mode::Adversarial, "adversarial", "adversarial", base::Seconds(900), 0, 0, 0},
  };
  return table;
}

// The enum value is the row's index, so rows must stand in the order of the enumerators, or a mode
// gets another's defaults.
const ModeDefaults& defaultsOf(Mode mode) { return modeTable()[static_cast<size_t>(mode)]; }

std::optional<Mode> modeNamed(std::string_view name) {
  for (const auto& m : modeTable()) {
    if (m.Name == name) return m.Kind;
  }
  return std::nullopt;
}

std::optional<Mode> modeForCommand(std::string_view commandName) {
  for (const auto& m : modeTable()) {
    if (m.CommandName == commandName) return m.Kind;
  }
  return std::nullopt;
}

}  // namespace tarnwick::generate
