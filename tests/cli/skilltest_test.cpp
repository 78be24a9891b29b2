// `test`: the check series on a skill's document, contract and suites, its
// counts and closing lines, the verbose summary, and the failures that come
// before any report.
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

std::string lastLine(const std::string& text) { return testsupport::LastLine(text); }

using Skill = testsupport::DemoSkill;
using Scaffold = testsupport::DemoScaffold;

// The complete series in the order it is printed. Tests refer to a check by its place here,
// counted from 1: check 6 is the description, found at checks[5].
const std::string kAllThirteen =
    "  ✓ Parses without error\n"
    "  ✓ Has name\n"
    "  ✓ Has body content\n"
    "  ✓ Has trigger conditions\n"
    "  ✓ Has examples or workflow patterns\n"
    "  ✓ Has description\n"
    "  ✓ Has no template placeholders\n"
    "  ✓ Has machine-readable contract\n"
    "  ✓ Contract validates\n"
    "  ✓ Contract defines invariants\n"
    "  ✓ Contract defines datasets\n"
    "  ✓ Has eval suites\n"
    "  ✓ Eval suites validate\n";

// The check lines of a report (between the heading's empty line and the
// empty line before the results).
std::vector<std::string> checkLines(const std::string& out) {
  std::vector<std::string> lines = testsupport::Lines(out);
  std::vector<std::string> checks;
  for (size_t i = 2; i < lines.size() && !lines[i].empty(); ++i) checks.push_back(lines[i]);
  return checks;
}

// Checks how a failed report ends on stderr: the count of failed checks after "Error: ", then the
// usage, and the same message alone as the last line. The label tells the cases of a table apart.
void expectFailed(const RunResult& r, int failed, const std::string& label = "") {
  EXPECT_EQ(r.status, 1) << label;
  const std::string msg = "skill test failed with " + std::to_string(failed) + " check(s)";
  EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\nUsage:\n  tarnwick test <path> [flags]\n"))
      << label << "\n" << r.err;
  EXPECT_EQ(lastLine(r.err), msg) << label;
}

TEST(SkillTest, FreshScaffoldPassesAllThirteenChecks) {
  Scaffold s;
  RunResult r = s.run({"test", "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compared whole, so the empty lines round the checks that checkLines relies on are pinned here.
  EXPECT_EQ(r.out, "Testing skill: demo/SKILL.md\n\n" + kAllThirteen +
                       "\n"
                       "Results: 13 passed, 0 failed\n"
                       "✓ Skill looks good!\n");
}

TEST(SkillTest, ChineseReport) {
  Scaffold s;
  RunResult r = s.run({"test", "demo"}, {.lang = "zh-CN"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = testsupport::Lines(r.out);
  // 18 lines are the heading, an empty line, 13 checks at 2 to 14, an empty line at 15, the
  // results at 16 and the closing line at 17. The indexes below need that size, so a mismatch
  // stops the test.
  ASSERT_EQ(lines.size(), 18u) << r.out;
  EXPECT_EQ(lines[0], "正在测试 skill：demo/SKILL.md");
  EXPECT_EQ(lines[2], "  ✓ 解析无错误");
  EXPECT_EQ(lines[14], "  ✓ eval 套件验证通过");
  EXPECT_EQ(lines[16], "结果：13 通过，0 失败");
  EXPECT_EQ(lines[17], "✓ Skill 看起来不错！");
}

TEST(SkillTest, BrokenContractOrSuiteFailsItsCheck) {
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas in the table cannot capture; they get everything
    // through the skill.
    void (*breakIt)(const Skill&);
    std::vector<std::string> failedLines;  // the ✗ lines, in order
    size_t checks;                         // how many checks ran
  };
  // A contract that does not parse leaves nothing to validate, so checks 9 to 11 are not run and
  // 13 become 10. A contract that parses but is incomplete keeps all 13. In both cases the suite
  // checks after it still run and pass.
  const Case cases[] = {
      {"contract problems",
       [](const Skill& s) { s.edit("skill.contract.yaml", "task_type: transform\n", ""); },
       {"  ✗ Contract validates — contract is missing required fields"}, 13},
      {"contract does not parse", [](const Skill& s) { s.write("skill.contract.yaml", "inputs: text\n"); },
       {"  ✗ Has machine-readable contract — skill.contract.yaml should parse successfully"}, 10},
      {"contract without invariants and datasets",
       [](const Skill& s) {
         // Renaming the keys leaves the file readable YAML while the two lists go missing.
         // "Contract validates" still passes, so the absence of either list is reported only by
         // its own check.
         s.edit("skill.contract.yaml", "invariants:\n", "old_invariants:\n");
         s.edit("skill.contract.yaml", "datasets:\n", "old_datasets:\n");
       },
       {"  ✗ Contract defines invariants — add at least one invariant for automated review gates",
        "  ✗ Contract defines datasets — add at least one dataset fixture for deterministic evals"},
       13},
      {"suite problems", [](const Skill& s) { s.edit("evals/smoke.yaml", "expected_exit_codes:\n  - 0\n", ""); },
       {"  ✗ Eval suites validate — make sure every eval suite has valid schema, dataset, and checks"}, 13},
      // Two suites, one invalid, fail check 13 once.
      {"one of two suites does not parse", [](const Skill& s) { s.write("evals/other.yml", "checks: [\n"); },
       {"  ✗ Eval suites validate — make sure every eval suite has valid schema, dataset, and checks"}, 13},
  };
  for (const Case& c : cases) {
    // breakIt changes the files, so each case starts from a fresh scaffold.
    Scaffold s;
    c.breakIt(s);
    RunResult r = s.run({"test", "demo"});
    std::vector<std::string> checks = checkLines(r.out);
    EXPECT_EQ(checks.size(), c.checks) << c.label << "\n" << r.out;
    std::vector<std::string> failed;
    for (const std::string& l : checks) {
      if (l.starts_with("  ✗")) failed.push_back(l);
    }
    EXPECT_EQ(failed, c.failedLines) << c.label;
    const int n = static_cast<int>(c.failedLines.size());
    // The passed count is what is left of the checks that ran, not of 13. Two missing lists give
    // 13 - 2 = 11 passed, the unreadable contract 10 - 1 = 9.
    EXPECT_TRUE(r.out.ends_with("\nResults: " + std::to_string(c.checks - n) + " passed, " + std::to_string(n) +
                                " failed\n✗ " + std::to_string(n) + " check(s) failed — edit SKILL.md to fix\n"))
        << c.label << "\n" << r.out;
    expectFailed(r, n, c.label);
  }
}

TEST(SkillTest, MissingDescriptionFailsCheckSix) {
  Scaffold s;
  // Takes out the key together with its block text; a text line left behind would no longer belong
  // to any key.
  s.edit("SKILL.md", "description: |\n  面向 demo 的专用 skill，提供可重复、可验证的执行流程。\n", "");
  RunResult r = s.run({"test", "demo"});
  std::vector<std::string> checks = checkLines(r.out);
  ASSERT_EQ(checks.size(), 13u) << r.out;
  // The hint says "recommended", yet the check counts as failed and the status is 1.
  EXPECT_EQ(checks[5], "  ✗ Has description — add 'description' to frontmatter (recommended)");
  EXPECT_TRUE(r.out.ends_with("Results: 12 passed, 1 failed\n✗ 1 check(s) failed — edit SKILL.md to fix\n"));
  expectFailed(r, 1);
}

// A document that passes the content checks without a contract or suites. Later tests cut it at "#
// Notes" to put other front matter before the same body, and the body size in VerboseSummary
// relies on it being plain ASCII.
const std::string kDocOnlySkill =
    "---\n"
    "name: notes\n"
    "description: Keeps project notes tidy.\n"
    "---\n"
    "# Notes\n"
    "\n"
    "## When to Use\n"
    "\n"
    "Use this skill when the user asks for tidy notes about a project.\n"
    "\n"
    "## Workflow\n"
    "\n"
    "1. Read the notes.\n"
    "2. Rewrite them.\n";

TEST(SkillTest, DocumentationOnlySkillNeedsNoContractOrSuites) {
  Skill s;
  s.write("SKILL.md", kDocOnlySkill);
  // A scripts directory that holds only .gitkeep does not make the skill scriptable.
  s.write("scripts/.gitkeep", "");
  RunResult r = s.run({"test", "demo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The contract's own checks and the suite validation are left out.
  EXPECT_EQ(r.out,
            "Testing skill: demo/SKILL.md\n\n"
            "  ✓ Parses without error\n"
            "  ✓ Has name\n"
            "  ✓ Has body content\n"
            "  ✓ Has trigger conditions\n"
            "  ✓ Has examples or workflow patterns\n"
            "  ✓ Has description\n"
            "  ✓ Has no template placeholders\n"
            "  ✓ Has machine-readable contract\n"
            "  ✓ Has eval suites\n"
            "\n"
            "Results: 9 passed, 0 failed\n"
            "✓ Skill looks good!\n");

  // Once it has a script, it needs a contract and a suite.
  s.write("scripts/tool.py", "print('hi')\n");
  // Only the script is new; the document is the same. That alone turns both "Has" checks from
  // passed to failed.
  r = s.run({"test", "demo"});
  std::vector<std::string> checks = checkLines(r.out);
  // Still 9 and not 13: with no contract and no suite there is nothing for the other four checks
  // to look at.
  ASSERT_EQ(checks.size(), 9u) << r.out;
  EXPECT_EQ(checks[7], "  ✗ Has machine-readable contract — add skill.contract.yaml for scriptable/task-oriented skills");
  EXPECT_EQ(checks[8], "  ✗ Has eval suites — add at least one eval suite under evals/");
  expectFailed(r, 2);
}

TEST(SkillTest, ContentChecks) {
  struct Case {
    const char* label;
    std::string doc;
    std::vector<std::string> failed;
  };
  const std::string front = "---\nname: notes\ndescription: d\n---\n";
  // Holds a trigger heading and a workflow heading, so that in the length cases only the body's
  // size can fail.
  const std::string good = "## When to Use\n\n## Workflow\n\n";
  // Exactly 50 and 51 bytes of body after trimming.
  const std::string body50 = good + std::string(50 - good.size(), 'x');
  // The two headings with their empty lines take 29 bytes, so 21 times x makes 50 and 22 makes 51.
  // The limit lies between them: 50 is too short, 51 is enough.
  const std::string body51 = good + std::string(51 - good.size(), 'x');
  // The white space round the two sized bodies must not count. Placeholders match in any case but
  // are reported in their listed spelling, so "[name]" shows as "[Name]". "[Describe" has no
  // closing bracket because the phrase is only the start of one; it is listed first although
  // "EXAMPLE CODE" stands earlier in the document. The nameless case has only ## headings, so no #
  // heading can supply the name.
  const Case cases[] = {
      {"50-byte body", front + body50 + "\n\n", {"  ✗ Has body content — body is too short — add patterns and examples"}},
      {"51-byte body", front + "  \n" + body51 + "\n", {}},
      {"placeholder in lower case",
       front + kDocOnlySkill.substr(kDocOnlySkill.find("# Notes")) + "Owner: [name]\n",
       {"  ✗ Has no template placeholders — remove placeholder text: [Name]"}},
      // Found phrases are listed in the fixed order, front matter included.
      {"placeholders in order",
       "---\nname: notes\ndescription: EXAMPLE CODE here\n---\n" + kDocOnlySkill.substr(kDocOnlySkill.find("# Notes")) +
           "[describe the thing]\n",
       {"  ✗ Has no template placeholders — remove placeholder text: [Describe, Example code"}},
      {"no triggers and no patterns", front + "# Notes\n\nA body that is long enough to count as real content here.\n",
       {"  ✗ Has trigger conditions — add a '## When to Activate' or '## When to Use' section",
        "  ✗ Has examples or workflow patterns — add code examples, workflow steps, quality gates, or core patterns"}},
      {"Chinese trigger and an indented block",
       front + "## 适用场景\n\n整理项目笔记的时候使用这个技能，保持条理清晰。\n\n    code\n", {}},
      {"no name", "---\ndescription: d\n---\n" + body51, {"  ✗ Has name — add 'name' to frontmatter or a # heading"}},
  };
  for (const Case& c : cases) {
    Skill s;
    s.write("SKILL.md", c.doc);
    RunResult r = s.run({"test", "demo"});
    std::vector<std::string> failed;
    for (const std::string& l : checkLines(r.out)) {
      if (l.starts_with("  ✗")) failed.push_back(l);
    }
    // The whole list is compared, so a case also fails when a check it does not mention goes
    // wrong.
    EXPECT_EQ(failed, c.failed) << c.label << "\n" << r.out;
    EXPECT_EQ(r.status, c.failed.empty() ? 0 : 1) << c.label;
  }
}

TEST(SkillTest, AnyFileIsTakenAsTheSkillDocument) {
  Skill s;
  s.write("notes.md", kDocOnlySkill);
  RunResult r = s.run({"test", "demo/notes.md"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The heading shows the path as it was given, not a SKILL.md derived from it.
  EXPECT_TRUE(r.out.starts_with("Testing skill: demo/notes.md\n\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Results: 9 passed, 0 failed\n✓ Skill looks good!\n")) << r.out;
}

TEST(SkillTest, VerboseSummary) {
  // The character takes three bytes in UTF-8, so 81 of them are 243 bytes. The summary shows 77
  // characters and "...", 80 in all, which proves that the cut counts characters and does not
  // split one.
  std::string desc81;
  for (int i = 0; i < 81; ++i) desc81 += "述";
  std::string desc77;
  for (int i = 0; i < 77; ++i) desc77 += "述";
  Skill s;
  s.write("SKILL.md", "---\nname: notes\ndescription: " + desc81 + "\norigin: HRD\n---\n" +
                          kDocOnlySkill.substr(kDocOnlySkill.find("# Notes")));
  RunResult r = s.run({"test", "--verbose", "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string body = std::string(kDocOnlySkill.substr(kDocOnlySkill.find("# Notes")));
  const std::string bodyChars = std::to_string(body.size() - 1);  // ASCII; the final line feed is trimmed
  EXPECT_TRUE(r.out.ends_with("✓ Skill looks good!\n"
                              "\n"
                              "Skill summary:\n"
                              "  Name:        notes\n"
                              "  Description: " +
                              desc77 +
                              "...\n"
                              "  Body size:   " +
                              bodyChars +
                              " chars\n"
                              "  Origin:      HRD\n"))
      << r.out;

  // Without a name there is no summary, and check 2 fails.
  s.write("SKILL.md", "---\ndescription: d\n---\n## When to Use\n\n## Workflow\n\nLong enough body text for the check.\n");
  // The flag also works before the command and in its short form. It is given here so that the
  // missing summary is due to the missing name alone.
  r = s.run({"-v", "test", "demo"});
  EXPECT_EQ(r.out.find("Skill summary:"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("✗ 1 check(s) failed — edit SKILL.md to fix\n")) << r.out;
  expectFailed(r, 1);
}

TEST(SkillTest, FailuresBeforeTheReport) {
  struct Case {
    const char* label;
    std::string arg;
    std::string message;  // exact, or a prefix when it ends with "*"
  };
  // The YAML itself is well formed; the list as a metadata value is what cannot be decoded.
  Skill s;
  s.write("SKILL.md", "---\nname: x\nmetadata:\n  a: [1]\n---\nbody\n");
  ASSERT_TRUE(base::MkdirAll(s.box.Work() + "/empty", 0755).has_value());
  const Case cases[] = {
      {"missing path", "nope", "path not found: nope"},
      {"directory without SKILL.md", "empty", "no SKILL.md in directory: empty"},
      {"front matter does not decode", "demo", "parse error: frontmatter YAML: *"},
  };
  for (const Case& c : cases) {
    RunResult r = s.run({"test", c.arg});
    EXPECT_EQ(r.status, 1) << c.label;
    // The heading is not printed either: the path and the document are settled before any output.
    EXPECT_EQ(r.out, "") << c.label;
    std::string msg = c.message;
    if (msg.ends_with("*")) {
      // The star is removed before both comparisons, because msg is also used for the start of
      // stderr below. What follows the prefix is the decoder's own wording and is left open.
      msg.pop_back();
      EXPECT_TRUE(lastLine(r.err).starts_with(msg)) << c.label << ": " << r.err;
    } else {
      EXPECT_EQ(lastLine(r.err), msg) << c.label;
    }
    EXPECT_TRUE(r.err.starts_with("Error: " + msg)) << c.label << ": " << r.err;
  }
}

}  // namespace
}  // namespace tarnwick
