// The on-disk store of a loop: JSON forms of its records, the atomic writes,
// the loop-id and phase rules, and the stop request. Private to loop.
//
// Every write of state.json, heartbeat.json and events.jsonl, and every
// removal of stop.request, happens while the writing process holds the loop's
// state lock (markers.h); requestStop alone writes without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "loop/loop.h"

namespace tarnwick::loop {

// Event types of events.jsonl.
inline constexpr const char* kEventStarted = "loop.started";
inline constexpr const char* kEventExecutionStarted = "loop.execution.started";
inline constexpr const char* kEventExecutionPending = "loop.execution.pending";
inline constexpr const char* kEventExecutionCompleted = "loop.execution.completed";
inline constexpr const char* kEventExecutionStopped = "loop.execution.stopped";
inline constexpr const char* kEventExecutionFailed = "loop.execution.failed";
inline constexpr const char* kEventExecutionFailedStopped = "loop.execution.failed.stopped";
inline constexpr const char* kEventStopped = "loop.stopped";
inline constexpr const char* kEventResumed = "loop.resumed";
inline constexpr const char* kEventRepairRequested = "loop.repair.requested";
inline constexpr const char* kEventRunPaused = "loop.run.paused";

// Loop directories 0755; state, heartbeat and stop request 0600 (they are
// replaced through a temporary file); the event log 0644.
inline constexpr unsigned kDirMode = 0755;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kEventsFileMode = 0644;

// state.json holds the goal and the latest repair feedback; anything larger
// is no state of ours.
inline constexpr size_t kStateFileLimit = 64u << 20;
// events.jsonl is only ever appended to; it is read only when a hard-linked
// one is replaced by a copy of itself, and one larger than this is refused
// rather than read.
inline constexpr size_t kEventsFileLimit = 64u << 20;

// Makes the loop directory <state dir>/<id> (and sub inside it, when given).
// The state directory is the caller's; below it every element must be a
// real directory: a link planted in place of the loop directory or one of
// its sub-directories is an error naming it, never followed.
base::Status ensureLoopDir(const Manager& m, const std::string& id, std::string_view sub = {});

// The files of a loop directory written through a temporary file beside
// them (by writeJSONAtomic or as markers): the names whose leftover
// temporary files the lock holder removes once their writer is gone.
const std::vector<std::string>& atomicallyWrittenLoopFiles();

// Whether id matches ^[A-Za-z0-9][A-Za-z0-9_-]*$ (ASCII letters only): the
// one rule for loop ids, wherever one is made or checked.
bool IsLoopID(std::string_view id);

// Refuses an id that is not IsLoopID.
base::Status validateID(const std::string& id);

// True for intake, plan, execute, verify and review (exact case).
bool isPhase(std::string_view phase);

// "%04d-%s-%02d": the tick count before the execution plus one, the phase and
// the attempt number counting this execution.
std::string executionIDFor(int64_t tickCount, const std::string& phase, int64_t attempt);

struct PhaseStep {
  std::string Phase;
  bool Completed = false;
};

// The phase after a finished phase: review with complete ends the loop,
// review without it goes back to plan; "completed" stays completed; any other
// text is "unknown loop phase %q".
base::Result<PhaseStep> advancePhase(const std::string& phase, bool complete);

// As advancePhase, except that review without complete goes back to "intake"
// or "execute" when the target names one of them exactly, else to "plan".
base::Result<PhaseStep> advancePhaseWithRollback(const std::string& phase, bool complete,
                                                 const std::string& target);

// JSON forms. Decoding is lenient (letter case of keys ignored, unknown keys
// ignored, missing keys empty); a value of the wrong type is an error.
base::json::ordered_json stateToJSON(const State& s);
base::Result<State> stateFromJSON(std::string_view text);
base::json::ordered_json heartbeatToJSON(const Heartbeat& h);
base::json::ordered_json eventToJSON(const Event& e);

// Writes value as two-space indented JSON and a newline through a temporary
// file beside path, so readers see the old or the new file, never a part. A
// symbolic link at path is replaced, never written through. Nothing is
// flushed to stable storage.
base::Status writeJSONAtomic(const std::string& path, const base::json::ordered_json& value);

// The event of a change: its time is the state's UpdatedAt, its status,
// phase and tick count the state's.
Event eventFor(const State& s, std::string type, std::string message);

// Creates the loop directory, then writes state.json.
base::Status save(const Manager& m, const std::string& id, const State& s);
base::Status writeHeartbeat(const Manager& m, const std::string& id, const State& s);
// Appends one line to events.jsonl without blocking or following a link (a
// link planted there is replaced; a FIFO is an error naming the file).
base::Status appendEvent(const Manager& m, const std::string& id, const Event& e);
// save, then the heartbeat and the event line, whose failures are ignored: a
// written state can lack its heartbeat or event, never the reverse.
base::Status persist(const Manager& m, const std::string& id, const State& s, const Event& e);

// Reads state.json: "loop %q not found", "read loop state: %w",
// "parse loop state for %q: %w".
base::Result<State> loadState(const Manager& m, const std::string& id);
// loadState and the identity check ("loop %q failed identity check").
base::Result<State> loadStateChecked(const Manager& m, const std::string& id);

// The fixed errors wrapped with the loop id as "%w: %q".
base::Error stoppedError(const std::string& id);
base::Error completedError(const std::string& id);

// Writes stop.request (no lock: a stop may be asked while another process
// runs the loop).
base::Status requestStop(const Manager& m, const std::string& id);
// Whether stop.request exists.
bool hasStopSignal(const Manager& m, const std::string& id);
// Removes stop.request, ignoring every error.
void removeStopSignal(const Manager& m, const std::string& id);
// Applies a waiting stop to a state just loaded under the state lock. A
// completed loop only loses its stop.request and gives ErrLoopCompleted.
base::Result<State> applyStopRequestLocked(const Manager& m, const std::string& id, State s);

// "Run 'tarnwick loop resume <id>' to continue."
std::string resumeHint(const std::string& id);

}  // namespace tarnwick::loop
