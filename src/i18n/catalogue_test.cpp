/*
 * Checks the message catalogue against the tab-separated table in the test fixtures and exercises
 * the lookup functions. readTable turns the fixture into a map of unescaped texts, and
 * placeholders extracts printf verbs so that the two languages of a row can be compared. Init
 * changes a language shared by the whole process, so the tests that look up texts set it first and
 * don't rely on what an earlier test left behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "i18n/i18n.h"

namespace tarnwick::i18n {
namespace {

// The printf verbs of a text, in order, with their flags/width/precision.
std::vector<std::string> placeholders(std::string_view s) {
  std::vector<std::string> out;
  // Takes a percent sign, any flags, width and precision, and then one character as the verb:
  // "%-5d of %s" gives "%-5d" and "%s". The order is kept because arguments are matched by
  // position, so a translation that swaps two verbs of different kinds must fail. A percent sign
  // with no verb after it yields nothing.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    size_t j = i + 1;
    while (j < s.size() && std::string_view("-+# 0123456789.").find(s[j]) != std::string_view::npos) ++j;
    if (j < s.size()) {
      out.emplace_back(s.substr(i, j - i + 1));
      // Continues after the verb, so the second sign of "%%" does not start another placeholder.
      i = j;
    }
  }
  return out;
}

// The table writes texts with C escapes (\n, \t, \", \\).
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        // An unknown escape keeps its backslash, so "\q" stays two characters.
        default: out += '\\'; out += c; break;
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Row {
  std::string en;
  std::string zh;  // empty when the table gives none
};

std::map<std::string, Row> readTable() {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  // The environment variable overrides the path compiled in under the same name, so the tests can
  // run against a source tree elsewhere.
  std::string path = std::string(src ? src : TARNWICK_SOURCE_DIR) + "/tests/fixtures/catalogue-en.tsv";
  std::ifstream in(path);
  // A non-fatal check, since gtest's fatal ones can't be used in a function that returns a value.
  // The map is then empty and the failure is already recorded.
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::map<std::string, Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // Columns are key, English and Chinese. Splitting yields no column for an empty text at the
    // end of the line, so short rows are padded to three before they are indexed.
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    while (cols.size() < 3) cols.emplace_back();
    // The insertion reports false for a repeated key, which fails the test and names the key.
    EXPECT_TRUE(rows.emplace(cols[0], Row{unescape(cols[1]), unescape(cols[2])}).second) << cols[0];
  }
  return rows;
}

TEST(Catalogue, EveryKeyHasBothLanguagesWithTheSamePlaceholders) {
  auto entries = Catalogue();
  // A fixed count: adding or removing a shared row means changing it here, in the table test and
  // in the family counts, which add up to the same 339.
  ASSERT_EQ(entries.size(), 339u);
  for (const Entry& e : entries) {
    EXPECT_FALSE(e.en.empty()) << e.key;
    EXPECT_FALSE(e.zh.empty()) << e.key;
    EXPECT_EQ(placeholders(e.en), placeholders(e.zh)) << e.key;
  }
}

TEST(Catalogue, EnglishAndQuotedChineseMatchTheSharedTable) {
  auto table = readTable();
  ASSERT_EQ(table.size(), 339u);
  std::set<std::string> seen;
  for (const Entry& e : Catalogue()) {
    auto it = table.find(std::string(e.key));
    // Stops here on a missing key because the iterator is dereferenced next.
    ASSERT_NE(it, table.end()) << "key not in the table: " << e.key;
    EXPECT_EQ(e.en, it->second.en) << e.key;
    if (!it->second.zh.empty()) {
      EXPECT_EQ(e.zh, it->second.zh) << e.key;
    }
    seen.insert(std::string(e.key));
  }
  // Every catalogue key was found in the table, so equal sizes mean that no table key is missing
  // from the catalogue.
  EXPECT_EQ(seen.size(), table.size());
}

// Exactly these rows read the same in both languages; any other row with equal
// texts is a translation that was forgotten.
TEST(Catalogue, OnlyTheFixedRowsAreIdenticalInBothLanguages) {
  const std::set<std::string> same = {
      "generate.mode.superpowers", "generate.phases.standard", "list.section.skills",
      "list.section.omc_skills",   "improve.phases",           "loop.state.pattern",
      "loop.state.executor",       "loop.state.ticks",         "loop.state.superpowers",
      "eval.run.failed",           "eval.run.scores",          "eval.run.scores_path",
      "eval.ls.pareto_failed",     "eval.ls.header",
  };
  std::set<std::string> found;
  for (const Entry& e : Catalogue()) {
    if (e.en == e.zh) found.insert(std::string(e.key));
  }
  EXPECT_EQ(found, same);
}

TEST(Catalogue, FamilyCountsMatchTheDeclaredGroups) {
  const std::map<std::string, int> want = {
      {"root", 5},     {"version", 1}, {"create", 14}, {"validate", 26}, {"test", 43},
      {"install", 16}, {"uninstall", 7}, {"list", 18}, {"info", 10},     {"doctor", 7},
      {"verify", 14},  {"loop", 44},   {"eval", 33},   {"generate", 82}, {"improve", 19},
  };
  std::map<std::string, int> got;
  // The family is the text before the first dot: "validate.issues_found" counts for "validate".
  for (const Entry& e : Catalogue()) got[std::string(e.key.substr(0, e.key.find('.')))]++;
  EXPECT_EQ(got, want);
}

// The tool's own rows beyond the shared table: both languages, the same
// placeholders, a real translation, and found by the lookup in each language.
TEST(Catalogue, OwnRowsAreCompleteAndLookedUp) {
  auto own = OwnEntries();
  ASSERT_FALSE(own.empty());
  auto table = readTable();
  for (const Entry& e : own) {
    // The lookup searches the shared rows first, so a key present in both would hide the tool's
    // own row.
    EXPECT_EQ(table.count(std::string(e.key)), 0u) << e.key;
    EXPECT_FALSE(e.en.empty()) << e.key;
    EXPECT_FALSE(e.zh.empty()) << e.key;
    EXPECT_NE(e.en, e.zh) << e.key;
    EXPECT_EQ(placeholders(e.en), placeholders(e.zh)) << e.key;
    EXPECT_TRUE(Has(e.key)) << e.key;
    Init("en");
    EXPECT_EQ(Text(e.key), e.en) << e.key;
    Init("zh-CN");
    EXPECT_EQ(Text(e.key), e.zh) << e.key;
  }
}

TEST(Catalogue, TrailingBlanksAndEscapesSurvive) {
  Init("en");
  EXPECT_EQ(T("generate.prompt.continue"),
            "Continue with this requirement breakdown? [Y]es / [a]dd details / [n]o: ");
  EXPECT_EQ(T("eval.ls.header"), "ID\tVALID\tACC\tCTX_TOKENS\tERRORS\tPARENT");
  Init("zh-CN");
  EXPECT_EQ(T("generate.prompt.continue"), "是否继续使用这份需求拆解？[Y]继续 / [a]补充细节 / [n]取消：");
  // The quotes around the argument are part of the stored text, and its final newline is kept.
  EXPECT_EQ(T("generate.prompt.invalid_choice", "x"), "请输入 y、a 或 n。你输入的是 \"x\"。\n");
}

TEST(Lookup, PicksTheDisplayLanguageAndFallsBackToTheKey) {
  Init("en");
  EXPECT_EQ(Language(), "en");
  EXPECT_EQ(T("test.results", 3, 1), "Results: 3 passed, 1 failed");
  Init("zh");
  EXPECT_EQ(Language(), "zh-CN");
  EXPECT_EQ(T("test.results", 3, 1), "结果：3 通过，1 失败");
  // Unknown key: the key itself, used as the format when arguments are given.
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  EXPECT_EQ(T("missing %d key", 7), "missing 7 key");
  // Without arguments a stored format is returned unformatted.
  EXPECT_EQ(T("validate.issues_found"), "✗ 发现 %d 个问题");
  EXPECT_TRUE(Has("loop.state.status"));
  // Only whole keys match; a prefix shared by several rows is not found.
  EXPECT_FALSE(Has("loop.state"));
}

}  // namespace
}  // namespace tarnwick::i18n
