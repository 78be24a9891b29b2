/*
 * Checks agent::Parse from raw text to result: the fields and body a valid file yields, and the
 * message a bad one yields. Each input is an inline string, and the tests share no state. Failures
 * are table-driven, with exact messages except where the YAML decoding supplies the tail.
 */
#include "agent/agent.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AgentParse, ValidAgent) {
  // The unknown key extra must not cause an error, and the blank lines around the body must be
  // gone from the result.
  auto d = Parse("---\nname: planner\ndescription: Plans work\ntools: [Read, Grep]\nmodel: opus\ncolor: blue\n"
                 "extra: ignored\n---\n\nYou plan.\n\n");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->meta.Name, "planner");
  EXPECT_EQ(d->meta.Description, "Plans work");
  EXPECT_THAT(d->meta.Tools, ElementsAre("Read", "Grep"));
  EXPECT_EQ(d->meta.Model, "opus");
  EXPECT_EQ(d->meta.Color, "blue");
  EXPECT_EQ(d->body, "You plan.");
}

TEST(AgentParse, CrlfAndInvalidBytesStillSplit) {
  // The byte 0xFF never occurs in valid UTF-8, yet it must reach the body unchanged, while the
  // CRLF after it is trimmed.
  auto d = Parse("---\r\nname: a\r\ntools:\r\n  - Read\r\nmodel: m\r\n---\r\nBody \xFF\r\n");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->meta.Name, "a");
  EXPECT_THAT(d->meta.Tools, ElementsAre("Read"));
  EXPECT_EQ(d->body, "Body \xFF");
}

TEST(AgentParse, Failures) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // exact message, or a prefix ending in ": "
  };
  const std::string mustStart = "agent file must start with YAML frontmatter (--- ... ---)";
  // The row lacking both model and tools pins the order of the checks: model is reported first.
  const std::vector<Case> cases = {
      {"no front matter", "# Planner\n", mustStart},
      {"blank line before dashes", "\n---\nname: a\ntools: [R]\nmodel: m\n---\nb\n", mustStart},
      {"empty front matter", "---\n---\nbody\n", mustStart},
      {"closing line without line feed", "---\nname: a\ntools: [R]\nmodel: m\n---", mustStart},
      {"tools as one text", "---\nname: a\ntools: Read, Grep\nmodel: m\n---\nb\n", "frontmatter YAML: "},
      {"missing name", "---\ntools: [R]\nmodel: m\n---\nb\n", "agent frontmatter missing required field: name"},
      {"missing model", "---\nname: a\ntools: [R]\n---\nb\n", "agent frontmatter missing required field: model"},
      {"missing model and tools", "---\nname: a\n---\nb\n", "agent frontmatter missing required field: model"},
      {"missing tools", "---\nname: a\nmodel: m\n---\nb\n", "agent frontmatter missing required field: tools"},
      {"empty tools list", "---\nname: a\nmodel: m\ntools: []\n---\nb\n",
       "agent frontmatter missing required field: tools"},
  };
  for (const Case& c : cases) {
    auto d = Parse(c.doc);
    // Fatal, because error() is read next and a successful result has none to read.
    ASSERT_FALSE(d) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(d.error().Message(), StartsWith(c.want)) << c.name;
    } else {
      EXPECT_EQ(d.error().Message(), c.want) << c.name;
    }
  }
  // The table compares just the prefix for this input; here the rest of the message must also name
  // the offending key.
  auto d = Parse("---\nname: a\ntools: Read, Grep\nmodel: m\n---\nb\n");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(), HasSubstr("\"tools\""));
}

TEST(AgentParse, EmptyBodyIsNotAnError) {
  // The line feed after the closing dashes matters: without it the same kind of input is refused,
  // as a row of the failure table shows.
  auto d = Parse("---\nname: a\ntools: [R]\nmodel: m\n---\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "");
}

}  // namespace
}  // namespace tarnwick::agent
