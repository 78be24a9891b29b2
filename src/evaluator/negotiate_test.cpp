/*
 * Runs NegotiateContract on scripted answers in place of claude and checks the returned contract,
 * the critiques handed to the generator, the requests sent and the contract.json left on disk. The
 * fixture sets up a demo skill under a test home. Its run() builds a fresh evaluator around a
 * FakeInvoker, while its generator appends to seen_, which is shared between calls, so a test that
 * runs twice and counts rounds has to clear it in between. Tests that need other options, errors
 * or timeouts build the evaluator by hand.
 */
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

std::string golden(const std::string& name) {
  return testsupport::ReadFile(base::Join(std::string(TARNWICK_SOURCE_DIR), "tests/fixtures/evaluator", name))
      .value_or("<missing golden " + name + ">");
}

// GoogleTest builds a new fixture object per TEST_F, so a test starts with its own skill directory
// and an empty seen_. Rows inside one test share both.
class NegotiateTest : public ::testing::Test {
 protected:
  // skill() reads env_, which is declared further down but already constructed when this body
  // runs.
  NegotiateTest() {
    // EXPECT rather than ASSERT: the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(base::MkdirAll(skill(), 0755));
    // SKILL BODY is the marker PromptsRequestsAndLimits looks for to prove that the snapshot
    // reached the prompt.
    testsupport::WriteTree(skill(), {{"SKILL.md", "---\nname: demo\n---\nSKILL BODY\n"}});
  }

  std::string skill() const { return base::Join(env_.Root(), "demo"); }
  std::string contractPath() const { return base::Join(skill(), ".adversarial", "contract.json"); }

  // Negotiates over scripted answers, recording what the generator was given.
  NegotiateResult run(std::vector<FakeAnswer> answers, int maxRounds = 3) {
    fake_ = std::make_shared<FakeInvoker>(std::move(answers));
    auto e = NewClaudeEvaluator("", base::Minutes(15));
    // Replaces the default invoker. The evaluator was built with an empty claude path, so without
    // this line the first round would fail, as the Errors test shows.
    e->invoker = fake_;
    NegotiateOptions o;
    o.SkillName = "demo";
    o.Description = "Summarise CSV files";
    o.SkillDir = skill();
    o.MaxRounds = maxRounds;
    // The critique is recorded before the proposal is returned, so seen_ shows what the
    // negotiation passed in for that round. The proposal text depends on the round number alone.
    o.Generator = [this](const base::Context&, int round, const std::string& critique) -> base::Result<std::string> {
      seen_.emplace_back(round, critique);
      return "proposal for round " + std::to_string(round);
    };
    return e->NegotiateContract(base::Context(), o);
  }

  // Fixes the response language to English. The expected critiques and the fallback text depend on
  // it.
  ScopedTestHome env_{"en"};
  std::shared_ptr<FakeInvoker> fake_;
  // One pair of round number and critique per generator call, in call order.
  std::vector<std::pair<int, std::string>> seen_;
};

// Table of answer sequences under the default limit of three rounds: how many rounds run, what
// comes back, and which critique goes into the next round.
TEST_F(NegotiateTest, AnswerSequences) {
  // Built with the real function, so the rows check when this critique is passed on, not how it is
  // worded. The error is the one parseEvaluatorResponse gives for an answer without a verdict
  // line.
  const std::string toolCritique =
      invalidToolCritique(base::Error("evaluator response missing 'accepted:' field"));
  // The length of critiquesGiven is also the expected number of generator calls, and its first
  // entry is empty because round 1 has no earlier answer. For example, a rejection followed by an
  // acceptance gives rounds 2 and the list of an empty text and kRejectedCritique.
  struct Row {
    const char* name;
    std::vector<FakeAnswer> answers;
    bool accepted;
    int rounds;
    size_t assertions;
    std::string critique;
    // A fallback contract also counts as accepted, so accepted alone could not tell the two apart.
    bool fallback;
    std::vector<std::string> critiquesGiven;  // to the generator, per round
  } rows[] = {
      {"accepted plain", {Answer(a::kAccepted)}, true, 1, 2, "", false, {""}},
      {"accepted in a yaml fence", {Answer(a::kAcceptedFenced)}, true, 1, 2, "", false, {""}},
      {"accepted with CRLF", {Answer(a::kAcceptedCRLF)}, true, 1, 2, "", false, {""}},
      {"list dash is unreadable; raw answer becomes the critique",
       {Answer(a::kListDash), Answer(a::kAccepted)},
       true,
       2,
       2,
       "",
       false,
       {"", std::string(base::TrimSpace(a::kListDash))}},
      {"rejection hands its issues and suggestions on",
       {Answer(a::kRejected), Answer(a::kAccepted)},
       true,
       2,
       2,
       "",
       false,
       {"", a::kRejectedCritique}},
      {"never accepted: the last round's critique",
       {Answer(a::kAcceptedWithoutItems), Answer(a::kRejectedBare), Answer(a::kRejected)},
       false,
       3,
       0,
       a::kRejectedCritique,
       false,
       {"", std::string(base::TrimSpace(a::kAcceptedWithoutItems)), a::kRejectedBare}},
      {"three pseudo tool calls give the fallback contract",
       {Answer(a::kPseudoTool), Answer(a::kPseudoTool), Answer(a::kPseudoTool)},
       true,
       3,
       10,
       "Evaluator repeatedly emitted pseudo tool calls while tools were disabled; generated a local fallback "
       "contract from standard skill quality gates.",
       true,
       {"", toolCritique, toolCritique}},
      {"two pseudo tool calls and one plain unreadable answer do not",
       {Answer(a::kPseudoTool), Answer(a::kPseudoTool), Answer(a::kUnreadable)},
       false,
       3,
       0,
       a::kUnreadable,
       false,
       {"", toolCritique, toolCritique}},
      {"a rejection then two pseudo tool calls",
       {Answer(a::kRejected), Answer(a::kPseudoTool), Answer(a::kPseudoTool)},
       false,
       3,
       0,
       toolCritique,
       false,
       {"", a::kRejectedCritique, toolCritique}},
  };
  // The rows share one skill directory. A contract.json left by an accepted row would make a later
  // unaccepted row fail its file check, so the artifact directory is removed first.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)base::RemoveAll(base::Join(skill(), ".adversarial"));
    // run() appends to seen_, so pairs from the row before would upset the count and the round
    // numbers.
    seen_.clear();
    NegotiateResult r = run(row.answers);
    // The message is streamed only when the check fails, so r.error is not dereferenced on
    // success.
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(r.contract.Accepted, row.accepted);
    EXPECT_EQ(r.contract.Rounds, row.rounds);
    EXPECT_EQ(r.contract.Assertions.size(), row.assertions);
    EXPECT_EQ(r.contract.Critique, row.critique);
    // Stops here on a different count, since the loop below indexes critiquesGiven by the
    // positions of seen_.
    ASSERT_EQ(seen_.size(), row.critiquesGiven.size());
    for (size_t i = 0; i < seen_.size(); ++i) {
      EXPECT_EQ(seen_[i].first, static_cast<int>(i + 1));
      EXPECT_EQ(seen_[i].second, row.critiquesGiven[i]) << "round " << i + 1;
    }
    // Only an accepted or fallback contract is written.
    auto file = testsupport::ReadFile(contractPath());
    // accepted is true in the fallback row as well, so this one comparison covers both kinds of
    // written contract.
    EXPECT_EQ(file.has_value(), row.accepted);
    if (file) {
      EXPECT_EQ(*file, contractJSON(r.contract));
    }
    if (row.fallback) {
      // The first and last IDs pin the ends of the ten-item fallback list without repeating its
      // texts.
      EXPECT_EQ(r.contract.Assertions.front().ID, "skill-md-trigger");
      EXPECT_EQ(r.contract.Assertions.back().ID, "deterministic-gates");
    }
    if (row.accepted && !row.fallback) {
      // The expected text holds <, & and >, which shows that the answer's characters arrive
      // unescaped in the assertion.
      EXPECT_EQ(r.contract.Assertions[1].Check, "output has <3 & >1 rows");
    }
  }
}

// Built by hand instead of through run(), because MaxRounds and Timeout must stay unset to show
// their defaults: the prompts say "of 3" and the requests carry the evaluator's 15 minutes.
TEST_F(NegotiateTest, PromptsRequestsAndLimits) {
  auto fake = std::make_shared<FakeInvoker>(std::vector<FakeAnswer>{Answer(a::kRejected), Answer(a::kAccepted)});
  auto e = NewClaudeEvaluator("", base::Minutes(15));
  e->invoker = fake;
  NegotiateOptions o;
  o.SkillName = "demo";
  o.Description = "Summarise CSV files";
  o.SkillDir = skill();
  o.Generator = [](const base::Context&, int round, const std::string&) -> base::Result<std::string> {
    return "proposal " + std::to_string(round);
  };
  NegotiateResult r = e->NegotiateContract(base::Context(), o);
  ASSERT_TRUE(r.ok());
  // Both requests are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(fake->requests.size(), 2u);
  for (const auto& req : fake->requests) {
    EXPECT_EQ(req.WorkDir, skill());
    EXPECT_EQ(req.Timeout, base::Minutes(15)) << "the evaluator's own limit when the options give none";
    // rfind with position 0 can match only at the start, so this is a prefix test: system prompt,
    // separator, then the negotiation heading.
    EXPECT_EQ(req.Prompt.rfind(SystemPrompt() + "\n\n---\n\nContract negotiation for skill: demo\n", 0), 0u);
    EXPECT_NE(req.Prompt.find("SKILL BODY"), std::string::npos) << "the snapshot is in every round";
  }
  EXPECT_NE(fake->requests[0].Prompt.find("Negotiation round 1 of 3"), std::string::npos);
  EXPECT_NE(fake->requests[0].Prompt.find("proposal 1"), std::string::npos);
  EXPECT_NE(fake->requests[1].Prompt.find("Negotiation round 2 of 3"), std::string::npos);
  // The critique taken from round 1's rejection must sit directly behind its opening tag in round
  // 2's prompt.
  EXPECT_NE(fake->requests[1].Prompt.find("<previous_critique>\n" + a::kRejectedCritique), std::string::npos);

  // A timeout in the options wins over the evaluator's own. With a limit of one round, a rejection
  // ends the negotiation without an error: ok() holds while Accepted is false.
  o.Timeout = base::Seconds(7);
  o.MaxRounds = 1;
  // A fresh fake starts with no recorded requests, so at(0) below belongs to this negotiation.
  fake = std::make_shared<FakeInvoker>(std::vector<FakeAnswer>{Answer(a::kRejectedBare)});
  e->invoker = fake;
  r = e->NegotiateContract(base::Context(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake->requests.at(0).Timeout, base::Seconds(7));
  EXPECT_EQ(r.contract.Rounds, 1);
  EXPECT_FALSE(r.contract.Accepted);
}

TEST_F(NegotiateTest, GoldenContractFiles) {
  NegotiateResult r = run({Answer(a::kRejectedBare), Answer(a::kAccepted)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testsupport::ReadFile(contractPath()).value_or(""), golden("contract.json"));
  // The next line dereferences the Stat result, so a missing file has to stop the test first.
  ASSERT_TRUE(base::Stat(contractPath()));
  EXPECT_EQ(base::Stat(contractPath())->perm & 0777, 0644u);

  // Writes to the same path as the run above, so the comparison also shows that the earlier
  // content is replaced in full.
  r = run({Answer(a::kPseudoTool), Answer(a::kPseudoTool), Answer(a::kPseudoTool)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testsupport::ReadFile(contractPath()).value_or(""), golden("contract-fallback.json"));
}

TEST_F(NegotiateTest, FallbackContractInChinese) {
  // Overrides the fixture's English for this test. It has to be in place before run(), because the
  // critiques and the fallback contract are worded during the negotiation.
  testsupport::ScopedEnv zh("TARNWICK_LANG", "zh-CN");
  NegotiateResult r = run({Answer(a::kPseudoTool), Answer(a::kPseudoTool), Answer(a::kPseudoTool)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.contract.Assertions.size(), 10u);
  EXPECT_EQ(r.contract.Assertions[0].Check, "SKILL.md 为请求任务声明具体触发条件");
  EXPECT_EQ(r.contract.Assertions[9].Check, "tarnwick validate、test 和 verify 全部通过");
  // Entry 1 is what the generator got in round 2, the critique made from the first pseudo tool
  // answer. Only its opening is compared, as the parse error follows it.
  EXPECT_EQ(seen_.at(1).second.rfind("上一次 evaluator 响应无效（", 0), 0u);
}

// One evaluator and one set of options are reused, and each step changes just what is needed to
// reach the next failure.
TEST_F(NegotiateTest, Errors) {
  auto e = NewClaudeEvaluator("", base::Duration(0));
  NegotiateOptions o;
  o.SkillDir = skill();
  NegotiateResult r = e->NegotiateContract(base::Context(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "NegotiateContract: Generator callback is required");

  // No invoker set and no claude path: the first round's call fails.
  o.Generator = [](const base::Context&, int, const std::string&) -> base::Result<std::string> { return "p"; };
  r = e->NegotiateContract(base::Context(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "evaluator invocation failed on round 1: cliInvoker: claude binary path is empty");

  // The failure is scripted second, so round 1 passes as a rejection and the message must name
  // round 2.
  auto fake = std::make_shared<FakeInvoker>(
      std::vector<FakeAnswer>{Answer(a::kRejected), Failure("claude invocation failed: exit status 1")});
  e->invoker = fake;
  r = e->NegotiateContract(base::Context(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "evaluator invocation failed on round 2: claude invocation failed: exit status 1");
  EXPECT_FALSE(r.contract.Accepted);
  // Round 1 did produce a critique, but a failed negotiation does not hand it back.
  EXPECT_TRUE(r.contract.Critique.empty());

  const base::Error boom("boom");
  o.Generator = [&](const base::Context&, int round, const std::string&) -> base::Result<std::string> {
    if (round == 2) return base::Fail(boom);
    return "p";
  };
  // One answer is enough: in round 2 the generator fails before the invoker would be asked again.
  e->invoker = std::make_shared<FakeInvoker>(std::vector<FakeAnswer>{Answer(a::kRejected)});
  r = e->NegotiateContract(base::Context(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "generator failed on round 2: boom");
  // Rounds stays 0 although round 1 was completed.
  EXPECT_EQ(r.contract.Rounds, 0);
}

TEST_F(NegotiateTest, ASymbolicLinkForTheArtefactDirectoryIsRefused) {
  // The link's target is a real, writable directory, so a write that followed the link would
  // succeed and leave a file there.
  const std::string elsewhere = base::Join(env_.Root(), "elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), base::Join(skill(), ".adversarial").c_str()), 0);

  NegotiateResult r = run({Answer(a::kAccepted)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message().rfind("failed to write contract artifact: ", 0), 0u) << r.error->Message();
  EXPECT_NE(r.error->Message().find("symbolic link"), std::string::npos);
  EXPECT_TRUE(r.contract.Accepted) << "the contract is returned with the error";
  EXPECT_EQ(r.contract.Rounds, 1);

  // The fallback contract is written under its own error prefix, so the refusal is checked on that
  // route too.
  r = run({Answer(a::kPseudoTool), Answer(a::kPseudoTool), Answer(a::kPseudoTool)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message().rfind("failed to write fallback contract artifact: ", 0), 0u);
  EXPECT_TRUE(r.contract.Accepted);
  // Checked after both runs: neither contract reached the link's target.
  EXPECT_FALSE(base::Exists(base::Join(elsewhere, "contract.json")));
}

}  // namespace
}  // namespace tarnwick::evaluator
