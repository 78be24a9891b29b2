// The five modes of generation and what each applies where an option is
// zero or negative: one table, read by the pipelines, the manifest and the
// generate command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace tarnwick::generate {

enum class Mode { Legacy, TestSkill, Superpowers, OMCPipeline, Adversarial };

struct ModeDefaults {
  Mode Kind;
  // The name the generate command chooses the mode by ("omc" for the OMC
  // pipeline) and the name the run log and the manifest report.
  std::string_view CommandName;
  std::string_view Name;
  // The time limit of each direct claude run (the legacy and test-driven
  // runs, the adversarial evaluator). The loop modes run their ticks without
  // a limit; for them it is only what the manifest records.
  base::Duration Timeout;
  int64_t LoopMaxIters;        // the recorded tick budget; 0: none recorded
  int64_t MaxQACycles;         // 0: the mode has no QA cycles
  int64_t EarlyExitThreshold;  // 0: the mode has no QA cycles
};

// Every mode, in the order of the enumeration.
const std::vector<ModeDefaults>& modeTable();
const ModeDefaults& defaultsOf(Mode mode);
// The mode a report name or a command name names; nothing for another name.
std::optional<Mode> modeNamed(std::string_view name);
std::optional<Mode> modeForCommand(std::string_view commandName);

}  // namespace tarnwick::generate
