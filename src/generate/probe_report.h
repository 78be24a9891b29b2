// The brainstorm probe's records, the merge of its workers' findings, and the
// two documents it leaves in a new skill (.tarnwick/brainstorm/probe.json and
// probe.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarnwick::generate {

struct BrainstormProbeWorker {
  std::string Role;
  bool Passed = false;
  int64_t DurationMillis = 0;
  std::string Error;
  std::vector<std::string> Artifacts;
  std::vector<std::string> Commands;
  std::vector<std::string> Findings;
  std::vector<std::string> Assumptions;
  std::vector<std::string> OpenQuestions;
  std::vector<std::string> Recommendations;
};

struct BrainstormProbeSummary {
  std::string ValidatedUnderstanding;
  std::string RecommendedApproach;
  std::vector<std::string> KeyRequirements;
  std::vector<std::string> Risks;
  std::vector<std::string> OpenQuestions;
  std::vector<std::string> AcceptanceChecks;
};

struct BrainstormProbeReport {
  std::string Schema = "tarnwick.brainstorm-probe/v1";
  std::string SkillName;
  std::string Description;
  std::string ProbeDir;
  base::Time StartedAt;
  base::Time CompletedAt;
  int64_t DurationMillis = 0;
  std::vector<BrainstormProbeWorker> Workers;
  BrainstormProbeSummary Summary;
  std::map<std::string, std::string> RawOutputs;  // role -> raw output

  // One line for the run log and the progress display.
  std::string ProgressSummary() const;
};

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
