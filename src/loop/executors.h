// Executor helpers shared by the executors and the manager. Private to loop.
#pragma once

#include <string>

namespace tarnwick::loop {

// An empty name means "auto"; any other name stays exactly as given.
std::string normalizeExecutorName(const std::string& name);

// The phase that follows an executed phase by the phase order (review with
// complete gives "completed", without it "plan"); an unknown phase stands
// for itself.
std::string nextPhaseName(const std::string& phase, bool complete);

// The default next action after executing phase: the text for the phase that
// nextPhaseName gives.
std::string nextActionForPhase(const std::string& phase, bool complete);

}  // namespace tarnwick::loop
