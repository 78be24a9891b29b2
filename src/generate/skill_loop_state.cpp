/*
 * Keeps the two Markdown records of a skill's improvement cycles: a log that only grows, and a
 * state file whose marked region is rewritten after a cycle. Log rows are formatted separately
 * from being appended, so a caller builds the row first and then hands it over. For the state
 * file, the old text is read, a new status block is built with the user's own lines carried over,
 * and the whole file is replaced. Both start from the kit's initial templates when there is no
 * content yet.
 */
#include "generate/skill_loop_state.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "generate/skill_loop.h"

namespace tarnwick::generate {

namespace {

// The markers are searched for literally in existing files. If their text changed, older regions
// would no longer be found and a second block would be appended.
constexpr std::string_view kStart = "<!-- tarnwick:loop-state:start -->";
constexpr std::string_view kEnd = "<!-- tarnwick:loop-state:end -->";

// Removes line ends only, not spaces. With its counterpart below it keeps the gaps around the
// block constant, so repeated updates do not add blank lines.
std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string trimLeadingNewlines(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
  return std::string(s.substr(i));
}

// Matches by prefix and expects a trimmed line. "Level:" is recognised although the new block does
// not write it, so such a line disappears at the next update.
bool isStatusLine(std::string_view line) {
  for (std::string_view key : {"Last run:", "Status:", "Level:", "Last cycle:", "Last outcome:", "Failed steps:"}) {
    if (base::HasPrefix(line, key)) return true;
  }
  return false;
}

// The lines of the initial STATE.md region: the template's own text is
// replaced by the first update, never carried over.
const std::set<std::string>& templateLines(const std::string& skillName) {
  // The set is shared by all calls on a thread and refilled each time, so a returned reference is
  // valid only until the next call.
  static thread_local std::set<std::string> lines;
  lines.clear();
  SkillLoopOptions o;
  o.Name = skillName;
  // Lines are stored trimmed because the lookup uses trimmed lines too; a change of indentation
  // does not turn template text into a user's note.
  for (const auto& l : base::Split(buildInitialSkillLoopState(o), "\n")) {
    lines.insert(std::string(base::TrimSpace(l)));
  }
  return lines;
}

}  // namespace

// Keeps a cell on one table row: "a|b" followed by a line break and "c" becomes "a\|b c". Blank
// text becomes a dash.
std::string escapeTableCell(const std::string& text) {
  std::string s = base::ReplaceAll(text, "\n", " ");
  s = base::ReplaceAll(s, "|", "\\|");
  if (base::TrimSpace(s).empty()) return "-";
  return s;
}

// The failed cell is inserted as it is, so the caller must have escaped it. Cycle 2 with 5 steps
// and the cell "qa-passed" ends in "| 2 | failed | qa-passed | 5 step(s) |".
std::string skillLoopRunLogRow(base::Time completedAt, int64_t cycle, bool passed, const std::string& failedCell,
                               size_t steps) {
  return base::Sprintf("| %s | %d | %s | %s | %d step(s) |\n", base::FormatRFC3339(completedAt),
                       cycle, passed ? "passed" : "failed", failedCell,
                       static_cast<int64_t>(steps));
}

base::Status appendSkillLoopRunLogRow(const std::string& skillDir, const std::string& skillName,
                                      const std::string& row) {
  std::string path = base::Join(skillDir, "loop-run-log.md");
  if (!base::Lstat(path)) {
    SkillLoopOptions o;
    o.Name = skillName;
    TW_TRY(base::WriteFile(path, buildInitialSkillLoopRunLog(o), 0644));
  }
  // Append mode puts the row at the current end even if another process has written meanwhile.
  // Non-blocking mode makes the open fail, rather than hang, on a FIFO without a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  ssize_t n = ::write(fd, row.data(), row.size());
  // Saved at once, since close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::PathError("write", path, e));
  // A short write sets no errno, so it is reported as an I/O error; it is not retried, and part of
  // the row may be in the file.
  if (static_cast<size_t>(n) != row.size()) return base::Fail(base::PathError("write", path, EIO));
  return {};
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
  // Searched only after the start marker; end stays npos unless both markers are found in order,
  // and later code tests end alone.
  size_t end = start == std::string::npos ? std::string::npos : text.find(kEnd, start + kStart.size());

  std::vector<std::string> carried;
  if (end != std::string::npos) {
    const auto& tmpl = templateLines(skillName);
    std::string region = text.substr(start + kStart.size(), end - start - kStart.size());
    for (const auto& line : base::Split(region, "\n")) {
      std::string t(base::TrimSpace(line));
      if (t.empty() || isStatusLine(t) || tmpl.count(t)) continue;
      // The original line is kept rather than the trimmed one, so nested list items keep their
      // indentation.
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

  // A complete region is replaced where it stands, with the text on both sides kept; otherwise the
  // block goes at the end of the file.
  if (end != std::string::npos) {
    return trimTrailingNewlines(text.substr(0, start)) + "\n\n" + block + "\n" +
           trimLeadingNewlines(std::string_view(text).substr(end + kEnd.size()));
  }
  return trimTrailingNewlines(text) + "\n\n" + block + "\n";
}

base::Status writeSkillLoopStateFile(const std::string& skillDir, const std::string& skillName,
                                     const SkillLoopStatus& status) {
  std::string path = base::Join(skillDir, "STATE.md");
  // Read before a link is removed, as the path has nothing to read afterwards. Empty content makes
  // the update start from the template.
  std::string existing = base::ReadFileLimit(path, 4u << 20).value_or("");
  // A symbolic link in place of STATE.md is replaced by a file of our own,
  // never written through.
  if (base::IsSymlink(path)) TW_TRY(base::Remove(path));
  return base::WriteFileAtomic(path, updatedSkillLoopState(existing, skillName, status), 0644);
}

}  // namespace tarnwick::generate
