// The manager's internal steps shared by its operations. Private to loop.
#pragma once

#include <string>

#include "loop/loop.h"

namespace tarnwick::loop {

// One tick without taking the runner lease (Tick and Run hold it).
LoopResult tickNoLease(Manager& m, const std::string& id);

// The Manager's resolver (the static one when it has none) for a name.
base::Result<ResolvedExecutor> resolveExecutor(Manager& m, const std::string& name);

// The claude program a loop keeps: the stored executorBinary of a loop whose
// executor is "claude", unless the resolver was given a program explicitly or
// the stored one no longer exists (then empty: the resolver decides).
std::string pinnedClaudeBinary(const State& s, const ExecutorResolver* resolver);

// The executor for the next execution of a loop; the Manager's Stdout goes to
// a claude executor.
base::Result<ResolvedExecutor> resolveExecutorForState(Manager& m, const State& s);

}  // namespace tarnwick::loop
