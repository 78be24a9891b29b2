/*
 * Gets a runnable claude binary for tests, or the reason there is none. Cheap checks of the
 * machine come first, then a binary already in the prefix is reused, and only when it is missing
 * are the registry pinged and the package installed. Each early return leaves Binary empty with
 * Failure or SkipReason set, so callers look at those two first.
 */
#include "support/claude_code.h"

#include "base/context.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "base/text.h"

namespace tarnwick::testsupport {

base::ProcResult RunLimited(std::vector<std::string> argv, std::vector<std::string> env,
                            std::chrono::seconds limit, const std::string& dir) {
  base::Command cmd;
  cmd.Argv = std::move(argv);
  cmd.Env = std::move(env);
  cmd.Dir = dir;
  cmd.Ctx = base::WithTimeout(base::Context::Background(), limit);
  cmd.Kill = base::KillMode::Group;
  return base::Run(cmd);
}

std::string Tail(const std::string& s) { return s.size() > 600 ? s.substr(s.size() - 600) : s; }

ClaudeCode RealClaudeCode(const std::string& tmpRoot) {
  ClaudeCode cc;
  auto npm = base::LookPath("npm");
  if (!npm) {
    cc.Failure = "npm is not on PATH (scripts/setup installs it)";
    return cc;
  }
  // RunLimited hands on only the variables it is given, so PATH is kept here for the runs with a
  // bare environment.
  const std::string path = base::Getenv("PATH").value_or("/usr/bin:/bin");
  // Running true in a new network namespace shows both that unshare exists and that this user may
  // use it, before anything is downloaded.
  if (RunLimited({"unshare", "-n", "true"}, {"PATH=" + path}, std::chrono::seconds(10)).ExitCode != 0) {
    cc.Failure = "unshare -n is not available here, so claude cannot be run without network";
    return cc;
  }
  // A variable set to the empty string counts as unset.
  std::string prefix = base::Getenv("TW_CLAUDE_CODE_PREFIX").value_or("");
  if (prefix.empty()) prefix = base::Join(tmpRoot, "npm");
  prefix = base::Abs(prefix).value_or(prefix);
  const std::string claude = base::Join(prefix, "node_modules", ".bin", "claude");
  if (!base::IsRegular(claude)) {
    if (!base::MkdirAll(prefix, 0755)) {
      cc.Failure = "cannot create the npm prefix " + prefix;
      return cc;
    }
    // The one reason to skip: the registry does not answer from here.
    auto ping = RunLimited({*npm, "ping", "--fetch-retries=0", "--fetch-timeout=30000"}, base::Environ(),
                           std::chrono::seconds(60));
    // Past this point the registry has answered, so a failed install is a Failure, not a skip.
    if (ping.ExitCode != 0) {
      cc.SkipReason = "the npm registry cannot be reached, so Claude Code cannot be installed (npm ping: " +
                      ping.ErrorText() + "): " + Tail(ping.Stderr);
      return cc;
    }
    auto r = RunLimited({*npm, "install", "--prefix", prefix, "--no-audit", "--no-fund",
                         "--fetch-retries=0", "--fetch-timeout=30000", "@anthropic-ai/claude-code"},
                        base::Environ(), std::chrono::seconds(180));
    if (r.ExitCode != 0 || !base::IsRegular(claude)) {
      cc.Failure = "Claude Code could not be installed from the npm registry within 3 minutes (" +
                      r.ErrorText() + "): " + Tail(r.Stderr);
      return cc;
    }
  }
  auto version = RunLimited({claude, "--version"}, {"PATH=" + path, "HOME=" + tmpRoot},
                            std::chrono::seconds(60));
  // Without a newline find gives npos, and substr then keeps the whole output.
  cc.Version = std::string(base::TrimSpace(version.Stdout.substr(0, version.Stdout.find('\n'))));
  cc.Binary = claude;
  return cc;
}

}  // namespace tarnwick::testsupport
