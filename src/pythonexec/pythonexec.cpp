/*
 * Picks the command that starts Python 3 and keeps it for the life of the process. Command gathers
 * the override, the candidate list and probeWorks on its first call and hands them to resolve,
 * which itself reads no environment and starts no process, so another probe can be put in its
 * place.
 */
#include "pythonexec/pythonexec.h"

#include <mutex>

#include "base/context.h"
#include "base/proc.h"
#include "base/text.h"
#include "pythonexec/resolve.h"

namespace tarnwick::pythonexec {

namespace {

// The verdict travels in the exit code, so no output has to be parsed.
constexpr std::string_view kProbeProgram =
    "import sys; raise SystemExit(0 if sys.version_info[0] == 3 else 1)";

}  // namespace

const std::vector<Candidate>& defaultCandidates() {
  static const std::vector<Candidate> list = {{"python3"}, {"python"}, {"py", "-3"}};
  return list;
}

std::vector<std::string> resolve(std::string_view overrideText, const std::vector<Candidate>& candidates,
                                 const ProbeFunc& probe) {
  std::vector<std::string> words = base::Fields(base::TrimSpace(overrideText));
  if (!words.empty()) return words;
  for (const auto& c : candidates) {
    if (!c.empty() && probe(c)) return c;
  }
  return {"python3"};
}

bool probeWorks(const Candidate& candidate, std::chrono::milliseconds limit) {
  if (candidate.empty()) return false;
  auto path = base::LookPath(candidate[0]);
  if (!path) return false;

  base::Command cmd;
  cmd.Argv.push_back(*path);
  // The candidate's own arguments go before "-c": {"py", "-3"} runs as the path of py, then -3, -c
  // and the program.
  cmd.Argv.insert(cmd.Argv.end(), candidate.begin() + 1, candidate.end());
  cmd.Argv.emplace_back("-c");
  cmd.Argv.emplace_back(kProbeProgram);
  cmd.Stdin = base::StdinSource::Null();
  cmd.Ctx = base::WithTimeout(base::Context::Background(), limit);
  cmd.Kill = base::KillMode::Child;
  cmd.Grace = std::chrono::milliseconds(200);
  base::ProcResult r = base::Run(cmd);
  return r.Started && !r.TimedOut && r.ExitCode == 0 && !r.Err;
}

std::vector<std::string> Command() {
  static std::once_flag once;
  static std::vector<std::string> resolved;
  std::call_once(once, [] {
    std::string overrideText = base::Getenv("TARNWICK_PYTHON").value_or("");
    resolved = resolve(overrideText, defaultCandidates(),
                       [](const Candidate& c) { return probeWorks(c); });
  });
  // After call_once nothing writes the vector again, so concurrent callers can copy it without a
  // lock.
  return resolved;
}

}  // namespace tarnwick::pythonexec
