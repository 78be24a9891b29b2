// What the tool knows of Claude Code's own files: which directory is the
// Claude directory, which settings files `claude` reads (and so whose "env"
// secrets may come back in its output), where it keeps its user-scope MCP
// servers (.claude.json), the names of the provider variables it reads, and
// where the tool keeps its own files inside a Claude directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"

namespace tarnwick::claudehome {

// The variable that moves Claude Code's own directory away from ~/.claude.
inline constexpr const char* kClaudeConfigDirVar = "CLAUDE_CONFIG_DIR";

// True when $CLAUDE_CONFIG_DIR is set and not empty.
bool ClaudeConfigDirSet();

// The Claude directory: given when it is not empty (as given); else the one
// Claude Code itself reads, $CLAUDE_CONFIG_DIR when set and not empty (made
// absolute), else <home>/.claude. Empty when nothing is given, the variable
// is unset or empty and the home directory is unknown.
std::string ClaudeDir(std::string_view given = {});

// The Claude directory a command was given (--claude-dir), for the rest of
// the process; empty (the start) means Claude Code's own alone. Its settings
// feed StandardRedactor().
void SetClaudeDirInUse(std::string dir);
std::string ClaudeDirInUse();

// <claude dir>/settings.json of Claude Code's own directory (ClaudeDir());
// empty when that is unknown.
std::string OwnSettingsPath();

// The settings.json files claude reads for a Claude directory: that of
// claudeDir, and always that of Claude Code's own directory beside it (once,
// when both are the same). An empty claudeDir means Claude Code's own alone;
// nothing is listed when that is unknown.
std::vector<std::string> UserSettingsFiles(const std::string& claudeDir);

// The project settings claude reads when it runs in dir:
// <dir>/.claude/settings.json and <dir>/.claude/settings.local.json.
std::vector<std::string> ProjectSettingsFiles(const std::string& dir);

// claude runs (or is about to run) in dir, an empty dir meaning the tool's
// current directory: from now on, for the rest of the process,
// StandardRedactor() masks the secrets of that directory's project settings
// too. Made absolute; each directory is kept once.
void AddWorkDir(std::string_view dir);
// The directories AddWorkDir was given, absolute, in the order first given.
std::vector<std::string> WorkDirs();

// The 25 provider variables (Anthropic-style, DeepSeek, GLM, BigModel,
// ZhipuAI and Zhipu base URLs, keys and models), in the order the provider
// search reads them.
const std::vector<std::string>& ProviderEnvNames();

// <claude dir>/tarnwick: the tool's own directory inside a Claude directory
// (backups, scripts, bundles, the run lock). Never reached through a link.
std::string ToolDir(const std::string& claudeDir);

// <claude dir>/tarnwick/install.lock: install, uninstall and the provider
// repair each hold it while they change the Claude directory.
std::string InstallLockPath(const std::string& claudeDir);

// The .claude.json Claude Code reads user MCP servers from for the (absolute)
// Claude directory: <home>/.claude.json for <home>/.claude while
// CLAUDE_CONFIG_DIR is unset or empty, and <dir>/.claude.json otherwise.
std::string MCPConfigPath(const std::string& claudeDir);

// The redactor of everything the tool prints, logs, writes from logs, model
// output, artefacts or options, or forwards into a prompt: the secrets of the
// process environment, of the "env" of UserSettingsFiles(claudeDir) and of
// the ProjectSettingsFiles of every directory given to AddWorkDir. The
// argument-less form reads the Claude directory of ClaudeDirInUse(). Built
// anew at each call, so it knows the environment and the files as they are
// now.
base::Redactor StandardRedactor();
base::Redactor StandardRedactor(const std::string& claudeDir);

}  // namespace tarnwick::claudehome
