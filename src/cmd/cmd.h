// The command layer: the entry point and what every command handler shares.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.h"
#include "i18n/i18n.h"

namespace tarnwick::cmd {

// Runs the command line and returns the process exit status: 0 on success,
// 1 after a command failed (the parser has printed "Error: <message>" and the
// usage, then the message is printed once more), or the status a handler
// chose to end with (2 from the harness check). A failed write to standard
// output fails every command: "Error: write /dev/stdout: <reason>" and
// status 1 (a handler's own non-zero status is kept).
int Execute(int argc, char** argv);

// The build version text ("0.13.38-beta.6"); "tarnwick version <Version>",
// or "tarnwick version dev" when empty.
std::string_view Version();
std::string VersionString();

// The catalogue text of key in the display language (i18n::T); every handler
// prints through it.
template <typename... A>
std::string tr(std::string_view key, const A&... args) {
  return i18n::T(key, args...);
}

// text with secret values masked (claudehome::StandardRedactor): what a handler
// prints from a run — claude's output, a description, an error text — goes
// through it.
std::string masked(std::string_view text);

// The value of cmd's --claude-dir, made the Claude directory whose settings
// feed the masking of this process (claudehome::SetClaudeDirInUse) when it is set.
std::string useClaudeDirFlag(cli::Command& cmd);

// The process-wide --verbose switch, read at the moment a handler prints.
bool Verbose();

// The assembled command tree (built once, on first use, without touching
// files or the environment); tests may inspect it.
cli::Command& RootCommand();
// The same root as built so far: Execute adds only the family that the
// command line names (the whole tree for help, completion and unknown words).
cli::Command& BuiltRoot();

}  // namespace tarnwick::cmd
