// Reading the auditor's answer. The answer is free text from a model: it is
// taken as JSON when it is JSON, else from its first "{" to its last "}",
// else after escaping stray quotes inside strings, and otherwise its fields
// are salvaged one by one. Every scanner here stops at the end of the text,
// so a cut-off answer can never make one read past it.
#include <charconv>

#include "base/format.h"
#include "base/text.h"
#include "realtask/internal.h"

namespace tarnwick::realtask {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// White space as the loose patterns allow it around ":".
bool isLooseSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

size_t skipLooseSpace(std::string_view text, size_t i) {
  while (i < text.size() && isLooseSpace(text[i])) ++i;
  return i;
}

// Positions just after `"key"` + optional space + ":" + optional space, for
// each occurrence in order; the callback returns true when the value there
// fits and ends the search.
template <typename Fn>
void forEachKeyValue(std::string_view text, std::string_view key, Fn&& fn) {
  std::string quoted = "\"";  // appended: "\"" + std::string trips GCC 12's -Wrestrict at -O3
  quoted += key;
  quoted += '"';
  size_t from = 0;
  while (from <= text.size()) {
    const size_t at = text.find(quoted, from);
    if (at == std::string_view::npos) return;
    from = at + 1;
    size_t i = skipLooseSpace(text, at + quoted.size());
    if (i >= text.size() || text[i] != ':') continue;
    i = skipLooseSpace(text, i + 1);
    if (fn(i)) return;
  }
}

// The end (exclusive) of a loose string whose opening quote is at open: the
// first quote the quote rule accepts, or the end of the text. Backslash
// escapes are skipped over.
size_t looseStringEnd(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"' && quoteEndsJSONString(text, i)) return i;
    ++i;
  }
  return text.size();
}

// From an opening bracket at open, the position of its matching closer, or
// npos. Strings follow the quote rule and backslash escapes.
size_t matchingClose(std::string_view text, size_t open, char opener, char closer) {
  int depth = 0;
  size_t i = open;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = looseStringEnd(text, i);
      if (i >= text.size()) return std::string_view::npos;
      ++i;
      continue;
    }
    if (c == opener) {
      ++depth;
    } else if (c == closer) {
      --depth;
      if (depth == 0) return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

void normalizeReport(Report& r) {
  if (r.Schema.empty()) r.Schema = kReportSchema;
  if (r.Score < 0) r.Score = 0;
  if (r.Score > 1) r.Score = 1;
  // A missing score reads as 0 and gets the verdict's default.
  if (r.Score == 0) r.Score = r.Passed ? 0.85 : 0.5;
}

base::Result<std::string> extractJSONObject(std::string_view text) {
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail("no JSON object found");
  }
  return std::string(text.substr(open, close - open + 1));
}

bool quoteEndsJSONString(std::string_view text, size_t quotePos) {
  size_t i = quotePos + 1;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i >= text.size()) return true;
  const char c = text[i];
  return c == ',' || c == ':' || c == ']' || c == '}';
}

std::string escapeBareQuotesInStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      out += c;
      if (c == '"') inString = true;
      continue;
    }
    if (escaped) {
      out += c;
      escaped = false;
      continue;
    }
    if (c == '\\') {
      out += c;
      escaped = true;
      continue;
    }
    if (c == '"') {
      if (quoteEndsJSONString(text, i)) {
        out += c;
        inString = false;
      } else {
        out += "\\\"";
      }
      continue;
    }
    out += c;
  }
  return out;
}

base::Result<std::string> repairLooseJSONObject(std::string_view text) {
  if (json::Parse(text)) return std::string(text);
  std::string repaired = escapeBareQuotesInStrings(text);
  if (repaired == text) return base::Fail("no repair available");
  if (auto parsed = json::Parse(repaired); !parsed) return base::Fail(parsed.error());
  return repaired;
}

base::Result<Report> parseReport(std::string_view answer) {
  const std::string text = stripCodeFences(answer);
  if (auto r = decodeReport(text)) {
    normalizeReport(*r);
    return r;
  }
  TW_ASSIGN(std::string span, extractJSONObject(text));
  auto r = decodeReport(span);
  if (r) {
    normalizeReport(*r);
    return r;
  }
  if (auto repaired = repairLooseJSONObject(span)) {
    if (auto again = decodeReport(*repaired)) {
      normalizeReport(*again);
      return again;
    }
  }
  return base::Fail(r.error());
}

looseBool extractLooseBool(std::string_view text, std::string_view key) {
  looseBool out;
  forEachKeyValue(text, key, [&](size_t i) {
    std::string_view rest = text.substr(i);
    if (base::HasPrefix(rest, "true")) {
      out = {true, true};
      return true;
    }
    if (base::HasPrefix(rest, "false")) {
      out = {false, true};
      return true;
    }
    return false;
  });
  return out;
}

looseNumber extractLooseNumber(std::string_view text, std::string_view key) {
  looseNumber out;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  forEachKeyValue(text, key, [&](size_t i) {
    size_t j = i;
    while (j < text.size() && digit(text[j])) ++j;
    if (j == i) return false;
    if (j + 1 < text.size() && text[j] == '.' && digit(text[j + 1])) {
      j += 1;
      while (j < text.size() && digit(text[j])) ++j;
    }
    double value = 0;
    auto res = std::from_chars(text.data() + i, text.data() + j, value);
    if (res.ec != std::errc()) return false;
    out = {value, true};
    return true;
  });
  return out;
}

std::string extractLooseString(std::string_view text, std::string_view key) {
  std::string out;
  forEachKeyValue(text, key, [&](size_t i) {
    if (i >= text.size() || text[i] != '"') return false;
    const size_t end = looseStringEnd(text, i);
    out = unescapeLooseJSONString(text.substr(i + 1, end - i - 1));
    return true;
  });
  return out;
}

std::string extractLooseArrayBlock(std::string_view text, std::string_view key) {
  std::string out;
  forEachKeyValue(text, key, [&](size_t i) {
    if (i >= text.size() || text[i] != '[') return false;
    const size_t close = matchingClose(text, i, '[', ']');
    if (close != std::string_view::npos) out = std::string(text.substr(i, close - i + 1));
    return true;
  });
  return out;
}

std::vector<std::string> extractLooseObjects(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = looseStringEnd(text, i);
      if (i >= text.size()) break;
      ++i;
      continue;
    }
    if (c == '{') {
      const size_t close = matchingClose(text, i, '{', '}');
      if (close == std::string_view::npos) break;  // not closed by the end: dropped
      out.emplace_back(text.substr(i, close - i + 1));
      i = close + 1;
      continue;
    }
    ++i;
  }
  return out;
}

std::vector<ReportIssue> extractLooseIssues(std::string_view text) {
  std::vector<ReportIssue> out;
  const std::string block = extractLooseArrayBlock(text, "issues");
  if (block.empty()) return out;
  // The objects inside the array, not the array's own brackets.
  const std::string_view inner = std::string_view(block).substr(1, block.size() - 2);
  for (const auto& obj : extractLooseObjects(inner)) {
    ReportIssue issue;
    issue.Severity = extractLooseString(obj, "severity");
    issue.Location = extractLooseString(obj, "location");
    issue.Expected = extractLooseString(obj, "expected");
    issue.Actual = extractLooseString(obj, "actual");
    if (base::TrimSpace(issue.Severity).empty() && base::TrimSpace(issue.Location).empty() &&
        base::TrimSpace(issue.Expected).empty() && base::TrimSpace(issue.Actual).empty()) {
      continue;
    }
    out.push_back(std::move(issue));
  }
  return out;
}

std::vector<std::string> extractLooseStringArray(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  const std::string block = extractLooseArrayBlock(text, key);
  size_t i = 0;
  while (i < block.size()) {
    if (block[i] != '"') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < block.size() && block[j] != '"') j += block[j] == '\\' ? 2 : 1;
    if (j >= block.size()) break;  // unterminated
    std::string value = unescapeLooseJSONString(std::string_view(block).substr(i + 1, j - i - 1));
    std::string_view trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    i = j + 1;
  }
  return out;
}

std::string unescapeLooseJSONString(std::string_view text) {
  std::string quoted = "\"";  // appended: "\"" + std::string trips GCC 12's -Wrestrict at -O3
  quoted += text;
  quoted += '"';
  if (auto v = json::Parse(quoted); v && v->is_string()) return v->get<std::string>();
  return base::ReplaceAll(text, "\\\"", "\"");
}

std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string trimText(std::string_view text, size_t limit) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  // A byte cut: a split character is written as U+FFFD in JSON.
  return std::string(t.substr(0, limit)) + "\n... [truncated] ...";
}

Report salvageAuditReport(std::string_view answer) {
  const std::string text = stripCodeFences(answer);
  Report r;
  r.Schema = kReportSchema;
  r.Passed = false;
  r.Score = 0.5;
  if (auto b = extractLooseBool(text, "passed"); b.found) r.Passed = b.value;
  if (auto n = extractLooseNumber(text, "score"); n.found) r.Score = n.value;
  r.Summary = extractLooseString(text, "summary");
  r.Issues = extractLooseIssues(text);
  r.SkillFeedback = extractLooseStringArray(text, "skill_feedback");
  normalizeReport(r);
  return r;
}

Report fallbackAuditReport(std::string_view answer, const base::Error& parseErr) {
  Report r = salvageAuditReport(answer);
  if (base::TrimSpace(r.Summary).empty()) r.Summary = "real task auditor returned invalid JSON";
  ReportIssue lead;
  lead.Severity = "warning";
  lead.Location = "audit-stdout.txt";
  lead.Expected = "valid real task report JSON";
  if (!r.Issues.empty()) {
    lead.Actual = trimText(parseErr.Message(), 500);
    r.Issues.insert(r.Issues.begin(), std::move(lead));
  } else {
    lead.Actual = trimText(parseErr.Message() + "\n\n" + std::string(answer), 2000);
    r.Issues.push_back(std::move(lead));
  }
  if (r.SkillFeedback.empty()) {
    r.SkillFeedback.push_back(
        "Make the skill's completion criteria and output checks explicit enough for the auditor to verify real "
        "task success.");
  }
  r.Schema = kReportSchema;
  r.Passed = false;
  return r;
}

}  // namespace tarnwick::realtask
