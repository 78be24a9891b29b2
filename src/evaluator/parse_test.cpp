/*
 * Calls the functions that read the critic's answers directly on literal texts, without an
 * evaluator or an invoker. Larger sets of inputs are tables whose row name is printed with a
 * failure. Value checks use EXPECT so later rows still run, while ASSERT guards results that are
 * about to be dereferenced or indexed. The critique test sets up a test home per language, because
 * its wording depends on the detected language.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluator/internal.h"
#include "support/env.h"

namespace tarnwick::evaluator {
namespace {

using testsupport::ScopedTestHome;

// The rows cover both ways out of stripCodeFences. With a complete fence the body comes back
// without the blanks around it; otherwise the input comes back as it was, including its final line
// break.
TEST(StripCodeFences, TakesTheBodyOfTheFirstCompleteFence) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"yaml tag", "Sure:\n```yaml\naccepted: true\n```\nbye", "accepted: true"},
      {"json tag, blanks around the body", "```json\n\n  {\"score\": 1}  \n```", "{\"score\": 1}"},
      {"no tag", "```\nplain\n```", "plain"},
      {"first of two fences", "```text\none\n```\n```yaml\ntwo\n```", "one"},
      {"unknown tag stays in the body", "```python\nx = 1\n```", "python\nx = 1"},
      {"unclosed fence: unchanged", "```yaml\naccepted: true\n", "```yaml\naccepted: true\n"},
      {"no fence: unchanged", "accepted: false", "accepted: false"},
      {"invalid UTF-8 inside passes through", "```\n\xff\xfe ok\n```", "\xff\xfe ok"},
  };
  // Equality on std::string compares bytes, so the row with invalid UTF-8 checks that nothing was
  // replaced on the way through.
  for (const auto& c : cases) EXPECT_EQ(stripCodeFences(c.in), c.want) << c.name;
}

// The two items differ on purpose: the second has a quoted id and puts check before category. The
// table below reuses this text inside a fence.
constexpr const char* kAccepted =
    "accepted: true\n"
    "contract:\n"
    "  - id: trigger-specific\n"
    "    category: content\n"
    "    check: SKILL.md names its trigger\n"
    "  - id: \"smoke-checks\"\n"
    "    check: evals/smoke.yaml has 3 checks\n"
    "    category: structure\n";

TEST(ParseEvaluatorResponse, AcceptedAnswersGiveTheirAssertions) {
  auto c = parseEvaluatorResponse(kAccepted);
  // The lines below dereference c, so an error ends the test here and prints its message.
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Accepted);
  EXPECT_EQ(c->Critique, "");
  // Guards the two indexes used below.
  ASSERT_EQ(c->Assertions.size(), 2u);
  EXPECT_EQ(c->Assertions[0].ID, "trigger-specific");
  EXPECT_EQ(c->Assertions[0].Category, "content");
  EXPECT_EQ(c->Assertions[0].Check, "SKILL.md names its trigger");
  // Values are taken as written: YAML quotes stay; key order inside an item
  // does not matter.
  EXPECT_EQ(c->Assertions[1].ID, "\"smoke-checks\"");
  EXPECT_EQ(c->Assertions[1].Category, "structure");
  EXPECT_EQ(c->Assertions[1].Check, "evals/smoke.yaml has 3 checks");
}

// Covers the ways an answer can end: parsed as accepted, parsed as rejected, or refused with one
// of the three error texts.
TEST(ParseEvaluatorResponse, Table) {
  // Fields left out at the end of a row take their defaults, so an error row needs just name,
  // answer and message. In the "first verdict decides" row the list pattern stops before the
  // second accepted line, so that line is missing from the critique too.
  struct Case {
    const char* name;
    std::string answer;
    std::string wantError;  // empty: parsed
    bool accepted = false;
    size_t assertions = 0;
    std::string critique{};
  } cases[] = {
      {"fenced yaml", "Here:\n```yaml\n" + std::string(kAccepted) + "```\n", "", true, 2},
      {"CRLF line ends", "accepted: true\r\ncontract:\r\n  - id: a\r\n    category: content\r\n    check: c\r\n", "",
       true, 1},
      {"empty", "  \n ", "empty evaluator response"},
      {"empty fence", "```yaml\n```", "empty evaluator response"},
      {"list dash before accepted", "- accepted: true\n- contract:\n  - id: a\n    category: content\n    check: c\n",
       "evaluator response missing 'accepted:' field"},
      {"accepted without items", "accepted: true\ncontract:\n  - SKILL.md has a trigger\n",
       "accepted response missing contract assertions"},
      {"accepted: TRUE is not a verdict", "accepted: TRUE\n", "evaluator response missing 'accepted:' field"},
      {"rejected with both lists",
       "accepted: false\nissues:\n  - too vague\n  - no edge cases\nsuggestions:\n  - name the inputs\n", "", false, 0,
       "Issues:\n- too vague\n  - no edge cases\n\nSuggestions:\n- name the inputs"},
      {"rejected with suggestions only", "accepted: false\nsuggestions:\n- add fixtures", "", false, 0,
       "Suggestions:\n- add fixtures"},
      {"rejected without lists: the whole text", "accepted: false\nThe proposal is too broad.", "", false, 0,
       "accepted: false\nThe proposal is too broad."},
      {"first verdict decides", "accepted: false\nissues:\n- x\naccepted: true\n", "", false, 0, "Issues:\n- x"},
      {"verdict on a later line", "Verdict follows.\naccepted:   false\n", "", false, 0,
       "Verdict follows.\naccepted:   false"},
  };
  for (const auto& c : cases) {
    auto got = parseEvaluatorResponse(c.answer);
    // A row with an expected error has no contract to look at, so it ends with continue before got
    // is dereferenced.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Accepted, c.accepted) << c.name;
    EXPECT_EQ(got->Assertions.size(), c.assertions) << c.name;
    // An accepted row expects an empty critique through the field's default, so this line also
    // checks that acceptance leaves Critique unset.
    EXPECT_EQ(got->Critique, c.critique) << c.name;
    if (c.accepted) {
      // The CRLF row is the one this loop is for: the pattern captures "c" with its carriage
      // return, and trimming has to take it off.
      for (const auto& a : got->Assertions) EXPECT_EQ(a.Check.find('\r'), std::string::npos) << c.name;
    }
  }
}

// The id in the preamble line is not at a line start, so that line falls before the first item and
// is dropped. The blank line before the second item belongs to that item's start, since the
// pattern's leading blanks may span lines.
TEST(ParseAssertions, PiecesWithoutAnIdOrWithMissingFields) {
  auto got = parseAssertions(
      "preamble - id: not-at-line-start\n"
      "- id: first\n"
      "  check: only a check\n"
      "\n"
      "   -   id:   spaced  \n"
      "  category: quality\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "first");
  // A missing key gives an empty field; the item itself is kept.
  EXPECT_EQ(got[0].Category, "");
  EXPECT_EQ(got[0].Check, "only a check");
  EXPECT_EQ(got[1].ID, "spaced");
  EXPECT_EQ(got[1].Category, "quality");
  EXPECT_EQ(got[1].Check, "");
  EXPECT_TRUE(parseAssertions("no items here").empty());
  // An item start counts only at the start of a line, also right after an
  // earlier match.
  auto glued = parseAssertions("- id:- id: b\n");
  ASSERT_EQ(glued.size(), 1u);
  EXPECT_EQ(glued[0].ID, "- id: b");
}

TEST(PseudoToolResponse, MarkersInAnyLetterCase) {
  EXPECT_TRUE(isPseudoToolResponse("<bash>ls</bash>"));
  // Upper case and an attribute together: the text is lower-cased before the search, and the
  // marker has no closing bracket.
  EXPECT_TRUE(isPseudoToolResponse("Let me look: <BASH command='cat SKILL.md'>"));
  EXPECT_TRUE(isPseudoToolResponse("</Tool_Use>"));
  EXPECT_TRUE(isPseudoToolResponse("<tool_use name=read>"));
  // The bare word bash is no marker without the angle bracket, so a normal rejection that mentions
  // it is not taken for a tool call.
  EXPECT_FALSE(isPseudoToolResponse("accepted: false\nissues:\n- uses bash scripts"));
}

// Compares the full wording in both languages, with the parse error inserted in the brackets. The
// negotiation tests build their expected critique with this same function, so a change of wording
// shows up here.
TEST(InvalidToolCritique, ByResponseLanguage) {
  base::Error err("evaluator response missing 'accepted:' field");
  {
    // Lives just for this block, so the English setup is gone before the Chinese one is made.
    ScopedTestHome env("en");
    EXPECT_EQ(invalidToolCritique(err),
              "Previous evaluator response was invalid (evaluator response missing 'accepted:' field). Tools are "
              "disabled in this evaluator invocation. Do not output <bash>, command transcripts, or requests to "
              "inspect files. Use the provided skill snapshot and output only the required YAML.");
  }
  {
    ScopedTestHome env("zh-CN");
    EXPECT_EQ(invalidToolCritique(err),
              "上一次 evaluator 响应无效（evaluator response missing 'accepted:' field）。Tools are disabled in this "
              "evaluator invocation. 本次 evaluator 调用已禁用工具。不要输出 <bash>、命令记录或检查文件的请求。"
              "请只使用已提供的 skill 快照，并且只输出要求的 YAML。");
  }
}

// The rows cover the score limits at both ends, a fenced report, and input the decoder rejects.
// The row with score 0 also shows that null is accepted for the diffs.
TEST(ParseDiffReportResponse, Table) {
  struct Case {
    const char* name;
    std::string answer;
    std::string wantError;  // empty: parsed; else a prefix of the error
    double score = 0;
  } cases[] = {
      {"plain", R"({"score": 0.9, "diffs": [], "summary": "fine"})", "", 0.9},
      {"fenced json", "```json\n{\"score\": 1, \"summary\": \"ok\"}\n```", "", 1},
      {"keys in any letter case", R"({"SCORE": 0, "Diffs": null})", "", 0},
      {"above range", R"({"score": 1.2})", "parse evaluator diff report: score out of range: 1.200000"},
      {"below range", R"({"score": -0.5})", "parse evaluator diff report: score out of range: -0.500000"},
      {"prose around the JSON", "Report:\n{\"score\": 0.9}", "parse evaluator diff report: "},
      {"score as text", R"({"score": "0.9"})", "parse evaluator diff report: json: cannot unmarshal string"},
      {"an array", "[]", "parse evaluator diff report: json: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    auto got = parseDiffReportResponse(c.answer);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << c.name;
      // rfind at position 0 tests for a prefix, so a row can leave out the details the decoder
      // adds after it.
      EXPECT_EQ(got.error().Message().rfind(c.wantError, 0), 0u) << c.name << ": " << got.error().Message();
      // The decoder's error is wrapped directly, without diff's own prefix.
      EXPECT_EQ(got.error().Message().find("parse diff report JSON"), std::string::npos) << c.name;
      // The score check below needs a parsed report, which an error row does not have.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Compares with a tolerance of a few units in the last place, as usual for decoded decimals
    // such as 0.9.
    EXPECT_DOUBLE_EQ(got->Score, c.score) << c.name;
  }
  // The compiler joins the two raw strings into one JSON text. This case checks that the fields of
  // a diff entry are filled in, which the table, looking at the score alone, does not.
  auto full = parseDiffReportResponse(
      R"({"score": 0.7, "diffs": [{"location": "SKILL.md:3", "type": "content_loss", "severity": "warning",)"
      R"( "expected": "e", "actual": "a"}], "summary": "one warning"})");
  ASSERT_TRUE(full);
  // Ends the test on a wrong count, before Diffs[0] is read.
  ASSERT_EQ(full->Diffs.size(), 1u);
  EXPECT_EQ(full->Diffs[0].Location, "SKILL.md:3");
  EXPECT_EQ(full->Diffs[0].Severity, "warning");
  EXPECT_EQ(full->Summary, "one warning");
}

}  // namespace
}  // namespace tarnwick::evaluator
