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
  std::string Binary;      // empty when it cannot be used here
  std::string SkipReason;  // set only when the npm registry cannot be reached
  std::string Failure;     // set when this machine lacks what the check needs
  std::string Version;     // first line of `claude --version`
};

// Finds npm and `unshare -n`, installs Claude Code when the prefix lacks it
// (up to 3 minutes), and reads its version. tmpRoot is used for a prefix when
// TW_CLAUDE_CODE_PREFIX is unset. A check fails on Failure (scripts/setup
// installs npm, so its absence is a fault) and skips on SkipReason.
ClaudeCode RealClaudeCode(const std::string& tmpRoot);

// Runs argv with exactly env, in dir, killing its process group after limit.
base::ProcResult RunLimited(std::vector<std::string> argv, std::vector<std::string> env,
                            std::chrono::seconds limit, const std::string& dir = "");

// The last 600 bytes of s, for failure messages.
std::string Tail(const std::string& s);

}  // namespace tarnwick::testsupport
