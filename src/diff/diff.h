// The diff report: the verdict on a skill's output that test skills and the
// evaluator write as diff-report.json.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::diff {

// Report files larger than this are refused when read.
inline constexpr size_t kMaxReportBytes = 64 << 20;

// One finding. Severity is "critical", "warning" or "info"; other values are
// kept as read and count only toward the total.
struct DiffItem {
  std::string Location;  // "location"
  std::string Type;      // "type": content_loss, format_drift, encoding, structure, custom
  std::string Severity;  // "severity"
  std::string Expected;  // "expected"
  std::string Actual;    // "actual"
};

struct DiffReport {
  double Score = 0;             // "score": meant to lie in [0, 1]; not range-checked
  std::vector<DiffItem> Diffs;  // "diffs"
  std::string Summary;          // "summary"

  // Findings whose severity is exactly "critical".
  int CriticalCount() const;
  // Score >= threshold. The caller supplies the threshold; there is no default.
  bool PassesThreshold(double threshold) const;
  // One line in the response language, without a line break:
  //   score=0.95 diffs=2 (critical=0 warning=1 info=1): <summary>
  std::string FormatSummary() const;
};

// Decodes a report leniently (keys matched without regard to letter case,
// unknown keys ignored, missing ones left empty). Errors:
// "parse diff report JSON: <decoder error>".
base::Result<DiffReport> Parse(std::string_view bytes);
// Parse of the file's bytes; "read diff report: <error>" when it cannot be read.
base::Result<DiffReport> ParseFile(const std::string& path);

}  // namespace tarnwick::diff
