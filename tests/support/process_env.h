// For in-process tests of code that reads the environment or starts children:
// a Sandbox whose home and temporary directories become the process's HOME
// and TMPDIR, with the display language pinned, for the object's lifetime.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/runner.h"

namespace tarnwick::testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Sets (or with nullopt removes) a variable until destruction.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ProcessSandbox : public Sandbox {
 public:
  explicit ProcessSandbox(const std::string& lang = "en") {
    env.set("HOME", Home());
    env.set("TMPDIR", Tmp());
    env.set("TARNWICK_LANG", lang);
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN"}) {
      env.set(name, std::nullopt);
    }
  }
  // Scripts started through "env python3" (the stand-in claude, skill entry
  // points) get the real interpreter rather than a slow shim; TARNWICK_PYTHON
  // names it too.
  void PreferRealPython() {
    std::string python = RealPython();
    if (python.empty()) return;
    const char* path = std::getenv("PATH");
    env.set("PATH", python.substr(0, python.rfind('/')) + (path ? std::string(":") + path : std::string()));
    env.set("TARNWICK_PYTHON", python);
  }
  ScopedEnv env;
};

// The stand-in claude of tests/standin.
inline std::string StandinClaude() { return std::string(kSourceDir) + "/tests/standin/claude"; }

}  // namespace tarnwick::testsupport
