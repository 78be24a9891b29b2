#include "generate/stages/real_task_stage.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "support/process_env.h"

namespace tarnwick::generate {
namespace {

using testsupport::ProcessSandbox;
using testsupport::StandinClaude;

// Plays scripted answers for the five real-task operations and the repair,
// recording every call.
class fakeOps : public realTaskOperations {
 public:
  // Returned as it stands by DetectWorkdir, so a test decides here whether the stage finds a
  // directory or has to ask for one.
  realtask::DetectionResult detection;
  std::deque<bool> executions;  // passed flag per round (true when empty)
  std::deque<bool> audits;      // passed flag per round (false when empty)
  std::deque<std::optional<std::string>> repairs;  // error per repair (none: accepted)
  // Holds one entry per operation in the order of the calls, except that building feedback is
  // recorded in feedbackHeads instead.
  std::vector<std::string> calls;
  std::vector<std::string> roundDirs;
  std::vector<std::string> feedbackHeads;
  // The limits of the latest call, kept apart because detection has its own upper bound.
  base::Duration detectLimit{0}, roundLimit{0};
  std::string lastStopReason;
  bool lastPassed = false;
  std::optional<std::string> summaryError;  // WriteSummary fails with this

  realtask::DetectionResult DetectWorkdir(const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, base::Duration t) override {
    // Recorded first, so an empty call list proves that the stage stopped before detection.
    calls.push_back("detect");
    detectLimit = t;
    return detection;
  }
  realtask::ExecutionOutcome RunExecution(const std::string&, const std::string&, const std::string&,
                                          const std::string&, int round, const std::string& roundDir,
                                          const std::string&, base::Duration t, bool, bool) override {
    calls.push_back(base::Sprintf("execute-%d", round));
    roundDirs.push_back(roundDir);
    roundLimit = t;
    realtask::ExecutionOutcome out;
    // The flag is read before it is popped. Once the script is used up, executions pass, so most
    // tests need to script the audits alone.
    out.Result.Passed = executions.empty() ? true : executions.front();
    if (!executions.empty()) executions.pop_front();
    out.Result.Summary = base::Sprintf("exec %d", round);
    // A failed execution carries an error as well as the false flag, as if the process itself had
    // failed; the stage must still go on to the audit.
    if (!out.Result.Passed) out.Err = base::Error("claude failed");
    return out;
  }
  realtask::AuditOutcome RunAudit(const realtask::AuditInput& in) override {
    calls.push_back(base::Sprintf("audit-%d", in.Round));
    realtask::AuditOutcome out;
    // The default is the opposite of the one for executions: an unscripted audit fails, so a test
    // has to state where the stage is meant to succeed.
    out.Result.Passed = audits.empty() ? false : audits.front();
    if (!audits.empty()) audits.pop_front();
    out.Result.Score = out.Result.Passed ? 0.9 : 0.4;
    out.Result.Summary = base::Sprintf("audit %d", in.Round);
    // The blank first entry and the padded second one exercise firstFeedbackLine, which should
    // skip the first and trim the second for the progress message.
    out.Result.SkillFeedback = {"  ", " tighten the contract "};
    return out;
  }
  std::string BuildRepairFeedback(const std::string&, const std::string&, const std::string&, int attempt,
                                  int maxAttempts, const realtask::RoundResult&) override {
    // The attempt numbers sit in the first line so that tests can compare them without the rest of
    // the feedback.
    std::string head = base::Sprintf("REAL_TASK_REPAIR attempt %d/%d", attempt, maxAttempts);
    feedbackHeads.push_back(head);
    return head + "\nfix it";
  }
  base::Result<std::string> WriteSummary(const std::string& root, const std::string&,
                                         const std::vector<realtask::RoundResult>& rounds, bool passed,
                                         const std::string& stopReason) override {
    // Carries the number of rounds handed over, and is recorded before the scripted failure, so a
    // failed write still counts as a call.
    calls.push_back(base::Sprintf("summary-%d", static_cast<int64_t>(rounds.size())));
    lastPassed = passed;
    lastStopReason = stopReason;
    if (summaryError) return base::Fail(*summaryError);
    return base::Join(root, "summary.md");
  }
  RunResult Repair(Result result, const std::string& feedback, const std::string& loopID, const Options&,
                   const std::string& stateDir, int64_t round) override {
    // Round, loop ID and state directory go into one string, which lets a single comparison check
    // all three.
    calls.push_back(base::Sprintf("repair-%d %s %s", round, loopID, stateDir));
    EXPECT_TRUE(feedback.starts_with("REAL_TASK_REPAIR"));
    std::optional<std::string> err;
    if (!repairs.empty()) {
      err = repairs.front();
      repairs.pop_front();
    }
    // Appended on success and failure alike, so a test can see that the stage keeps the steps of a
    // repair that ended in an error.
    result.Steps.push_back({"loop-run", true, ""});
    if (err) return {std::move(result), base::Error(*err)};
    return {std::move(result), std::nullopt};
  }
};

// Turns steps into short names, with "!" behind a failed one, so that order and verdict are
// compared in one list: a failed first audit reads "real-task-audit-1!".
std::vector<std::string> stepNames(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Step + (s.Passed ? "" : "!"));
  return out;
}

// Gives each test its own sandbox, options and scripted operations. Everything is set so that an
// unchanged run gets through detection and into round 1.
class RealTaskStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = base::Join(box.Root(), "project");
    ASSERT_TRUE(base::MkdirAll(project, 0755).has_value());
    opts.Name = "csv-tool";
    opts.Description = "Convert the CSV files";
    // Not blank, so the stage skips its lookup of the claude binary and the tests do not depend on
    // what is installed.
    opts.ClaudeBin = "/bin/claude-standin";
    opts.RealTaskEnabled = true;
    opts.Progress = [this](const std::string& phase, int64_t n, const std::string& detail, const std::string& next) {
      // Joins the four arguments with "|", so an empty last argument shows as a trailing bar in
      // the expected lines.
      progress.push_back(base::Sprintf("%s|%d|%s|%s", phase, n, detail, next));
    };
    // A path without a directory behind it. The stage merely passes it on and builds the default
    // loop state path from it, and the fake does not open it.
    baseRun.SkillDir = base::Join(box.Root(), "skills", "csv-tool");
    // One passed step makes the base result count as passed; with a failed step the stage would
    // skip its rounds.
    baseRun.Steps = {{"create", true, ""}};
    ops.detection.SelectedWorkdir = project;
    ops.detection.Confidence = 0.9;
    ops.detection.Reason = "explicit";
  }

  ProcessSandbox box;
  std::string project;
  Options opts;
  Result baseRun;
  fakeOps ops;
  std::vector<std::string> progress;
};

// Runs whole scenarios and compares the complete step list, so a step that is missing, added or
// out of order fails the case.
TEST_F(RealTaskStageTest, ScenarioTable) {
  struct Case {
    std::string name;
    int64_t maxRounds;
    std::vector<bool> audits;
    std::vector<std::optional<std::string>> repairs;
    std::vector<std::string> steps;
    std::string error;
  };
  // Short names for the two steps that occur in each row, to keep the expected lists readable.
  const std::string D = "real-task-detect", S = "real-task-summary";
  // The number in a row is the round budget, where 0 selects the default of 3. An empty repair
  // list means that repairs are accepted, and an empty error that the stage succeeds.
  const Case cases[] = {
      {"passes in round 1", 0, {true}, {}, {"create", D, "real-task-execute-1", "real-task-audit-1", S}, ""},
      {"fail, repair, pass",
       0,
       {false, true},
       {},
       {"create", D, "real-task-execute-1", "real-task-audit-1!", "real-task-feedback-1", "loop-run",
        "real-task-execute-2", "real-task-audit-2", S},
       ""},
      {"rounds used up",
       2,
       {false, false},
       {},
       {"create", D, "real-task-execute-1", "real-task-audit-1!", "real-task-feedback-1", "loop-run",
        "real-task-execute-2", "real-task-audit-2!", S + "!"},
       "real task feedback loop did not pass after 2 round(s)"},
      {"single round never repairs",
       1,
       {false},
       {},
       {"create", D, "real-task-execute-1", "real-task-audit-1!", S + "!"},
       "real task feedback loop did not pass after 1 round(s)"},
      {"repair fails",
       0,
       {false},
       {std::string("real task repair left deterministic gates failing after round 1")},
       {"create", D, "real-task-execute-1", "real-task-audit-1!", "real-task-feedback-1", "loop-run", S + "!"},
       "real task repair left deterministic gates failing after round 1"},
  };
  for (const auto& c : cases) {
    // A new fake per case, since scripts are consumed and the last stop reason would otherwise
    // carry over. The fixture's detection is copied in because a fresh one selects no directory.
    fakeOps f;
    f.detection = ops.detection;
    f.audits.assign(c.audits.begin(), c.audits.end());
    f.repairs.assign(c.repairs.begin(), c.repairs.end());
    Options o = opts;
    o.RealTaskMaxRounds = c.maxRounds;
    RealTaskStageResult r = maybeRunRealTaskFeedbackLoop(o, baseRun, f);
    EXPECT_EQ(stepNames(r.result), c.steps) << c.name;
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error) << c.name;
    // Holds for the failing cases too: the chosen directory is returned in the options whatever
    // happens in the rounds.
    EXPECT_EQ(r.options.realTaskSelectedWorkdir, project) << c.name;
    if (!c.error.empty()) {
      EXPECT_FALSE(f.lastPassed) << c.name;
      // A scripted repair error means the stage stopped on that repair, whose message becomes the
      // stop reason; without one, the failing rows run out of rounds.
      EXPECT_EQ(f.lastStopReason, c.repairs.empty() ? "max real task rounds reached" : c.error) << c.name;
    } else {
      EXPECT_EQ(f.lastStopReason, "real task passed") << c.name;
      // A passed summary forgives the failed rounds before it.
      EXPECT_TRUE(r.result.Passed()) << c.name;
    }
  }
}

// Follows three failed audits through to the end, then uses a second run with its own timeout for
// the case where execution and audit disagree.
TEST_F(RealTaskStageTest, RoundsFeedbackLimitsAndDirectories) {
  ops.audits = {false, false, false};
  RealTaskStageResult r = maybeRunRealTaskFeedbackLoop(opts, baseRun, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "real task feedback loop did not pass after 3 round(s)");
  // Two entries for three rounds, because no feedback is built after the last round; the limit of
  // 2 is the round budget minus one.
  EXPECT_EQ(ops.feedbackHeads,
            (std::vector<std::string>{"REAL_TASK_REPAIR attempt 1/2", "REAL_TASK_REPAIR attempt 2/2"}));
  const std::string root = base::Join(project, ".tarnwick", "real-task", "csv-tool");
  EXPECT_EQ(ops.roundDirs, (std::vector<std::string>{base::Join(root, "runs", "01"), base::Join(root, "runs", "02"),
                                                     base::Join(root, "runs", "03")}));
  const std::string repair = "repair-1 gen-csv-tool " + base::Join(baseRun.SkillDir, ".claude", "loops");
  // Index 3 follows from the order of calls: detect, execute-1, audit-1 and then the first repair.
  // No state directory is set, so the expected path is the default one below the skill.
  EXPECT_EQ(ops.calls[3], repair);
  // Both limits unset: 30 minutes per round, 45 s for detection.
  EXPECT_EQ(ops.roundLimit, base::Minutes(30));
  EXPECT_EQ(ops.detectLimit, base::Seconds(45));
  // A failing execution is still audited.
  fakeOps f;
  f.detection = ops.detection;
  // Execution fails and the audit passes, which separates the two verdicts: the stage succeeds
  // while the execute step stays marked as failed.
  f.executions = {false};
  f.audits = {true};
  Options o = opts;
  o.RealTaskTimeout = base::Seconds(10);
  o.LoopStateDir = "/custom/loops";
  RealTaskStageResult passed = maybeRunRealTaskFeedbackLoop(o, baseRun, f);
  EXPECT_TRUE(passed.ok());
  EXPECT_EQ(stepNames(passed.result),
            (std::vector<std::string>{"create", "real-task-detect", "real-task-execute-1!", "real-task-audit-1",
                                      "real-task-summary"}));
  // Ten seconds are below the 45-second bound for detection, so the configured limit applies
  // unchanged to both.
  EXPECT_EQ(f.detectLimit, base::Seconds(10));
  EXPECT_EQ(f.roundLimit, base::Seconds(10));
}

// A summary that cannot be written fails its step with an empty output; a
// stage that passed ends with the write error, a failed one keeps its own.
TEST_F(RealTaskStageTest, UnwritableSummaryFailsItsStep) {
  const std::string writeErr = "write real task summary: open /p/summary.md: no space left on device";
  struct Case {
    const char* name;
    int64_t maxRounds;
    std::vector<bool> audits;
    std::string error;
  };
  // One round is enough in both rows, since the summary is written at once after the first audit,
  // whether that passed or used up the budget.
  const Case cases[] = {
      {"a round passed", 1, {true}, writeErr},
      {"rounds used up", 1, {false}, "real task feedback loop did not pass after 1 round(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeOps f;
    f.detection = ops.detection;
    f.audits.assign(c.audits.begin(), c.audits.end());
    f.summaryError = writeErr;
    Options o = opts;
    o.RealTaskMaxRounds = c.maxRounds;
    RealTaskStageResult r = maybeRunRealTaskFeedbackLoop(o, baseRun, f);
    ASSERT_FALSE(r.result.Steps.empty());
    // The summary is the last step on both exits, so looking at the end of the list finds it
    // without counting.
    const auto& last = r.result.Steps.back();
    EXPECT_EQ(last.Step, "real-task-summary");
    EXPECT_FALSE(last.Passed);
    EXPECT_EQ(last.Output, "");
    // The failed summary step makes the whole result fail, even in the first row, where execution
    // and audit both passed.
    EXPECT_FALSE(r.result.Passed());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), c.error);
  }
}

TEST_F(RealTaskStageTest, DisabledAndBaseFailedDoNothing) {
  Options off = opts;
  off.RealTaskEnabled = false;
  // Left blank on purpose: if the stage went on to resolve the binary, the returned options or the
  // error would show it.
  off.ClaudeBin = "";
  RealTaskStageResult r = maybeRunRealTaskFeedbackLoop(off, baseRun, ops);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(stepNames(r.result), stepNames(baseRun));
  EXPECT_EQ(r.options.ClaudeBin, "");
  EXPECT_TRUE(ops.calls.empty());

  Result failed = baseRun;
  // One failed step behind the passed one is enough to make the base result count as failed.
  failed.Steps.push_back({"final-test", false, "x"});
  Options blankBin = opts;
  blankBin.ClaudeBin = "";
  r = maybeRunRealTaskFeedbackLoop(blankBin, failed, ops);
  EXPECT_TRUE(r.ok());
  // The three are create, final-test and the added skip step. The skip is passed and brings no
  // error, so the failed final-test remains the reason.
  ASSERT_EQ(r.result.Steps.size(), 3u);
  EXPECT_EQ(r.result.Steps[2].Step, "real-task-skip");
  EXPECT_TRUE(r.result.Steps[2].Passed);
  EXPECT_EQ(r.result.Steps[2].Output, "base generation did not pass; skipping real task feedback loop");
  EXPECT_TRUE(ops.calls.empty());
  EXPECT_EQ(r.options.ClaudeBin, "");  // no lookup
  // Both runs above share the fixture's callback through copied options. A single line therefore
  // also proves that the disabled run reported nothing.
  EXPECT_EQ(progress, std::vector<std::string>{"real-task|0|基础生成未通过，跳过真实任务闭环|"});

  // Failed round steps forgiven by a passed summary do not count as failed.
  Result recovered = baseRun;
  recovered.Steps.push_back({"real-task-execute-1", false, ""});
  recovered.Steps.push_back({"real-task-audit-1", false, ""});
  recovered.Steps.push_back({"real-task-summary", true, ""});
  ops.audits = {true};
  r = maybeRunRealTaskFeedbackLoop(opts, recovered, ops);
  EXPECT_TRUE(r.ok());
  // The two runs before made no calls, so the first entry belongs to this one and shows that it
  // got past the check of the base result.
  EXPECT_EQ(ops.calls.front(), "detect");
}

// Covers the ways on from a detection that asks for help: no callback, a callback error, a
// declined answer, a wrong path and a usable directory.
TEST_F(RealTaskStageTest, UndecidedDetection) {
  realtask::DetectionResult undecided;
  undecided.NeedsUserInput = true;
  // The padding checks that the reason is trimmed in both the step output and the error. As a
  // reason is given, the question must not appear in either.
  undecided.Reason = "  two candidates  ";
  undecided.Question = "Which one?";
  // An existing path that is no directory, so the case fails on the directory check and not
  // because the path is missing.
  const std::string file = base::Join(box.Root(), "a-file");
  ASSERT_TRUE(base::WriteFile(file, "x", 0644).has_value());

  struct Case {
    // The name doubles as a switch: the loop below compares it with "a directory" to pick its last
    // checks, so renaming that row changes what is tested.
    std::string name;
    bool callback;
    std::string answer;
    bool answerError;
    std::string step, output, error;
  };
  const Case cases[] = {
      {"no callback", false, "", false, "real-task-detect!", "two candidates",
       "real task workdir could not be detected automatically: two candidates"},
      {"callback error", true, "", true, "real-task-detect!", "terminal closed", "terminal closed"},
      {"blank answer", true, "  \n", false, "real-task-skip",
       "real task workdir was not provided; skipping real task feedback loop", ""},
      {"a file", true, " " + file + " ", false, "real-task-detect!", "manual real task workdir is invalid: " + file,
       "manual real task workdir is invalid: " + file},
      {"a directory", true, project, false, "real-task-summary", "", ""},
  };
  for (const auto& c : cases) {
    fakeOps f;
    f.detection = undecided;
    f.audits = {true};
    Options o = opts;
    // Collects what the callback was given, so the test can tell a single question from none or
    // from a repeated one.
    std::vector<realtask::DetectionResult> asked;
    if (c.callback) {
      o.RealTaskWorkdirPrompt = [&](const realtask::DetectionResult& d) -> base::Result<std::string> {
        asked.push_back(d);
        if (c.answerError) return base::Fail("terminal closed");
        return c.answer;
      };
    }
    RealTaskStageResult r = maybeRunRealTaskFeedbackLoop(o, baseRun, f);
    const auto& last = r.result.Steps.back();
    EXPECT_EQ(last.Step + (last.Passed ? "" : "!"), c.step) << c.name;
    // An empty expected output means that it is not compared; the successful row uses this, as its
    // summary path is tested elsewhere.
    if (!c.output.empty()) {
      EXPECT_EQ(last.Output, c.output) << c.name;
    }
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error) << c.name;
    EXPECT_EQ(asked.size(), c.callback ? 1u : 0u) << c.name;
    if (c.name == "a directory") {
      EXPECT_EQ(r.options.realTaskSelectedWorkdir, project);
      // Index 1 is the detect step, right behind create. The confidence of 1.00 and the manual
      // reason replace what detection had returned.
      EXPECT_EQ(r.result.Steps[1].Output, "selected=" + project + " confidence=1.00 reason=manual real task workdir");
    } else {
      // The other rows end before a directory is settled, even the one that was given a path, so
      // the option must still be empty.
      EXPECT_EQ(r.options.realTaskSelectedWorkdir, "") << c.name;
    }
  }
}

// Fixes the exact texts and order of the progress lines for one passing round, including the empty
// fields.
TEST_F(RealTaskStageTest, ProgressCallsOfAPassingRound) {
  // An explicit directory changes the first message. The detection result still comes from the
  // fake, with confidence 0.90 and the reason "explicit".
  opts.RealTaskWorkdir = project;
  ops.audits = {true};
  RealTaskStageResult r = maybeRunRealTaskFeedbackLoop(opts, baseRun, ops);
  ASSERT_TRUE(r.ok());
  const std::string root = base::Join(project, ".tarnwick", "real-task", "csv-tool");
  const std::string rd = base::Join(root, "runs", "01");
  // Two lines come from the stage's opening with number 0, and five from round 1: before and after
  // execution, before and after the audit, and the closing one.
  const std::vector<std::string> want = {
      "real-task|0|正在使用指定真实任务目录：" + project + "|",
      "real-task|0|真实任务目录：" + project + "（confidence 0.90，explicit）|开始真实任务执行与审计",
      "real-task|1|第 1/3 轮：正在真实项目中执行 skill|工作目录：" + project,
      "real-task|1|第 1/3 轮执行通过；exec 1|产物目录：" + base::Join(rd, "output"),
      "real-task|1|第 1/3 轮：正在审计真实任务输出|",
      "real-task|1|第 1/3 轮审计通过，score=0.90；audit 1|真实任务已通过",
      "real-task|1|真实任务闭环通过：共 1 轮，summary=" + base::Join(root, "summary.md") + "|",
  };
  EXPECT_EQ(progress, want);
  // Without a progress callback the steps are the same.
  fakeOps f;
  f.detection = ops.detection;
  f.audits = {true};
  Options quiet = opts;
  // An empty callback must be tolerated, and the steps must not depend on anybody listening.
  quiet.Progress = nullptr;
  EXPECT_EQ(stepNames(maybeRunRealTaskFeedbackLoop(quiet, baseRun, f).result), stepNames(r.result));
}

// Calls the text helpers directly with blank, padded and missing values, which the whole-stage
// tests reach only in part.
TEST(RealTaskTexts, Helpers) {
  realtask::DetectionResult d;
  EXPECT_EQ(realTaskDetectionSummary(d), "真实任务目录需要确认");
  d.Reason = " why ";
  EXPECT_EQ(realTaskDetectionSummary(d), "真实任务目录需要确认：why");
  d.SelectedWorkdir = "/p";
  // With a directory but no reason, the text falls back to "auto-detected"; the reason set above
  // would otherwise be shown.
  d.Reason = "";
  d.Confidence = 0.5;
  EXPECT_EQ(realTaskDetectionSummary(d), "真实任务目录：/p（confidence 0.50，auto-detected）");

  realtask::ExecutionResult e;
  e.Summary = " ok ";
  // Two paths and one risk, but no commands: the expected text has counts for the first two and no
  // part at all for the third.
  e.ResultPaths = {"a", "b"};
  e.Risks = {"r"};
  EXPECT_EQ(realTaskExecutionSummary(2, 3, false, e), "第 2/3 轮执行失败；ok；产物 2 个；风险 1 条");
  realtask::Report rep;
  rep.Score = 0.5;
  // The second issue has nothing but blanks. It still counts in the audit summary, which says 3,
  // yet gives no line in the issue list, which has two.
  rep.Issues = {{" critical ", "", "x", ""}, {" ", "", "", ""}, {"", "loc", "", "y"}};
  EXPECT_EQ(realTaskAuditSummary(1, 1, false, rep), "第 1/1 轮审计未通过，score=0.50；问题 3 个");
  EXPECT_EQ(realTaskIssueSummaries(rep.Issues),
            (std::vector<std::string>{"critical | expected: x", "loc | actual: y"}));
  realtask::RoundResult ok{1, "", {}, {}}, bad{2, "", {}, {}};
  ok.Execution.Passed = ok.Report.Passed = true;
  // Only the execution passes in this round, so it must be listed although one half succeeded; the
  // round with both flags set must be left out.
  bad.Execution.Passed = true;
  bad.Report.Score = 0.25;
  bad.Report.Summary = " missing output ";
  EXPECT_EQ(realTaskFailedRounds({ok, bad}),
            std::vector<std::string>{"round=2 execution=true audit=false score=0.25 summary=missing output"});
  // The same failed verdict gives two different texts, depending on whether a round is left: 1 of
  // 2 announces a repair, 2 of 2 does not.
  EXPECT_EQ(realTaskAuditNextAction(false, 1, 2), "准备根据审计反馈修复 skill 并重跑真实任务");
  EXPECT_EQ(realTaskAuditNextAction(false, 2, 2), "真实任务轮数已用完");
  EXPECT_EQ(firstFeedbackLine({" ", "\t a \n", "b"}), "a");
  EXPECT_EQ(firstFeedbackLine({}), "");
}

TEST(RealTaskTexts, RepairGoalAndLoopID) {
  // The spaces around the description and the newlines around the feedback must vanish, while the
  // line break inside the feedback stays.
  EXPECT_EQ(buildRealTaskRepairGoal("demo", "  do it  ", "/s/demo", "\nREAL_TASK_REPAIR attempt 1/2\nfix\n"),
            "Repair generated skill 'demo' after a real task run failed.\n"
            "\n"
            "Skill directory: /s/demo\n"
            "\n"
            "Original user request:\n"
            "do it\n"
            "\n"
            "Real task feedback:\n"
            "REAL_TASK_REPAIR attempt 1/2\nfix\n"
            "\n"
            "Modify only the generated skill files. Strengthen SKILL.md, contract, evals,\n"
            "fixtures, or scripts so future Claude Code runs on the real task avoid the same\n"
            "failure. Keep deterministic tarnwick validate/test/verify gates passing.");
  // The name shows the conversion: capitals become lower case, and the space and the dot each
  // become a hyphen. Round 1 is padded to 01.
  EXPECT_EQ(realTaskRepairLoopID("My Skill.v2", 1, base::FromUnix(1740822312)),
            "real-task-repair-my-skill-v2-01-20250301T094512Z");
  // A two-digit round needs no padding, and time zero gives the start of the Unix epoch, which
  // confirms that the stamp is in UTC.
  EXPECT_EQ(realTaskRepairLoopID("x", 12, base::FromUnix(0)), "real-task-repair-x-12-19700101T000000Z");
}

TEST(RealTaskSkip, ForMode) {
  Options o;
  Result r;
  // A new Options has the stage switched off, so even a given reason adds no step.
  EXPECT_TRUE(skipRealTaskFeedbackForMode(r, "legacy", "why", o).Steps.empty());
  o.RealTaskEnabled = true;
  Result a = skipRealTaskFeedbackForMode(r, "legacy", "  ", o);
  ASSERT_EQ(a.Steps.size(), 1u);
  EXPECT_EQ(a.Steps[0].Output, "legacy mode does not run real task feedback");
  EXPECT_TRUE(a.Steps[0].Passed);
  // Unlike most texts of the stage, the reason is passed through with its spaces; trimming decides
  // merely whether it counts as blank.
  EXPECT_EQ(skipRealTaskFeedbackForMode(r, "legacy", " gates failed ", o).Steps[0].Output, " gates failed ");
}

TEST(RealTaskRepairLoop, StartFailureLeavesTheResult) {
  ProcessSandbox box;
  Options o;
  o.Name = "demo";
  o.Description = "d";
  o.ClaudeBin = StandinClaude();
  Result r;
  // Joined but not created, and no loop named gen-demo is stored, so the repair has to start its
  // own loop and that start is expected to fail.
  r.SkillDir = base::Join(box.Root(), "missing-skill");
  r.Steps = {{"create", true, ""}};
  RunResult out = runRealTaskRepairLoop(r, "REAL_TASK_REPAIR attempt 1/2", "gen-demo", o,
                                        base::Join(box.Root(), "loops"), 1);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Message().starts_with("start real task repair loop: ")) << out.error->Message();
  // The step list is unchanged: a loop that did not start leaves neither loop nor gate steps
  // behind, and the result moved into the repair comes back whole.
  EXPECT_EQ(stepNames(out.result), std::vector<std::string>{"create"});
}

// One run of the whole stage with the real operations and the stand-in claude
// in a temporary project directory: round 1 passes its execution and audit.
TEST(RealTaskStageStandin, PassingRoundInATemporaryProject) {
  ProcessSandbox box;
  box.PreferRealPython();
  const std::string project = base::Join(box.Root(), "project");
  const std::string skill = base::Join(box.Root(), "skills", "csv-tool");
  ASSERT_TRUE(base::MkdirAll(project, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(skill, 0755).has_value());
  ASSERT_TRUE(base::WriteFile(base::Join(skill, "SKILL.md"), "---\nname: csv-tool\n---\n", 0644).has_value());
  // The execution's JSON stands between begin and end markers, unlike the audit's answer below,
  // which is bare JSON.
  const std::string exec = R"(TARNWICK_REAL_TASK_EXECUTION_BEGIN
{"schema":"tarnwick.real-task-execution/v1","passed":true,"summary":"converted","result_paths":["out.json"]}
TARNWICK_REAL_TASK_EXECUTION_END
)";
  const std::string audit =
      R"({"schema":"tarnwick.real-task-report/v1","passed":true,"score":0.92,"summary":"looks right"})";
  // The audit runs without tools, the execution with its tool list.
  base::json::ordered_json scenario = {
      {"rules",
       {{{"name", "audit"}, {"args", "--tools $"}, {"stdout", audit}},
        {{"name", "execute"}, {"args", "--tools Read"}, {"stdout", exec}, {"files", {{"out.json", "{}"}}}}}}};
  const std::string scen = base::Join(box.Root(), "scenario.json");
  ASSERT_TRUE(base::WriteFile(scen, scenario.dump(), 0644).has_value());
  box.env.Set("STANDIN_CLAUDE_SCENARIO", scen);
  box.env.Set("STANDIN_CLAUDE_RECORD_DIR", base::Join(box.Root(), "records"));

  Options o;
  o.Name = "csv-tool";
  o.Description = "Convert the CSV files";
  o.ClaudeBin = StandinClaude();
  o.RealTaskEnabled = true;
  // Naming the directory keeps the test away from automatic detection, for which the scenario has
  // no rule.
  o.RealTaskWorkdir = project;
  o.RealTaskTimeout = base::Seconds(60);
  Result r;
  // No steps are set, so the run also shows that an empty step list counts as a passed base
  // result; the expected list starts with the detect step.
  r.SkillDir = skill;
  RealTaskStageResult out = maybeRunRealTaskFeedbackLoop(o, r);
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_EQ(stepNames(out.result), (std::vector<std::string>{"real-task-detect", "real-task-execute-1",
                                                             "real-task-audit-1", "real-task-summary"}))
      << (out.result.Steps.size() > 2 ? out.result.Steps[2].Output : "");
  const std::string root = base::Join(project, ".tarnwick", "real-task", "csv-tool");
  // The summary step must output the path of the real file, and the checks below confirm that the
  // summary and the round's result files exist.
  EXPECT_EQ(out.result.Steps.back().Output, base::Join(root, "summary.md"));
  EXPECT_TRUE(base::IsRegular(base::Join(root, "summary.md")));
  EXPECT_TRUE(base::IsRegular(base::Join(root, "rounds.json")));
  EXPECT_TRUE(base::IsRegular(base::Join(root, "runs", "01", "execution-result.json")));
  EXPECT_TRUE(base::IsRegular(base::Join(root, "runs", "01", "audit-report.json")));
  EXPECT_EQ(out.options.realTaskSelectedWorkdir, project);
}

}  // namespace
}  // namespace tarnwick::generate
