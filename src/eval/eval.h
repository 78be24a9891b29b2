// Evaluation: the suite file format, and the back end that scores Python
// harness candidates.
//
// Evaluation suites: evals/*.yaml (or .yml) of a skill directory. A suite
// names the exit codes the entry point may end with, the fixture dataset it
// runs on, the arguments and environment of the run, and the checks applied
// to what the run produced. Reading fails only on unreadable files and
// undecodable YAML. Validation never fails: it returns every problem, in a
// fixed order, as a lower-case sentence headed by where it lies.
//
// Harness candidates: a directory with harness.py defining class Harness.
// A Sandbox runs one harness in one long-lived Python process and talks to it
// in newline-delimited JSON; Run scores a harness against the dataset of a
// suite; Store reads the experience store an outside optimizer keeps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "base/writer.h"

namespace tarnwick::eval {

inline constexpr std::string_view kSchema = "tarnwick.eval/v1";

// The check types, in their listed order: "file_exists", "file_contains",
// "json_array_min_items", "json_equals", "skill_eval".
const std::vector<std::string>& CheckTypes();

// Whether a key was in the file: absent, given as null (or left empty), or
// given a value.
enum class Presence { Absent, Null, Value };

// The dataset of a suite (the contract has its own record of this name).
struct Dataset {
  std::string Path;  // a directory below the skill directory
  std::vector<std::string> Include;
};

struct Command {
  // Arguments for the entry point; may hold "${input_dir}"-style placeholders.
  std::vector<std::string> Args;
  // An args list given in the file, even an empty one, differs from a
  // missing or null one.
  Presence ArgsPresence = Presence::Absent;
  std::map<std::string, std::string> Env;

  // True when the file gives args as a list (an empty list counts).
  bool HasArgs() const { return ArgsPresence == Presence::Value; }
};

struct SkillEvalConfig {
  double Threshold = 0;      // 0 to 1
  std::string OutputFormat;  // "output_format", read by nothing
  std::string Timeout;       // duration text
};

struct Check {
  std::string ID;
  std::string Type;
  std::string Path;
  std::vector<std::string> Contains;
  std::string Pointer;   // a JSON pointer
  std::string JSONPath;  // "jsonpath"
  // "equals": the YAML value as JSON (texts as strings, core-schema scalars
  // as bool, integer or float, sequences as arrays, mappings as objects in
  // file order). Null when absent or null; EqualsPresence tells those apart.
  nlohmann::ordered_json Equals;
  Presence EqualsPresence = Presence::Absent;
  std::optional<int64_t> MinItems;  // absent differs from 0
  std::string Skill;                // name of a test skill
  SkillEvalConfig Config;

  // Where in a JSON document the check looks: the trimmed Pointer when not
  // empty (its form is not examined), else JSONPath turned into a pointer.
  base::Result<std::string> ResolvePointer() const;
};

struct Suite {
  std::string Schema;
  std::string Name;
  std::string Description;
  std::string Goal;
  std::string Timeout;  // duration text
  std::vector<int64_t> ExpectedExitCodes;
  eval::Dataset Dataset;
  eval::Command Command;
  std::vector<Check> Checks;
  std::map<std::string, std::string> Metadata;

  // The rules that need no file system.
  std::vector<std::string> Validate() const;
  // Validate, then the suite timeout and the dataset directory (kept inside
  // skillDir by the containment rule).
  std::vector<std::string> ValidateInDir(std::string_view skillDir) const;
};

// The suite files of the skill directory (or of the directory holding the
// given file): entries of evals/ that are not directories and whose names end
// in .yaml or .yml in any letter case, sorted by bytes. No evals directory
// gives an empty list; any other failure "read evals directory: <cause>".
base::Result<std::vector<std::string>> Discover(std::string_view path);

// Decodes the YAML; failure: "parse eval YAML: <cause>".
base::Result<Suite> Parse(std::string_view data);

// Reads the file ("read eval file: <cause>"), then Parse.
base::Result<Suite> ParseFile(const std::string& path);

// Free forms of the methods.
std::vector<std::string> Validate(const Suite& suite);
std::vector<std::string> ValidateInDir(const Suite& suite, std::string_view skillDir);
base::Result<std::string> ResolvePointer(const Check& check);

// The subset of JSONPath made of dotted keys and numeric indexes, as a JSON
// pointer: "$" is "" (the whole document), "$.items[0].name" is
// "/items/0/name". Errors: "empty jsonpath", "unsupported jsonpath %q".
base::Result<std::string> jsonPathToPointer(std::string_view path);

// A key escaped for a JSON pointer: "~" as "~0", then "/" as "~1".
std::string pointerEscape(std::string_view key);

// ---------------------------------------------------------------------------
// Harness sandbox

// Settings of one sandbox.
struct SandboxOptions {
  // The command that starts Python, split at runs of white space into the
  // program and its leading arguments ("py -3"). Blank: pythonexec::Command().
  std::string Python3;
  // Limit of one task; zero or negative means 120 seconds.
  base::Duration TaskTimeout{0};
  // The runner gets the tool's whole environment instead of the allow-list.
  bool Unsafe = false;
  // "NAME=value" entries added to the runner's environment in both modes
  // (they win over an inherited variable of the same name).
  std::vector<std::string> ExtraEnv;
  // Where the runner's standard error goes, line by line and masked; null:
  // the tool's standard error.
  base::WriterPtr Stderr;

  // The Python command words.
  std::vector<std::string> pythonInvocation() const;
  // TaskTimeout, or 120 seconds when it is not positive.
  base::Duration taskTimeout() const;
};

// The decoded answer to one task. JSON numbers are held as doubles and
// object members sorted by key, as the scores and traces write them.
struct SandboxResult {
  std::string TaskID;
  nlohmann::ordered_json Output;   // null when the answer has none
  nlohmann::ordered_json Metrics;  // an object, or null when absent or not an object
  std::vector<nlohmann::ordered_json> Trace;  // the objects of "trace"
  // Not empty: the task failed.
  std::string Error;
};

class Sandbox;

// Writes the runner script to a private temporary file (the runner removes
// it once Python has read it; it is removed again when the runner has ended,
// on every failure and on an interrupt; its name carries the tool's pid, and
// each new sandbox first removes those of tools that are gone, which a kill
// before Python read them left behind), starts Python on it with the
// absolute harness path and the configuration ("{}" when config is null or
// empty, else compact JSON with sorted keys) and returns the running
// sandbox. The runner's standard error reaches options.Stderr line by line,
// masked. When ctx ends, the runner is killed.
base::Result<std::unique_ptr<Sandbox>> NewSandbox(const base::Context& ctx, const std::string& harnessPath,
                                                  const nlohmann::ordered_json& config = nullptr,
                                                  const SandboxOptions& options = {});

// One running runner process, owned by its maker until Close. Used from one
// thread at a time: RunTask calls one after another (each optionally followed
// by SendUpdate), then Close once. Destroying an open sandbox closes it.
//
// The runner leads its own process group and dies with the tool (it gets
// SIGKILL when the tool ends, an interrupt included). Killing it — when the
// context given to NewSandbox ends, or when Close waited in vain — kills its
// group. However the runner ends, whatever is left in its group is killed
// before the runner is reaped, so nothing a harness starts there outlives the
// sandbox, and the group is never signalled once its id may be reused. A task
// that times out leaves the runner (and what it started) running: its late
// answer is skipped by the next task, and the group goes with the runner.
class Sandbox {
 public:
  struct State;

  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Sends the task and waits for its answer: the first of the matching
  // answer, the end of the runner's output (or a read error), the task's
  // limit ("task <id> timed out after 2m0s") and the end of ctx (its error).
  // Answers with another id are skipped (late answers of earlier tasks). A
  // runner that stops reading cannot block the send beyond the task's limit.
  base::Result<SandboxResult> RunTask(const base::Context& ctx, const std::string& taskID,
                                      const nlohmann::ordered_json& data, const std::string& workdir);
  // Sends the record's label; no answer is awaited. The message is queued
  // and goes out in one write with the next task (or before the shutdown in
  // Close), so the runner reads both at once; the runner sees the same
  // messages in the same order. That write is bounded by the task limit, and
  // its failure is the next call's. Errors here: a value JSON cannot hold,
  // or a runner whose input is already closed.
  base::Status SendUpdate(const std::string& taskID, const nlohmann::ordered_json& data,
                          const nlohmann::ordered_json& label);
  // Asks the runner to stop, closes its input and waits up to 10 seconds for
  // it to exit, then kills it. The wait is for the process's exit, not for
  // the end of its output, which a process it started may hold open. An
  // error only when the runner ended neither by an exit status nor by a kill
  // ("sandbox process: signal: terminated").
  base::Status Close();

  const std::string& HarnessPath() const { return harnessPath_; }
  const std::string& ConfigJSON() const { return configJSON_; }
  const std::string& ScriptPath() const;
  // The runner's process id.
  pid_t Pid() const;

 private:
  friend base::Result<std::unique_ptr<Sandbox>> NewSandbox(const base::Context&, const std::string&,
                                                           const nlohmann::ordered_json&, const SandboxOptions&);
  Sandbox() = default;
  // Writes the queued messages to the runner, waiting for room up to limit
  // or the end of ctx; the queue is empty afterwards.
  base::Status send(const base::Context& ctx, base::Duration limit);

  SandboxOptions opts_;
  std::string harnessPath_;
  std::string configJSON_;
  std::shared_ptr<State> state_;
  // Whole messages not yet written: the updates of SendUpdate, then the task
  // of RunTask that sends them all.
  std::string queued_;
  bool closed_ = false;
};

// Runs one synthetic task through harness.py of harnessDir. Ok when the
// harness answered with a non-null output and no error.
base::Status ValidateHarness(const base::Context& ctx, const std::string& harnessDir,
                             const SandboxOptions& options = {});

// ---------------------------------------------------------------------------
// Evaluation run

struct RunOptions {
  SandboxOptions Sandbox;
  // Cap on the number of records; 0 or negative: all.
  int64_t Samples = 0;
  // Seed of the sample shuffle; 0: no shuffle.
  int64_t Seed = 0;
  // Output directory; empty: <harness dir>/eval_out.
  std::string OutDir;
  // Where warnings go (a trace that could not be written); null: stderr.
  base::WriterPtr Warnings;
};

struct TaskScore {
  std::string TaskID;
  bool Correct = false;
  nlohmann::ordered_json Output;  // null for a failed task
  nlohmann::ordered_json Label;   // null: the record has none (left out of the JSON)
  // The harness's metrics for a successful task (null when it gave no
  // object), an empty object for a failed one.
  nlohmann::ordered_json Metrics = nlohmann::ordered_json::object();
  std::string ErrorMessage;  // "error", left out when empty
};

// The result of a run and the content of scores.json.
struct RunScores {
  std::string HarnessDir;  // as the caller gave it
  std::string Suite;       // the suite's name
  base::Time Timestamp;    // when the task loop began
  int64_t SamplesTotal = 0;
  int64_t SamplesRun = 0;
  int64_t SamplesError = 0;
  double Accuracy = 0;       // "acc"
  double ContextTokens = 0;  // "ctx_tokens_mean"
  int64_t WallMsTotal = 0;
  std::vector<TaskScore> TaskScores;  // written as null when empty

  // The record in its key order, as scores.json holds it.
  nlohmann::ordered_json ToJSON() const;
};

// Decodes scores.json leniently (keys without regard to case, unknown keys
// ignored; a value of the wrong type is an error). With TaskList::Check every
// task score is checked as closely but none is kept (TaskScores stays
// empty): the summary is all a listing of many candidates needs.
enum class TaskList { Keep, Check };
base::Result<RunScores> ParseRunScores(std::string_view text, TaskList tasks = TaskList::Keep);

// Scores the harness of harnessDir against the dataset of suite: every
// selected record is one task in one sandbox; labelled answers are compared
// by their text forms and fed back with an update. Writes one trace file per
// successful task into <out>/traces and the scores to <out>/scores.json.
// suite.Dataset.Path is taken against the current directory.
base::Result<RunScores> Run(const base::Context& ctx, const std::string& harnessDir, const RunOptions& options,
                            const Suite& suite);

// ---------------------------------------------------------------------------
// Experience store

// metadata.json of a candidate.
struct CandidateMeta {
  std::string ID;
  std::string Parent;     // left out when empty
  std::string Rationale;  // left out when empty
  bool Valid = false;
  bool Invalid = false;   // overrides Valid; left out when false
  base::Time CreatedAt;   // zero when missing
};

struct CandidateRecord {
  std::string Dir;  // <store>/candidates/<name>
  CandidateMeta Meta;
  // Absent when scores.json is missing or does not decode. The store keeps
  // the summary only: TaskScores is empty.
  std::optional<RunScores> Scores;

  bool IsValid() const { return Meta.Valid && !Meta.Invalid; }
};

// The store directory: candidates/<name>/{metadata.json,scores.json,harness.py}.
// Every call reads the directory afresh.
struct Store {
  std::string Root;

  // Every candidate that loads, earliest created_at first (equal times keep
  // name order).
  base::Result<std::vector<CandidateRecord>> Candidates() const;
  // The valid scored candidates that no other one dominates on accuracy (up)
  // and context tokens (down), in creation order.
  base::Result<std::vector<CandidateRecord>> ParetoFrontier() const;
  // A positional line comparison of the two candidates' harness.py, plus the
  // score deltas when both are scored. Names are single path elements.
  base::Result<std::string> Diff(const std::string& a, const std::string& b) const;

  // The optimizer's side of the store; no command of this tool calls them.
  // MarkValid sets "valid" and clears "invalid", MarkInvalid sets "invalid",
  // both in candidates/<name>/metadata.json, keeping every other key and its
  // order. The file is replaced atomically and must be a regular file.
  base::Status MarkValid(const std::string& name) const;
  base::Status MarkInvalid(const std::string& name) const;
  // Copies the skill directory (it must hold SKILL.md) to a new
  // snapshots/<directory name>-<UTC stamp>/; only directories and regular
  // files are copied, symbolic links and special files are left out.
  base::Status SnapshotSkill(const std::string& skillDir) const;
  // Writes pareto.json: the current frontier as a list of
  // {"name", "id", "acc", "ctx_tokens"} in frontier order.
  base::Status refreshPareto() const;
};

// Opens (and creates, when missing) the store; creates <root>/candidates.
base::Result<Store> NewStore(const std::string& root);

}  // namespace tarnwick::eval
