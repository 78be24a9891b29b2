// `validate`: the report lines for skills and agents, warnings that keep the
// exit status 0, and issues that make it 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "support/runner.h"
#include "support/skill_fixture.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// Characters of the scaffold's SKILL.md body (everything after the front
// matter, trimmed).
constexpr int kScaffoldBodyChars = 612;

std::string lastLine(const std::string& text) { return testsupport::LastLine(text); }

using Scaffold = testsupport::DemoScaffold;

// The description is a YAML literal block: its final line feed is printed
// with it, so an empty line follows.
const std::string kScaffoldDescription = "  ✓ description: 面向 demo 的专用 skill，提供可重复、可验证的执行流程。\n\n";

// Gives the opening of the English report, which stays the same while SKILL.md is unedited; tests
// append the contract, suite and closing lines. The description constant already ends in two line
// feeds, so no separator is added before the body line.
std::string scaffoldHead() {
  return "Validating skill: demo/SKILL.md\n"
         "  ✓ name: demo\n" +
         kScaffoldDescription + "  ✓ body: " + std::to_string(kScaffoldBodyChars) + " chars\n";
}

// Checks the error stream from both ends: it opens with "Error: ", the message and the usage text,
// and its last line is the bare message again. The checks are EXPECTs, so one mismatch does not
// hide the others; label tells the cases of a loop apart.
void expectFailure(const RunResult& r, const std::string& msg, const std::string& label = "") {
  EXPECT_EQ(r.status, 1) << label;
  EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\nUsage:\n  tarnwick validate <path> [flags]\n"))
      << label << "\n" << r.err;
  EXPECT_EQ(lastLine(r.err), msg) << label;
}

TEST(Validate, FreshScaffoldIsValid) {
  Scaffold s;
  RunResult r = s.run({"validate", "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, scaffoldHead() +
                       "  ✓ contract: skill.contract.yaml (transform)\n"
                       "  ✓ eval suites: 1 valid\n"
                       "\n"
                       "✓ Valid SKILL.md\n");
  // The document named directly, in any letter case of its name.
  ASSERT_TRUE(base::Rename(s.path("SKILL.md"), s.path("Skill.MD")).has_value());
  // The heading repeats the path as typed, so the odd letter case must show up in it unchanged.
  r = s.run({"validate", "demo/Skill.MD"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Validating skill: demo/Skill.MD\n")) << r.out;
}

// Field names, file names and the task type stay as they are in Chinese; the words and punctuation
// around them change. The character count matches the English one.
TEST(Validate, ChineseReport) {
  Scaffold s;
  RunResult r = s.run({"validate", "demo"}, {.lang = "zh-CN"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "正在验证 skill：demo/SKILL.md\n"
                   "  ✓ name: demo\n" +
                       kScaffoldDescription + "  ✓ 正文：" + std::to_string(kScaffoldBodyChars) +
                       " 个字符\n"
                       "  ✓ contract：skill.contract.yaml（transform）\n"
                       "  ✓ eval 套件：1 个有效\n"
                       "\n"
                       "✓ SKILL.md 有效\n");
}

// One ✗ line is one issue however many "- " details follow it: with both files broken the report
// holds four details, yet the count is 2.
TEST(Validate, BrokenContractOrSuiteIsOneIssueEach) {
  struct Case {
    const char* label;
    bool breakContract;
    bool breakSuite;
    std::string report;  // the lines after the body line
    int issues;
  };
  const std::string badContract =
      "  ✗ contract validation failed:\n"
      "    - task_type is required\n"
      "    - entrypoint.kind must be one of [command python]\n";
  // When the sole suite fails there is no "0 valid" line; this block takes the place of the "eval
  // suites" line.
  const std::string badSuite =
      "  ✗ eval validation failed (smoke.yaml):\n"
      "    - expected_exit_codes must include at least one exit code\n"
      "    - dataset.path must stay within the skill directory\n";
  const Case cases[] = {
      {"contract", true, false, badContract + "  ✓ eval suites: 1 valid\n", 1},
      {"suite", false, true, "  ✓ contract: skill.contract.yaml (transform)\n" + badSuite, 1},
      {"both", true, true, badContract + badSuite, 2},
  };
  for (const Case& c : cases) {
    // A new scaffold per case keeps one case's edits out of the next.
    Scaffold s;
    if (c.breakContract) {
      // These edits give the two details of badContract in order: the missing key, then "Python",
      // which fails because the allowed kinds are compared with their letter case.
      s.edit("skill.contract.yaml", "task_type: transform\n", "");
      s.edit("skill.contract.yaml", "kind: python", "kind: Python");
    }
    if (c.breakSuite) {
      // The file still parses after both edits, so they end up as details of one validation issue.
      // "../shared" climbs out of the skill directory.
      s.edit("evals/smoke.yaml", "expected_exit_codes:\n  - 0\n", "");
      s.edit("evals/smoke.yaml", "path: fixtures", "path: ../shared");
    }
    RunResult r = s.run({"validate", "demo"});
    const std::string n = std::to_string(c.issues);
    // c.report ends in its own line feed, so the one added here makes the empty line before the
    // summary.
    EXPECT_EQ(r.out, scaffoldHead() + c.report + "\n✗ " + n + " issue(s) found\n") << c.label;
    expectFailure(r, "skill validation failed with " + n + " issue(s)", c.label);
  }
}

TEST(Validate, UnparsableContractAndSuiteAreIssues) {
  Scaffold s;
  s.write("skill.contract.yaml", "schema: [unclosed\n");
  // Well-formed YAML, but checks is a plain string instead of a list, and that counts as a parse
  // error too. The .yml ending is picked up like .yaml.
  s.write("evals/a-extra.yml", "schema: tarnwick.eval/v1\nchecks: oops\n");
  RunResult r = s.run({"validate", "demo"});
  std::vector<std::string> lines = testsupport::Lines(r.out);
  // Heading, name, description, its empty line, body, contract, two suite lines, an empty line and
  // the summary make ten. The ASSERT keeps the fixed indexes below inside the vector.
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_TRUE(lines[5].starts_with("  ✗ contract parse error: parse contract YAML: ")) << lines[5];
  EXPECT_TRUE(lines[6].starts_with("  ✗ eval parse error (a-extra.yml): parse eval YAML: ")) << lines[6];
  // The other suite still counts.
  EXPECT_EQ(lines[7], "  ✓ eval suites: 1 valid");
  EXPECT_EQ(lines[9], "✗ 2 issue(s) found");
  expectFailure(r, "skill validation failed with 2 issue(s)");
}

TEST(Validate, MissingDescriptionIsOnlyAWarning) {
  Scaffold s;
  // Key and block text go together. The body count stays the same afterwards, since front matter
  // is not part of it.
  s.edit("SKILL.md", "description: |\n  面向 demo 的专用 skill，提供可重复、可验证的执行流程。\n", "");
  RunResult r = s.run({"validate", "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Validating skill: demo/SKILL.md\n"
                   "  ✓ name: demo\n"
                   "  ~ No 'description' field (optional but recommended)\n"
                   "  ✓ body: " +
                       std::to_string(kScaffoldBodyChars) +
                       " chars\n"
                       "  ✓ contract: skill.contract.yaml (transform)\n"
                       "  ✓ eval suites: 1 valid\n"
                       "\n"
                       "✓ Valid SKILL.md\n");
}

// Without front matter the name comes from the "# " heading, which still counts as body: 11
// characters, two line feeds and 18 more make 31, the final line feed being trimmed. The slash in
// "csv/" is not doubled in the reported path.
TEST(Validate, PlainMarkdownSkillGetsWarningsOnly) {
  Sandbox box;
  testsupport::WriteTree(box.Work(), {{"csv/SKILL.md", "# CSV Tools\n\nConvert CSV files.\n"}});
  RunResult r = box.Run({"validate", "csv/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Validating skill: csv/SKILL.md\n"
            "  ✓ name: CSV Tools\n"
            "  ~ No 'description' field (optional but recommended)\n"
            "  ✓ body: 31 chars\n"
            "  ~ No skill.contract.yaml found (recommended for scriptable/task skills)\n"
            "  ~ No eval suites found under evals/\n"
            "\n"
            "✓ Valid SKILL.md\n");
}

// Neither line of a/SKILL.md gives a name: one is a level two heading, the other has no space
// after its "#". Both still count as body, 14 + 1 + 9 = 24 characters.
TEST(Validate, MissingNameAndEmptyBodyAreIssues) {
  Sandbox box;
  testsupport::WriteTree(box.Work(), {{"a/SKILL.md", "## Not a title\n#Nor this\n"},
                                      {"b/SKILL.md", "---\nname: b\ndescription: x\n---\n"}});
  RunResult r = box.Run({"validate", "a"});
  EXPECT_EQ(r.out,
            "Validating skill: a/SKILL.md\n"
            "  ✗ Missing 'name' field in frontmatter (or no # heading found)\n"
            "  ~ No 'description' field (optional but recommended)\n"
            "  ✓ body: 24 chars\n"
            "  ~ No skill.contract.yaml found (recommended for scriptable/task skills)\n"
            "  ~ No eval suites found under evals/\n"
            "\n"
            "✗ 1 issue(s) found\n");
  expectFailure(r, "skill validation failed with 1 issue(s)");

  r = box.Run({"validate", "b"});
  // The count of 1 below shows that nothing besides the empty body was taken as an issue.
  EXPECT_NE(r.out.find("  ✓ name: b\n  ✓ description: x\n  ✗ Body is empty\n"), std::string::npos) << r.out;
  expectFailure(r, "skill validation failed with 1 issue(s)");
}

// The nested map under metadata cannot be decoded. Unlike a broken contract, this stops the report
// after the heading and the error line, with no summary, and the command fails with the decode
// message instead of an issue count.
TEST(Validate, FrontMatterThatDoesNotDecodeEndsTheReport) {
  Sandbox box;
  testsupport::WriteTree(box.Work(), {{"s/SKILL.md", "---\nname: s\nmetadata:\n  nested:\n    a: b\n---\nBody\n"}});
  RunResult r = box.Run({"validate", "s"});
  std::vector<std::string> lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(lines[1].starts_with("  ✗ Parse error: frontmatter YAML: ")) << lines[1];
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(lastLine(r.err).starts_with("frontmatter YAML: ")) << r.err;
  // Both streams must carry the same message. The prefix is measured with size() because substr
  // counts bytes, and ✗ takes three of them in UTF-8.
  EXPECT_EQ(lastLine(r.err), lines[1].substr(std::string("  ✗ Parse error: ").size()));
}

// The limit counts characters, not bytes: 60 are shown whole, while 61 become the first 57 plus
// "...", which is 60 again. The wide case has three bytes per character, so a cut by bytes would
// come far too early.
TEST(Validate, DescriptionIsCutAtSixtyCharacters) {
  const std::string sixty(60, 'd');
  std::string sixtyOneWide;
  for (int i = 0; i < 61; ++i) sixtyOneWide += "描";
  std::string fiftySevenWide;
  for (int i = 0; i < 57; ++i) fiftySevenWide += "描";
  struct Case {
    std::string description, shown;
  } cases[] = {{sixty, sixty}, {sixty + "e", std::string(57, 'd') + "..."}, {sixtyOneWide, fiftySevenWide + "..."}};
  for (const Case& c : cases) {
    Sandbox box;
    testsupport::WriteTree(box.Work(),
                           {{"s/SKILL.md", "---\nname: s\ndescription: " + c.description + "\n---\nBody text\n"}});
    RunResult r = box.Run({"validate", "s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  ✓ description: " + c.shown + "\n  ✓ body: 9 chars\n"), std::string::npos) << r.out;
  }
}

// README.md gets the agent report as well, so the agents/ directory is not what selects it. Tools
// are printed joined by ", ", whether the YAML list is written in block or bracket style.
TEST(Validate, AgentFiles) {
  Sandbox box;
  testsupport::WriteTree(
      box.Work(),
      {{"agents/planner.md", "---\nname: planner\ndescription: Plans work\nmodel: opus\ntools:\n  - Read\n  - Grep\n---\n"
                             "Plan carefully.\n"},
       {"agents/nomodel.md", "---\nname: x\ntools: [Read]\n---\nBody\n"},
       {"agents/empty.md", "---\nname: e\nmodel: m\ntools: [Read]\n---\n"},
       {"README.md", "# Readme\n"}});
  RunResult r = box.Run({"validate", "agents/planner.md"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Validating agent: agents/planner.md\n"
            "  ✓ name: planner\n"
            "  ✓ description: Plans work\n"
            "  ✓ model: opus\n"
            "  ✓ tools: Read, Grep\n"
            "  ✓ body: 15 chars\n"
            "\n"
            "✓ Valid agent file\n");

  // A parse failure is one issue and the report still closes.
  r = box.Run({"validate", "agents/nomodel.md"});
  EXPECT_EQ(r.out,
            "Validating agent: agents/nomodel.md\n"
            "  ✗ Parse error: agent frontmatter missing required field: model\n"
            "\n"
            "✗ 1 issue(s) found\n");
  expectFailure(r, "agent validation failed with 1 issue(s)");

  r = box.Run({"validate", "README.md"});
  EXPECT_EQ(r.out,
            "Validating agent: README.md\n"
            "  ✗ Parse error: agent file must start with YAML frontmatter (--- ... ---)\n"
            "\n"
            "✗ 1 issue(s) found\n");
  expectFailure(r, "agent validation failed with 1 issue(s)");

  // The missing description gets no "~" line here, unlike in a skill report. The fields that were
  // read are still listed before the empty body is counted.
  r = box.Run({"validate", "agents/empty.md"});
  EXPECT_EQ(r.out,
            "Validating agent: agents/empty.md\n"
            "  ✓ name: e\n"
            "  ✓ model: m\n"
            "  ✓ tools: Read\n"
            "  ✗ Body is empty\n"
            "\n"
            "✗ 1 issue(s) found\n");
  expectFailure(r, "agent validation failed with 1 issue(s)");
}

// When the path leads to no document, not even the heading is printed, and the error is about the
// path instead of an issue count.
TEST(Validate, PathFailuresComeBeforeAnyReport) {
  Sandbox box;
  // The directory has to exist, or the first run would hit the "path not found" error meant for
  // the second.
  ASSERT_TRUE(base::MkdirAll(box.Work() + "/empty", 0755).has_value());
  RunResult r = box.Run({"validate", "empty"});
  EXPECT_EQ(r.out, "");
  expectFailure(r, "no SKILL.md found in directory: empty");
  r = box.Run({"validate", "missing/SKILL.md"});
  EXPECT_EQ(r.out, "");
  expectFailure(r, "path not found: missing/SKILL.md");
}

}  // namespace
}  // namespace tarnwick
