#include "cmd/generate_ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <string>

#include "base/text.h"
#include "base/writer.h"
#include "i18n/i18n.h"
#include "support/env.h"

namespace tarnwick::cmd {
namespace {

// Answers from a fixed list of lines; after them, the end of input (the
// last entry may be a partial line without line feed).
class ScriptedLines : public LineSource {
 public:
  ScriptedLines(std::deque<std::string> lines, bool partialLast = false)
      : lines_(std::move(lines)), partialLast_(partialLast) {}
  Line ReadLine() override {
    Line l;
    if (lines_.empty()) {
      l.err = base::Error("EOF");
      return l;
    }
    l.text = lines_.front();
    lines_.pop_front();
    if (lines_.empty() && partialLast_) l.err = base::Error("EOF");
    return l;
  }

 private:
  std::deque<std::string> lines_;
  bool partialLast_;
};

class GenerateUI : public ::testing::Test {
 protected:
  void SetUp() override { i18n::Init("en"); }
};

TEST_F(GenerateUI, ReviewAnswers) {
  struct Case {
    std::deque<std::string> lines;
    bool partialLast;
    bool ok;
    bool proceed;
    std::string instructions;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{""}, false, true, true, "", ""},
      {{"  YES "}, false, true, true, "", ""},
      {{"Stop"}, false, true, false, "", ""},
      {{"cancel"}, false, true, false, "", ""},
      {{"a", ""}, false, true, true, "", ""},
      {{"details", "  use tabs  "}, false, true, true, "use tabs", ""},
      {{"maybe", "y"}, false, true, true, "", ""},
      {{"y"}, true, true, true, "", ""},
      {{}, false, false, false, "", "read brainstorm confirmation: EOF"},
      {{"a"}, false, false, false, "", "read brainstorm clarification: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(std::vector<std::string>(c.lines.begin(), c.lines.end()), std::string_view("|")));
    ScriptedLines in(c.lines, c.partialLast);
    base::BufferWriter err;
    auto r = promptBrainstormReview(generate::BrainstormProbeReport{}, err, in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->Proceed, c.proceed);
      EXPECT_EQ(r->AdditionalInstructions, c.instructions);
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(GenerateUI, InvalidChoiceIsQuotedAndAskedAgain) {
  ScriptedLines in({" Mäybe\t", "n"});
  base::BufferWriter err;
  auto r = promptBrainstormReview(generate::BrainstormProbeReport{}, err, in);
  ASSERT_TRUE(r);
  const std::string q = "\nContinue with this requirement breakdown? [Y]es / [a]dd details / [n]o: ";
  EXPECT_TRUE(base::HasSuffix(err.str(), q + "Please enter y, a, or n. You entered \"mäybe\".\n" + q))
      << err.str();
}

TEST_F(GenerateUI, ReviewBlock) {
  generate::BrainstormProbeReport r;
  r.DurationMillis = 2345;
  r.Workers.resize(3);
  r.Summary.ValidatedUnderstanding = std::string(150, 'u');
  r.Summary.RecommendedApproach = std::string(140, 'a');
  r.Summary.KeyRequirements = {"r1", " ", "", "r4", "r5", "r6"};
  base::BufferWriter err;
  printBrainstormProbeReview(err, r);
  EXPECT_EQ(err.str(), "\nQuick brainstorm probe\n  duration: 2.3s  workers: 3\n  understanding: " +
                              std::string(137, 'u') + "...\n  approach: " + std::string(140, 'a') +
                              "\n  requirements:\n    - r1\n    - r4\n    - ... 2 more\n");
}

TEST_F(GenerateUI, ProgressDisplay) {
  auto err = std::make_shared<base::BufferWriter>();
  bool verbose = true;
  auto p = newGenerateProgress(err, [&] { return verbose; });
  p("plan", 3, "\n  \nfirst line\nsecond", "next one");
  p("plan", 3, "first line", "next one");
  p("execute", 0, std::string(130, 'x'), "");
  p("plan", 3, "", "");
  EXPECT_EQ(err->str(),
            "\n  → [ 规划       ]\n     tick 3 complete\n     first line\n     next: next one\n"
            "     first line\n     next: next one\n"
            "  \x1b[32m✓\x1b[0m [ 规划       ] done\n\n  → [ 执行       ]\n     " + std::string(117, 'x') +
                "...\n"
            "  \x1b[32m✓\x1b[0m [ 执行       ] done\n\n  → [ 规划       ]\n     tick 3 complete\n");

  verbose = false;
  auto quiet = std::make_shared<base::BufferWriter>();
  auto q = newGenerateProgress(quiet, [&] { return verbose; });
  q("intake", 1, "d", "n");
  q("real-task-repair", 2, "d", "n");
  EXPECT_EQ(quiet->str(),
            "\n  → [ 需求理解   ]\n  \x1b[32m✓\x1b[0m [ 需求理解   ] done\n\n  → [ 真实修复   ]\n"
            "     tick 2 complete\n     d\n     next: n\n");
}

// The progress detail and the review are claude's texts, cut to a width:
// a key value is masked before the cut, so not even its start is shown.
TEST_F(GenerateUI, KeyValuesAreMaskedBeforeTheCut) {
  testsupport::ScopedTestHome home;
  const std::string key = "sk-ant-api03-0123456789abcdef";
  testsupport::ScopedEnv env("ANTHROPIC_API_KEY", key);
  auto err = std::make_shared<base::BufferWriter>();
  auto p = newGenerateProgress(err, [] { return true; });
  p("plan", 1, std::string(112, 'x') + key, "use " + key);
  EXPECT_EQ(err->str(), "\n  → [ 规划       ]\n     tick 1 complete\n     " + std::string(112, 'x') +
                            "[reda...\n     next: use [redacted]\n");

  generate::BrainstormProbeReport r;
  r.Summary.ValidatedUnderstanding = std::string(132, 'u') + key;
  r.Summary.KeyRequirements = {std::string(132, 'r') + key};
  base::BufferWriter review;
  printBrainstormProbeReview(review, r);
  EXPECT_EQ(review.str().find("sk-"), std::string::npos) << review.str();
  EXPECT_NE(review.str().find(std::string(132, 'u') + "[reda...\n"), std::string::npos) << review.str();
  EXPECT_NE(review.str().find(std::string(132, 'r') + "[reda...\n"), std::string::npos) << review.str();
}

realtask::DetectionResult threeCandidates() {
  realtask::DetectionResult d;
  d.Reason = "  several directories fit \n";
  d.Question = "never shown";
  auto candidate = [](std::string path, std::string source, bool exists, bool safe, std::string risk) {
    realtask::WorkdirCandidate c;
    c.Path = std::move(path);
    c.Source = std::move(source);
    c.Exists = exists;
    c.Safe = safe;
    c.Risk = std::move(risk);
    return c;
  };
  d.Candidates = {
      candidate("/p/one", "cwd", true, true, ""),
      candidate("/etc", "description", true, false, "system directory"),
      candidate("/p/gone", "git-root", false, true, "missing"),
  };
  return d;
}

const std::string kWorkdirQuestion = "请输入真实任务目录路径，输入候选编号，或直接回车跳过真实任务验证：";

TEST_F(GenerateUI, WorkdirQuestionListsCandidatesWithTheirState) {
  ScriptedLines in({""});
  base::BufferWriter err;
  auto r = promptRealTaskWorkdir(threeCandidates(), err, in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(err.str(),
            "\n未能自动确认真实任务目录。\n"
            "原因：several directories fit\n"
            "候选目录：\n"
            "  [1] /p/one  (cwd, 可用)\n"
            "  [2] /etc  (description, 不安全: system directory)\n"
            "  [3] /p/gone  (git-root, 不存在)\n" +
                kWorkdirQuestion);

  // The question is Chinese whatever the display language.
  i18n::Init("zh-CN");
  ScriptedLines again({""});
  base::BufferWriter zh;
  ASSERT_TRUE(promptRealTaskWorkdir(threeCandidates(), zh, again));
  EXPECT_EQ(zh.str(), err.str());
}

TEST_F(GenerateUI, WorkdirQuestionWithoutReasonOrCandidates) {
  ScriptedLines in({"  /typed/dir  "});
  base::BufferWriter err;
  realtask::DetectionResult d;
  d.Reason = " \t";
  auto r = promptRealTaskWorkdir(d, err, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/typed/dir");
  EXPECT_EQ(err.str(), "\n未能自动确认真实任务目录。\n" + kWorkdirQuestion);
}

TEST_F(GenerateUI, WorkdirAnswers) {
  struct Case {
    std::deque<std::string> lines;
    bool partialLast;
    bool ok;
    std::string dir;  // or the error
  };
  const std::vector<Case> cases = {
      {{"2"}, false, true, "/etc"},  // a number names the candidate whatever its state
      {{" 3 "}, false, true, "/p/gone"},
      {{"1"}, true, true, "/p/one"},  // a last line without line feed still counts
      {{"4"}, false, true, "4"},      // beyond the list: a typed path
      {{"0"}, false, true, "0"},
      {{"02"}, false, true, "02"},  // not the plain decimal form
      {{"+2"}, false, true, "+2"},
      {{"./rel/dir"}, false, true, "./rel/dir"},  // made absolute and checked by the stage, not here
      {{""}, false, true, ""},                    // Enter alone skips the stage
      {{"   "}, false, true, ""},
      {{}, false, false, "read real task workdir: EOF"},
      {{" "}, true, false, "read real task workdir: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(std::vector<std::string>(c.lines.begin(), c.lines.end()), std::string_view("|")));
    ScriptedLines in(c.lines, c.partialLast);
    base::BufferWriter err;
    auto r = promptRealTaskWorkdir(threeCandidates(), err, in);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.dir);
  }
}

TEST(StdinIsInteractive, DevNullIsNotATerminal) {
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  ASSERT_EQ(::dup2(null, 0), 0);
  bool interactive = stdinIsInteractive();
  ::dup2(saved, 0);
  ::close(saved);
  ::close(null);
  EXPECT_FALSE(interactive);
}

TEST(PhaseLabel, KnownAndOtherNames) {
  EXPECT_EQ(phaseLabel("brainstorm-probe"), "[ 需求探测 ]");
  EXPECT_EQ(phaseLabel("qa-cycle"), "[ QA 循环    ]");
  EXPECT_EQ(phaseLabel("seventh"), "[ seventh    ]");
  EXPECT_EQ(phaseLabel("a-very-long-name"), "[ a-very-long-name ]");
  EXPECT_TRUE(isVisibleProgressPhase("real-task"));
  EXPECT_TRUE(isVisibleProgressPhase("real-task-repair"));
  EXPECT_FALSE(isVisibleProgressPhase("review"));
}

TEST(TruncateReview, CutsByCharacters) {
  EXPECT_EQ(truncateReview("äöüäöü", 5), "äö...");
  EXPECT_EQ(truncateReview("äöüäö", 5), "äöüäö");
  EXPECT_EQ(truncateReview("abc", 0), "abc");
}

}  // namespace
}  // namespace tarnwick::cmd
