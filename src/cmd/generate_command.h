// The pieces of the generate command, for its handler and its tests. Each
// reads the flags of the parsed generate command it is given.
#pragma once

#include <string>

#include "base/error.h"
#include "base/writer.h"
#include "cli/cli.h"
#include "generate/generate.h"
#include "runlog/runlog.h"

namespace tarnwick::cmd {

base::Status runGenerate(cli::Command& cmd, const cli::Args& args);

// "test-skill", "legacy", "superpowers", "adversarial" or "omc"; the first
// that the flags select, in that order.
std::string selectGenerateMode(const cli::Command& cmd);

// The options every mode starts from; the mode's own fields are left to the
// mode handlers. The questions are offered only when standard input is a
// terminal.
generate::Options buildGenerateOptions(const cli::Command& cmd, const std::string& name,
                                       generate::ProgressFunc progress, const runlog::Logger& log);

// Banner, pipeline and outcome of each mode.
base::Status runGenerateTestDriven(const cli::Command& cmd, const std::string& name, const runlog::Logger& log);
base::Status runGenerateSuperpowers(const cli::Command& cmd, const std::string& name, const runlog::Logger& log);
base::Status runGenerateOMCPipeline(const cli::Command& cmd, const std::string& name, const runlog::Logger& log);
base::Status runGenerateAdversarial(const cli::Command& cmd, const std::string& name, const runlog::Logger& log);
base::Status runGenerateLegacy(const cli::Command& cmd, const std::string& name, const runlog::Logger& log);

// An empty line and "Generation log: <path>" on err, when the log exists.
void printGenerateLogPath(base::Writer& err, const runlog::Logger& log);

}  // namespace tarnwick::cmd
