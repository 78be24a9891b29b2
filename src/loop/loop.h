// Persistent phase loops on disk: the loop record, the executors that do the
// work of one phase, and the manager whose operations read, change and write a
// loop's state under its cross-process markers.
//
// Nothing of a loop lives in memory between operations: each operation loads
// state.json, changes its own copy and writes it back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "base/writer.h"

namespace tarnwick::loop {

// ---------------------------------------------------------------------------
// The loop record and its files.

inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopped = "stopped";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kPhaseCompleted = "completed";

// intake, plan, execute, verify, review.
const std::vector<std::string>& phaseOrder();

// "loop is stopped" / "loop is already completed": one value each for the
// process; operations return them wrapped as "%w: %q" with the loop id.
const base::Error& ErrLoopStopped();
const base::Error& ErrLoopCompleted();

// state.json. Field order is the JSON key order.
struct State {
  std::string ID;
  std::string Goal;
  std::string Pattern;
  std::string Executor;
  std::string ExecutorBinary;  // omitted when empty
  std::string WorkDir;
  std::string Status;
  std::string Phase;
  int64_t TickCount = 0;
  int64_t PhaseAttempt = 0;
  bool StopRequested = false;  // always written
  bool SuperpowersEnabled = false;  // omitted when false
  bool OMCEnabled = false;          // omitted when false
  std::string LastExecutionID;      // omitted when empty
  std::string LastError;            // omitted when empty
  std::string LastOutcome;          // omitted when empty
  std::string NextAction;           // omitted when empty
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastTickAt;  // omitted when absent
  std::string LastDiffReport;            // omitted when empty
  bool VerifyExecutorSeparate = false;   // omitted when false
};

// heartbeat.json: copied from the State of the same write.
struct Heartbeat {
  std::string ID;
  std::string Status;
  std::string Phase;
  int64_t TickCount = 0;
  base::Time UpdatedAt;
};

// One line of events.jsonl.
struct Event {
  base::Time Time;
  std::string Type;
  std::string Message;
  std::string Status;
  std::string Phase;
  int64_t TickCount = 0;
};

// ---------------------------------------------------------------------------
// Executors.

// What one executor call is given (filled by the tick's prepare step).
struct ExecutionRequest {
  std::string LoopID;
  std::string LoopDir;
  std::string WorkDir;
  std::string Goal;
  std::string Pattern;
  std::string Phase;
  int64_t TickCount = 0;     // advancing executions before this one
  int64_t PhaseAttempt = 0;  // counting this execution (1 on the first try)
  std::string ExecutionID;   // "%04d-%s-%02d"
  std::string ExecutionDir;
  std::string StatePath;
  std::string ExecutorName;
  bool SuperpowersEnabled = false;
  bool OMCEnabled = false;
  std::string LastDiffReport;
};

// What one executor call returns beside its error. A result without Advance
// is pending: the phase runs again at the next tick.
struct ExecutionResult {
  bool Advance = false;
  bool Complete = false;
  std::string Summary;
  std::string NextAction;
  std::string RollbackTarget;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // The context carries the tick's time limit and cancellation. An error is a
  // failed execution, recorded by the tick.
  virtual base::Result<ExecutionResult> Execute(const base::Context& ctx,
                                                const ExecutionRequest& req) = 0;

  // Hooks through which the manager treats the claude executor apart without
  // needing its type: where its live standard output goes, and the program
  // it runs (empty for every other executor).
  virtual void SetLiveOutput(base::WriterPtr) {}
  virtual std::string ClaudeBinary() const { return {}; }
};
using ExecutorPtr = std::shared_ptr<Executor>;

struct ResolvedExecutor {
  std::string Name;  // "claude" or "mock"
  ExecutorPtr Exec;
};

class ExecutorResolver {
 public:
  virtual ~ExecutorResolver() = default;
  virtual base::Result<ResolvedExecutor> Resolve(const std::string& name) = 0;

  // The claude program the user named explicitly (--claude-bin), which wins
  // over the program stored in a loop's state; empty when none was named.
  // The system resolver gives its ClaudeBin.
  virtual std::string ConfiguredClaudeBin() const { return {}; }
};
using ExecutorResolverPtr = std::shared_ptr<ExecutorResolver>;

// The resolver over a configured claude path (empty: search PATH).
ExecutorResolverPtr NewSystemExecutorResolver(const std::string& claudeBin);

// The resolver that knows only the mock executor.
ExecutorResolverPtr NewStaticExecutorResolver();

// The mock: advances every phase, completes in review, starts nothing.
ExecutorPtr NewMockExecutor();

// Captured output of one claude run.
// As the program wrote it: parsed as it is, masked where it is kept.
struct commandOutput {
  std::string Stdout;
  std::string Stderr;
};

// The captured output is given also when the run failed.
struct commandResult {
  commandOutput Output;
  std::optional<base::Error> Err;
};

// Runs a program; exists so the claude executor can be handed another runner.
class commandRunner {
 public:
  virtual ~commandRunner() = default;
  virtual commandResult Run(const base::Context& ctx, const std::string& binary,
                            const std::vector<std::string>& args, const std::string& dir) = 0;
};

// Runs claude for one phase and reads its result block.
class ClaudeCLIExecutor : public Executor {
 public:
  std::string Binary;
  std::shared_ptr<commandRunner> Runner;  // none: the default runner, made on first use
  base::WriterPtr Stdout;                 // none: the process's standard output

  base::Result<ExecutionResult> Execute(const base::Context& ctx,
                                        const ExecutionRequest& req) override;
  void SetLiveOutput(base::WriterPtr w) override { Stdout = std::move(w); }
  std::string ClaudeBinary() const override { return Binary; }
};

std::shared_ptr<ClaudeCLIExecutor> NewClaudeCLIExecutor(const std::string& binary);

// ---------------------------------------------------------------------------
// The manager.

struct StartOptions {
  std::string Goal;
  std::string Pattern;   // empty: "sequential"
  std::string Executor;  // "auto", "claude", "mock" or empty
  std::string WorkDir;   // empty: the current directory
  bool SuperpowersEnabled = false;
  bool OMCEnabled = false;
  bool VerifyExecutorSeparate = false;
};

// The outcome of a manager operation. Most operations give a state or an
// error; a failed execution gives both (the state records the failure).
struct LoopResult {
  State state;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// ".claude/loops" under the current directory.
base::Result<std::string> DefaultStateDir();

class Manager {
 public:
  std::string StateDir;
  base::WriterPtr Stdout;                // none: the executor's own default
  base::Duration Timeout{0};             // zero or less: none
  ExecutorResolverPtr resolver;

  LoopResult Start(const std::string& id, StartOptions opts);
  LoopResult Load(const std::string& id);
  LoopResult Tick(const std::string& id);
  LoopResult Run(const std::string& id, int maxIterations, base::Duration interval);
  LoopResult Stop(const std::string& id);
  LoopResult Resume(const std::string& id);
  LoopResult RequestRepair(const std::string& id, const std::string& feedback,
                           const std::string& phase);

  // Paths inside a loop directory (no check, no file access).
  std::string loopDir(const std::string& id) const;
  std::string statePath(const std::string& id) const;
  std::string stopSignalPath(const std::string& id) const;
  std::string runnerLeasePath(const std::string& id) const;
  std::string eventsPath(const std::string& id) const;
  std::string heartbeatPath(const std::string& id) const;
  std::string executionsRoot(const std::string& id) const;
  std::string executionDir(const std::string& id, const std::string& executionID) const;
};

// An empty state directory means DefaultStateDir(); an absent resolver means
// the static one. Touches no file.
base::Result<std::shared_ptr<Manager>> NewManagerWithResolver(const std::string& stateDir,
                                                              ExecutorResolverPtr resolver);

}  // namespace tarnwick::loop
