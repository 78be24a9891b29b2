// The real Claude Code for checks against it: installed from the npm
// registry into a prefix kept in the build tree (TW_CLAUDE_CODE_PREFIX) or a
// temporary one, and only ever run inside `unshare -n`.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/proc.h"

namespace tarnwick::testsupport {

struct ClaudeCode {
  std::string Binary;  // empty when it cannot be used here
  std::string SkipReason;
  std::string Version;  // first line of `claude --version`
};

// Finds npm and `unshare -n`, installs Claude Code when the prefix lacks it
// (up to 3 minutes), and reads its version. tmpRoot is used for a prefix when
// TW_CLAUDE_CODE_PREFIX is unset.
ClaudeCode RealClaudeCode(const std::string& tmpRoot);

// Runs argv with exactly env, in dir, killing its process group after limit.
base::ProcResult RunLimited(std::vector<std::string> argv, std::vector<std::string> env,
                            std::chrono::seconds limit, const std::string& dir = "");

// The last 600 bytes of s, for failure messages.
std::string Tail(const std::string& s);

}  // namespace tarnwick::testsupport
