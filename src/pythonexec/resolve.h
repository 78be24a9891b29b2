// Internals of the interpreter lookup, visible to its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pythonexec {

using Candidate = std::vector<std::string>;
using ProbeFunc = std::function<bool(const Candidate&)>;

// The probe list, in the order tried.
const std::vector<Candidate>& defaultCandidates();

// The command for an override text, a candidate list and a probe: the
// override's words when it holds any, else the first candidate the probe
// accepts (later ones are not probed), else "python3".
std::vector<std::string> resolve(std::string_view overrideText, const std::vector<Candidate>& candidates,
                                 const ProbeFunc& probe);

// True when the candidate is on $PATH and, run with "-c" and a one-line test
// program, exits 0 under a Python 3 within the time limit. Standard input is
// /dev/null and the output is discarded; a candidate still running at the
// limit is killed.
bool probeWorks(const Candidate& candidate, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tarnwick::pythonexec
