#include "claudehome/claudehome.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/dirs.h"
#include "base/paths.h"

namespace tarnwick::claudehome {

namespace {

struct processState {
  std::mutex mu;
  std::string claudeDirInUse;
  std::vector<std::string> workDirs;
};

processState& state() {
  static processState s;
  return s;
}

}  // namespace

bool ClaudeConfigDirSet() {
  const char* v = std::getenv(kClaudeConfigDirVar);
  return v != nullptr && *v != '\0';
}

std::string ClaudeDir(std::string_view given) {
  if (!given.empty()) return std::string(given);
  if (ClaudeConfigDirSet()) {
    // A relative value names a place under the current directory; the
    // tool's children run in other directories, so it is made absolute here.
    const std::string v = std::getenv(kClaudeConfigDirVar);
    auto abs = base::Abs(v);
    return abs ? *abs : base::Clean(v);
  }
  std::string home = base::HomeDir();
  if (home.empty()) return "";
  return base::Join(home, ".claude");
}

void SetClaudeDirInUse(std::string dir) {
  std::lock_guard lock(state().mu);
  state().claudeDirInUse = std::move(dir);
}

std::string ClaudeDirInUse() {
  std::lock_guard lock(state().mu);
  return state().claudeDirInUse;
}

std::string OwnSettingsPath() {
  // Claude Code's own settings, whatever --claude-dir a command was given.
  const std::string own = ClaudeDir();
  if (own.empty()) return "";
  return base::Join(own, "settings.json");
}

std::vector<std::string> UserSettingsFiles(const std::string& claudeDir) {
  // claude reads the settings it is handed and, beside them, always those of
  // its own directory: a secret of either may come back in its output.
  std::vector<std::string> files;
  const std::string own = ClaudeDir();
  const std::string inUse = claudeDir.empty() ? own : claudeDir;
  if (!inUse.empty()) files.push_back(base::Join(inUse, "settings.json"));
  if (!own.empty() && own != inUse) {
    auto a = base::Abs(inUse);
    if (!a || *a != own) files.push_back(base::Join(own, "settings.json"));
  }
  return files;
}

std::vector<std::string> ProjectSettingsFiles(const std::string& dir) {
  return {base::Join(dir, ".claude", "settings.json"), base::Join(dir, ".claude", "settings.local.json")};
}

void AddWorkDir(std::string_view dir) {
  auto abs = base::Abs(dir.empty() ? std::string_view(".") : dir);
  if (!abs) return;  // no current directory: nothing claude could read there either
  std::lock_guard lock(state().mu);
  auto& dirs = state().workDirs;
  if (std::find(dirs.begin(), dirs.end(), *abs) == dirs.end()) dirs.push_back(std::move(*abs));
}

std::vector<std::string> WorkDirs() {
  std::lock_guard lock(state().mu);
  return state().workDirs;
}

std::string MCPConfigPath(const std::string& claudeDir) {
  const std::string dir = base::Clean(claudeDir);
  // Claude Code keeps the user file of its default directory beside it, in
  // the home directory, and reads it there only while CLAUDE_CONFIG_DIR is
  // unset; any other Claude directory holds its own.
  const std::string home = base::HomeDir();
  if (!home.empty() && !ClaudeConfigDirSet()) {
    auto absHome = base::Abs(home);
    if (absHome) {
      // The Claude directory may be named through a link (or be one): the
      // home directory's is the one it leads to.
      const std::string own = base::Join(*absHome, ".claude");
      auto realOwn = base::ResolvedPath(own);
      auto realDir = base::ResolvedPath(dir);
      if (own == dir || (realOwn && realDir && *realOwn == *realDir)) return base::Join(*absHome, ".claude.json");
    }
  }
  return base::Join(dir, ".claude.json");
}

const std::vector<std::string>& ProviderEnvNames() {
  static const std::vector<std::string> names = {
      "ANTHROPIC_BASE_URL", "ANTHROPIC_API_URL",   "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
      "ANTHROPIC_MODEL",    "CLAUDE_MODEL",        "DEEPSEEK_API_KEY",  "DEEPSEEK_AUTH_TOKEN",
      "DEEPSEEK_BASE_URL",  "DEEPSEEK_API_URL",    "DEEPSEEK_MODEL",    "GLM_API_KEY",
      "GLM_AUTH_TOKEN",     "GLM_BASE_URL",        "GLM_API_URL",       "GLM_MODEL",
      "BIGMODEL_API_KEY",   "BIGMODEL_BASE_URL",   "BIGMODEL_MODEL",    "ZHIPUAI_API_KEY",
      "ZHIPUAI_BASE_URL",   "ZHIPUAI_MODEL",       "ZHIPU_API_KEY",     "ZHIPU_BASE_URL",
      "ZHIPU_MODEL",
  };
  return names;
}

std::string ToolDir(const std::string& claudeDir) { return base::Join(claudeDir, "tarnwick"); }

std::string InstallLockPath(const std::string& claudeDir) { return base::Join(ToolDir(claudeDir), "install.lock"); }

base::Redactor StandardRedactor() { return StandardRedactor(ClaudeDirInUse()); }

base::Redactor StandardRedactor(const std::string& claudeDir) {
  base::Redactor r = base::Redactor::FromEnvironment();
  for (const std::string& file : UserSettingsFiles(claudeDir)) r.AddSettingsFile(file);
  for (const std::string& dir : WorkDirs()) {
    for (const std::string& file : ProjectSettingsFiles(dir)) r.AddSettingsFile(file);
  }
  return r;
}

}  // namespace tarnwick::claudehome
