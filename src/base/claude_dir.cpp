#include "base/claude_dir.h"

#include <cstdlib>

#include "base/dirs.h"
#include "base/paths.h"

namespace tarnwick::base {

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
    auto abs = Abs(v);
    return abs ? *abs : Clean(v);
  }
  std::string home = HomeDir();
  if (home.empty()) return "";
  return Join(home, ".claude");
}

}  // namespace tarnwick::base
