/*
 * Exercises the path from an auditor's free-form answer to a usable report. The tests begin with
 * score normalization and tolerant parsing, go on to the quote repair and the loose field
 * extractors that cope with broken JSON, and end with the fallback report assembled from what a
 * cut-off answer still yields. Most cases sit in tables whose loops print the input or case name
 * on failure. Each test builds its own inputs, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "realtask/internal.h"
#include "realtask/test_support.h"

namespace tarnwick::realtask {
namespace {

TEST(NormalizeReport, ClampsThenDefaultsAZeroScore) {
  struct Case {
    bool passed;
    double score, want;
  };
  const std::vector<Case> cases = {{true, 0, 0.85}, {false, 0, 0.5},   {true, 1.7, 1},  {false, -0.2, 0.5},
                                   {true, -3, 0.85}, {false, 0.3, 0.3}, {true, 1, 1}};
  for (const auto& c : cases) {
    Report r;
    r.Passed = c.passed;
    r.Score = c.score;
    normalizeReport(r);
    // Exact comparison of doubles works because every expected value is either a constant or the
    // input unchanged, with no arithmetic in between.
    EXPECT_EQ(r.Score, c.want) << c.passed << " " << c.score;
    EXPECT_EQ(r.Schema, "tarnwick.real-task-report/v1");
  }
}

TEST(ParseReport, TolerantChain) {
  struct Case {
    const char* name;
    std::string answer;
    bool passed;
    double score;
    std::string summary;
  };
  // The rows with a missing, zero or too large score end as they do in NormalizeReport, so a
  // parsed report needs no further normalizing by its caller.
  const std::vector<Case> cases = {
      {"fenced", "```json\n{\"passed\": true, \"score\": 0.9, \"summary\": \"good\"}\n```", true, 0.9, "good"},
      {"passed without score", "{\"passed\": true}", true, 0.85, ""},
      {"failed with score 0", "{\"passed\": false, \"score\": 0}", false, 0.5, ""},
      {"score 1.7", "{\"passed\": true, \"score\": 1.7}", true, 1, ""},
      {"keys in other case", "{\"PASSED\": true, \"Score\": 0.6, \"extra\": [1]}", true, 0.6, ""},
      {"prose around", "My verdict:\n{\"passed\": false, \"score\": 0.3, \"summary\": \"weak\"}\nThanks!", false,
       0.3, "weak"},
      {"bare inner quotes",
       "{\"passed\": true, \"score\": 0.7, \"summary\": \"the \"report\" was written, as \"asked\"\"}", true, 0.7,
       "the \"report\" was written, as \"asked\""},
  };
  for (const auto& c : cases) {
    auto r = parseReport(c.answer);
    // The streamed message is evaluated only on failure, so error() is not called on a good
    // result. The assertion also ends the test before a failed result is dereferenced below.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Passed, c.passed) << c.name;
    EXPECT_EQ(r->Score, c.score) << c.name;
    EXPECT_EQ(r->Summary, c.summary) << c.name;
    EXPECT_EQ(r->Schema, "tarnwick.real-task-report/v1") << c.name;
  }
  auto none = parseReport("no object at all");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no JSON object found");
  // A wrong type survives every step; the decoding error of the span is kept.
  auto typed = parseReport("verdict: {\"passed\": \"yes\"}");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(base::Contains(typed.error().Message(), "passed")) << typed.error().Message();
}

// What follows a quote decides its fate. In the first row the quotes around hi are followed by a
// letter, and by a space and a letter, so both are escaped; the one after now stands before the
// brace and still ends the string. Quotes already escaped are not escaped twice, and an
// unterminated string comes back unchanged.
TEST(EscapeBareQuotes, OnlyQuotesThatCannotEndAString) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"a": "say "hi" now"})", R"({"a": "say \"hi\" now"})"},
      {R"({"a": "ok", "b": "x"})", R"({"a": "ok", "b": "x"})"},
      {R"({"a": "esc \" kept"})", R"({"a": "esc \" kept"})"},
      {R"({"a": "ends "here"})", R"({"a": "ends \"here"})"},
      {R"(["x "y" z"])", R"(["x \"y\" z"])"},
      {"{\"a\": \"cut off", "{\"a\": \"cut off"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeBareQuotesInStrings(c.in), c.want) << c.in;
  EXPECT_EQ(*repairLooseJSONObject("{\"a\": 1}"), "{\"a\": 1}");
  // Escaping quotes cannot help with a trailing comma, so the repair reports an error instead of
  // handing back text that still fails to parse.
  auto none = repairLooseJSONObject("{\"a\": 1,}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no repair available");
}

TEST(LooseExtractors, FindFieldsInBrokenText) {
  // The text is full of traps: a quoted "passed" with no colon after it, a line break before the
  // value, a number running into a letter, and brackets and braces inside strings, which must not
  // close the list or an object.
  const std::string text =
      "noise \"passed\" is a word; {\"passed\" :\n true, \"score\": 0.75x, \"summary\": \"a \\\"quoted\\\" \\u00e9 word\","
      " \"issues\": [{\"severity\": \"critical\", \"location\": \"a]b\", \"expected\": \"e\", \"actual\": \"x\"},"
      " {\"severity\": \" \"}, {\"location\": \"{nested}\"}], \"skill_feedback\": [\" one \", \"\", \"two \\\" q\"]}";
  EXPECT_TRUE(extractLooseBool(text, "passed").found);
  EXPECT_TRUE(extractLooseBool(text, "passed").value);
  EXPECT_FALSE(extractLooseBool(text, "missing").found);
  EXPECT_EQ(extractLooseNumber(text, "score").value, 0.75);
  EXPECT_EQ(extractLooseString(text, "summary"), "a \"quoted\" é word");
  // Bare quotes make the value undecodable: only \" pairs are undone.
  EXPECT_EQ(extractLooseString("{\"summary\": \"a \"b\" \\u00e9\"}", "summary"), "a \"b\" \\u00e9");
  std::vector<ReportIssue> issues = extractLooseIssues(text);
  ASSERT_EQ(issues.size(), 2u);  // the all-blank object is dropped
  EXPECT_EQ(issues[0].Location, "a]b");
  EXPECT_EQ(issues[0].Actual, "x");
  EXPECT_EQ(issues[1].Location, "{nested}");
  // Elements are trimmed and blank ones dropped, and the escaped quote in the last element does
  // not end it.
  EXPECT_EQ(extractLooseStringArray(text, "skill_feedback"), (std::vector<std::string>{"one", "two \" q"}));

  struct Num {
    std::string text;
    bool found;
    double value;
  };
  // A number must start with a digit, so .5 and -1 are not found, while "1." reads as 1. In the
  // last row the quoted 0.9 is no number, and the search moves on to the next "score" key. A miss
  // leaves value at 0, so only found tells it from a real zero.
  for (const auto& n : std::vector<Num>{{"\"score\": 7", true, 7},
                                        {"\"score\":1.", true, 1},
                                        {"\"score\": .5", false, 0},
                                        {"\"score\": -1", false, 0},
                                        {"\"score\": \"0.9\", \"score\": 0.2", true, 0.2}}) {
    looseNumber got = extractLooseNumber(n.text, "score");
    EXPECT_EQ(got.found, n.found) << n.text;
    EXPECT_EQ(got.value, n.value) << n.text;
  }
  EXPECT_EQ(unescapeLooseJSONString("bad \\q \\\" end"), "bad \\q \" end");
}

TEST(LooseExtractors, EveryCutOfAnAnswerIsSafe) {
  const std::string answer =
      "{\"passed\": true, \"score\": 0.42, \"summary\": \"it \\\"mostly\\\" worked\", \"issues\": [{\"severity\": "
      "\"warning\", \"location\": \"out/report.md\", \"expected\": \"a table\", \"actual\": \"a list\"}], "
      "\"skill_feedback\": [\"ask for a table\"]}";
  // The bound is inclusive, so the loop covers the empty string, the whole answer and every cut
  // inside a key, an escape or a number.
  for (size_t n = 0; n <= answer.size(); ++n) {
    const std::string cut = answer.substr(0, n);
    Report r = salvageAuditReport(cut);
    // A cut within 0.42 can leave a shorter number such as 0.4, so only the range can be checked
    // here, not the value.
    EXPECT_GE(r.Score, 0) << n;
    EXPECT_LE(r.Score, 1) << n;
    // Undoing escapes here only shortens text, so a value longer than the input would hold bytes
    // that did not come from it.
    for (const auto& issue : r.Issues) EXPECT_LE(issue.Actual.size(), cut.size()) << n;
    (void)extractLooseObjects(cut);
    (void)extractLooseArrayBlock(cut, "issues");
    (void)escapeBareQuotesInStrings(cut);
  }
  // The uncut answer must yield its fields in full; otherwise the loop above could pass with
  // extractors that find nothing.
  Report whole = salvageAuditReport(answer);
  EXPECT_TRUE(whole.Passed);
  EXPECT_EQ(whole.Score, 0.42);
  EXPECT_EQ(whole.Summary, "it \"mostly\" worked");
  ASSERT_EQ(whole.Issues.size(), 1u);
  EXPECT_EQ(whole.SkillFeedback, (std::vector<std::string>{"ask for a table"}));
}

TEST(FallbackReport, CutOffAnswers) {
  // Cut inside the issues list: no issue can be salvaged, so the only issue
  // quotes the parse error and the raw answer.
  const std::string cut =
      "{\"passed\": true, \"score\": 0.4, \"summary\": \"half done\", \"issues\": [{\"severity\": \"critical\"";
  auto parsed = parseReport(cut);
  ASSERT_FALSE(parsed);
  Report r = fallbackAuditReport(cut, parsed.error());
  // The text says passed is true, yet the fallback report is a failure: a verdict that could not
  // be parsed never counts as a pass here. The salvaged score and summary are kept.
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Score, 0.4);
  EXPECT_EQ(r.Summary, "half done");
  ASSERT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Severity, "warning");
  EXPECT_EQ(r.Issues[0].Location, "audit-stdout.txt");
  EXPECT_EQ(r.Issues[0].Expected, "valid real task report JSON");
  EXPECT_EQ(r.Issues[0].Actual, parsed.error().Message() + "\n\n" + cut);
  // The cut came before any skill feedback, so a stock sentence fills the list.
  EXPECT_EQ(r.SkillFeedback, (std::vector<std::string>{"Make the skill's completion criteria and output checks "
                                                       "explicit enough for the auditor to verify real task "
                                                       "success."}));

  // Cut after a complete issue: the salvaged issue follows the warning.
  const std::string later =
      "{\"passed\": false, \"issues\": [{\"severity\": \"critical\", \"location\": \"a\", \"expected\": \"b\", "
      "\"actual\": \"c\"}], \"skill_feedback\": [\"do x\", \"do";
  Report r2 = fallbackAuditReport(later, base::Error("unexpected end"));
  EXPECT_EQ(r2.Summary, "real task auditor returned invalid JSON");
  EXPECT_EQ(r2.Score, 0.5);
  ASSERT_EQ(r2.Issues.size(), 2u);
  // With a salvaged issue to show, the warning carries the error alone, without the raw answer
  // appended.
  EXPECT_EQ(r2.Issues[0].Actual, "unexpected end");
  EXPECT_EQ(r2.Issues[1].Location, "a");

  // Salvaged "passed": true without a score keeps the salvage start of 0.5.
  Report r3 = fallbackAuditReport("{\"passed\": true, \"summary\": \"x", base::Error("e"));
  EXPECT_FALSE(r3.Passed);
  EXPECT_EQ(r3.Score, 0.5);
}

TEST(TrimText, ByteCutWithMarker) {
  // The limit counts bytes of the trimmed text, and the marker is added on top, so a shortened
  // result can be longer than the limit.
  EXPECT_EQ(trimText("  short  ", 10), "short");
  EXPECT_EQ(trimText("abcdef", 3), "abc\n... [truncated] ...");
  // A cut inside "é" leaves its first byte; JSON then shows U+FFFD.
  const std::string cut = trimText(std::string(499, 'a') + "é tail", 500);
  EXPECT_EQ(cut, std::string(499, 'a') + "\xc3\n... [truncated] ...");
  ReportIssue issue{"warning", "x", "y", cut};
  // The 499 letters and the first byte of "é" make up the 500 bytes. That lone byte is invalid
  // UTF-8, on which nlohmann's default dump throws, so the writer has to replace it.
  EXPECT_TRUE(base::Contains(marshalIndented(toJSON(issue), false), "a\\ufffd\\n... [truncated] ..."));
}

}  // namespace
}  // namespace tarnwick::realtask
