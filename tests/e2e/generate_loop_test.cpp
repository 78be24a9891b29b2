// The managed loop driver and the final-gate repair against the real loop
// manager, the stand-in claude and the built tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "generate/stages/final_gates.h"
#include "generate/stages/gate_repair.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/process.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick::generate {
namespace {

using testsupport::Lines;
using testsupport::ReadFile;

// Sends one of the process's standard descriptors into a file while alive.
class CapturedFd {
 public:
  CapturedFd(int fd, const std::string& path) : fd_(fd), path_(path) {
    saved_ = ::dup(fd);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~CapturedFd() { restore(); }
  // Safe to call twice: the first call puts the descriptor back and marks saved_ as -1, and a
  // later one, such as the destructor's, merely reads the file again. The destructor covers a
  // scope that is left early.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    // The file is read after the descriptor is back, and one that cannot be read counts as empty
    // output.
    return ReadFile(path_).value_or("");
  }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
};

// Flattens the steps into strings, so that one vector comparison checks order, number and outcome
// together. A step "loop-run" with Passed false becomes "loop-run:fail".
std::vector<std::string> stepNames(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Step + (s.Passed ? ":ok" : ":fail"));
  return out;
}

class LoopE2ETest : public ::testing::Test {
 protected:
  // The self executable, spinner output and loop pause are set through free functions, not through
  // this fixture, so they would outlast the test; TearDown resets all three.
  void SetUp() override {
    // The skill's Python entry point runs under verify with the real interpreter.
    box.SetEnv("TARNWICK_PYTHON", testsupport::RealPython());
    testsupport::UseBuiltToolAsSelf();
    setSpinnerOutputForTesting(base::Discard());
    // The pause between ticks becomes a no-op, so a loop of several ticks runs without waiting.
    setLoopPauseForTesting([](base::Duration) {});
    auto log = runlog::New(base::Join(box.Root(), "run.jsonl"));
    ASSERT_TRUE(log.has_value());
    logger = *log;
  }
  void TearDown() override {
    base::SetSelfExeForTesting("");
    setSpinnerOutputForTesting(nullptr);
    setLoopPauseForTesting(nullptr);
  }
  void scenario(const std::string& json) { box.SetScenario(json); }
  std::string skillsDir() const { return box.Work(); }
  std::string skillDir() const { return base::Join(box.Work(), "demo"); }
  std::string stateDir() const { return base::Join(skillDir(), ".claude/loops"); }
  // Starts from the defaults of generation loops and overrides what ties the run to this box. The
  // skill directory has to exist before the loop is driven: the tests make it with MkdirAll or,
  // for the gate tests, with runCreate.
  managedLoopConfig generation(int64_t maxIterations) const {
    managedLoopConfig c = generationLoopDefaults();
    c.SkillDir = skillDir();
    c.LoopID = "gen-demo";
    c.LoopStateDir = stateDir();
    c.ClaudeBin = testsupport::StandinEnv::Claude();
    c.Goal = "build the demo skill";
    c.MaxIterations = maxIterations;
    c.Logger = logger;
    return c;
  }
  // Reads the log again on each call, so the result shows the events written up to that moment, in
  // log order. A log that cannot be read gives an empty vector.
  std::vector<base::json::ordered_json> events(const std::string& name) const {
    std::vector<base::json::ordered_json> out;
    for (const auto& line : Lines(ReadFile(logger.Path()).value_or(""))) {
      auto v = testsupport::ParseJSON(line);
      if (v["event"] == name) out.push_back(v);
    }
    return out;
  }

  testsupport::StandinEnv box;
  runlog::Logger logger;
};

TEST_F(LoopE2ETest, DrivesANewLoopToCompletionWithClaudeOutputSilenced) {
  ASSERT_TRUE(base::MkdirAll(skillDir(), 0755).has_value());
  scenario(R"({"default": {"stdout": "CLAUDE-LIVE-OUTPUT\n", "stderr": "claude-warning-line\n", "loop": true}})");
  const std::string outFile = base::Join(box.Root(), "stdout.txt");
  const std::string errFile = base::Join(box.Root(), "stderr.txt");
  loopDriveResult r;
  std::string out, err;
  {
    // Both captures live in this inner block, and restore() runs before any assertion, so that
    // failure messages go to the real descriptors and not into the captured files.
    CapturedFd capOut(1, outFile);
    CapturedFd capErr(2, errFile);
    r = runManagedSkillLoop(generation(10));
    out = capOut.restore();
    err = capErr.restore();
  }
  ASSERT_FALSE(r.error.has_value()) << r.error->Message();
  EXPECT_EQ(r.result.SkillDir, skillDir());
  EXPECT_EQ(stepNames(r.result), (std::vector<std::string>{"loop-start:ok", "loop-run:ok"}));
  EXPECT_EQ(r.result.Steps[0].Output, base::Sprintf("Started loop %q (state: %s)", "gen-demo", stateDir()));
  // The budget is 10 ticks and the loop needs 5, so it ends because the work is complete and not
  // because the budget ran out.
  EXPECT_EQ(r.result.Steps[1].Output, "Loop completed after 5 tick(s). Phase: completed. Outcome: review attempt 1");
  EXPECT_EQ(r.state.Status, "completed");
  // The two streams are treated differently: what claude prints on standard output must not reach
  // the terminal, while its standard error has to stay visible.
  EXPECT_EQ(out.find("CLAUDE-LIVE-OUTPUT"), std::string::npos) << out;
  EXPECT_NE(err.find("claude-warning-line"), std::string::npos) << err;
  EXPECT_EQ(events("step.start").size(), 6u);  // loop-start and five ticks
}

TEST_F(LoopE2ETest, FailedTickAndExistingLoop) {
  ASSERT_TRUE(base::MkdirAll(skillDir(), 0755).has_value());
  // The second call to claude prints no loop block and exits with 1, while the others advance the
  // loop. So the first tick moves the state from intake to plan and the second fails, which leaves
  // "plan" as the phase returned with the error.
  scenario(R"({"rules": [{"calls": [2], "stdout": "no block", "exit": 1}], "default": {"loop": true}})");
  loopDriveResult r = runManagedSkillLoop(generation(10));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->Message().starts_with("loop failed: ")) << r.error->Message();
  EXPECT_EQ(stepNames(r.result), (std::vector<std::string>{"loop-start:ok", "loop-run:fail"}));
  EXPECT_EQ(r.state.Phase, "plan");  // the last good tick's state

  // The failed run left its state on disk, so starting the same loop id again is refused. That
  // happens before a loop-start step is recorded, hence the empty step list.
  loopDriveResult again = runManagedSkillLoop(generation(10));
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->Message(), "start loop: loop \"gen-demo\" already exists");
  EXPECT_TRUE(again.result.Steps.empty());
}

// The scaffold's entry point with the word the smoke suite checks removed.
const char* kBrokenRun =
    "import argparse\\nfrom pathlib import Path\\n"
    "p = argparse.ArgumentParser()\\np.add_argument('--input-dir')\\np.add_argument('--output-dir', required=True)\\n"
    "a = p.parse_args()\\nPath(a.output_dir).mkdir(parents=True, exist_ok=True)\\n"
    "(Path(a.output_dir) / 'result.txt').write_text('result: bad\\\\n')\\n";
// The escapes are decoded twice. C++ turns \\n into \n, which the scenario's JSON turns into a
// line break in the script; \\\\n becomes \\n and then \n, which stays as an escape inside the
// Python string literal. The Python code uses single quotes because a double quote would end the
// JSON string.
const char* kFixedRun =
    "import argparse\\nfrom pathlib import Path\\n"
    "p = argparse.ArgumentParser()\\np.add_argument('--input-dir')\\np.add_argument('--output-dir', required=True)\\n"
    "a = p.parse_args()\\nPath(a.output_dir).mkdir(parents=True, exist_ok=True)\\n"
    "(Path(a.output_dir) / 'result.txt').write_text('result: ok\\\\n')\\n";

class GateRepairE2ETest : public LoopE2ETest {
 protected:
  // A scaffold made by the built tool, and a completed generation loop whose
  // first execute phase broke the smoke check. The repair execute phase,
  // which sees the gate feedback, fixes it unless repairAdvances is false.
  void prepare(bool repairAdvances) {
    runOutput made = runCreate("demo", skillsDir());
    ASSERT_TRUE(made.ok()) << made.Err->Message() << made.Output;
    // A repair prompt matches both execute patterns, so the narrower repair rule has to stand
    // before the general one. With "advance" false the repair tick still writes the fixed script,
    // but the loop stays in execute.
    scenario(base::Sprintf(
        R"({"rules": [
          {"name": "repair", "prompt": "Current phase: execute.*FINAL_GATE_REPAIR attempt",
           "files": {"scripts/run.py": "%s"}, "loop": {"advance": %s}},
          {"name": "execute", "prompt": "Current phase: execute", "files": {"scripts/run.py": "%s"}, "loop": true}],
         "default": {"loop": true}})",
        kFixedRun, repairAdvances ? "true" : "false", kBrokenRun));
    loopDriveResult r = runManagedSkillLoop(generation(10));
    ASSERT_FALSE(r.error.has_value()) << r.error->Message();
    ASSERT_EQ(r.state.Status, "completed");
    // Kept as the input of repair(), so its two steps, loop-start and loop-run, open each expected
    // step list in the tests below.
    before = r.result;
  }
  // A repairCycles of 0 selects the default budget, seen as "attempt 1/4" in the feedback, and -1
  // means no repair at all, logged as max_repairs 0.
  Options options(int64_t repairCycles, int64_t maxIters = 10) const {
    Options o;
    o.Name = "demo";
    o.FinalGateRepairCycles = repairCycles;
    o.LoopMaxIters = maxIters;
    o.Logger = logger;
    return o;
  }
  // Passes the loop id and state directory that prepare() used, so the repair continues the
  // completed loop instead of starting another one.
  RunResult repair(const Options& o) {
    return runFinalSkillGatesWithRepair(before, skillDir(), "gen-demo", stateDir(), testsupport::StandinEnv::Claude(), o);
  }

  Result before;
};

TEST_F(GateRepairE2ETest, OneRepairFixesTheSmokeCheck) {
  prepare(true);
  RunResult r = repair(options(0));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result),
            (std::vector<std::string>{"loop-start:ok", "loop-run:ok", "final-repair-1:ok", "loop-run:ok",
                                      "final-validate:ok", "final-test:ok", "final-verify:ok"}));
  // Index 2 is final-repair-1, after the two steps from prepare(). Its output is the feedback
  // text, which names the gates that failed and leaves out those that passed.
  const std::string& feedback = r.result.Steps[2].Output;
  EXPECT_TRUE(feedback.starts_with("FINAL_GATE_REPAIR attempt 1/4\n")) << feedback;
  EXPECT_NE(feedback.find("## final-verify failed\n"), std::string::npos) << feedback;
  EXPECT_EQ(feedback.find("## final-validate failed"), std::string::npos);
  // The gate run that led to the repair is not recorded as steps; the list holds just the gates of
  // the last run, so the whole result counts as passed.
  EXPECT_TRUE(r.result.Passed());
  EXPECT_TRUE(events("final-gates.failed").empty());
}

TEST_F(GateRepairE2ETest, NoRepairBudgetEndsAtOnceWithTheFailedGates) {
  prepare(true);
  RunResult r = repair(options(-1));
  // A failed gate is reported through the steps and not as an error: the run is ok() while
  // final-verify is marked failed.
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result), (std::vector<std::string>{"loop-start:ok", "loop-run:ok", "final-validate:ok",
                                                           "final-test:ok", "final-verify:fail"}));
  EXPECT_EQ(r.result.FailedStepNames(), (std::vector<std::string>{"final-verify"}));
  auto failed = events("final-gates.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["message"], "final deterministic gates failed after repair budget");
  EXPECT_EQ(failed[0]["fields"]["attempt"], 0);
  EXPECT_EQ(failed[0]["fields"]["max_repairs"], 0);
  EXPECT_EQ(failed[0]["fields"]["failed_steps"], base::json::ordered_json({"final-verify"}));
}

TEST_F(GateRepairE2ETest, RepairThatNeverLeavesExecuteIsAnError) {
  prepare(false);
  // Two ticks are allowed and neither leaves execute, so the repair's loop-run fails. Unlike a
  // failed gate this is an error, and the steps gathered so far are still returned with it.
  RunResult r = repair(options(0, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "final gate repair phase did not complete; status=running phase=execute");
  EXPECT_EQ(stepNames(r.result),
            (std::vector<std::string>{"loop-start:ok", "loop-run:ok", "final-repair-1:ok", "loop-run:fail"}));
}

}  // namespace
}  // namespace tarnwick::generate
