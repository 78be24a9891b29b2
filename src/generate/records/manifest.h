// The generation manifest: .tarnwick/generation.json inside a new skill, a
// record of what one generation run produced, with which effective settings,
// from which prompt (by its hash) and which steps passed. Written once at the
// end of every run after claude has been found; nothing in the tool reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "generate/generate.h"
#include "generate/records/probe_report.h"

namespace tarnwick::generate {

inline constexpr const char* kGenerationManifestSchema = "tarnwick.generation/v1";

// One step: its name, whether it passed and the byte length of its output
// (the output itself is not stored). Also used by the improvement manifest.
struct StepManifest {
  std::string Step;
  bool Passed = false;
  int64_t OutputBytes = 0;  // "output_bytes", omitted when 0
};

// Present only when the real-task stage was switched on.
struct RealTaskManifest {
  bool Enabled = true;
  std::string InvocationWorkdir;  // omitted when empty
  std::string Workdir;            // the chosen directory, else the requested one; omitted when empty
  int64_t MaxRounds = 0;          // as configured, no default applied; omitted when 0
  int64_t TimeoutSeconds = 0;     // as configured, no default applied; omitted when 0
  bool AllowBash = false;         // always written
  bool AllowEdits = false;        // always written
};

// The real-task block of a run with these options: the chosen working
// directory when the stage picked one, else the requested one.
RealTaskManifest realTaskManifest(const Options& opts);

// The probe report without its names, directory, times and raw outputs.
struct BrainstormProbeManifest {
  std::string Schema;
  int64_t DurationMillis = 0;
  int64_t Workers = 0;  // always written
  BrainstormProbeSummary Summary;
  std::vector<BrainstormProbeWorker> WorkerResults;  // omitted when empty
};

struct GenerationManifest {
  std::string Schema = kGenerationManifestSchema;
  std::string SkillName;
  std::string Description;
  std::string Mode;
  std::string SkillDir;
  base::Time CreatedAt;
  base::Time CompletedAt;
  bool Passed = false;
  std::string PromptHash;  // omitted when empty (and below: empty, 0 or false)
  std::string ClaudeBin;
  int64_t TimeoutSeconds = 0;
  int64_t LoopMaxIters = 0;
  int64_t QACycles = 0;
  int64_t EarlyExit = 0;
  bool OMCEnabled = false;
  std::optional<RealTaskManifest> RealTask;
  std::optional<BrainstormProbeManifest> BrainstormProbe;
  std::string TestSkill;
  std::vector<StepManifest> Steps;  // [] when there is none
  std::vector<std::string> FailedSteps;
};

BrainstormProbeManifest brainstormProbeManifest(const BrainstormProbeReport& report);

// The JSON forms, keys in record order, empty optional keys left out.
base::json::ordered_json toJSON(const StepManifest& s);
base::json::ordered_json toJSON(const RealTaskManifest& m);
base::json::ordered_json toJSON(const BrainstormProbeManifest& m);
base::json::ordered_json toJSON(const GenerationManifest& m);

// 64 lower-case hexadecimal digits of the SHA-256 of the prompt; "" for "".
std::string hashPrompt(const std::string& prompt);

// A copy of the options with the mode's recorded defaults (modeTable) applied
// where a field is zero or negative.
Options effectiveManifestOptions(const std::string& mode, Options opts);

// The record from effective options; passed and failed_steps follow the
// failed-step rule. The prompt is hashed masked, as claude was sent it.
GenerationManifest buildGenerationManifest(const std::string& skillDir, const Result& result,
                                           const std::string& mode, const Options& effective,
                                           const std::string& prompt, base::Time start, base::Time completed);

// <skillDir>/.tarnwick/generation.json when skillDir is a directory, else
// <parent>/.tarnwick/generations/<base>-<stamp>.json when its parent is, else "".
std::string generationManifestPath(const std::string& skillDir, base::Time start);

// Writes the manifest (mode 0644, directories 0755). An empty skill
// directory writes nothing and is no error. The pipelines ignore the result.
base::Status writeGenerationManifest(const std::string& skillDir, const Result& result, const std::string& mode,
                                     const Options& opts, const std::string& prompt, base::Time start);

// Rewrites <skillDir>/.tarnwick/generation.json with mode "adversarial";
// nothing when the file is missing.
base::Status updateAdversarialGenerationManifest(const std::string& skillDir, const Result& result,
                                                 const Options& opts);

}  // namespace tarnwick::generate
