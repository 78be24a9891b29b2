// Internals of the harness back end, shared by its files and its tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/redact.h"
#include "base/writer.h"
#include "eval/eval.h"

namespace tarnwick::eval {

using ojson = nlohmann::ordered_json;

// ---- sandbox

// The embedded runner program.
std::string_view runnerScript();

// A runner line, with its line end, must fit in this many bytes.
inline constexpr size_t kMaxRunnerLine = 8u << 20;

// The runner's environment: environ whole with Unsafe, else the entries of
// the allow-list names (exact case) in environ's order; then ExtraEnv.
std::vector<std::string> buildEnv(const SandboxOptions& options, const std::vector<std::string>& environ);

// How long Close waits for the runner before killing it (10 seconds; tests
// shorten it).
std::chrono::milliseconds closeWait();
void setCloseWaitForTesting(std::chrono::milliseconds wait);

// True for a wait status that stands for an exit status (any value) or for
// the kill signal.
bool isExitError(int waitStatus);

// A line of the runner's standard error longer than this goes to the screen
// in pieces (each ended by a line feed), so a harness that never ends a line
// cannot make the tool hold it all.
inline constexpr size_t kMaxStderrLine = 64u << 10;

// The runner's standard error on its way to the screen: cut into lines, each
// masked and written as soon as its line feed arrives. A line over
// kMaxStderrLine (or twice the longest secret, if that is more) is written up
// to a place where no secret is cut (Redactor::SafeCut). Finish writes an
// unfinished last line, with a line feed. Write errors are ignored.
class StderrLines {
 public:
  // Without a redactor, claudehome::StandardRedactor() is built when the first
  // byte comes, so a harness that writes nothing there costs nothing.
  explicit StderrLines(base::WriterPtr out, std::optional<base::Redactor> redactor = std::nullopt);
  void Feed(std::string_view data);
  void Finish();

 private:
  const base::Redactor& redactor();

  base::WriterPtr out_;
  std::optional<base::Redactor> redactor_;
  std::string pending_;  // the unfinished line
};

// ---- values

// A decoded JSON value as the scores hold it: every number a double, the
// members of every object sorted by key bytes.
ojson normalizeValue(const ojson& value);

// The text form labels and outputs are compared by: "<nil>", true/false, a
// text as it is, numbers in shortest form (exponent outside 1e-4..1e5),
// [a b] for arrays and map[k:v] for objects with sorted keys.
std::string textForm(const ojson& value);

// A JSON number as a double; false for every other value.
bool toFloat64(const ojson& value, double* out);

// ---- run

// The records of the suite's dataset directory: the .json and .jsonl files
// (passing the include filter) in name order, subdirectories not entered.
base::Result<std::vector<ojson>> loadDataset(const Suite& suite);

// The sample: with 0 < samples < size, the records shuffled when seed is not
// 0 (Fisher-Yates from a generator seeded with seed), then the first samples.
void selectRecords(std::vector<ojson>& records, int64_t samples, int64_t seed);

// One dataset file: a JSON array of objects, or one object per line (blank
// lines and lines beginning with "//" skipped).
base::Result<std::vector<ojson>> readDataFile(const std::string& path);

// The trace file name of a task: every character other than A-Z, a-z, 0-9,
// "-" and "_" becomes "_", then ".jsonl".
std::string traceFileName(std::string_view taskID);

// Writes <tracesDir>/<traceFileName(taskID)>: one compact line per trace
// entry, or one summary line {"metrics","output","task_id"}; "<>&" as they are.
// The file is replaced atomically: a link, FIFO or hard link at its name is
// replaced, never written through.
base::Status writeTrace(const std::string& tracesDir, const std::string& taskID, const SandboxResult& result);

// Indented JSON with "<>&" escaped and no final line feed, mode 0644,
// replaced atomically (a link at path is replaced, not followed).
base::Status writeJSON(const std::string& path, const ojson& value);

// ---- store

base::Result<CandidateRecord> loadCandidate(const std::string& dir);

// The candidates that no other one (with a different metadata id)
// dominates, in input order. Every input must be scored.
std::vector<CandidateRecord> paretoFilter(const std::vector<CandidateRecord>& candidates);

// "--- a\n+++ b\n" and a "- x" / "+ y" pair for every position at which the
// lines differ.
std::string unifiedDiff(std::string_view a, std::string_view b, std::string_view labelA, std::string_view labelB);

// ---- files

// A time member of obj: RFC 3339 text; missing or null leaves out unchanged.
base::Status getTime(const ojson& obj, std::string_view name, base::Time* out);

}  // namespace tarnwick::eval
