// Processes by id: liveness, for the sweeps of files named after their maker,
// and the process tree below a child, for ending everything a child started.
// Kept apart from the runner so that file helpers can ask about a pid
// without depending on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace tarnwick::base {

// kill(pid, 0): alive also when the answer is EPERM. Ids below 1 or above
// /proc/sys/kernel/pid_max are dead. A zombie counts as alive.
bool IsProcessAlive(int64_t pid);

// The children of pid, from /proc/<pid>/task/*/children (all its threads);
// empty when pid is gone or cannot be read.
std::vector<pid_t> ChildrenOf(pid_t pid);

// Ends root and everything below it with SIGKILL. Each process is stopped
// before its children are read, top down, and all are killed only then: a
// stopped parent cannot reap a child, so no id read from its list can name
// another process by the time it is signalled. root itself must be a process
// whose id cannot be reused meanwhile: an unreaped child of the caller.
void KillTree(pid_t root);

}  // namespace tarnwick::base
