// Reading the critic's answers: the negotiation YAML and the diff report.
//
// The patterns run in Latin-1 mode: one byte is one character, so an answer
// holding invalid UTF-8 still matches and the captured bytes pass through
// unchanged.
#include <re2/re2.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "diff/diff.h"
#include "evaluator/internal.h"

namespace tarnwick::evaluator {

namespace {

// Error logging is off, so a mistyped pattern gives an RE2 that matches nothing and prints no
// message. A changed pattern shows its mistakes only through the tests.
std::unique_ptr<RE2> compile(const char* pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return std::make_unique<RE2>(pattern, opts);
}

// In these patterns \s also matches line breaks, so a match may begin on a blank line above its
// key. The dot matches a carriage return, so captured values from CRLF answers end in one until
// the caller trims them.
struct Patterns {
  // The body is matched lazily, so it ends at the first closing fence. A tag outside the three
  // listed is not skipped and becomes the start of the body.
  std::unique_ptr<RE2> fence = compile("(?s)```(?:yaml|json|text)?\\s*\\n?(.*?)\\s*```");
  std::unique_ptr<RE2> accepted = compile("(?m)^accepted:\\s*(true|false)");
  std::unique_ptr<RE2> itemStart = compile("(?m)^\\s*-\\s*id:");
  std::unique_ptr<RE2> id = compile("(?m)^\\s*-\\s*id:\\s*(.+)");
  std::unique_ptr<RE2> category = compile("(?m)^\\s*category:\\s*(.+)");
  std::unique_ptr<RE2> check = compile("(?m)^\\s*check:\\s*(.+)");
  // The group takes list entries for as long as they follow one another and ends before the first
  // line without a dash, such as the next key.
  std::unique_ptr<RE2> issues = compile("(?m)^issues:\\s*\\n((?:\\s*-\\s*.+\\n?)*)");
  std::unique_ptr<RE2> suggestions = compile("(?m)^suggestions:\\s*\\n((?:\\s*-\\s*.+\\n?)*)");
};

// Compiled once, on first use; C++ makes that initialisation thread-safe. The object is not
// deleted, so it stays usable while other statics are destroyed at exit.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// The first group of the leftmost match, if any.
bool firstGroup(const RE2& re, std::string_view text, std::string* group) {
  // m[0] is the whole match and m[1] the group. Without a match group keeps its old value, so
  // callers start from an empty string or test the result.
  re2::StringPiece m[2];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m, 2)) return false;
  group->assign(m[1].data() ? m[1].data() : "", m[1].size());
  return true;
}

}  // namespace

// Prose around the first complete fence is dropped. An unclosed fence does not match, and the text
// comes back unchanged.
std::string stripCodeFences(const std::string& text) {
  std::string body;
  if (firstGroup(*patterns().fence, text, &body)) return body;
  return text;
}

// Reads items by pattern, not with a YAML parser: one pass finds where items start, a second cuts
// the text there and picks the fields out of each piece. Quotes therefore stay in the values, and
// the order of category and check is free.
std::vector<Assertion> parseAssertions(const std::string& text) {
  const Patterns& p = patterns();
  // The end of every item-start match; the text before the first is dropped.
  std::vector<std::pair<size_t, size_t>> items;  // match start, match end
  re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  // The search gets the whole text and an offset rather than a shortened copy, so ^ still means a
  // real line start. A match holds at least "-id:", so pos grows and the loop ends.
  while (pos < text.size() && p.itemStart->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    // m points into text, so the pointer difference is the match's offset.
    size_t at = static_cast<size_t>(m.data() - text.data());
    items.emplace_back(at, at + m.size());
    pos = at + m.size();
  }
  std::vector<Assertion> out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The piece after the match, with "- id:" put back in front of it.
    size_t end = i + 1 < items.size() ? items[i + 1].first : text.size();
    // The patterns need the item start the cut removed. For example, "   -   id:   spaced" becomes
    // "- id:   spaced".
    std::string piece = "- id:" + text.substr(items[i].second, end - items[i].second);
    std::string id, category, check;
    if (!firstGroup(*p.id, piece, &id)) continue;
    // A missing category or check is no error: the string stays empty.
    firstGroup(*p.category, piece, &category);
    firstGroup(*p.check, piece, &check);
    out.push_back(Assertion{std::string(base::TrimSpace(id)), std::string(base::TrimSpace(category)),
                            std::string(base::TrimSpace(check))});
  }
  return out;
}

// Trimming touches just the ends of a list: "  - a" and "  - b" become "- a" and "  - b". With
// neither list present the whole text serves as the critique.
std::string extractCritique(const std::string& text) {
  const Patterns& p = patterns();
  std::vector<std::string> parts;
  std::string group;
  if (firstGroup(*p.issues, text, &group)) parts.push_back("Issues:\n" + std::string(base::TrimSpace(group)));
  if (firstGroup(*p.suggestions, text, &group)) {
    parts.push_back("Suggestions:\n" + std::string(base::TrimSpace(group)));
  }
  if (parts.empty()) return text;
  return base::Join(parts, "\n\n");
}

base::Result<Contract> parseEvaluatorResponse(const std::string& answer) {
  std::string text(base::TrimSpace(stripCodeFences(answer)));
  if (text.empty()) return base::Fail("empty evaluator response");
  std::string verdict;
  // The leftmost verdict counts, so a later contradicting line has no effect.
  if (!firstGroup(*patterns().accepted, text, &verdict)) {
    return base::Fail("evaluator response missing 'accepted:' field");
  }
  Contract c;
  if (verdict == "true") {
    c.Assertions = parseAssertions(text);
    // An acceptance without readable items is an error, so an accepted contract from here has at
    // least one assertion. Rounds is left for the caller to set.
    if (c.Assertions.empty()) return base::Fail("accepted response missing contract assertions");
    c.Accepted = true;
    return c;
  }
  c.Critique = extractCritique(text);
  return c;
}

bool isPseudoToolResponse(const std::string& answer) {
  const std::string lower = base::ToLowerASCII(answer);
  // The opening markers lack the closing bracket so that tags with attributes match too, such as
  // "<bash command=...>".
  for (const char* marker : {"<bash", "</bash>", "<tool_use", "</tool_use>"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string invalidToolCritique(const base::Error& parseErr) {
  // A language other than "en" gets the Chinese text.
  if (claudecli::DetectResponseLanguage() == "en") {
    return base::Sprintf(
        "Previous evaluator response was invalid (%v). Tools are disabled in this evaluator invocation. Do not "
        "output <bash>, command transcripts, or requests to inspect files. Use the provided skill snapshot and "
        "output only the required YAML.",
        parseErr);
  }
  return base::Sprintf(
      "上一次 evaluator 响应无效（%v）。Tools are disabled in this evaluator invocation. 本次 evaluator "
      "调用已禁用工具。不要输出 <bash>、命令记录或检查文件的请求。请只使用已提供的 skill 快照，并且只输出要求的 "
      "YAML。",
      parseErr);
}

base::Result<diff::DiffReport> parseDiffReportResponse(const std::string& answer) {
  std::string text(base::TrimSpace(stripCodeFences(answer)));
  auto report = diff::Parse(text);
  if (!report) {
    // diff::Parse puts its own prefix in front of the decoder's error.
    const base::Error& err = report.error().Cause() ? *report.error().Cause() : report.error();
    // Wraps the inner error when there is one, so the message carries a single prefix.
    return base::Fail(base::Errorf("parse evaluator diff report: %w", err));
  }
  // Both ends are allowed: 0 and 1 pass, while 1.2 fails and is printed as 1.200000.
  if (report->Score < 0 || report->Score > 1) {
    return base::Fail(base::Errorf("parse evaluator diff report: score out of range: %f", report->Score));
  }
  return report;
}

}  // namespace tarnwick::evaluator
