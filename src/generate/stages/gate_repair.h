// The repair of failing gates through the generation loop's execute phase:
// what the final-gate, adversarial and real-task repairs share, and the
// final gates' own repair cycles.
//
// A spent repair budget leaves the failed gate steps and returns no error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "generate/generate.h"
#include "generate/stages/final_gates.h"
#include "loop/loop.h"
#include "runlog/runlog.h"

namespace tarnwick::generate {

// One repair through the skill's loop: what the final-gate, adversarial and
// real-task repairs share.
struct loopRepair {
  std::string What;  // names the repair in its errors ("final gate repair")
  std::string SkillDir;
  std::string LoopID;
  std::string LoopStateDir;
  std::string ClaudeBin;
  std::string Feedback;
  // When set, the request is recorded as this step: its start event (with
  // skill_dir, loop_id, loop_state_dir and StartFields), its finish event
  // (DoneFields added once the request went through) and a passed step
  // holding the feedback.
  std::string Step;
  std::string StartMessage;
  runlog::Fields StartFields;
  runlog::Fields DoneFields;
  // When set, called with the new Manager before the request; gives the id
  // of the loop to re-open in place of LoopID.
  std::function<base::Result<std::string>(loop::Manager&)> Prepare;
};

// A repair of What through loopID with the feedback, not recorded as a step.
loopRepair repairOf(std::string what, std::string skillDir, std::string loopID, std::string loopStateDir,
                    std::string claudeBin, std::string feedback);

struct loopRepairResult {
  Result result;
  std::optional<base::Error> error;
  finalGateReport gates;  // the gates after the repair; empty on an error
};

// A new Manager ("create <What> loop manager: %w"), the loop re-opened at its
// execute phase with the feedback ("request <What>: %w"), driven until that
// phase has run (driveRepairLoop), then runFinalSkillGateReport. The gate
// steps are not appended: each caller decides what enters its result.
loopRepairResult repairThroughLoop(Result result, const loopRepair& repair, const Options& opts);

// Runs the gates; while they fail and repairs remain, re-opens loopID at its
// execute phase with the failures as feedback, drives it until that phase has
// run, and runs the gates again. Only the last gate run's steps are appended.
// The loop must exist in loopStateDir.
RunResult runFinalSkillGatesWithRepair(Result result, const std::string& skillDir, const std::string& loopID,
                                       const std::string& loopStateDir, const std::string& claudeBin,
                                       const Options& opts);

}  // namespace tarnwick::generate
