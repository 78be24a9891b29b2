/*
 * Covers decoding, the wrapping of file errors, and the figures derived from a report. Decoding
 * tests feed JSON text to Parse, while the others fill a DiffReport by hand. Tests that compare a
 * summary line first set TARNWICK_LANG for a scope, because the line's language is chosen when
 * FormatSummary runs.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/file_write.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "support/scoped_env.h"

namespace tarnwick::diff {
namespace {

// TARNWICK_LANG for one scope.
struct ScopedLang : testsupport::ScopedEnv {
  explicit ScopedLang(const char* lang) : ScopedEnv("TARNWICK_LANG", lang) {}
};

TEST(DiffParse, DecodesLenientlyAndRefusesWrongTypes) {
  // The keys vary in letter case, "extra" is unknown, and the second finding is null: all three
  // are tolerated and the list still has two entries.
  auto r = Parse(R"({"Score": 0.5, "SUMMARY": "half", "extra": [1, 2],
                     "diffs": [{"location": "out.txt:3", "TYPE": "content_loss", "severity": "critical",
                                "expected": "a", "actual": ""}, null]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_DOUBLE_EQ(r->Score, 0.5);
  EXPECT_EQ(r->Summary, "half");
  ASSERT_EQ(r->Diffs.size(), 2u);
  EXPECT_EQ(r->Diffs[0].Location, "out.txt:3");
  EXPECT_EQ(r->Diffs[0].Type, "content_loss");
  EXPECT_EQ(r->Diffs[0].Expected, "a");
  EXPECT_EQ(r->Diffs[1].Severity, "");

  auto empty = Parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Score, 0);
  EXPECT_TRUE(empty->Diffs.empty());
  EXPECT_EQ(empty->Summary, "");

  auto outOfRange = Parse(R"({"score": 1.7})");
  ASSERT_TRUE(outOfRange);
  // The score of 1.7 is neither refused nor clamped to 1. Clamping would make this comparison
  // fail.
  EXPECT_TRUE(outOfRange->PassesThreshold(1.7));
  EXPECT_FALSE(outOfRange->PassesThreshold(1.71));

  // The first three have valid JSON with a wrong type inside, the fourth a root that is not an
  // object, and the rest are not a single JSON document. Empty input fails too, unlike "{}".
  for (const char* bad : {R"({"score": "0.9"})", R"({"diffs": {"a": 1}})", R"({"diffs": ["x"]})",
                          "[1]", "not json", R"({"score": 1} trailing)", ""}) {
    auto e = Parse(bad);
    ASSERT_FALSE(e) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.error().Message().rfind("parse diff report JSON: ", 0), 0u) << e.error().Message();
  }
  EXPECT_NE(Parse(R"({"score": "0.9"})").error().Message().find("score"), std::string::npos);
}

TEST(DiffParse, FileErrorsAreWrapped) {
  auto dir = base::TempDir::Create("diff-");
  ASSERT_TRUE(dir);
  std::string missing = base::Join(dir->Path(), "diff-report.json");
  auto e = ParseFile(missing);
  ASSERT_FALSE(e);
  // The whole message is compared, so the path and the system's reason must both survive the
  // wrapping.
  EXPECT_EQ(e.error().Message(), "read diff report: open " + missing + ": no such file or directory");

  ASSERT_TRUE(base::WriteFile(missing, R"({"score": 0.95, "summary": "ok"})", 0644));
  auto ok = ParseFile(missing);
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ok->Score, 0.95);
}

TEST(DiffReport, CountsOnlyExactSeverities) {
  DiffReport r;
  r.Score = 0.5;
  r.Summary = "mixed";
  // "Critical" and "warn" match no severity exactly, so they raise the total to 5 while the three
  // counters add up to 3.
  for (const char* sev : {"critical", "Critical", "warning", "warn", "info"}) r.Diffs.push_back({"", "", sev, "", ""});
  EXPECT_EQ(r.CriticalCount(), 1);
  ScopedLang en("en");
  EXPECT_EQ(r.FormatSummary(), "score=0.50 diffs=5 (critical=1 warning=1 info=1): mixed");
}

TEST(DiffReport, ThresholdIsInclusive) {
  struct Case {
    double score, threshold;
    // The equal pairs are the point of the table: a strict comparison would turn 0.95 against 0.95
    // into a failure.
    bool want;
  } cases[] = {{0.949, 0.95, false}, {0.95, 0.95, true}, {0.5, 0.5, true}, {1, 0.95, true}, {0, 0, true}};
  for (const auto& c : cases) {
    DiffReport r;
    r.Score = c.score;
    EXPECT_EQ(r.PassesThreshold(c.threshold), c.want) << c.score << " vs " << c.threshold;
  }
}

TEST(DiffReport, SummaryFollowsTheResponseLanguage) {
  DiffReport r;
  r.Score = 1;
  r.Summary = "all good";
  {
    ScopedLang en("en_US.UTF-8");
    EXPECT_EQ(r.FormatSummary(), "score=1.00 diffs=0 (critical=0 warning=0 info=0): all good");
  }
  {
    ScopedLang zh("zh-CN");
    EXPECT_EQ(r.FormatSummary(), "分数=1.00 差异=0 (critical=0 warning=0 info=0)：all good");
  }
  {
    // A language that is neither English nor Chinese falls back to the Chinese line. The score of
    // 0.949 also shows the rounding to two decimals.
    ScopedLang other("fr_FR");
    r.Score = 0.949;
    EXPECT_EQ(r.FormatSummary(), "分数=0.95 差异=0 (critical=0 warning=0 info=0)：all good");
  }
}

}  // namespace
}  // namespace tarnwick::diff
