// The Claude directory the tool works on.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

// The variable that moves Claude Code's own directory away from ~/.claude.
inline constexpr const char* kClaudeConfigDirVar = "CLAUDE_CONFIG_DIR";

// True when $CLAUDE_CONFIG_DIR is set and not empty.
bool ClaudeConfigDirSet();

// The Claude directory: given when it is not empty (as given); else the one
// Claude Code itself reads, $CLAUDE_CONFIG_DIR when set and not empty (made
// absolute), else <home>/.claude. Empty when nothing is given, the variable
// is unset or empty and the home directory is unknown.
std::string ClaudeDir(std::string_view given = {});

}  // namespace tarnwick::base
