// The brainstorm probe's records (defined in generate.h), the merge of its
// workers' findings, and the two documents it leaves in a new skill (.tarnwick/brainstorm/probe.json and
// probe.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "generate/generate.h"

namespace tarnwick::generate {

// The JSON forms, keys in record order (raw outputs sorted by role).
base::json::ordered_json toJSON(const BrainstormProbeWorker& w);
base::json::ordered_json toJSON(const BrainstormProbeSummary& s);
base::json::ordered_json toJSON(const BrainstormProbeReport& r);

BrainstormProbeSummary summarizeBrainstormProbe(const std::vector<BrainstormProbeWorker>& workers);
std::vector<std::string> appendUniqueLimited(std::vector<std::string> list,
                                             const std::vector<std::string>& items, size_t limit);
// Trimmed, non-blank entries in order (duplicates kept); cap > 0 stops after cap.
std::vector<std::string> normalizeList(const std::vector<std::string>& list, int cap);

std::string formatBrainstormProbeMarkdown(const BrainstormProbeReport& r);
void writeMarkdownList(std::string& out, const std::string& title, const std::vector<std::string>& list);
base::Status writeBrainstormProbeArtifact(const std::string& skillDir, const BrainstormProbeReport& r);

}  // namespace tarnwick::generate
