/*
 * Condenses the workers' answers from a brainstorm probe into one summary and renders the whole
 * report as JSON and Markdown. summarizeBrainstormProbe merges the workers' lists in order,
 * without repeats and up to a limit; the formatters then read the finished report and change
 * nothing. writeBrainstormProbeArtifact puts both forms side by side in the skill's
 * ".tarnwick/brainstorm" directory. The worker and summary forms of toJSON also serve the
 * generation manifest, so a change to their keys shows in both records.
 */
#include "generate/records/probe_report.h"

#include <set>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"

namespace tarnwick::generate {

namespace {

using base::json::ordered_json;

// Applies to each summary list as a whole, not to each worker's share of it.
constexpr size_t kSummaryLimit = 8;

}  // namespace

ordered_json toJSON(const BrainstormProbeWorker& w) {
  ordered_json o = ordered_json::object();
  o["role"] = w.Role;
  o["passed"] = w.Passed;
  o["duration_millis"] = w.DurationMillis;
  base::json::PutText(o, "error", w.Error);
  base::json::PutList(o, "artifacts", w.Artifacts);
  base::json::PutList(o, "commands", w.Commands);
  base::json::PutList(o, "findings", w.Findings);
  base::json::PutList(o, "assumptions", w.Assumptions);
  base::json::PutList(o, "open_questions", w.OpenQuestions);
  base::json::PutList(o, "recommendations", w.Recommendations);
  return o;
}

ordered_json toJSON(const BrainstormProbeSummary& s) {
  ordered_json o = ordered_json::object();
  base::json::PutText(o, "validated_understanding", s.ValidatedUnderstanding);
  base::json::PutText(o, "recommended_approach", s.RecommendedApproach);
  base::json::PutList(o, "key_requirements", s.KeyRequirements);
  base::json::PutList(o, "risks", s.Risks);
  base::json::PutList(o, "open_questions", s.OpenQuestions);
  base::json::PutList(o, "acceptance_checks", s.AcceptanceChecks);
  return o;
}

ordered_json toJSON(const BrainstormProbeReport& r) {
  ordered_json o = ordered_json::object();
  o["schema"] = r.Schema;
  o["skill_name"] = r.SkillName;
  o["description"] = r.Description;
  base::json::PutText(o, "probe_dir", r.ProbeDir);
  o["started_at"] = base::FormatRFC3339Nano(r.StartedAt);
  o["completed_at"] = base::FormatRFC3339Nano(r.CompletedAt);
  o["duration_millis"] = r.DurationMillis;
  // Written even when empty, as [], unlike the lists inside a worker.
  ordered_json workers = ordered_json::array();
  for (const auto& w : r.Workers) workers.push_back(toJSON(w));
  o["workers"] = std::move(workers);
  o["summary"] = toJSON(r.Summary);
  if (!r.RawOutputs.empty()) {
    ordered_json raw = ordered_json::object();
    for (const auto& [role, text] : r.RawOutputs) raw[role] = text;  // std::map: sorted
    o["raw_outputs"] = std::move(raw);
  }
  return o;
}

// Entries already in the list count towards the limit and as seen. With {"a"}, items {" a ", "",
// "b", "c"} and a limit of 2, the trimmed "a" is a repeat, the blank is skipped, "b" fills the
// list and "c" is not looked at.
std::vector<std::string> appendUniqueLimited(std::vector<std::string> list,
                                             const std::vector<std::string>& items, size_t limit) {
  std::set<std::string> seen(list.begin(), list.end());
  for (const auto& item : items) {
    if (list.size() >= limit) break;
    std::string t(base::TrimSpace(item));
    if (t.empty() || seen.count(t)) continue;
    seen.insert(t);
    list.push_back(std::move(t));
  }
  return list;
}

// Unlike appendUniqueLimited it keeps repeats, and a cap of 0 or less means no limit. Blanks do
// not use up the cap: {" a ", "", "a"} with a cap of 2 gives {"a", "a"}.
std::vector<std::string> normalizeList(const std::vector<std::string>& list, int cap) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (cap > 0 && out.size() >= static_cast<size_t>(cap)) break;
    std::string t(base::TrimSpace(item));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The order of the workers matters: the first to offer a finding or a recommendation supplies the
// headline, and earlier workers fill the limited lists first.
BrainstormProbeSummary summarizeBrainstormProbe(const std::vector<BrainstormProbeWorker>& workers) {
  BrainstormProbeSummary s;
  for (const auto& w : workers) {
    if (s.ValidatedUnderstanding.empty() && !w.Findings.empty()) s.ValidatedUnderstanding = w.Findings.front();
    if (s.RecommendedApproach.empty() && !w.Recommendations.empty()) {
      s.RecommendedApproach = w.Recommendations.front();
    }
    // Findings are read as requirements, assumptions as risks and commands as acceptance checks.
    // The list is moved in and assigned back, which saves copying it for each worker.
    s.KeyRequirements = appendUniqueLimited(std::move(s.KeyRequirements), w.Findings, kSummaryLimit);
    s.Risks = appendUniqueLimited(std::move(s.Risks), w.Assumptions, kSummaryLimit);
    s.OpenQuestions = appendUniqueLimited(std::move(s.OpenQuestions), w.OpenQuestions, kSummaryLimit);
    s.AcceptanceChecks = appendUniqueLimited(std::move(s.AcceptanceChecks), w.Commands, kSummaryLimit);
  }
  // The stock sentences go in only after the loop; set earlier, they would make the field
  // non-empty and shut out a later worker's real finding.
  if (s.ValidatedUnderstanding.empty()) s.ValidatedUnderstanding = "快速需求探测已完成，但没有形成简短结论。";
  if (s.RecommendedApproach.empty()) s.RecommendedApproach = "在 intake 和规划阶段结合原始描述与 probe 证据继续推进。";
  return s;
}

// Shows at most one open question, the first, to keep the message short.
std::string BrainstormProbeReport::ProgressSummary() const {
  if (Summary.ValidatedUnderstanding.empty()) return "快速 brainstorm probe 已完成。";
  if (Summary.OpenQuestions.empty()) return Summary.ValidatedUnderstanding;
  return base::Sprintf("%s 待确认问题：%s", Summary.ValidatedUnderstanding, Summary.OpenQuestions.front());
}

void writeMarkdownList(std::string& out, const std::string& title, const std::vector<std::string>& list) {
  // Returns before the title, so an empty list leaves no bare heading behind.
  if (list.empty()) return;
  out += base::Sprintf("\n%s:\n", title);
  for (const auto& item : list) out += base::Sprintf("- %s\n", item);
}

// A shorter view than the JSON: a worker's artifacts and duration and the raw outputs do not
// appear here, and assumptions show only as merged risks in the summary.
std::string formatBrainstormProbeMarkdown(const BrainstormProbeReport& r) {
  std::string out = "# 快速 Brainstorm Probe\n\n";
  out += base::Sprintf("- Skill：%s\n", r.SkillName);
  out += base::Sprintf("- 耗时：%dms\n", r.DurationMillis);
  out += base::Sprintf("- Probe 目录：%s\n\n", r.ProbeDir);
  out += "## 摘要\n\n";
  out += base::Sprintf("- 理解：%s\n", r.Summary.ValidatedUnderstanding);
  out += base::Sprintf("- 建议方案：%s\n", r.Summary.RecommendedApproach);
  writeMarkdownList(out, "需求", r.Summary.KeyRequirements);
  writeMarkdownList(out, "风险 / 假设", r.Summary.Risks);
  writeMarkdownList(out, "待确认问题", r.Summary.OpenQuestions);
  writeMarkdownList(out, "验收检查", r.Summary.AcceptanceChecks);
  out += "\n## Worker 证据\n";
  for (const auto& w : r.Workers) {
    out += base::Sprintf("\n### %s\n\n", w.Role);
    out += base::Sprintf("- 通过：%t\n", w.Passed);
    if (!w.Error.empty()) out += base::Sprintf("- 错误：%s\n", w.Error);
    writeMarkdownList(out, "发现", w.Findings);
    writeMarkdownList(out, "建议", w.Recommendations);
    writeMarkdownList(out, "待确认问题", w.OpenQuestions);
    writeMarkdownList(out, "检查命令", w.Commands);
  }
  return out;
}

base::Status writeBrainstormProbeArtifact(const std::string& skillDir, const BrainstormProbeReport& r) {
  const std::string dir = base::Join(skillDir, ".tarnwick", "brainstorm");
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Fail(base::Errorf("create brainstorm artifact dir: %w", st.error()));
  }
  auto text = base::json::Marshal(toJSON(r), {.indent = true, .finalNewline = true});
  if (!text) return base::Fail(base::Errorf("marshal brainstorm probe report: %w", text.error()));
  // The JSON goes first, so if the Markdown write fails, the fuller form is already on disk
  // although the call returns an error.
  if (auto st = base::WriteFile(base::Join(dir, "probe.json"), *text, 0644); !st) {
    return base::Fail(base::Errorf("write brainstorm probe json: %w", st.error()));
  }
  if (auto st = base::WriteFile(base::Join(dir, "probe.md"), formatBrainstormProbeMarkdown(r), 0644); !st) {
    return base::Fail(base::Errorf("write brainstorm probe markdown: %w", st.error()));
  }
  return {};
}

}  // namespace tarnwick::generate
