/*
 * Pins the naming rules, the title conversion and the placeholder search, and shows that the
 * scaffold texts satisfy the parsers they are meant for. Filled documents go through skill::Parse
 * and contract::Parse, the suite through eval::Parse, and the results are compared with the name
 * that went in. Everything runs in memory, so Validate is used here and not the directory-based
 * ValidateInDir that `test` calls.
 */
#include "cmd/scaffold_templates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/skill_commands.h"
#include "contract/contract.h"
#include "eval/eval.h"
#include "skill/skill.h"

namespace tarnwick::cmd {
namespace {

TEST(TitleCase, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"data-cleaner", "Data Cleaner"}, {"csv-to-json", "Csv To Json"}, {"mixedCase-api", "MixedCase Api"},
      {"a--b-", "A B"},                 {"snake_case", "Snake_case"},   {"9lives-x", "9lives X"},
      {"数据-清洗", "数据 清洗"},       {"émile", "émile"},            {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toTitleCase(c.in), c.want) << c.in;
}

TEST(SkillName, RefusedAndAccepted) {
  // The list covers each stage of the check: path rules ("..", "a/b"), the character set ("a b",
  // "%s") and YAML reading ("true", "0x1F").
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs", "a\\b", "a: b", "a b", "x#y", "[x]", "{a}", "a,b",
                          "'q'", "\"q\"", "%s", "a\tb", "true", "TRUE", "false", "null", "Null", "~", "123", "-5",
                          "+1", "0o17", "0x1F", "1.5", ".5", "1e3", ".inf", "-.Inf", ".nan", "a\xff"}) {
    EXPECT_FALSE(CheckSkillName(bad).has_value()) << "[" << bad << "]";
  }
  for (const char* good : {"demo", "data-cleaner", "v1.2_beta", "yes", "no", "on", "1a", "a1", "-x", ".hidden",
                           "x.", "数据清洗", "Überprüfung", "नमस्ते", "1.2.3"}) {
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(CheckSkillName(good).has_value()) << good << ": " << CheckSkillName(good).error().Message();
  }
  // "a: b" breaks the character rule and would not survive YAML either; the message shows that the
  // character rule answers first.
  EXPECT_EQ(CheckSkillName("a: b").error().Message(),
            R"(invalid skill name "a: b": use only letters, digits, "-", "_" and ".")");
}

// The filled templates read back through the same formats validate and test
// use, for a few accepted names.
TEST(ScaffoldDocuments, ReadBackAsWritten) {
  for (const char* name : {"demo", "data-cleaner", "1.2.3", "数据清洗", ".hidden"}) {
    base::Result<skill::Document> doc = skill::Parse(SkillDocument(name));
    ASSERT_TRUE(doc.has_value()) << name << ": " << doc.error().Message();
    EXPECT_EQ(doc->meta.Name, name);
    EXPECT_FALSE(doc->meta.Description.empty());
    // The template has an empty line between the closing "---" and the heading, so this also
    // expects the parser to leave that line out of the body.
    EXPECT_TRUE(doc->body.starts_with("# " + toTitleCase(name) + "\n")) << doc->body;
    EXPECT_EQ(findTemplatePlaceholders(SkillDocument(name)), std::vector<std::string>{}) << name;

    base::Result<contract::Spec> spec = contract::Parse(ContractDocument(name));
    ASSERT_TRUE(spec.has_value()) << name << ": " << spec.error().Message();
    EXPECT_EQ(spec->Name, name);
    EXPECT_EQ(spec->Validate(), std::vector<std::string>{}) << name;
  }
  base::Result<eval::Suite> suite = eval::Parse(kSmokeSuite);
  ASSERT_TRUE(suite.has_value()) << suite.error().Message();
  EXPECT_EQ(suite->Validate(), std::vector<std::string>{});
  // Parsing must keep the ${...} words unexpanded.
  EXPECT_EQ(suite->Command.Args,
            (std::vector<std::string>{"--input-dir", "${input_dir}", "--output-dir", "${output_dir}"}));
}

TEST(Placeholders, FoundWithoutCaseInTableOrder) {
  EXPECT_EQ(findTemplatePlaceholders("Owner: [name]"), std::vector<std::string>{"[Name]"});
  // "[Describe" occurs twice in the text but is reported once, and "Example code" comes last
  // although it stands first in the text.
  EXPECT_EQ(findTemplatePlaceholders("example CODE, [DESCRIBE it], [describe again], [Description of x]"),
            (std::vector<std::string>{"[Describe", "[Description of", "Example code"}));
  EXPECT_EQ(findTemplatePlaceholders("Describe the thing; name it"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::cmd
