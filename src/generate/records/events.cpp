/*
 * Turns the milestones of a generation run into structured log records: one at the start, one at
 * the end, and a start and finish pair for each step the caller reports. Each function first tests
 * the logger, then builds a field object, then picks the level and message from the outcome. No
 * state is kept between calls, so pairing a start with its finish is up to the caller.
 */
#include "generate/records/events.h"

#include "base/text.h"

namespace tarnwick::generate {

namespace {

// The tail of a step's output kept beside the (bounded) whole.
constexpr size_t kOutputTailBytes = 4000;

}  // namespace

// A value of another kind, such as an array or a string, is dropped just as null is, so the keyed
// writes in the step and failure helpers have an object to land in.
runlog::Fields cloneFields(const runlog::Fields& fields) {
  return fields.is_object() ? fields : runlog::Fields::object();
}

void logGenerationStart(const std::string& mode, const std::string& skillDir, base::Time start, const Options& opts) {
  if (!opts.Logger) return;
  // Both durations are cut to whole seconds, so 15 minutes and 900 ms is recorded as 900.
  runlog::Fields f = {
      {"name", opts.Name},
      {"description", opts.Description},
      {"mode", mode},
      {"skill_dir", skillDir},
      {"skills_dir", opts.SkillsDir},
      {"claude_bin", opts.ClaudeBin},
      {"timeout_seconds", base::WholeSeconds(opts.Timeout)},
      {"loop_state_dir", opts.LoopStateDir},
      {"loop_max_iters", opts.LoopMaxIters},
      {"skip_verify", opts.SkipVerify},
      {"skip_brainstorm_probe", opts.SkipBrainstormProbe},
      {"brainstorm_probe_timeout_sec", base::WholeSeconds(opts.BrainstormProbeTimeout)},
      {"brainstorm_probe_workers", opts.BrainstormProbeWorkers},
      {"test_skill_enabled", opts.TestSkillEnabled},
      {"max_qa_cycles", opts.MaxQACycles},
      {"early_exit_threshold", opts.EarlyExitThreshold},
      {"force", opts.Force},
      {"omc_enabled", opts.OMCEnabled},
      {"final_gate_repair_cycles", opts.FinalGateRepairCycles},
      {"started_at", base::FormatRFC3339(start)},
  };
  opts.Logger.Info("generate.start", "generation started", f);
}

void logGenerationEnd(const Result& result, const std::string& mode, const std::optional<base::Error>& err,
                      const Options& opts) {
  if (!opts.Logger) return;
  const std::vector<std::string> failed = result.FailedStepNames();
  // A run passes only with neither a run error nor a failed step; a run with no steps at all
  // therefore passes.
  const bool passed = !err && failed.empty();
  runlog::Fields f = {
      {"name", opts.Name},
      {"mode", mode},
      {"skill_dir", result.SkillDir},
      {"passed", passed},
      {"step_count", static_cast<int64_t>(result.Steps.size())},
      {"failed_steps", runlog::Fields::array()},
  };
  // The key was set to an empty array above, so a run without failures logs [] and not null.
  for (const auto& name : failed) f["failed_steps"].push_back(name);
  // The run error is tested first: when steps failed as well, the message names the error, while
  // "failed_steps" still lists them.
  if (err) {
    f["error"] = err->Message();
    opts.Logger.Error("generate.finish", "generation finished with error", f);
  } else if (!failed.empty()) {
    opts.Logger.Error("generate.finish", "generation finished with failed steps", f);
  } else {
    opts.Logger.Info("generate.finish", "generation finished successfully", f);
  }
}

void logStepStart(const runlog::Logger& log, const std::string& step, const std::string& message,
                  const runlog::Fields& fields) {
  if (!log) return;
  runlog::Fields f = cloneFields(fields);
  f["step"] = step;
  log.Info("step.start", message, f);
}

void logStepResult(const runlog::Logger& log, const std::string& step, bool passed, const std::string& output,
                   const std::optional<base::Error>& err, const runlog::Fields& fields, int64_t wholeBytes) {
  if (!log) return;
  runlog::Fields f = cloneFields(fields);
  f["step"] = step;
  f["passed"] = passed;
  // Zero counts as a given size; only a negative one falls back to the length of the output in
  // hand.
  f["output_bytes"] = wholeBytes >= 0 ? wholeBytes : static_cast<int64_t>(output.size());
  // Blank output adds neither text key, yet its size is still recorded: " \n" gives "output_bytes"
  // 2.
  if (!base::TrimSpace(output).empty()) {
    f["output"] = output;
    // For 5000 bytes the tail starts at offset 1000; with 4000 or fewer it equals the output.
    f["output_tail"] = output.size() > kOutputTailBytes ? output.substr(output.size() - kOutputTailBytes) : output;
  }
  if (err) {
    f["error"] = err->Message();
    log.Error("step.finish", "step failed", f);
  } else {
    log.Info("step.finish", "step completed", f);
  }
}

// The event name is the caller's and no "step" key is added; the level is error even when no error
// is passed.
void logFailure(const runlog::Logger& log, const std::string& event, const std::string& message,
                const std::optional<base::Error>& err, const runlog::Fields& fields) {
  if (!log) return;
  runlog::Fields f = cloneFields(fields);
  if (err) f["error"] = err->Message();
  log.Error(event, message, f);
}

}  // namespace tarnwick::generate
