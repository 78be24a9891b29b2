// The brainstorm probe: one to three claude runs in parallel, each in a role
// of its own and a scratch directory of its own, each printing one small JSON
// result block; merged into a BrainstormProbeReport (probe_report.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "generate/records/probe_report.h"

namespace tarnwick::generate {

inline constexpr const char* kBrainstormProbeBegin = "TARNWICK_BRAINSTORM_PROBE_BEGIN";
inline constexpr const char* kBrainstormProbeEnd = "TARNWICK_BRAINSTORM_PROBE_END";
inline constexpr const char* kBrainstormProbeSchema = "tarnwick.brainstorm-probe/v1";

struct BrainstormProbeOptions {
  std::string SkillName;    // required
  std::string Description;  // required
  std::string SkillDir;     // only shown in the prompt, never touched
  std::string ClaudeBin;    // required
  base::Duration Timeout{0};  // each worker's claude run; not positive: 120 s
  int64_t Workers = 0;        // below 1: 2; above 3: 3
};

struct brainstormProbeRole {
  std::string Name;
  std::string Focus;
};

// implementer, tester, requirements, in this order; N workers use the first N.
const std::vector<brainstormProbeRole>& brainstormProbeRoles();
int64_t effectiveBrainstormProbeWorkers(int64_t workers);
// The time limit of each worker's claude run: timeout when positive, else
// 120 s. (The pipeline first picks the probe's limit from the options:
// effectiveBrainstormProbeTimeout in internal.h.)
base::Duration probeWorkerTimeout(base::Duration timeout);

// The block a worker prints between the two markers.
struct brainstormProbeEnvelope {
  std::string Schema;
  std::string Role;
  bool Passed = false;
  std::vector<std::string> Artifacts;
  std::vector<std::string> Commands;
  std::vector<std::string> Findings;
  std::vector<std::string> Assumptions;
  std::vector<std::string> OpenQuestions;
  std::vector<std::string> Recommendations;
};

// A probe's outcome. With Err "all brainstorm probe workers errored" the
// report and its JSON text are complete; with a serialisation error only the
// report is; with any other error both are empty.
struct BrainstormProbeRun {
  BrainstormProbeReport Report;
  std::string JSON;  // two-space indentation, no final newline
  std::optional<base::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// Runs the workers, one thread each, in a fresh 0700 directory
// "tarnwick-brainstorm-probe-*" under $TMPDIR that is left behind.
BrainstormProbeRun runBrainstormProbe(const BrainstormProbeOptions& opts);

// One worker's record and the (masked) output of its claude run; never fails.
struct brainstormProbeWorkerRun {
  BrainstormProbeWorker Worker;
  std::string RawOutput;
};
brainstormProbeWorkerRun runBrainstormProbeWorker(const std::string& probeDir, const brainstormProbeRole& role,
                                                  base::Duration timeout, const BrainstormProbeOptions& opts);

// runBrainstormProbe with another worker in place of runBrainstormProbeWorker
// (tests). Whatever a worker throws becomes its record's error.
using brainstormProbeWorkerFunc = std::function<brainstormProbeWorkerRun(
    const std::string& probeDir, const brainstormProbeRole& role, base::Duration timeout,
    const BrainstormProbeOptions& opts)>;
BrainstormProbeRun runBrainstormProbeWith(const BrainstormProbeOptions& opts, const brainstormProbeWorkerFunc& worker);

std::string buildBrainstormProbePrompt(const std::string& roleName, const std::string& roleFocus,
                                       const std::string& roleDir, base::Duration timeout,
                                       const BrainstormProbeOptions& opts);

base::Result<brainstormProbeEnvelope> parseBrainstormProbeResult(const std::string& output,
                                                                 const std::string& roleName);

bool allBrainstormProbeWorkersErrored(const std::vector<BrainstormProbeWorker>& workers);

}  // namespace tarnwick::generate
