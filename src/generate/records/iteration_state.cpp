#include "generate/records/iteration_state.h"

#include <cerrno>
#include <set>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/tempname.h"
#include "base/text.h"
#include "generate/records/kit_texts.h"

namespace tarnwick::generate {

namespace {

constexpr std::string_view kStart = "<!-- tarnwick:loop-state:start -->";
constexpr std::string_view kEnd = "<!-- tarnwick:loop-state:end -->";

// The most of a kit document (STATE.md, loop-run-log.md) the tool reads.
constexpr size_t kKitDocumentLimit = 4u << 20;

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string trimLeadingNewlines(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
  return std::string(s.substr(i));
}

bool isStatusLine(std::string_view line) {
  for (std::string_view key : {"Last run:", "Status:", "Level:", "Last cycle:", "Last outcome:", "Failed steps:"}) {
    if (base::HasPrefix(line, key)) return true;
  }
  return false;
}

// The lines of the initial STATE.md region: the template's own text is
// replaced by the first update, never carried over.
const std::set<std::string>& templateLines(const std::string& skillName) {
  static thread_local std::set<std::string> lines;
  lines.clear();
  SkillLoopOptions o;
  o.Name = skillName;
  for (const auto& l : base::Split(buildInitialSkillLoopState(o), "\n")) {
    lines.insert(std::string(base::TrimSpace(l)));
  }
  return lines;
}

}  // namespace

std::string escapeTableCell(const std::string& text) {
  std::string s = base::ReplaceAll(text, "\n", " ");
  s = base::ReplaceAll(s, "|", "\\|");
  if (base::TrimSpace(s).empty()) return "-";
  return s;
}

std::string skillLoopRunLogRow(base::Time completedAt, int64_t cycle, bool passed, const std::string& failedCell,
                               size_t steps) {
  return base::Sprintf("| %s | %d | %s | %s | %d step(s) |\n", base::FormatRFC3339(completedAt),
                       cycle, passed ? "passed" : "failed", failedCell,
                       static_cast<int64_t>(steps));
}

base::Status appendSkillLoopRunLogRow(const std::string& skillDir, const std::string& skillName,
                                      const std::string& row) {
  // claude works in the skill directory: a link left in the run log's place
  // is replaced by a new run log, never appended through; a FIFO is refused.
  TW_ASSIGN(base::AppendFile file,
            base::AppendFile::Open(base::Join(skillDir, "loop-run-log.md"), 0644, kKitDocumentLimit));
  if (!file.Created()) return file.Write(row);
  SkillLoopOptions o;
  o.Name = skillName;
  return file.Write(buildInitialSkillLoopRunLog(o) + row);
}

std::string updatedSkillLoopState(const std::string& existing, const std::string& skillName,
                                  const SkillLoopStatus& status) {
  std::string text = existing;
  if (base::TrimSpace(text).empty()) {
    SkillLoopOptions o;
    o.Name = skillName;
    text = buildInitialSkillLoopState(o);
  }
  size_t start = text.find(kStart);
  size_t end = start == std::string::npos ? std::string::npos : text.find(kEnd, start + kStart.size());

  std::vector<std::string> carried;
  if (end != std::string::npos) {
    const auto& tmpl = templateLines(skillName);
    std::string region = text.substr(start + kStart.size(), end - start - kStart.size());
    for (const auto& line : base::Split(region, "\n")) {
      std::string t(base::TrimSpace(line));
      if (t.empty() || isStatusLine(t) || tmpl.count(t)) continue;
      std::string kept(line);
      if (!kept.empty() && kept.back() == '\r') kept.pop_back();
      carried.push_back(std::move(kept));
    }
  }

  std::string block = std::string(kStart) + "\n";
  block += "Last run: " + base::FormatRFC3339(status.CompletedAt) + "\n";
  block += std::string("Status: ") + (status.Passed ? "healthy" : "needs-human") + "\n";
  block += base::Sprintf("Last cycle: %d\n", status.Cycle);
  // An error text may span lines: escaped as in the run-log cell, so the
  // status block keeps one line per key.
  block += "Last outcome: " + escapeTableCell(status.Outcome) + "\n";
  block += "Failed steps: " + base::Join(status.FailedSteps, std::string_view(", ")) + "\n";
  if (!carried.empty()) {
    block += "\n";
    for (const auto& l : carried) block += l + "\n";
  }
  block += std::string(kEnd);

  if (end != std::string::npos) {
    return trimTrailingNewlines(text.substr(0, start)) + "\n\n" + block + "\n" +
           trimLeadingNewlines(std::string_view(text).substr(end + kEnd.size()));
  }
  return trimTrailingNewlines(text) + "\n\n" + block + "\n";
}

base::Status writeSkillLoopStateFile(const std::string& skillDir, const std::string& skillName,
                                     const SkillLoopStatus& status) {
  std::string path = base::Join(skillDir, "STATE.md");
  // A symbolic link in place of STATE.md is replaced by a file of our own:
  // what it names is neither read nor written through. A file that cannot be
  // read as a document (a FIFO, one too large) is left as it is.
  std::string existing;
  auto text = base::ReadRegularFile(path, kKitDocumentLimit, base::FinalLink::Refuse);
  if (text) {
    existing = std::move(*text);
  } else if (!base::IsNotExist(text.error()) && !base::HasErrno(text.error(), ELOOP)) {
    return base::Fail(text.error());
  }
  base::RemoveStaleTempFiles(skillDir, {"STATE.md"});
  return base::WriteFileAtomicNoFollow(path, updatedSkillLoopState(existing, skillName, status), 0644);
}

}  // namespace tarnwick::generate
