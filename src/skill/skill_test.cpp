/*
 * Checks how a document is cut into front matter and body and how Parse turns those parts into
 * fields. The split is tested against a table of chosen documents, then against an RE2 pattern
 * over generated ones. The Parse tests build on that split and cover decoded fields, the fallback
 * name and YAML that must be refused. The tests share no state, so they can run in any order.
 */
#include "skill/skill.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text.h"

namespace tarnwick::skill {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FrontMatterSplit, Documents) {
  struct Case {
    const char* name;
    std::string doc;
    bool match;
    std::string front;
    std::string body;
  };
  // Two rows lie on either side of the empty front matter rule. In "---\n\n---\nbody\n" the last
  // line feed of the opening white space, at index 4, itself starts the closing line, so the
  // splitter steps back to the one at index 3 and captures nothing between them. In
  // "---\n---\nbody\n" no earlier line feed is left to step back to, and the split fails.
  const std::vector<Case> cases = {
      {"plain", "---\nname: a\n---\n# A\n\ntext\n", true, "name: a", "# A\n\ntext"},
      {"blank after opening dashes", "--- \t\nname: a\n---  \nbody", true, "name: a", "body"},
      {"blank line before opening", "\n---\nname: a\n---\nbody\n", false, "", ""},
      {"empty front matter", "---\n---\nbody\n", false, "", ""},
      {"blank front matter", "---\n\n---\nbody\n", true, "", "body"},
      {"closing line at end without line feed", "---\nname: a\n---", false, "", ""},
      {"closing line with line feed, empty body", "---\nname: a\n---\n", true, "name: a", ""},
      {"first closing line wins", "---\na: 1\n---\nmid\n---\nend\n", true, "a: 1", "mid\n---\nend"},
      {"four dashes do not close", "---\na: 1\n----\nb\n", false, "", ""},
      {"carriage returns", "---\r\nname: a\r\nmodel: m\r\n---\r\n# A\r\nbody\r\n", true, "name: a\r\nmodel: m",
       "# A\r\nbody"},
      {"invalid UTF-8 in the body", "---\nname: a\n---\n# T\xFF\xFE\nz\x80\n", true, "name: a", "# T\xFF\xFE\nz\x80"},
      {"invalid UTF-8 in the front matter", "---\nk: \xC3\x28\n---\nb\n", true, "k: \xC3\x28", "b"},
  };
  for (const Case& c : cases) {
    auto split = SplitFrontMatter(c.doc);
    ASSERT_EQ(split.has_value(), c.match) << c.name;
    if (!split) continue;
    EXPECT_EQ(split->frontMatter, c.front) << c.name;
    EXPECT_EQ(split->body, c.body) << c.name;
  }
}

// The rule the splitter follows, run by the regular-expression engine over
// every short document of the bytes that matter (dashes, line feeds, the
// other white space, \v which is not white space here, and a letter), and
// over longer random ones: both must agree on the match and on both parts.
TEST(FrontMatterSplit, AgreesWithTheRuleAsAPattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 rule(R"((?s)^---\s*\n(.*?)\n---\s*\n(.*)$)", opts);
  ASSERT_TRUE(rule.ok());
  auto check = [&](const std::string& doc) {
    re2::StringPiece front, body;
    const bool match = RE2::FullMatch(doc, rule, &front, &body);
    auto split = SplitFrontMatter(doc);
    // An ASSERT in a lambda leaves only the lambda, so after a mismatch the loops below go on to
    // the next document.
    ASSERT_EQ(split.has_value(), match) << testing::PrintToString(doc);
    if (!match) return;
    // The pattern captures untrimmed parts, so they are trimmed here as SplitFrontMatter trims its
    // own.
    EXPECT_EQ(split->frontMatter, base::TrimSpace(std::string_view(front.data(), front.size())))
        << testing::PrintToString(doc);
    EXPECT_EQ(split->body, base::TrimSpace(std::string_view(body.data(), body.size())))
        << testing::PrintToString(doc);
  };
  const std::string alphabet = "-\n \t\r\f\va";
  // Every document of up to six of these bytes after the opening dashes.
  std::vector<std::string> level = {"---"};
  // Round len checks 8^len documents, from the bare dashes up to 262144 with six more bytes,
  // 299593 in all. The last round builds no further level.
  for (int len = 0; len <= 6; ++len) {
    std::vector<std::string> next;
    for (const std::string& d : level) {
      check(d);
      if (len < 6) {
        for (char c : alphabet) next.push_back(d + c);
      }
    }
    level = std::move(next);
  }
  std::mt19937 gen(11);
  for (int n = 0; n < 20000; ++n) {
    std::string doc = gen() % 4 ? "---" : "";
    const size_t len = gen() % 40;
    // A dash comes up about 5 times in 12 instead of 1 in 8, which makes closing lines far more
    // likely.
    for (size_t i = 0; i < len; ++i) doc += gen() % 3 ? alphabet[gen() % alphabet.size()] : '-';
    check(doc);
  }
}

// The unknown key does no harm because decodeMeta reads only the keys it asks for. The description
// keeps its final line feed: the front matter is trimmed as a whole, not value by value.
TEST(SkillParse, FrontMatterFields) {
  auto d = Parse(
      "---\nname: csv-tools\ndescription: |\n  Works with CSV.\nlicense: MIT\ncompatibility: any\n"
      "metadata:\n  author: me\n  version: 1.0\nallowed-tools: Read, Grep\norigin: hrd\nunknown: [1]\n---\n"
      "# Heading\n\nBody.\n");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->meta.Name, "csv-tools");
  EXPECT_EQ(d->meta.Description, "Works with CSV.\n");
  EXPECT_EQ(d->meta.License, "MIT");
  EXPECT_EQ(d->meta.Compatibility, "any");
  EXPECT_EQ(d->meta.Metadata.at("version"), "1.0");
  EXPECT_EQ(d->meta.AllowedTools, "Read, Grep");
  EXPECT_EQ(d->meta.Origin, "hrd");
  EXPECT_EQ(d->body, "# Heading\n\nBody.");
}

TEST(SkillParse, NameFallsBackToTheFirstHeading) {
  struct Case {
    const char* name;
    std::string doc;
    std::string wantName;
    std::string wantBody;
  };
  // Where the split fails, the whole trimmed document becomes the body, dashes included, and
  // "name: x" in it is plain text.
  const std::vector<Case> cases = {
      {"no front matter", "\n# CSV Tools\n\nConvert files.\n\n", "CSV Tools", "# CSV Tools\n\nConvert files."},
      {"front matter without name", "---\ndescription: d\n---\n## Sub\n# Title\n", "Title", "## Sub\n# Title"},
      {"no heading at all", "---\ndescription: d\n---\ntext\n", "", "text"},
      {"blank line before dashes: a plain skill", "\n---\nname: x\n---\n# Real\n", "Real",
       "---\nname: x\n---\n# Real"},
      {"empty front matter: a plain skill", "---\n---\n# Doc\n", "Doc", "---\n---\n# Doc"},
      {"front matter name wins", "---\nname: fm\n---\n# Heading\n", "fm", "# Heading"},
      {"CRLF", "---\r\ndescription: d\r\n---\r\n# Win\r\n", "Win", "# Win"},
      {"invalid byte", "no front matter\n# Caf\xE9\n", "Caf\xE9", "no front matter\n# Caf\xE9"},
  };
  for (const Case& c : cases) {
    auto d = Parse(c.doc);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->meta.Name, c.wantName) << c.name;
    EXPECT_EQ(d->body, c.wantBody) << c.name;
  }
}

// The split succeeds for each document here; otherwise Parse would take the text as a plain skill
// and report no error. One has an unclosed sequence, the others are well-formed YAML of the wrong
// shape.
TEST(SkillParse, BadFrontMatterYaml) {
  for (const char* doc : {"---\nname: a\nmetadata:\n  nested: {k: v}\n---\nb\n", "---\nname: [a\n---\nb\n",
                          "---\nname: {a: 1}\n---\nb\n", "---\njust text\n---\nb\n"}) {
    auto d = Parse(doc);
    ASSERT_FALSE(d) << doc;
    EXPECT_THAT(d.error().Message(), StartsWith("frontmatter YAML: yaml: ")) << doc;
  }
  auto d = Parse("---\nmetadata:\n  nested: {k: v}\n---\nb\n");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(), HasSubstr("metadata.nested"));
}

TEST(SkillHeading, ExtractFirstHeading) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Lines are trimmed before the prefix test, so "# " shrinks to "#" and is no heading. After a
  // match just two characters are cut, which leaves the second space of "#  Spaced".
  const std::vector<Case> cases = {
      {"   # Title   ", "Title"},
      {"#Title", ""},
      {"## Title", ""},
      {"#", ""},
      {"intro\n#nope\n## sub\n\t# Found it\n# Later", "Found it"},
      {"# ", ""},
      {"#  Spaced", " Spaced"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractFirstHeading(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarnwick::skill
