#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/process.h"
#include "support/env.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

// What one scripted tick does: fail with an error, or leave the loop in this
// status and phase (moving to another phase counts as an advance).
struct scriptedTick {
  // Status and phase are ignored when error is set, because Tick returns before it reads them;
  // failure() can therefore leave both empty.
  std::string status;
  std::string phase;
  std::optional<std::string> error;
};

// Naming the phase the loop is already in scripts a tick that makes no progress.
scriptedTick to(const std::string& phase) { return {"running", phase, std::nullopt}; }
scriptedTick done() { return {"completed", "completed", std::nullopt}; }
scriptedTick stopped(const std::string& phase) { return {"stopped", phase, std::nullopt}; }
scriptedTick failure(const std::string& text) { return {"", "", text}; }

// Plays the script one entry per Tick and keeps the resulting state between calls, as a stored
// loop would. The public fields let a test set up a load failure beforehand and inspect the calls
// afterwards.
class fakeTicker : public loopTicker {
 public:
  fakeTicker(std::string startPhase, std::vector<scriptedTick> script) : script_(std::move(script)) {
    state.ID = "gen-demo";
    state.Status = "running";
    state.Phase = std::move(startPhase);
  }

  loop::LoopResult Load(const std::string& id) override {
    loads.push_back(id);
    if (loadError) return {loop::State{}, base::Error(*loadError)};
    return {state, std::nullopt};
  }
  loop::LoopResult Tick(const std::string&) override {
    // Noted at the moment of the tick, since the driver may have swapped the writer back by the
    // time the test looks.
    writersDuringTick.push_back(out_);
    // Once the script is used up its last entry repeats, so the single to("plan") in the table can
    // serve 25 ticks. A script needs at least one entry: size() - 1 wraps around on an empty one.
    const scriptedTick& t = script_[std::min(ticks, script_.size() - 1)];
    ++ticks;
    // Counted before the error check, so a failed tick is an attempt too. A phase change below
    // sets it back to 0.
    state.PhaseAttempt++;
    if (t.error) {
      // A failing tick still returns a filled state beside the error, with Status and Phase as
      // they were.
      state.LastError = *t.error;
      return {state, base::Error(*t.error)};
    }
    if (t.phase != state.Phase) {
      // TickCount counts phase changes, not calls: intake, plan, execute, completed gives 3, while
      // three ticks that stay in execute give 0.
      state.TickCount++;
      state.PhaseAttempt = 0;
    }
    state.Status = t.status;
    state.Phase = t.phase;
    // ticks has already been raised, so the first successful tick reports "outcome 1".
    state.LastOutcome = "outcome " + std::to_string(ticks);
    state.NextAction = "next " + std::to_string(ticks);
    return {state, std::nullopt};
  }
  base::WriterPtr stdoutWriter() const override { return out_; }
  void setStdout(base::WriterPtr w) override { out_ = std::move(w); }

  loop::State state;
  std::optional<std::string> loadError;
  size_t ticks = 0;
  std::vector<std::string> loads;
  std::vector<base::WriterPtr> writersDuringTick;

 private:
  std::vector<scriptedTick> script_;
  base::WriterPtr out_;
};

class LoopTicksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSpinnerOutputForTesting(status);
    // Records the pause and returns at once; the 24 pauses of the 25-tick case would otherwise add
    // up to 12 seconds.
    setLoopPauseForTesting([this](base::Duration d) { pauses.push_back(d); });
  }
  // The pause hook captures this fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override {
    setSpinnerOutputForTesting(nullptr);
    setLoopPauseForTesting(nullptr);
  }
  // A stop phase selects the repair preset and an empty one the generation preset. StopAfterPhase
  // is then overwritten, so the argument decides and not the preset.
  managedLoopConfig config(int64_t maxIterations, const std::string& stopAfter = "") {
    managedLoopConfig c = stopAfter.empty() ? generationLoopDefaults() : repairLoopDefaults();
    c.SkillDir = "/skills/demo";
    c.LoopID = "gen-demo";
    c.LoopStateDir = "/skills/demo/.claude/loops";
    c.MaxIterations = maxIterations;
    c.StopAfterPhase = stopAfter;
    return c;
  }

  testsupport::ScopedTestHome box;
  std::shared_ptr<base::BufferWriter> status = std::make_shared<base::BufferWriter>();
  std::vector<base::Duration> pauses;
};

TEST_F(LoopTicksTest, DriveTable) {
  struct Case {
    const char* what;
    std::string startPhase;
    std::vector<scriptedTick> script;
    int64_t maxIterations;
    std::string stopAfter;
    // The number of Tick calls, which can differ from the state's TickCount.
    size_t wantTicks;
    bool wantPassed;
    std::string wantStatus, wantPhase;
  } cases[] = {
      {"budget 0 means 25", "plan", {to("plan")}, 0, "", 25, false, "running", "plan"},
      {"budget 1 allows one tick", "intake", {to("plan"), done()}, 1, "", 1, false, "running", "plan"},
      {"completes on tick 3", "intake", {to("plan"), to("execute"), done()}, 10, "", 3, true, "completed", "completed"},
      {"execute -> verify ends a repair drive", "execute", {to("verify"), to("review")}, 10, "execute", 1, true,
       "running", "verify"},
      {"plan -> execute does not end it", "plan", {to("execute"), to("verify")}, 10, "execute", 2, true, "running",
       "verify"},
      {"execute repeating spends the budget", "execute", {to("execute")}, 3, "execute", 3, false, "running", "execute"},
      {"completion from any phase ends it", "review", {done()}, 10, "execute", 1, true, "completed", "completed"},
      {"stopped loop, no stop phase", "plan", {stopped("execute")}, 10, "", 1, false, "stopped", "execute"},
      {"stopped loop, stop phase set", "execute", {stopped("execute")}, 10, "execute", 1, false, "stopped", "execute"},
  };
  for (const auto& c : cases) {
    pauses.clear();
    fakeTicker t(c.startPhase, c.script);
    // An earlier step goes in to show that the drive appends its own "loop-run" step after those
    // it was given.
    Result before{"/skills/demo", {{"earlier", true, ""}}};
    loopDriveResult r = runManagedLoopTicks(t, before, config(c.maxIterations, c.stopAfter));
    EXPECT_FALSE(r.error.has_value()) << c.what;
    EXPECT_EQ(t.ticks, c.wantTicks) << c.what;
    // A pause between ticks, none after the last.
    EXPECT_EQ(pauses.size(), c.wantTicks - 1) << c.what;
    for (auto d : pauses) EXPECT_EQ(d, base::Milliseconds(500)) << c.what;
    ASSERT_EQ(r.result.Steps.size(), 2u) << c.what;
    EXPECT_EQ(r.result.Steps[0].Step, "earlier") << c.what;
    EXPECT_EQ(r.result.Steps[1].Step, "loop-run") << c.what;
    EXPECT_EQ(r.result.Steps[1].Passed, c.wantPassed) << c.what;
    // The message mixes both counters. For the case that repeats execute with budget 3 it reads
    // "Loop running after 0 tick(s). Phase: execute. Outcome: outcome 3".
    EXPECT_EQ(r.result.Steps[1].Output,
              base::Sprintf("Loop %s after %d tick(s). Phase: %s. Outcome: outcome %d", c.wantStatus,
                            t.state.TickCount, c.wantPhase, static_cast<int64_t>(c.wantTicks)))
        << c.what;
    EXPECT_EQ(r.state.Status, c.wantStatus) << c.what;
    EXPECT_EQ(r.state.Phase, c.wantPhase) << c.what;
  }
}

// With no successful tick there is no state to return: neither the loaded state nor the one that
// came with the error, both with ID "gen-demo", may show up in the result. The returned error
// carries the "loop failed: " prefix, while the step's output holds the bare text.
TEST_F(LoopTicksTest, FailedFirstTickReturnsAnEmptyStateAndTheError) {
  fakeTicker t("intake", {failure("run claude executor: exit status 1")});
  loopDriveResult r = runManagedLoopTicks(t, Result{"/skills/demo", {}}, config(5));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "loop failed: run claude executor: exit status 1");
  EXPECT_EQ(r.state.ID, "");
  EXPECT_EQ(r.state.Status, "");
  ASSERT_EQ(r.result.Steps.size(), 1u);
  EXPECT_EQ(r.result.Steps[0].Step, "loop-run");
  EXPECT_FALSE(r.result.Steps[0].Passed);
  EXPECT_EQ(r.result.Steps[0].Output, "run claude executor: exit status 1");
  EXPECT_NE(status->str().find("Generation step failed"), std::string::npos);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(LoopTicksTest, LaterFailureReturnsTheLastGoodStateAndLoadFailureIsWrapped) {
  fakeTicker t("intake", {to("plan"), failure("boom")});
  loopDriveResult r = runManagedLoopTicks(t, Result{}, config(5));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.state.Phase, "plan");

  // A load failure ends the drive before the first tick, yet it still leaves a failed step holding
  // the unwrapped text.
  fakeTicker broken("intake", {to("plan")});
  broken.loadError = "loop \"gen-demo\" not found";
  r = runManagedLoopTicks(broken, Result{}, config(5));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "load loop state: loop \"gen-demo\" not found");
  ASSERT_EQ(r.result.Steps.size(), 1u);
  EXPECT_EQ(r.result.Steps[0].Output, "loop \"gen-demo\" not found");
  EXPECT_EQ(broken.ticks, 0u);
}

TEST_F(LoopTicksTest, TickOutputIsDiscardedAndTheWriterRestored) {
  fakeTicker t("intake", {to("plan"), failure("boom")});
  auto mine = std::make_shared<base::BufferWriter>();
  t.setStdout(mine);
  runManagedLoopTicks(t, Result{}, config(5));
  ASSERT_EQ(t.writersDuringTick.size(), 2u);
  // Compares pointers, so it relies on base::Discard() returning the same writer at each call.
  for (const auto& w : t.writersDuringTick) EXPECT_EQ(w, base::Discard());
  EXPECT_EQ(t.stdoutWriter(), mine);  // also after the failed tick
}

TEST_F(LoopTicksTest, ProgressAndEventsFollowEachTick) {
  auto log = runlog::New(base::Join(box.Root(), "run.jsonl"));
  ASSERT_TRUE(log.has_value());
  std::vector<std::string> progress;
  managedLoopConfig c = config(5);
  c.Logger = *log;
  c.Progress = [&](const std::string& phase, int64_t n, const std::string& detail, const std::string& next) {
    progress.push_back(base::Sprintf("%s|%d|%s|%s", phase, n, detail, next));
  };
  // The empty start phase is what makes the first log event say "starting". Both ticks change the
  // phase, hence the tick_count of 2 at the end.
  fakeTicker t("", {to("plan"), done()});  // a loop without a phase yet
  runManagedLoopTicks(t, Result{}, c);
  // Progress is called after the tick and gets the phase just reached, whereas the start event in
  // the log has the phase before it.
  EXPECT_EQ(progress, (std::vector<std::string>{"plan|1|outcome 1|next 1", "completed|2|outcome 2|next 2"}));

  // The logger is still alive here, so each event has to be in the file by the time the drive
  // returns.
  auto lines = testsupport::Lines(testsupport::ReadFile(log->Path()).value_or(""));
  ASSERT_EQ(lines.size(), 5u);  // two ticks of start and finish, one drive finish
  auto firstStart = testsupport::ParseJSON(lines[0]);
  EXPECT_EQ(firstStart["message"], "running managed loop tick");
  EXPECT_EQ(firstStart["fields"]["current_phase"], "starting");
  EXPECT_EQ(firstStart["fields"]["iteration"], 1);
  EXPECT_EQ(firstStart["fields"]["max_iterations"], 5);
  EXPECT_EQ(firstStart["fields"]["loop_id"], "gen-demo");
  auto firstFinish = testsupport::ParseJSON(lines[1]);
  EXPECT_EQ(firstFinish["fields"]["step"], "loop-tick");
  EXPECT_EQ(firstFinish["fields"]["phase"], "plan");
  EXPECT_EQ(firstFinish["fields"]["output"], "outcome 1");
  EXPECT_EQ(firstFinish["fields"]["stop_requested"], false);
  auto runFinish = testsupport::ParseJSON(lines[4]);
  EXPECT_EQ(runFinish["fields"]["step"], "loop-run");
  EXPECT_EQ(runFinish["fields"]["passed"], true);
  EXPECT_EQ(runFinish["fields"]["tick_count"], 2);
  EXPECT_EQ(runFinish["fields"]["loop_state_dir"], "/skills/demo/.claude/loops");
}

// A repair drive succeeds when the loop is completed, or is running in a phase other than the one
// being repaired. A stopped loop fails even though its phase differs, as the last check shows.
TEST(RepairPhaseAdvanced, CompletedOrRunningElsewhere) {
  auto st = [](const std::string& status, const std::string& phase) {
    loop::State s;
    s.Status = status;
    s.Phase = phase;
    return s;
  };
  EXPECT_TRUE(repairPhaseAdvanced(st("completed", "completed"), "execute"));
  EXPECT_TRUE(repairPhaseAdvanced(st("running", "verify"), "execute"));
  EXPECT_FALSE(repairPhaseAdvanced(st("running", "execute"), "execute"));
  EXPECT_FALSE(repairPhaseAdvanced(st("stopped", "verify"), "execute"));
}

// Letters are lowered, and the dot and the space each become a hyphen. Hyphens and underscores are
// stripped at the ends but kept inside, so "_a_b_" gives "a_b". When nothing usable remains the ID
// is "skill".
TEST(SanitizeLoopID, KeepsWhatALoopIDMayHold) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"My.Skill v2", "my-skill-v2"}, {"--__..", "skill"}, {"数据", "skill"}, {"_a_b_", "a_b"},
               {"pdf_tool-1", "pdf_tool-1"},    {"", "skill"}};
  for (const auto& c : cases) EXPECT_EQ(sanitizeLoopID(c.in), c.want) << c.in;
}

// Only the repair preset has a stop phase; the other two leave it empty, so their drives do not
// end on a phase change alone.
TEST(LoopPresets, ThreeStartingPoints) {
  managedLoopConfig g = generationLoopDefaults(), i = improvementLoopDefaults(), r = repairLoopDefaults();
  EXPECT_TRUE(g.SuperpowersEnabled && i.SuperpowersEnabled && r.SuperpowersEnabled);
  EXPECT_EQ(g.StartMessage, "正在启动 loop...");
  EXPECT_EQ(i.StartMessage, "Starting improvement loop...");
  EXPECT_EQ(r.StartMessage, "");
  EXPECT_EQ(g.StopAfterPhase, "");
  EXPECT_EQ(i.StopAfterPhase, "");
  EXPECT_EQ(r.StopAfterPhase, "execute");
}

}  // namespace
}  // namespace tarnwick::generate
