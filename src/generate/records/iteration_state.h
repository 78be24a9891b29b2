// What each self-iteration cycle leaves in the kit: a row of loop-run-log.md
// and the status block of STATE.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tarnwick::generate {

struct SkillLoopStatus {
  base::Time CompletedAt;
  bool Passed = false;
  int64_t Cycle = 0;
  std::string Outcome;  // cycleSummary; written through escapeTableCell
  std::vector<std::string> FailedSteps;
};

// Newlines become blanks and "|" becomes "\|"; a blank result is "-".
std::string escapeTableCell(const std::string& text);

// "| <time> | <cycle> | passed/failed | <cell> | <n> step(s) |\n".
std::string skillLoopRunLogRow(base::Time completedAt, int64_t cycle, bool passed, const std::string& failedCell,
                               size_t steps);

// Appends the row, first writing the initial run log when the file is missing
// (or is a symbolic link, which is replaced, never appended through).
base::Status appendSkillLoopRunLogRow(const std::string& skillDir, const std::string& skillName,
                                      const std::string& row);

// The new STATE.md text: the marked status region replaced by the block.
// Lines someone wrote inside the region (other than the status lines and the
// initial template's own lines) are carried over into the new region.
std::string updatedSkillLoopState(const std::string& existing, const std::string& skillName,
                                  const SkillLoopStatus& status);

// Rewrites STATE.md through a temporary file and a rename, keeping its mode;
// a symbolic link in its place is replaced, and what it names is not read.
base::Status writeSkillLoopStateFile(const std::string& skillDir, const std::string& skillName,
                                     const SkillLoopStatus& status);

}  // namespace tarnwick::generate
