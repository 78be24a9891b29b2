// The generation events of the run log. Each does nothing when the log is
// absent. The step and failure helpers copy the caller's fields and add their
// own keys to the copy (overwriting a caller's key of the same name), so the
// caller's map can be reused.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "generate/generate.h"
#include "runlog/runlog.h"

namespace tarnwick::generate {

// A copy of the fields as an object (a null value gives an empty object).
runlog::Fields cloneFields(const runlog::Fields& fields);

// "generate.start" with the options as the pipeline received them.
void logGenerationStart(const std::string& mode, const std::string& skillDir, base::Time start, const Options& opts);

// "generate.finish": at level error with a run error or failed steps, else info.
void logGenerationEnd(const Result& result, const std::string& mode, const std::optional<base::Error>& err,
                      const Options& opts);

void logStepStart(const runlog::Logger& log, const std::string& step, const std::string& message,
                  const runlog::Fields& fields);

// "step.finish": the level follows the error, not passed. wholeBytes, when
// not negative, is the size of the whole output of which output keeps only
// the two ends; it is what "output_bytes" records.
void logStepResult(const runlog::Logger& log, const std::string& step, bool passed, const std::string& output,
                   const std::optional<base::Error>& err, const runlog::Fields& fields, int64_t wholeBytes = -1);

void logFailure(const runlog::Logger& log, const std::string& event, const std::string& message,
                const std::optional<base::Error>& err, const runlog::Fields& fields);

}  // namespace tarnwick::generate
