#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "evaluator/internal.h"
#include "evaluator/test_support.h"
#include "support/env.h"
#include "support/runner.h"

namespace tarnwick::evaluator {
namespace {

using namespace testing;  // NOLINT: the fakes and answers
namespace a = testing::answers;
using testsupport::ScopedTestHome;

GateResults testGateFails() {
  GateResults g = PassingGates();
  g.Test = {"test", false, "  ✗ body too short <hint> & more\n"};
  return g;
}

class EvaluateTest : public ::testing::Test {
 protected:
  EvaluateTest() {
    testsupport::WriteTree(skill(), {{"SKILL.md", "---\nname: demo\n---\nSKILL BODY\n"}});
  }

  std::string skill() const { return base::Join(env_.Root(), "demo"); }
  std::string reportPath() const { return base::Join(skill(), ".adversarial", "diff-report.json"); }

  EvaluateResult run(GateResults gates, std::vector<FakeAnswer> answers, EvaluateOptions o = {}) {
    gates_ = std::make_shared<FakeGateRunner>(std::move(gates));
    fake_ = std::make_shared<FakeInvoker>(std::move(answers));
    stderr_ = std::make_shared<base::BufferWriter>();
    auto e = NewClaudeEvaluator("", base::Minutes(15));
    e->invoker = fake_;
    e->gateRunner = gates_;
    e->Stderr = stderr_;
    if (o.SkillDir.empty()) o.SkillDir = skill();
    return e->Evaluate(base::Context(), o);
  }

  ScopedTestHome env_{"en"};
  std::shared_ptr<FakeGateRunner> gates_;
  std::shared_ptr<FakeInvoker> fake_;
  std::shared_ptr<base::BufferWriter> stderr_;
};

TEST_F(EvaluateTest, GatesTimesAnswers) {
  const std::string fallbackSummary =
      "Adversarial evaluator output was not valid JSON; deterministic gates passed before evaluator review. Review "
      ".adversarial/response.txt manually.";
  struct Row {
    const char* name;
    std::vector<FakeAnswer> answers;
    double score;
    size_t diffs;
    std::string summary;
    bool fallback;
  } rows[] = {
      {"valid report in a json fence", {Answer(a::kReportFenced)}, 0.9, 1, "solid skill", false},
      {"low score", {Answer(a::kReportLow)}, 0.4, 0, "weak", false},
      {"out of range, repaired", {Answer(a::kReportOutOfRange), Answer(a::kReportRepaired)}, 0.7, 0, "repaired",
       false},
      {"invalid, repaired", {Answer(a::kReportProse), Answer(a::kReportRepaired)}, 0.7, 0, "repaired", false},
      {"invalid twice", {Answer(a::kReportProse), Answer(a::kReportProse)}, 0.81, 1, fallbackSummary, true},
      {"out of range twice", {Answer(a::kReportOutOfRange), Answer(a::kReportOutOfRange)}, 0.81, 1,
       fallbackSummary, true},
      {"invalid, repair call fails",
       {Answer(a::kReportProse), Failure("claude invocation failed: exit status 1")},
       0.81,
       1,
       fallbackSummary,
       true},
  };
  for (bool gateFails : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (gateFails ? ", test gate fails" : ", gates pass"));
      EvaluateResult r = run(gateFails ? testGateFails() : PassingGates(), row.answers);
      ASSERT_TRUE(r.ok()) << r.error->Message();
      const diff::DiffReport& rep = r.report;
      const double want = gateFails && row.score >= 0.6 ? 0.59 : row.score;
      EXPECT_DOUBLE_EQ(rep.Score, want);
      ASSERT_EQ(rep.Diffs.size(), row.diffs + (gateFails ? 1 : 0));
      if (gateFails) {
        EXPECT_EQ(rep.Summary, "1 deterministic gate(s) failed; " + row.summary);
        EXPECT_EQ(rep.Diffs[0].Location, "tarnwick test");
        EXPECT_EQ(rep.Diffs[0].Type, "structure");
        EXPECT_EQ(rep.Diffs[0].Severity, "critical");
        EXPECT_EQ(rep.Diffs[0].Expected, "test gate passes");
        EXPECT_EQ(rep.Diffs[0].Actual, "✗ body too short <hint> & more");
      } else {
        EXPECT_EQ(rep.Summary, row.summary);
      }
      EXPECT_EQ(fake_->requests.size(), row.answers.size());
      if (row.answers.size() == 2) {
        const std::string& repair = fake_->requests[1].Prompt;
        EXPECT_NE(repair.find("<invalid_diff_report>\n" + row.answers[0].text + "\n</invalid_diff_report>"),
                  std::string::npos);
        EXPECT_NE(repair.find("The previous evaluator response was not valid JSON: parse evaluator diff report: "),
                  std::string::npos);
        EXPECT_EQ(fake_->requests[1].WorkDir, skill());
      }
      if (row.fallback) {
        const diff::DiffItem& f = rep.Diffs.back();
        EXPECT_EQ(f.Location, ".adversarial/response.txt");
        EXPECT_EQ(f.Type, "format_drift");
        EXPECT_EQ(f.Severity, "warning");
        EXPECT_EQ(f.Expected, "valid diff-report.json matching the evaluator schema");
        auto firstErr = parseDiffReportResponse(row.answers[0].text);
        ASSERT_FALSE(firstErr);
        EXPECT_EQ(f.Actual, firstErr.error().Message() + "\n\n" + row.answers[0].text);
        // Never silently counted as reviewed.
        EXPECT_NE(stderr_->str().find("unusable"), std::string::npos);
        EXPECT_NE(stderr_->str().find(base::Join(skill(), ".adversarial", "response.txt")), std::string::npos);
      } else {
        EXPECT_EQ(stderr_->str(), "");
      }
      EXPECT_EQ(testsupport::ReadFile(reportPath()).value_or("<none>"), diffReportJSON(rep));
    }
  }
}

TEST_F(EvaluateTest, GoldenReportFile) {
  EvaluateResult r = run(testGateFails(), {Answer(a::kReportFenced)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testsupport::ReadFile(reportPath()).value_or(""),
            testsupport::ReadFile(base::Join(std::string(TARNWICK_SOURCE_DIR), "tests/fixtures/evaluator",
                                             "diff-report.json"))
                .value_or("<missing golden>"));
  ASSERT_TRUE(base::Stat(reportPath()));
  EXPECT_EQ(base::Stat(reportPath())->perm & 0777, 0644u);
}

TEST_F(EvaluateTest, AllGatesFailingComeFirstInOrder) {
  GateResults g;
  g.Validate = {"validate", false, "bad front matter"};
  g.Test = {"test", false, ""};
  g.Verify = {"verify", false, "verification failed"};
  EvaluateResult r = run(g, {Answer(a::kReportLow)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.report.Diffs.size(), 3u);
  EXPECT_EQ(r.report.Diffs[0].Location, "tarnwick validate");
  EXPECT_EQ(r.report.Diffs[1].Location, "tarnwick test");
  EXPECT_EQ(r.report.Diffs[2].Location, "tarnwick verify");
  EXPECT_EQ(r.report.Diffs[2].Expected, "verify gate passes");
  EXPECT_EQ(r.report.Summary, "3 deterministic gate(s) failed; weak");
  EXPECT_DOUBLE_EQ(r.report.Score, 0.4);
}

TEST_F(EvaluateTest, ALongUnreadableAnswerIsCutAt4000Bytes) {
  // A Chinese character sits across the cut.
  const std::string probe = std::string(100, 'a');
  const std::string prefix = parseDiffReportResponse(probe).error().Message() + "\n\n";
  std::string answer = std::string(4000 - prefix.size() - 1, 'a') + "中";
  answer += std::string(10000 - answer.size(), 'b');
  ASSERT_EQ(answer.size(), 10000u);
  EvaluateResult r = run(PassingGates(), {Answer(answer), Answer(answer)});
  ASSERT_TRUE(r.ok());
  const std::string& actual = r.report.Diffs.at(0).Actual;
  const std::string note = "\n... [truncated invalid evaluator response] ...";
  // The character across the cut is left out whole.
  EXPECT_EQ(actual, (prefix + answer).substr(0, 3999) + note);
  EXPECT_DOUBLE_EQ(r.report.Score, 0.81);
}

TEST_F(EvaluateTest, PromptContractAndSnapshot) {
  // No contract file: no contract section, no error.
  EvaluateResult r = run(PassingGates(), {Answer(a::kReport)});
  ASSERT_TRUE(r.ok());
  std::string prompt = fake_->requests.at(0).Prompt;
  EXPECT_EQ(prompt.rfind(SystemPrompt() + "\n\n---\n\nEvaluate skill: demo\nSkill directory: " + skill() + "\n\n", 0),
            0u);
  EXPECT_EQ(prompt.find("Contract (agreed"), std::string::npos);
  EXPECT_NE(prompt.find("<validate_output>\n✓ SKILL.md is valid\n</validate_output>"), std::string::npos);
  EXPECT_NE(prompt.find("<verify_output>\n✓ Verification passed\n</verify_output>"), std::string::npos);
  EXPECT_EQ(fake_->requests[0].Timeout, base::Minutes(15));
  EXPECT_EQ(gates_->calls.at(0), std::make_pair(skill(), base::Minutes(15)));

  // The negotiated contract is shown as it is on disk; the snapshot is taken
  // after the gates ran.
  testsupport::WriteTree(skill(), {{".adversarial/contract.json", "{\"accepted\": true}"}});
  gates_ = nullptr;
  EvaluateOptions o;
  o.Timeout = base::Seconds(9);
  auto e = NewClaudeEvaluator("", base::Minutes(15));
  auto fake = std::make_shared<FakeInvoker>(std::vector<FakeAnswer>{Answer(a::kReport)});
  auto gates = std::make_shared<FakeGateRunner>(PassingGates());
  gates->onRun = [](const std::string& dir) { testsupport::WriteTree(dir, {{"requirements.txt", "written by a gate\n"}}); };
  e->invoker = fake;
  e->gateRunner = gates;
  o.SkillDir = skill();
  r = e->Evaluate(base::Context(), o);
  ASSERT_TRUE(r.ok());
  prompt = fake->requests.at(0).Prompt;
  EXPECT_NE(prompt.find("Contract (agreed verification criteria):\n"), std::string::npos);
  EXPECT_NE(prompt.find("<contract>\n{\"accepted\": true}\n</contract>"), std::string::npos);
  EXPECT_NE(prompt.find("--- requirements.txt ---\nwritten by a gate"), std::string::npos);
  EXPECT_EQ(fake->requests[0].Timeout, base::Seconds(9));
  EXPECT_EQ(gates->calls.at(0).second, base::Seconds(9));
  EXPECT_EQ(testsupport::ReadFile(base::Join(skill(), ".adversarial/contract.json")).value_or(""),
            "{\"accepted\": true}")
      << "the contract is read, never changed";

  // An explicit contract path is read instead.
  const std::string other = base::Join(env_.Root(), "other-contract.json");
  testsupport::WriteTree(env_.Root(), {{"other-contract.json", "{\"rounds\": 2}"}});
  o.ContractPath = other;
  fake = std::make_shared<FakeInvoker>(std::vector<FakeAnswer>{Answer(a::kReport)});
  e->invoker = fake;
  ASSERT_TRUE(e->Evaluate(base::Context(), o).ok());
  EXPECT_NE(fake->requests.at(0).Prompt.find("<contract>\n{\"rounds\": 2}\n</contract>"), std::string::npos);
}

TEST_F(EvaluateTest, Errors) {
  auto e = NewClaudeEvaluator("", base::Duration(0));
  EvaluateResult r = e->Evaluate(base::Context(), EvaluateOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "Evaluate: SkillDir is required");

  // A substitute runner's error is returned unchanged; nothing else runs.
  auto gates = std::make_shared<FakeGateRunner>(PassingGates());
  gates->error = "gates exploded";
  auto fake = std::make_shared<FakeInvoker>(std::vector<FakeAnswer>{Answer(a::kReport)});
  e->gateRunner = gates;
  e->invoker = fake;
  EvaluateOptions o;
  o.SkillDir = skill();
  r = e->Evaluate(base::Context(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "gates exploded");
  EXPECT_TRUE(fake->requests.empty());

  // A named contract file that is missing is an error.
  o.ContractPath = base::Join(env_.Root(), "missing.json");
  r = run(PassingGates(), {Answer(a::kReport)}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "read contract artifact: stat " + o.ContractPath + ": no such file or directory");
  EXPECT_TRUE(fake_->requests.empty());

  // claude failing on the evaluation call: its error, no report file.
  r = run(PassingGates(), {Failure("claude invocation failed: exit status 3")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "claude invocation failed: exit status 3");
  EXPECT_FALSE(base::Exists(reportPath()));
}

// A key value in the skill's files, in a gate's output or in the critic's
// answers reaches no prompt, no report, no response file and no error.
TEST_F(EvaluateTest, KeyValuesReachNoPromptOrFile) {
  const std::string key = "sk-ant-api03-evaluator-key";
  testsupport::ScopedEnv env("ANTHROPIC_API_KEY", key);
  testsupport::WriteTree(skill(), {{"SKILL.md", "---\nname: demo\n---\nuse " + key + "\n"},
                                   {".adversarial/response.txt", "raw answer " + key + "\n"}});
  GateResults gates = PassingGates();
  gates.Verify = {"verify", false, "✗ run.py printed " + key};
  EvaluateResult r = run(gates, {Answer("not json, but " + key), Answer("still not json " + key)});
  ASSERT_TRUE(r.ok()) << r.error->Message();
  ASSERT_EQ(fake_->requests.size(), 2u);
  // The repair prompt carries the first answer, masked.
  EXPECT_NE(fake_->requests[1].Prompt.find("not json, but [redacted]"), std::string::npos) << fake_->requests[1].Prompt;
  for (const auto& req : fake_->requests) EXPECT_EQ(req.Prompt.find(key), std::string::npos) << req.Prompt;
  const std::string report = testsupport::ReadFile(reportPath()).value_or("");
  EXPECT_NE(report.find("run.py printed [redacted]"), std::string::npos) << report;
  EXPECT_EQ(report.find(key), std::string::npos) << report;
  EXPECT_EQ(testsupport::ReadFile(base::Join(skill(), ".adversarial", "response.txt")).value_or(""),
            "raw answer [redacted]\n");

  r = run(PassingGates(), {Failure("claude invocation failed: exit status 1: bad key " + key)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "claude invocation failed: exit status 1: bad key [redacted]");
}

// The critic's answer is parsed as it wrote it: a numeric token that also
// occurs inside a number of the answer does not break the report. What the
// report keeps is masked.
TEST_F(EvaluateTest, TheAnswerIsParsedUnmaskedAndKeptMasked) {
  testsupport::ScopedEnv env("PROXY_AUTH_TOKEN", "12345678");
  EvaluateResult r = run(PassingGates(), {Answer(R"({"score": 0.912345678, "diffs": [], )"
                                                 R"("summary": "token 12345678 was logged"})")});
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(fake_->requests.size(), 1u);  // no repair was needed
  EXPECT_DOUBLE_EQ(r.report.Score, 0.912345678);
  EXPECT_EQ(r.report.Summary, "token [redacted] was logged");
  const std::string report = testsupport::ReadFile(reportPath()).value_or("");
  EXPECT_NE(report.find("token [redacted] was logged"), std::string::npos) << report;
}

TEST_F(EvaluateTest, AReportThatCannotBeWrittenIsReturnedWithTheError) {
  const std::string elsewhere = base::Join(env_.Root(), "elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), base::Join(skill(), ".adversarial").c_str()), 0);
  EvaluateResult r = run(PassingGates(), {Answer(a::kReport)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->Message().find("symbolic link"), std::string::npos) << r.error->Message();
  EXPECT_DOUBLE_EQ(r.report.Score, 0.9);
  EXPECT_FALSE(base::Exists(base::Join(elsewhere, "diff-report.json")));
}

TEST_F(EvaluateTest, ChineseTexts) {
  testsupport::ScopedEnv zh("TARNWICK_LANG", "zh-CN");
  EvaluateResult r = run(testGateFails(), {Answer(a::kReportProse), Answer(a::kReportProse)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.report.Summary,
            "1 个确定性 gate 失败；对抗评估器输出不是合法 JSON；评估器审查前的确定性 gate 已通过。请人工查看 "
            ".adversarial/response.txt。");
  EXPECT_EQ(r.report.Diffs.at(0).Expected, "test gate 应通过");
  EXPECT_EQ(r.report.Diffs.at(1).Expected, "符合 evaluator schema 的合法 diff-report.json");
  EXPECT_DOUBLE_EQ(r.report.Score, 0.59);
  EXPECT_NE(stderr_->str().find("未经评审"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::evaluator
