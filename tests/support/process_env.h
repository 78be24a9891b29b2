// For in-process tests of code that reads the environment or starts children:
// a Sandbox whose home and temporary directories become the process's HOME
// and TMPDIR, with the display language pinned, for the object's lifetime.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/runner.h"
#include "support/scoped_env.h"

namespace tarnwick::testsupport {

class ProcessSandbox : public Sandbox {
 public:
  explicit ProcessSandbox(const std::string& lang = "en") {
    env.Set("HOME", Home());
    env.Set("TMPDIR", Tmp());
    env.Set("TARNWICK_LANG", lang);
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN"}) {
      env.Set(name, std::nullopt);
    }
  }
  // Scripts started through "env python3" (the stand-in claude, skill entry
  // points) get the real interpreter rather than a slow shim; TARNWICK_PYTHON
  // names it too.
  void PreferRealPython() {
    std::string python = RealPython();
    if (python.empty()) return;
    const char* path = std::getenv("PATH");
    env.Set("PATH", python.substr(0, python.rfind('/')) + (path ? std::string(":") + path : std::string()));
    env.Set("TARNWICK_PYTHON", python);
  }
  ScopedEnv env;
};

// The stand-in claude of tests/standin.
inline std::string StandinClaude() { return std::string(kSourceDir) + "/tests/standin/claude"; }

}  // namespace tarnwick::testsupport
