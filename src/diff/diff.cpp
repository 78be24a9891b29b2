/*
 * Turns diff-report JSON into a DiffReport and derives the figures shown to the user. ParseFile
 * reads the bytes and hands them to Parse, which puts one common prefix on whatever decodeReport
 * reports; decodeReport in turn decodes the findings one by one. The first value of a wrong type
 * ends decoding, so a caller gets a complete report or an error, not a partial one. The counts are
 * computed from Diffs on each call, so they stay right after the list is changed.
 */
#include "diff/diff.h"

#include "base/file_read.h"
#include "base/format.h"
#include "base/json.h"
#include "claudecli/claudecli.h"

namespace tarnwick::diff {

namespace json = base::json;

namespace {

base::Result<DiffItem> decodeItem(const json::ordered_json& value, const std::string& field) {
  DiffItem item;
  // A null entry becomes a finding with empty fields. It keeps its place in the list and counts
  // toward the total, but toward no severity.
  if (value.is_null()) return item;
  if (!value.is_object()) return base::Fail(json::TypeError(value, field, "diff.DiffItem"));
  TW_ASSIGN(item.Location, json::GetString(value, "location"));
  TW_ASSIGN(item.Type, json::GetString(value, "type"));
  TW_ASSIGN(item.Severity, json::GetString(value, "severity"));
  TW_ASSIGN(item.Expected, json::GetString(value, "expected"));
  TW_ASSIGN(item.Actual, json::GetString(value, "actual"));
  return item;
}

base::Result<DiffReport> decodeReport(std::string_view bytes) {
  TW_ASSIGN(json::ordered_json root, json::ParseObject(bytes));
  DiffReport report;
  TW_ASSIGN(report.Score, json::GetDouble(root, "score"));
  TW_ASSIGN(json::ordered_json diffs, json::GetArray(root, "diffs"));
  for (size_t i = 0; i < diffs.size(); ++i) {
    TW_ASSIGN(DiffItem item, decodeItem(diffs[i], base::Sprintf("diffs[%d]", i)));
    report.Diffs.push_back(std::move(item));
  }
  TW_ASSIGN(report.Summary, json::GetString(root, "summary"));
  return report;
}

}  // namespace

int DiffReport::CriticalCount() const {
  int n = 0;
  for (const auto& d : Diffs) n += d.Severity == "critical" ? 1 : 0;
  return n;
}

bool DiffReport::PassesThreshold(double threshold) const { return Score >= threshold; }

std::string DiffReport::FormatSummary() const {
  int critical = 0, warning = 0, info = 0;
  for (const auto& d : Diffs) {
    if (d.Severity == "critical") ++critical;
    if (d.Severity == "warning") ++warning;
    if (d.Severity == "info") ++info;
  }
  const size_t total = Diffs.size();
  // The language is looked up on each call, and anything other than "en" gets the Chinese line.
  // The score is rounded for display only: 0.949 is shown as 0.95 and still fails a threshold of
  // 0.95.
  if (claudecli::DetectResponseLanguage() == "en") {
    return base::Sprintf("score=%.2f diffs=%d (critical=%d warning=%d info=%d): %s", Score, total, critical,
                         warning, info, Summary);
  }
  return base::Sprintf("分数=%.2f 差异=%d (critical=%d warning=%d info=%d)：%s", Score, total, critical, warning,
                       info, Summary);
}

base::Result<DiffReport> Parse(std::string_view bytes) {
  auto report = decodeReport(bytes);
  if (!report) return base::Fail(base::Errorf("parse diff report JSON: %w", report.error()));
  return report;
}

base::Result<DiffReport> ParseFile(const std::string& path) {
  // The size limit applies here only; Parse itself accepts bytes of any length.
  auto bytes = base::ReadRegularFile(path, kMaxReportBytes);
  if (!bytes) return base::Fail(base::Errorf("read diff report: %w", bytes.error()));
  return Parse(*bytes);
}

}  // namespace tarnwick::diff
