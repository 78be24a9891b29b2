// The two cross-process markers of a loop directory, each a file created
// exclusively that holds its owner's process id and a newline:
//   .lock    the state lock, around every read-modify-write; waited for;
//   .runner  the runner lease, around every tick, run and repair; never
//            waited for.
// The lease is always taken before the lock. Neither is re-entrant.
//
// A marker is written under a temporary name and linked into place, so it is
// never seen empty; a stale marker is removed only under an flock on the loop
// directory after being judged again there, so two processes that both find
// it stale cannot both end up holding the marker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "loop/loop.h"

namespace tarnwick::loop {

// How long withLock waits for a busy lock and how often it looks again.
// Tests may shorten them; the tool never changes them.
struct LockTiming {
  base::Duration Wait = 5 * base::kSecond;
  base::Duration Poll = 50 * base::kMillisecond;
};
LockTiming& lockTiming();

// A marker without a readable owner id is stale once it is older than this.
inline constexpr base::Duration kStaleMarkerAge = 10 * base::kMinute;

using LockedStep = std::function<LoopResult()>;

// Runs step once while holding .lock: "create loop directory: %w",
// "acquire loop lock: %w", "loop %q is busy" when a live owner keeps it past
// the wait.
LoopResult withLock(const Manager& m, const std::string& id, const LockedStep& step);

// Runs step once while holding .runner: "create loop directory: %w",
// "acquire runner lease: %w", and at once "loop %q already has an active
// runner" when a live owner holds it.
LoopResult withRunnerLease(const Manager& m, const std::string& id, const LockedStep& step);

// Whether a runner lease exists once stale leases were cleared.
bool hasRunnerLease(const Manager& m, const std::string& id);

// Removes the marker at path when its owner is dead, or, without a readable
// owner id, when it is older than limit (exactly limit is not stale). True
// when this call removed it. "stat marker %s: %w", "remove stale marker %s: %w".
base::Result<bool> clearStaleMarker(const std::string& path, base::Duration limit);

// Ids below 1 are dead; a process of another user counts as alive.
bool isProcessAlive(int64_t pid);

}  // namespace tarnwick::loop
