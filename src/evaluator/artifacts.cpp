// The evaluator's documents: the contract and the diff report, their files in
// ".adversarial", the fallback contract and report, and the merge of failed
// gates into a report.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "evaluator/internal.h"

namespace tarnwick::evaluator {

namespace json = base::json;

namespace {

// Picks the wording for the fallback texts, the failed-gate items and the merged summary. Only an
// exact "en" gives English; every other detected language gets the Chinese text, so a third
// language would need more than this yes-or-no answer.
bool english() { return claudecli::DetectResponseLanguage() == "en"; }

// The artefacts' layout: two-space indentation, no final newline.
constexpr json::MarshalOptions kLayout{.indent = true, .escapeHTML = true, .finalNewline = false};

// Gives the same bytes as the file written by writeJSONArtifact, because both use kLayout. Change
// the layout there, not here, or the text and the file drift apart.
std::string marshalIndented(const json::ordered_json& value) {
  // Only a NaN or infinite float can fail, and no field here holds one that
  // was not range-checked or fixed by us.
  return json::Marshal(value, kLayout).value_or("{}");
}

// A JSON artefact of .adversarial/: replaced atomically, a link planted at
// its name replaced and never written through.
base::Status writeJSONArtifact(const std::string& dir, std::string_view name, const json::ordered_json& value) {
  return json::WriteArtifact(base::Join(dir, name), value, {.marshal = kLayout, .mode = 0644});
}

// One ready-made assertion with its check in both languages. The members point at string literals,
// so the table can be constexpr and owns no memory.
struct FallbackAssertion {
  const char* id;
  const char* category;
  const char* en;
  const char* zh;
};

// The ids and categories are the same in both languages; only the check text differs. A new row
// needs both texts, since defaultFallbackContract builds a string from whichever one the language
// selects.
constexpr FallbackAssertion kFallbackAssertions[] = {
    {"skill-md-trigger", "content", "SKILL.md declares specific trigger conditions for the requested task",
     "SKILL.md 为请求任务声明具体触发条件"},
    {"skill-md-scope", "content", "SKILL.md states the skill scope and important non-goals",
     "SKILL.md 说明 skill 范围和重要非目标"},
    {"input-output-contract", "content", "SKILL.md documents expected inputs, outputs, and failure modes",
     "SKILL.md 记录预期输入、输出和失败模式"},
    {"contract-schema", "structure",
     "skill.contract.yaml is valid and defines required inputs, outputs, and invariants",
     "skill.contract.yaml 有效，并定义必需输入、输出和不变量"},
    {"entrypoint-exists", "structure", "scripts/run.py exists and is referenced by skill.contract.yaml",
     "scripts/run.py 存在，并被 skill.contract.yaml 引用"},
    {"implementation-real", "quality",
     "Implementation contains real task logic rather than placeholders or static canned output",
     "实现包含真实任务逻辑，而不是占位符或静态固定输出"},
    {"edge-cases", "quality",
     "Implementation handles expected missing-input and multi-result edge cases deterministically",
     "实现能确定性处理预期的缺失输入和多结果边界情况"},
    {"smoke-eval", "structure", "evals/smoke.yaml exists and includes meaningful checks for generated output",
     "evals/smoke.yaml 存在，并包含对生成输出有意义的检查"},
    {"fixtures", "structure", "fixtures contain non-empty sample data suitable for smoke evaluation",
     "fixtures 包含适合 smoke 评估的非空样例数据"},
    {"deterministic-gates", "quality", "tarnwick validate, test, and verify all pass",
     "tarnwick validate、test 和 verify 全部通过"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Files.

base::Result<std::string> adversarialDir(const std::string& parent) {
  // Makes the directory, with missing parents, and returns its path only if the entry is a real
  // directory. The contract and report writers call it before each write, so neither needs the
  // directory to exist beforehand.
  std::string dir = base::Join(parent, ".adversarial");
  TW_TRY(base::MkdirAll(dir, 0755));
  // Lstat describes the entry itself and not what it points to. A link to a perfectly good
  // directory is therefore refused too, which keeps the artefacts from landing outside the parent.
  TW_ASSIGN(base::FileInfo info, base::Lstat(dir));
  if (info.IsSymlink()) return base::Fail(base::Errorf("%s is a symbolic link, not a directory", dir));
  if (!info.IsDir()) return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  return dir;
}

// On success the caller owns the descriptor and must close it. The mode is narrowed by the process
// umask, as with any open that creates a file. A directory at the path makes the unlink fail, and
// that error is returned.
base::Result<int> openArtifact(const std::string& path, mode_t mode) {
  // Whatever is at path goes first — a symbolic link or a second hard link
  // to someone else's file must not be written through — and a new file is
  // created exclusively in its place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  int fd;
  do {
    // O_EXCL makes the open fail if something reappears at the path after the unlink, so an entry
    // made in between is reported as an error and not opened.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

// Writes straight into the new file, without the atomic replacement that writeJSONArtifact gets.
// The old file is gone before the first byte is written, so after a failure the path may hold only
// part of the data.
base::Status writeArtifact(const std::string& path, std::string_view data, mode_t mode) {
  TW_ASSIGN(int fd, openArtifact(path, mode));
  // A write may take fewer bytes than asked for. Each pass drops what was accepted and goes on
  // with the rest: if 4096 of 10000 bytes are taken, the next call offers 5904. Empty data skips
  // the loop and leaves an empty file.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the error must report why the write
      // failed.
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts. EINTR is let
  // through and close is not repeated: on Linux the descriptor is already released by then, and a
  // second close could hit a number reused elsewhere.
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::PathError("close", path, errno));
  return {};
}

// ---------------------------------------------------------------------------
// The contract.

json::ordered_json contractDocument(const Contract& contract) {
  // An ordered_json keeps keys in the order they are inserted, so the order of the assignments
  // below is the order in the file.
  json::ordered_json obj = json::ordered_json::object();
  json::ordered_json items = json::ordered_json::array();
  for (const Assertion& a : contract.Assertions) {
    json::ordered_json item = json::ordered_json::object();
    item["id"] = a.ID;
    item["category"] = a.Category;
    item["check"] = a.Check;
    items.push_back(std::move(item));
  }
  obj["assertions"] = std::move(items);
  obj["accepted"] = contract.Accepted;
  obj["rounds"] = contract.Rounds;
  // The key is left out when there is no critique, so a reader must treat it as optional.
  if (!contract.Critique.empty()) obj["critique"] = contract.Critique;
  return obj;
}

std::string contractJSON(const Contract& contract) { return marshalIndented(contractDocument(contract)); }

base::Status writeContractArtifact(const std::string& skillDir, const Contract& contract) {
  TW_ASSIGN(std::string dir, adversarialDir(skillDir));
  return writeJSONArtifact(dir, "contract.json", contractDocument(contract));
}

// Returns the file's raw text; nothing here parses it or checks that it is JSON. An empty
// contractPath selects the default file under skillDir, while a given path is used as it stands.
base::Result<std::string> loadContractMarkdown(const std::string& skillDir, const std::string& contractPath) {
  const bool byDefault = contractPath.empty();
  const std::string path = byDefault ? base::Join(skillDir, ".adversarial", "contract.json") : contractPath;
  auto info = base::Stat(path);
  if (!info) {
    // Only the default file may be absent, which yields an empty string. A path the caller named
    // must exist, and any other error, such as denied access, is reported in both cases.
    if (byDefault && base::IsNotExist(info.error())) return std::string();
    return base::Fail(base::Errorf("read contract artifact: %w", info.error()));
  }
  // Checked before the file is opened, since opening a FIFO that has no writer can block.
  if (!info->IsRegular()) {
    return base::Fail(base::Errorf("read contract artifact: %w", base::Errorf("%s: not a regular file", path)));
  }
  // Asking for one byte more than the limit tells a file of exactly the limit, which is accepted,
  // from a larger one without reading all of it.
  auto text = base::ReadFileLimit(path, kContractFileLimit + 1);
  if (!text) return base::Fail(base::Errorf("read contract artifact: %w", text.error()));
  if (text->size() > kContractFileLimit) {
    return base::Fail(base::Errorf("read contract artifact: %w",
                                   base::Errorf("%s: larger than %d bytes", path, kContractFileLimit)));
  }
  return text;
}

// The contract is marked accepted although no negotiation result goes into it; rounds and critique
// are stored as given, so they are what records how it came about.
Contract defaultFallbackContract(int rounds, const std::string& critique) {
  const bool en = english();
  Contract c;
  c.Accepted = true;
  c.Rounds = rounds;
  c.Critique = critique;
  for (const FallbackAssertion& a : kFallbackAssertions) c.Assertions.push_back({a.id, a.category, en ? a.en : a.zh});
  return c;
}

// ---------------------------------------------------------------------------
// The report.

json::ordered_json diffReportDocument(const diff::DiffReport& report) {
  json::ordered_json obj = json::ordered_json::object();
  obj["score"] = report.Score;
  json::ordered_json items = json::ordered_json::array();
  for (const diff::DiffItem& d : report.Diffs) {
    json::ordered_json item = json::ordered_json::object();
    item["location"] = d.Location;
    item["type"] = d.Type;
    item["severity"] = d.Severity;
    item["expected"] = d.Expected;
    item["actual"] = d.Actual;
    items.push_back(std::move(item));
  }
  obj["diffs"] = std::move(items);
  obj["summary"] = report.Summary;
  return obj;
}

std::string diffReportJSON(const diff::DiffReport& report) { return marshalIndented(diffReportDocument(report)); }

base::Status writeDiffReportArtifact(const std::string& skillDir, const diff::DiffReport& report) {
  TW_ASSIGN(std::string dir, adversarialDir(skillDir));
  return writeJSONArtifact(dir, "diff-report.json", diffReportDocument(report));
}

// Turns an unusable answer into a report with one warning that carries the parse error followed by
// the answer. The summary states that the gates passed, which is not checked here, so it suits
// only a caller that has seen them pass.
diff::DiffReport fallbackInvalidEvaluatorReport(const std::string& answer, const base::Error& parseErr) {
  const bool en = english();
  std::string actual(base::TrimSpace(parseErr.Message() + "\n\n" + answer));
  // The marker is added after the cut, so a shortened text can end up longer than the limit by the
  // marker's length.
  if (actual.size() > kFallbackActualLimit) {
    actual = base::CutBytes(actual, kFallbackActualLimit) + "\n... [truncated invalid evaluator response] ...";
  }
  diff::DiffReport r;
  // Just above the 0.8 line: an unusable critic answer alone never blocks a
  // skill whose gates passed.
  r.Score = 0.81;
  r.Summary = en ? "Adversarial evaluator output was not valid JSON; deterministic gates passed before evaluator "
                   "review. Review .adversarial/response.txt manually."
                 : "对抗评估器输出不是合法 JSON；评估器审查前的确定性 gate 已通过。请人工查看 "
                   ".adversarial/response.txt。";
  r.Diffs.push_back(diff::DiffItem{
      ".adversarial/response.txt", "format_drift", "warning",
      en ? "valid diff-report.json matching the evaluator schema" : "符合 evaluator schema 的合法 diff-report.json",
      actual});
  return r;
}

// The score is spelled out in both texts, so it has to change together with the one set in
// fallbackInvalidEvaluatorReport.
std::string fallbackNotice(const base::Error& parseErr, const std::string& responsePath) {
  if (english()) {
    return base::Sprintf(
        "evaluator: the critic's answer was unusable (%v); a fallback report with score 0.81 stands in for the "
        "review, so the skill was not reviewed. See %s\n",
        parseErr, responsePath);
  }
  return base::Sprintf("evaluator：评审者的回答无法使用（%v）；以分数为 0.81 的回退报告代替评审，该 skill "
                       "未经评审。请查看 %s\n",
                       parseErr, responsePath);
}

// Gives one critical item per failed gate, in the order validate, test, verify, and an empty list
// when all passed. mergeGateFailures relies on that empty list to leave a report untouched.
std::vector<diff::DiffItem> failedGateDiffs(const GateResults& gates) {
  const bool en = english();
  std::vector<diff::DiffItem> out;
  const std::pair<const GateResult*, const char*> slots[] = {
      {&gates.Validate, "validate"}, {&gates.Test, "test"}, {&gates.Verify, "verify"}};
  for (const auto& [gate, slotName] : slots) {
    if (gate->Passed) continue;
    // A gate result without a name still gets a usable location, for example "tarnwick test" from
    // its slot.
    const std::string name = gate->Name.empty() ? slotName : gate->Name;
    out.push_back(diff::DiffItem{"tarnwick " + name, "structure", "critical",
                                 name + (en ? " gate passes" : " gate 应通过"),
                                 std::string(base::TrimSpace(gate->Output))});
  }
  return out;
}

// Works on its own copy of the report and puts the gate failures ahead of the critic's items. With
// one failed gate, a score of 0.81 becomes 0.59, while 0.4 stays 0.4 because the score is only
// ever lowered.
diff::DiffReport mergeGateFailures(diff::DiffReport report, const GateResults& gates) {
  std::vector<diff::DiffItem> diffs = failedGateDiffs(gates);
  if (diffs.empty()) return report;
  // Taken before the critic's items are appended, so the summary counts failed gates alone.
  const size_t failed = diffs.size();
  diffs.insert(diffs.end(), report.Diffs.begin(), report.Diffs.end());
  report.Diffs = std::move(diffs);
  report.Summary = english() ? base::Sprintf("%d deterministic gate(s) failed; %s", failed, report.Summary)
                             : base::Sprintf("%d 个确定性 gate 失败；%s", failed, report.Summary);
  // A failed gate always keeps the skill below the 0.6 line.
  if (report.Score >= 0.6) report.Score = 0.59;
  return report;
}

}  // namespace tarnwick::evaluator
