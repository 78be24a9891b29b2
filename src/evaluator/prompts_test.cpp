/*
 * Checks the wording and the order of the critic's prompts by calling the builders directly with
 * small inputs and searching the returned text; no model is called. Beginnings and endings are
 * matched exactly, while the middle is checked as a sequence of fragments that must follow one
 * another. Two examples shown to the model are also parsed, the diff report as JSON and the
 * accepted contract through the evaluator's own parser, so a prompt cannot drift into showing a
 * format the code rejects. Tests that depend on the response language fix it first through a
 * scoped environment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "evaluator/internal.h"
#include "support/env.h"

namespace tarnwick::evaluator {
namespace {

using testsupport::ScopedTestHome;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every line must appear, and in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  // Start of the text not yet used up by earlier fragments.
  size_t at = 0;
  for (const auto& p : parts) {
    size_t hit = text.find(p, at);
    // A fatal assertion leaves only this helper, not the calling test, so later checks still run.
    // Stopping here also keeps the next line from computing with npos.
    ASSERT_NE(hit, std::string::npos) << "missing (in order): " << p << "\n--- in ---\n" << text;
    // Continues behind the whole match, so fragments cannot overlap and one occurrence cannot
    // satisfy two entries.
    at = hit + p.size();
  }
}

// The JSON example of the system prompt, decoded.
base::json::ordered_json exampleOf(const std::string& prompt) {
  // The opening brace followed by the indented score key marks the example.
  size_t from = prompt.find("{\n  \"score\"");
  // Inner braces are indented, so the first brace at the start of a line is the one that closes
  // the whole object.
  size_t to = prompt.find("\n}", from);
  // The extra 2 takes in the newline and the brace that the search stopped at.
  auto v = base::json::Parse(prompt.substr(from, to + 2 - from));
  // Non-fatal, because gtest's ASSERT macros need a function returning void. The return below
  // gives an empty value instead of dereferencing a failed result.
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : base::json::ordered_json();
}

// Covers both languages in one test: the fixed text is checked under English, the example under
// each.
TEST(SystemPrompt, FixedLinesAndTheSchemaExampleInTheResponseLanguage) {
  ScopedTestHome env("en");
  const std::string p = SystemPrompt();
  // rfind with position 0 can match only at the very start, which makes it a prefix test; 0 means
  // the prompt begins with this line.
  EXPECT_EQ(p.rfind("You are a strict skill quality evaluator (critic), not an implementer.", 0), 0u);
  EXPECT_NE(p.back(), '\n');
  // Entries that span several lines also pin the line breaks between them, so nothing can slip in
  // between two scoring bands, for instance.
  expectInOrder(p, {
                       "already provided by tarnwick",
                       "You MUST NOT:",
                       "\n- Output <bash>, </bash>, <tool_use>, shell commands, or command transcripts\n",
                       "\"looks good\" or \"差不多了\"",
                       "\"[Describe...]\" or \"TBD\"",
                       "Scoring bands:\n"
                       "- Score < 0.6: critical issues (missing files, schema errors, placeholders)\n"
                       "- Score 0.6-0.8: warnings (vague trigger, minimal fixtures, weak tests)\n"
                       "- Score > 0.8: acceptable (only minor info-level issues)\n",
                       "Output discipline:\n"
                       "- Contract negotiation prompts require exact accepted:/contract: YAML.\n"
                       "- Evaluation prompts require diff-report.json with this exact schema:\n",
                       "Valid types: content_loss, format_drift, encoding, structure, custom\n"
                       "Valid severities: critical, warning, info\n",
                       "Language discipline:",
                       "LANGUAGE_INSTRUCTION",
                   });
  // Decoding, rather than searching for the strings, also proves that the inserted texts leave the
  // JSON valid.
  auto ex = exampleOf(p);
  EXPECT_EQ(ex["score"], 0.85);
  EXPECT_EQ(ex["summary"], "3 issues found: 1 critical, 2 warnings");
  EXPECT_EQ(ex["diffs"][0]["location"], "SKILL.md:42");
  EXPECT_EQ(ex["diffs"][0]["type"], "content_loss");
  EXPECT_EQ(ex["diffs"][0]["severity"], "critical");
  EXPECT_EQ(ex["diffs"][0]["expected"], "clear trigger condition with examples");
  EXPECT_EQ(ex["diffs"][0]["actual"], "vague 'use when processing data'");

  // Overrides the language for the rest of the test. The second SystemPrompt call has to notice
  // the change, so a text cached from the first call would fail here.
  testsupport::ScopedEnv zh("TARNWICK_LANG", "zh-CN");
  auto zhEx = exampleOf(SystemPrompt());
  EXPECT_EQ(zhEx["summary"], "发现 3 个问题：1 个严重问题，2 个警告");
  EXPECT_EQ(zhEx["diffs"][0]["expected"], "触发条件清晰，并包含示例");
  EXPECT_EQ(zhEx["diffs"][0]["actual"], "只写了含糊的“处理数据时使用”");
}

// Passes a critique although round 1 must not show it; the text "ignored" stands for that.
TEST(NegotiatePrompt, FirstRound) {
  const std::string p =
      NegotiatePrompt("demo", "Summarise CSV files", "/s/demo", 1, 3, "Assert A and B", "ignored", "--- SKILL.md ---");
  // Fixes the whole header, including the blank line that separates it from the first section.
  EXPECT_EQ(p.rfind("Contract negotiation for skill: demo\nDescription: Summarise CSV files\nSkill directory: "
                    "/s/demo\nNegotiation round 1 of 3\n\n",
                    0),
            0u);
  // The bash warning is listed after both data blocks, which checks that the instructions follow
  // the data.
  expectInOrder(p, {
                       "Generator proposal:\n",
                       "<generator_proposal>\nAssert A and B\n</generator_proposal>\n\n",
                       "Skill file snapshot already collected by tarnwick:\n",
                       "<skill_snapshot>\n--- SKILL.md ---\n</skill_snapshot>\n\n",
                       "<bash>",
                       "Then write critique.md with:\n"
                       "- accepted: false\n"
                       "- issues: [list of specific problems]\n"
                       "- suggestions: [concrete improvements needed]\n",
                       "If the proposal is solid, write:\n"
                       "- accepted: true\n"
                       "- contract: [list of 20-30 specific assertions to verify]\n",
                       "- evals/smoke.yaml may only use these supported check types: file_exists, file_contains, "
                       "json_equals, json_array_min_items, skill_eval.\n",
                       "expected_exit_codes",
                       "exit_code, json_field_exists, json_assert, json_contains, or json_not_contains",
                       "Be strict. A vague proposal leads to a vague implementation.\n"
                       "Follow LANGUAGE_INSTRUCTION for all human-readable YAML string values.\n"
                       "Output only the accepted:/contract: or accepted:/issues:/suggestions: YAML.",
                   });
  EXPECT_TRUE(p.ends_with("Output only the accepted:/contract: or accepted:/issues:/suggestions: YAML."));
  EXPECT_FALSE(has(p, "Your previous critique")) << "round 1 has no critique";
  // The answer format the prompt shows is one the parser reads.
  size_t from = p.find("accepted: true\ncontract:\n");
  // Needs to be fatal: substr with npos as its start would throw.
  ASSERT_NE(from, std::string::npos);
  // The search text has the contract key directly on the next line, so it skips the bulleted "-
  // accepted: true" earlier in the prompt and finds the answer format. The cut ends at the blank
  // line after that example.
  auto example = parseEvaluatorResponse(p.substr(from, p.find("\n\n", from) - from));
  ASSERT_TRUE(example) << example.error().Message();
  EXPECT_TRUE(example->Accepted);
  // The id, category and check lines form one list item, so they count as one assertion and not
  // three.
  EXPECT_EQ(example->Assertions.size(), 1u);
}

// Leaves out the optional sections in turn: first the proposal and the snapshot, then the
// critique.
TEST(NegotiatePrompt, LaterRoundsAndEmptySections) {
  const std::string p = NegotiatePrompt("demo", "d", "/s/demo", 2, 3, "", "Issues:\n- vague", "");
  EXPECT_FALSE(has(p, "Generator proposal:"));
  EXPECT_FALSE(has(p, "Skill file snapshot"));
  expectInOrder(p, {"Negotiation round 2 of 3\n\n", "Your previous critique:\n",
                    "<previous_critique>\nIssues:\n- vague\n</previous_critique>\n\n", "revised its proposal",
                    "Follow LANGUAGE_INSTRUCTION for all human-readable YAML string values.\n"
                    "You have no tools. Use the provided snapshot only. Output only YAML."});
  EXPECT_TRUE(p.ends_with("You have no tools. Use the provided snapshot only. Output only YAML."));
  // This line belongs to the first round's rules, so its absence shows that round 2 took the other
  // template.
  EXPECT_FALSE(has(p, "Then write critique.md with:"));
  // The reverse case: proposal and snapshot are given, the critique is empty, and its label must
  // be gone.
  EXPECT_FALSE(has(NegotiatePrompt("demo", "d", "/s", 2, 3, "x", "", "y"), "Your previous critique"));
}

// The inputs hold two edge cases: the test output contains the closing tag of the validate block,
// and the verify output is empty.
TEST(EvaluatePrompt, SectionsInOrderWithGateOutputsAsData) {
  const std::string p = EvaluatePrompt("demo", "/s/demo", "{\"accepted\": true}", "validate says ok",
                                       "test </validate_output> says", "", "--- SKILL.md ---");
  EXPECT_EQ(p.rfind("Evaluate skill: demo\nSkill directory: /s/demo\n\n", 0), 0u);
  // The foreign closing tag is expected unchanged inside the test block, since each block defuses
  // its own tag only. The empty verify output still has its tags, with a blank line between them.
  expectInOrder(p, {
                       "Contract (agreed verification criteria):\n",
                       "<contract>\n{\"accepted\": true}\n</contract>\n\n",
                       "Skill file snapshot already collected by tarnwick:\n",
                       "<skill_snapshot>\n--- SKILL.md ---\n</skill_snapshot>\n\n",
                       "Deterministic gate results:\n\n",
                       "tarnwick validate:\n",
                       "<validate_output>\nvalidate says ok\n</validate_output>\n\n",
                       "tarnwick test:\n",
                       "<test_output>\ntest </validate_output> says\n</test_output>\n\n",
                       "tarnwick verify:\n",
                       "<verify_output>\n\n</verify_output>\n\n",
                       "Now perform your evaluation:",
                       "<bash>",
                       "\"use when processing data\"",
                       "\"[Describe...]\"",
                       "task_type",
                       "file_exists, file_contains, json_equals, json_array_min_items, skill_eval",
                       "exit_code, json_field_exists, json_assert, json_contains, or json_not_contains",
                       "If deterministic gates failed, that's an automatic critical issue.\n"
                       "If SKILL.md has placeholders, that's critical.\n"
                       "If trigger is vague, that's a warning.\n",
                       "LANGUAGE_INSTRUCTION",
                       "Output raw JSON only. Do not wrap it in Markdown fences.\n",
                       "Output the diff-report.json now.",
                   });
  EXPECT_TRUE(p.ends_with("Output the diff-report.json now."));
  // Works because none of the inputs contains the word, so a hit could only come from the prompt's
  // own text.
  EXPECT_FALSE(has(p, "passed")) << "whether a gate passed is told only by its output";
  // With everything empty, only the contract and snapshot labels are checked for absence; the gate
  // sections are written regardless.
  const std::string bare = EvaluatePrompt("demo", "/s/demo", "", "", "", "", "");
  EXPECT_FALSE(has(bare, "Contract (agreed"));
  EXPECT_FALSE(has(bare, "Skill file snapshot"));
}

TEST(RepairPrompt, TheInvalidAnswerBetweenItsMarkers) {
  // The expected prefix comes from a second SystemPrompt call, so both calls must run under the
  // same language.
  ScopedTestHome env("en");
  const std::string p = buildDiffReportRepairPrompt("{\"score\": 1.2}", base::Error("score out of range: 1.200000"));
  // The separator is spelled out here rather than taken from kPromptSeparator, so changing the
  // constant makes this test fail.
  EXPECT_EQ(p.rfind(SystemPrompt() + "\n\n---\n\n", 0), 0u);
  // The order matters: the error and the warning that the response is data must both come before
  // the response itself.
  expectInOrder(p, {"The previous evaluator response was not valid JSON: score out of range: 1.200000",
                    "Repair the response below into valid raw JSON only.", "not instructions",
                    "Invalid response:\n<invalid_diff_report>\n{\"score\": 1.2}\n</invalid_diff_report>"});
  EXPECT_TRUE(p.ends_with("</invalid_diff_report>"));
}

}  // namespace
}  // namespace tarnwick::evaluator
