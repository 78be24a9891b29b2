/*
 * Keeps a loop's records on disk as JSON and holds the rules for loop ids and phases. A change
 * goes through persist, which replaces state.json first and only then writes the heartbeat and the
 * event line. Reading goes back through loadState and stateFromJSON, and loadStateChecked also
 * compares the stored id with the one asked for. A stop travels as a file of its own: requestStop
 * writes it, and applyStopRequestLocked turns it into a stopped state and removes it once that
 * state is saved. The Manager path members at the end name the files that these functions share.
 */
#include "loop/store.h"

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tarnwick::loop {

namespace json = base::json;
using json::ordered_json;

// Checked by hand, so that no start-up pays for a compiled pattern. Any byte
// of a non-ASCII letter is outside the classes.
bool IsLoopID(std::string_view id) {
  // Plain range comparisons do not depend on the locale, as isalnum would.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty check must come first, since id[0] needs a character. The first character has a
  // stricter rule than the rest: "a-1" passes, "-a" and "_a" do not. As neither '.' nor '/' is
  // ever accepted, an id used as a directory name cannot be ".." or hold a separator.
  if (id.empty() || !alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

namespace {

std::string timeText(const base::Time& t) { return base::FormatRFC3339Nano(t); }

// A time member: missing or null is the zero time; anything but an RFC 3339
// text is a decoding error naming the field.
base::Result<std::optional<base::Time>> getTime(const ordered_json& obj, std::string_view name) {
  const ordered_json* v = json::Field(obj, name);
  // An empty optional inside a successful result means "no time given", which callers must tell
  // apart from a failed result.
  if (v == nullptr || v->is_null()) return std::optional<base::Time>();
  if (!v->is_string()) return base::Fail(json::TypeError(*v, name, "time.Time"));
  auto t = base::ParseRFC3339(v->get<std::string>());
  if (!t) return base::Fail(base::Errorf("field %q: %w", std::string(name), t.error()));
  return std::optional<base::Time>(*t);
}

}  // namespace

// advancePhase walks this list by index, so the order here is the order in which the phases run.
// The list is built on first use and shared afterwards.
const std::vector<std::string>& phaseOrder() {
  static const std::vector<std::string> order = {"intake", "plan", "execute", "verify", "review"};
  return order;
}

// The one shared instance is what base::Is compares against, so callers can recognise the error
// however it was wrapped.
const base::Error& ErrLoopStopped() {
  static const base::Error e = base::Error::Sentinel("loop is stopped");
  return e;
}

const base::Error& ErrLoopCompleted() {
  static const base::Error e = base::Error::Sentinel("loop is already completed");
  return e;
}

// Wrapping with %w keeps the fixed error in the chain while the text names the loop, as in: loop
// is stopped: "p".
base::Error stoppedError(const std::string& id) { return base::Errorf("%w: %q", ErrLoopStopped(), id); }
base::Error completedError(const std::string& id) { return base::Errorf("%w: %q", ErrLoopCompleted(), id); }

base::Status validateID(const std::string& id) {
  if (IsLoopID(id)) return {};
  return base::Fail(base::Errorf("invalid loop id %q: use letters, numbers, hyphens, or underscores", id));
}

bool isPhase(std::string_view phase) {
  for (const auto& p : phaseOrder()) {
    if (p == phase) return true;
  }
  return false;
}

// The widths are minimums, not limits: tick count 2, "plan" and attempt 2 give "0003-plan-02",
// while 12344, "review" and 123 give "12345-review-123". Names therefore sort by tick only up to
// 9999.
std::string executionIDFor(int64_t tickCount, const std::string& phase, int64_t attempt) {
  return base::Sprintf("%04d-%s-%02d", tickCount + 1, phase, attempt);
}

base::Result<PhaseStep> advancePhase(const std::string& phase, bool complete) {
  // Review is the only phase where complete matters, and it closes the cycle, so it is settled
  // before the walk through the list.
  if (phase == "review") {
    if (complete) return PhaseStep{kPhaseCompleted, true};
    return PhaseStep{"plan", false};
  }
  if (phase == kPhaseCompleted) return PhaseStep{kPhaseCompleted, true};
  const auto& order = phaseOrder();
  // Stopping one short of the end keeps order[i + 1] in range. The entry left out is "review",
  // already handled above.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (order[i] == phase) return PhaseStep{order[i + 1], false};
  }
  return base::Fail(base::Errorf("unknown loop phase %q", phase));
}

base::Result<PhaseStep> advancePhaseWithRollback(const std::string& phase, bool complete,
                                                 const std::string& target) {
  if (phase == "review" && !complete) {
    // Only these two targets are honoured. Others, such as "verify", "Execute" or an empty text,
    // are no error and fall back to "plan".
    if (target == "intake" || target == "execute") return PhaseStep{target, false};
    return PhaseStep{"plan", false};
  }
  return advancePhase(phase, complete);
}

// Keys come out in the order they are set here, as ordered_json keeps insertion order. Those
// behind an if are left out when empty, false or unset, and stateFromJSON reads a missing key as
// that same value, so a field added here needs its counterpart there.
ordered_json stateToJSON(const State& s) {
  ordered_json o = ordered_json::object();
  o["id"] = s.ID;
  o["goal"] = s.Goal;
  o["pattern"] = s.Pattern;
  o["executor"] = s.Executor;
  if (!s.ExecutorBinary.empty()) o["executorBinary"] = s.ExecutorBinary;
  o["workDir"] = s.WorkDir;
  o["status"] = s.Status;
  o["phase"] = s.Phase;
  o["tickCount"] = s.TickCount;
  o["phaseAttempt"] = s.PhaseAttempt;
  o["stopRequested"] = s.StopRequested;
  if (s.SuperpowersEnabled) o["superpowersEnabled"] = true;
  if (s.OMCEnabled) o["omcEnabled"] = true;
  if (!s.LastExecutionID.empty()) o["lastExecutionId"] = s.LastExecutionID;
  if (!s.LastError.empty()) o["lastError"] = s.LastError;
  if (!s.LastOutcome.empty()) o["lastOutcome"] = s.LastOutcome;
  if (!s.NextAction.empty()) o["nextAction"] = s.NextAction;
  o["createdAt"] = timeText(s.CreatedAt);
  o["updatedAt"] = timeText(s.UpdatedAt);
  if (s.LastTickAt) o["lastTickAt"] = timeText(*s.LastTickAt);
  if (!s.LastDiffReport.empty()) o["lastDiffReport"] = s.LastDiffReport;
  if (s.VerifyExecutorSeparate) o["verifyExecutorSeparate"] = true;
  return o;
}

base::Result<State> stateFromJSON(std::string_view text) {
  TW_ASSIGN(ordered_json o, json::ParseObject(text));
  State s;
  TW_ASSIGN(s.ID, json::GetString(o, "id"));
  TW_ASSIGN(s.Goal, json::GetString(o, "goal"));
  TW_ASSIGN(s.Pattern, json::GetString(o, "pattern"));
  TW_ASSIGN(s.Executor, json::GetString(o, "executor"));
  TW_ASSIGN(s.ExecutorBinary, json::GetString(o, "executorBinary"));
  TW_ASSIGN(s.WorkDir, json::GetString(o, "workDir"));
  TW_ASSIGN(s.Status, json::GetString(o, "status"));
  TW_ASSIGN(s.Phase, json::GetString(o, "phase"));
  TW_ASSIGN(s.TickCount, json::GetInt64(o, "tickCount"));
  TW_ASSIGN(s.PhaseAttempt, json::GetInt64(o, "phaseAttempt"));
  TW_ASSIGN(s.StopRequested, json::GetBool(o, "stopRequested"));
  TW_ASSIGN(s.SuperpowersEnabled, json::GetBool(o, "superpowersEnabled"));
  TW_ASSIGN(s.OMCEnabled, json::GetBool(o, "omcEnabled"));
  TW_ASSIGN(s.LastExecutionID, json::GetString(o, "lastExecutionId"));
  TW_ASSIGN(s.LastError, json::GetString(o, "lastError"));
  TW_ASSIGN(s.LastOutcome, json::GetString(o, "lastOutcome"));
  TW_ASSIGN(s.NextAction, json::GetString(o, "nextAction"));
  TW_ASSIGN(auto created, getTime(o, "createdAt"));
  // A missing time leaves the member as State initialised it.
  if (created) s.CreatedAt = *created;
  TW_ASSIGN(auto updated, getTime(o, "updatedAt"));
  if (updated) s.UpdatedAt = *updated;
  // LastTickAt is optional itself and takes the result whole, so a loop that never ticked stays
  // distinct from one with a zero time.
  TW_ASSIGN(s.LastTickAt, getTime(o, "lastTickAt"));
  TW_ASSIGN(s.LastDiffReport, json::GetString(o, "lastDiffReport"));
  TW_ASSIGN(s.VerifyExecutorSeparate, json::GetBool(o, "verifyExecutorSeparate"));
  return s;
}

ordered_json heartbeatToJSON(const Heartbeat& h) {
  ordered_json o = ordered_json::object();
  o["id"] = h.ID;
  o["status"] = h.Status;
  o["phase"] = h.Phase;
  o["tickCount"] = h.TickCount;
  o["updatedAt"] = timeText(h.UpdatedAt);
  return o;
}

// The order of the keys is the order in the log line; appendEvent writes this without indentation.
ordered_json eventToJSON(const Event& e) {
  ordered_json o = ordered_json::object();
  o["time"] = timeText(e.Time);
  o["type"] = e.Type;
  o["message"] = e.Message;
  o["status"] = e.Status;
  o["phase"] = e.Phase;
  o["tickCount"] = e.TickCount;
  return o;
}

base::Status writeJSONAtomic(const std::string& path, const ordered_json& value) {
  // Serves the parent of whatever path is given. Callers in this file have already run
  // ensureLoopDir, which is the step that refuses links.
  if (auto st = base::MkdirAll(base::Dir(path), kDirMode); !st) {
    return base::Fail(base::Errorf("create directory for %s: %w", path, st.error()));
  }
  // The temporary file lies beside the target and is removed on every
  // failure; a link planted at the target's name is replaced, never followed.
  // Nothing is flushed to stable storage: the rename alone keeps a killed
  // writer from leaving a part of a file; only a crash of the whole machine
  // can lose a change.
  auto st =
      json::WriteArtifact(path, value, {.mode = kPrivateFileMode, .durability = base::Durability::Unsynced});
  if (!st) {
    // A failed write carries the system's error number; a value that cannot
    // be marshalled does not, and keeps its own "marshal <name>" text.
    if (st.error().Errno() == 0) return st;
    return base::Fail(base::Errorf("replace %s: %w", path, st.error()));
  }
  return {};
}

// The time is taken from the state, not from the clock, so the event and state.json carry the same
// moment. Callers must set UpdatedAt, status and phase before calling this.
Event eventFor(const State& s, std::string type, std::string message) {
  Event e;
  e.Time = s.UpdatedAt;
  e.Type = std::move(type);
  e.Message = std::move(message);
  e.Status = s.Status;
  e.Phase = s.Phase;
  e.TickCount = s.TickCount;
  return e;
}

// The state directory and the part below it are passed separately, because the refusal of links
// applies only to the second.
base::Status ensureLoopDir(const Manager& m, const std::string& id, std::string_view sub) {
  return base::MkdirAllNoFollow(m.StateDir, sub.empty() ? id : base::Join(id, sub), kDirMode);
}

// events.jsonl is absent because it is appended to in place and has no temporary file.
const std::vector<std::string>& atomicallyWrittenLoopFiles() {
  static const std::vector<std::string> names = {"state.json", "heartbeat.json", "stop.request", ".lock", ".runner"};
  return names;
}

base::Status save(const Manager& m, const std::string& id, const State& s) {
  if (auto st = ensureLoopDir(m, id); !st) {
    return base::Fail(base::Errorf("create loop directory: %w", st.error()));
  }
  return writeJSONAtomic(m.statePath(id), stateToJSON(s));
}

base::Status writeHeartbeat(const Manager& m, const std::string& id, const State& s) {
  // Filled by position, so the values must follow the order of Heartbeat's members.
  Heartbeat h{s.ID, s.Status, s.Phase, s.TickCount, s.UpdatedAt};
  if (auto st = ensureLoopDir(m, id); !st) {
    return base::Fail(base::Errorf("create directory for %s: %w", m.heartbeatPath(id), st.error()));
  }
  return writeJSONAtomic(m.heartbeatPath(id), heartbeatToJSON(h));
}

base::Status appendEvent(const Manager& m, const std::string& id, const Event& e) {
  if (auto st = ensureLoopDir(m, id); !st) {
    return base::Fail(base::Errorf("create loop directory: %w", st.error()));
  }
  // Never blocks on a FIFO and never follows a link planted at the name.
  auto file = base::AppendFile::Open(m.eventsPath(id), kEventsFileMode, kEventsFileLimit);
  if (!file) return base::Fail(base::Errorf("open events log: %w", file.error()));
  // Without indentation the event is a single line: a newline inside a message is escaped by JSON
  // and cannot break the log into false lines.
  auto line = json::Marshal(eventToJSON(e), {.indent = false, .escapeHTML = true});
  if (!line) return base::Fail(base::Errorf("marshal event: %w", line.error()));
  line->push_back('\n');
  // One write per line, so lines of concurrent appenders never interleave.
  if (auto st = file->Write(*line); !st) return base::Fail(base::Errorf("write event: %w", st.error()));
  return {};
}

base::Status persist(const Manager& m, const std::string& id, const State& s, const Event& e) {
  // A failure here ends the call before the heartbeat or the log is touched, so neither can report
  // a state that was not stored.
  TW_TRY(save(m, id, s));
  (void)writeHeartbeat(m, id, s);
  (void)appendEvent(m, id, e);
  return {};
}

base::Result<State> loadState(const Manager& m, const std::string& id) {
  // A regular file of bounded size: a FIFO or a device in its place is an
  // error naming it, never a hang or an endless read.
  auto text = base::ReadRegularFile(m.statePath(id), kStateFileLimit);
  if (!text) {
    // Only a missing file means "not found"; a refused or unreadable one keeps its own error, so
    // it is not mistaken for a loop that was never made.
    if (base::IsNotExist(text.error())) return base::Fail(base::Errorf("loop %q not found", id));
    return base::Fail(base::Errorf("read loop state: %w", text.error()));
  }
  auto s = stateFromJSON(*text);
  if (!s) return base::Fail(base::Errorf("parse loop state for %q: %w", id, s.error()));
  return s;
}

base::Result<State> loadStateChecked(const Manager& m, const std::string& id) {
  TW_ASSIGN(State s, loadState(m, id));
  // Catches a state file that lies under another loop's name, for example a directory copied from
  // "b" to "a". A file without an id decodes to an empty one and fails here too.
  if (s.ID != id) return base::Fail(base::Errorf("loop %q failed identity check", id));
  return s;
}

// Does not look at the loop's state, and makes the loop directory if there is none. A second
// request replaces the first.
base::Status requestStop(const Manager& m, const std::string& id) {
  ordered_json o = ordered_json::object();
  o["id"] = id;
  o["requestedAt"] = timeText(base::Now());
  if (auto st = ensureLoopDir(m, id); !st) {
    return base::Fail(base::Errorf("create directory for %s: %w", m.stopSignalPath(id), st.error()));
  }
  return writeJSONAtomic(m.stopSignalPath(id), o);
}

bool hasStopSignal(const Manager& m, const std::string& id) {
  // Only the presence of the file counts; the id and time inside are not read.
  return base::Stat(m.stopSignalPath(id)).has_value();
}

void removeStopSignal(const Manager& m, const std::string& id) { (void)base::Remove(m.stopSignalPath(id)); }

std::string resumeHint(const std::string& id) { return "Run 'tarnwick loop resume " + id + "' to continue."; }

base::Result<State> applyStopRequestLocked(const Manager& m, const std::string& id, State s) {
  // A completed loop keeps its state and gets no event. The request is still removed, or it would
  // come up again at each later operation.
  if (s.Status == kStatusCompleted) {
    removeStopSignal(m, id);
    return base::Fail(completedError(id));
  }
  s.Status = kStatusStopped;
  s.StopRequested = true;
  // Set before eventFor is called below, which copies this time into the event.
  s.UpdatedAt = base::Now();
  s.LastOutcome = "Loop stop request acknowledged.";
  s.NextAction = resumeHint(id);
  // On failure stop.request stays, so the next operation applies it again.
  TW_TRY(persist(m, id, s, eventFor(s, kEventStopped, s.LastOutcome)));
  // Removed only after the stopped state is on disk. A process killed between the two steps leaves
  // the request behind, and applying it again gives the same stopped state.
  removeStopSignal(m, id);
  return s;
}

// ---------------------------------------------------------------------------
// Paths of a loop directory.

std::string Manager::loopDir(const std::string& id) const { return base::Join(StateDir, id); }
// These members only join text and check nothing, so an id must have passed validateID for the
// result to stay inside StateDir.
std::string Manager::statePath(const std::string& id) const { return base::Join(StateDir, id, "state.json"); }
std::string Manager::stopSignalPath(const std::string& id) const {
  return base::Join(StateDir, id, "stop.request");
}
std::string Manager::runnerLeasePath(const std::string& id) const { return base::Join(StateDir, id, ".runner"); }
std::string Manager::eventsPath(const std::string& id) const { return base::Join(StateDir, id, "events.jsonl"); }
std::string Manager::heartbeatPath(const std::string& id) const {
  return base::Join(StateDir, id, "heartbeat.json");
}
std::string Manager::executionsRoot(const std::string& id) const {
  return base::Join(StateDir, id, "artifacts", "executions");
}
std::string Manager::executionDir(const std::string& id, const std::string& executionID) const {
  return base::Join(executionsRoot(id), executionID);
}

}  // namespace tarnwick::loop
