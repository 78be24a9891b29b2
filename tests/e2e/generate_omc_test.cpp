// The loop-based generation pipeline in its OMC and Superpowers modes, run
// whole: the built tool as create, validate, test and verify, the real loop
// manager, and the stand-in claude as probe workers, loop ticks and real-task
// rounds, in a temporary HOME, TMPDIR and skills directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/timefmt.h"
#include "generate/internal.h"
#include "generate/records/manifest.h"
#include "generate/stages/managed_loop.h"
#include "generate/stages/probe.h"
#include "generate/stages/process.h"
#include "support/generation_scenarios.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick::generate {
namespace {

using base::json::ordered_json;
using testsupport::Lines;
using testsupport::ReadFile;

std::vector<std::string> stepNames(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Step + (s.Passed ? ":ok" : ":fail"));
  return out;
}

// Gives the manifest's steps the same form as stepNames() gives the result's, so the two lists can
// be compared directly.
std::vector<std::string> names(const ordered_json& manifestSteps) {
  std::vector<std::string> out;
  for (const auto& s : manifestSteps) out.push_back(s["step"].get<std::string>() + (s["passed"] ? ":ok" : ":fail"));
  return out;
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The JSON document at path; an empty object (and a failure) when it is
// missing or unreadable.
ordered_json jsonFile(const std::string& path) {
  // ADD_FAILURE marks the test as failed but does not stop it, so callers get an object they can
  // go on querying and later checks still report.
  auto text = ReadFile(path);
  if (!text) {
    ADD_FAILURE() << "missing " << path;
    return ordered_json::object();
  }
  auto v = base::json::Parse(*text);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << path;
    return ordered_json::object();
  }
  return *v;
}

// One call of the Progress callback. The fixture appends them in the order received, so tests can
// look at the first or second by index.
struct ProgressCall {
  std::string phase;
  int64_t number;
  std::string detail, next;
};

class GenerationRunTest : public ::testing::Test {
 protected:
  // The executable, spinner and pause overrides are set through free functions and would carry
  // over into the next test, so TearDown resets them. The skills directory is created here because
  // the tests list it and place skills in it.
  void SetUp() override {
    // verify runs the skill's Python entry point with the real interpreter.
    box.SetEnv("TARNWICK_PYTHON", testsupport::RealPython());
    testsupport::UseBuiltToolAsSelf();
    setSpinnerOutputForTesting(base::Discard());
    setLoopPauseForTesting([](base::Duration) {});
    ASSERT_TRUE(base::MkdirAll(skillsDir(), 0755).has_value());
  }
  void TearDown() override {
    base::SetSelfExeForTesting("");
    setSpinnerOutputForTesting(nullptr);
    setLoopPauseForTesting(nullptr);
  }

  void scenario(const ordered_json& s) { box.SetScenario(s.dump()); }
  std::string skillsDir() const { return base::Join(box.Work(), "skills"); }
  std::string skillDir(const std::string& name = "demo") const { return base::Join(skillsDir(), name); }
  // The loop id is "gen-" plus the skill name, so for demo the state lies in
  // skills/demo/.claude/loops/gen-demo.
  std::string loopDir(const std::string& name = "demo") const {
    return base::Join(skillDir(name), ".claude", "loops", "gen-" + name);
  }

  // A fresh run log outside the skills directory.
  runlog::Logger freshLog() {
    // The counter rises before use, giving run-1.jsonl, run-2.jsonl and so on. A test that runs
    // the pipeline several times therefore gets one log per run, and events() reads the latest.
    auto log = runlog::New(base::Join(box.Root(), "logs", base::Sprintf("run-%d.jsonl", ++logs_)));
    // EXPECT is used because ASSERT needs a function that returns void; value_or keeps the return
    // valid after a failure.
    EXPECT_TRUE(log.has_value());
    logger = log.value_or(runlog::Logger());
    return logger;
  }

  // Each call has a side effect: it opens a new run log and makes it the fixture's current logger,
  // so it has to come before the run whose events are checked. The progress list is not cleared.
  // The callback captures this fixture, so the options must not outlive it.
  Options options(const std::string& name = "demo") {
    Options o;
    o.Name = name;
    o.Description = "writes a result file";
    o.SkillsDir = skillsDir();
    o.ClaudeBin = testsupport::StandinEnv::Claude();
    o.Logger = freshLog();
    o.Progress = [this](const std::string& phase, int64_t n, const std::string& detail, const std::string& next) {
      progress.push_back({phase, n, detail, next});
    };
    return o;
  }

  // The OMC mode through its own entry, which must switch OMC on and the test
  // skill off; the Superpowers mode directly with OMC off.
  static RunResult runMode(bool omc, Options o) {
    // Both flags are set to the opposite of what the OMC entry should end up with. The manifest
    // checks for omc_enabled and the absent test_skill then show that the entry itself switched
    // them.
    if (omc) {
      o.OMCEnabled = false;
      o.TestSkillEnabled = true;
      return RunWithOMCPipeline(std::move(o));
    }
    o.OMCEnabled = false;
    return RunWithSuperpowers(std::move(o));
  }

  // Parses the whole log of the current run in file order, which lets callers use back() for the
  // last event and compare sequences.
  std::vector<ordered_json> events() const {
    std::vector<ordered_json> out;
    for (const auto& line : Lines(ReadFile(logger.Path()).value_or(""))) out.push_back(testsupport::ParseJSON(line));
    return out;
  }
  std::vector<ordered_json> events(const std::string& name) const {
    std::vector<ordered_json> out;
    for (auto& e : events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  std::vector<ordered_json> callsOfKind(const std::string& kind) const {
    std::vector<ordered_json> out;
    for (auto& c : box.Calls()) {
      if (c["kind"] == kind) out.push_back(c);
    }
    return out;
  }

  // The manifest the run wrote: inside the skill, or beside it when the
  // skill directory was never created.
  std::string manifestPath(const std::string& name = "demo") const {
    const std::string inside = base::Join(skillDir(name), ".tarnwick", "generation.json");
    if (base::Exists(inside)) return inside;
    // The fallback counts only when the directory holds exactly one entry and its name begins with
    // the skill name and a dash. Two manifests, or one for another skill, are treated as no
    // manifest, so a stray second file makes the caller's check fail.
    auto beside = base::ReadDirNames(base::Join(skillsDir(), ".tarnwick", "generations"));
    if (beside && beside->size() == 1 && (*beside)[0].starts_with(name + "-")) {
      return base::Join(skillsDir(), ".tarnwick", "generations", (*beside)[0]);
    }
    return "";
  }
  std::optional<ordered_json> manifest(const std::string& name = "demo") const {
    const std::string path = manifestPath(name);
    if (path.empty()) return std::nullopt;
    return jsonFile(path);
  }

  // The end event is the log's last line and comes after the manifest was
  // written; it carries the run's error (or none) and the mode.
  void expectManifestThenEndEvent(const RunResult& r, const std::string& mode) {
    // Works on the current logger, so it must be called before options() opens another log. The
    // result, the log and the manifest are compared with one another, which catches a step that
    // reached one of them and not the others.
    auto all = events();
    ASSERT_FALSE(all.empty());
    const ordered_json& last = all.back();
    EXPECT_EQ(last["event"], "generate.finish");
    EXPECT_EQ(last["fields"]["mode"], mode);
    EXPECT_EQ(last["fields"]["step_count"], r.result.Steps.size());
    EXPECT_EQ(last["fields"]["failed_steps"], ordered_json(r.result.FailedStepNames()));
    // The event's passed needs both no error and no failed step. A run without repair budget has
    // r.ok() true and final-verify failed, so it must log false; the manifest's own passed is
    // compared with the steps' result alone.
    EXPECT_EQ(last["fields"]["passed"], r.ok() && r.result.Passed());
    if (r.ok()) {
      EXPECT_FALSE(last["fields"].contains("error"));
    } else {
      EXPECT_EQ(last["fields"]["error"], r.error->Message());
      EXPECT_EQ(last["message"], "generation finished with error");
    }
    // Being last is not enough: a second finish event earlier in the log would be missed by the
    // checks on back().
    EXPECT_EQ(events("generate.finish").size(), 1u);
    auto m = manifest();
    ASSERT_TRUE(m.has_value()) << "no manifest";
    EXPECT_EQ((*m)["mode"], mode);
    EXPECT_EQ(names((*m)["steps"]), stepNames(r.result));
    EXPECT_EQ((*m)["passed"], r.result.Passed());
    auto written = base::ParseRFC3339((*m)["completed_at"].get<std::string>());
    auto ended = base::ParseRFC3339(last["time"].get<std::string>());
    ASSERT_TRUE(written.has_value() && ended.has_value());
    // Equal times are allowed, since both events can fall within the same unit of the recorded
    // timestamps.
    EXPECT_LE(*written, *ended) << "the end event was logged before the manifest was written";
  }

  // Reports each prompt that the scenario did not recognise, with its call number and directory.
  // Without this check, a changed prompt could show up merely as an odd step list.
  void expectEveryPromptRecognised() const {
    for (const auto& c : testsupport::UnrecognisedCalls(box.Calls())) {
      ADD_FAILURE() << "unrecognised prompt in call " << c["call"] << " (cwd " << c["cwd"] << ")";
    }
  }

  testsupport::StandinEnv box;
  runlog::Logger logger;
  std::vector<ProgressCall> progress;

 private:
  int logs_ = 0;
};

// --- Mode × probe × loop ---------------------------------------------------------

enum class Probe { Ok, AllWorkersFail, Off };
// Completes means that the ticks advance until the loop is done; BudgetSpent means that they never
// advance, so the run stops at its tick limit.
enum class Loop { Completes, BudgetSpent };

class ModeProbeLoopTest : public GenerationRunTest,
                          public ::testing::WithParamInterface<std::tuple<bool, Probe, Loop>> {};

TEST_P(ModeProbeLoopTest, StepsErrorManifestAndLog) {
  const auto [omc, probe, loop] = GetParam();
  const std::string mode = omc ? "omc-pipeline" : "superpowers";
  const bool completes = loop == Loop::Completes;
  scenario(testsupport::Scenario({probe == Probe::AllWorkersFail ? testsupport::ProbeWorkersFail()
                                                                  : testsupport::ProbeWorkersAnswer(),
                                  testsupport::LoopTicks(completes ? ordered_json(true)
                                                                   : ordered_json{{"advance", false}})}));
  Options o = options();
  o.SkipBrainstormProbe = probe == Probe::Off;
  // 0 leaves the limit to the default, which the manifest records as 25. The stuck loop gets 3, so
  // it ends after three ticks.
  o.LoopMaxIters = completes ? 0 : 3;
  RunResult r = runMode(omc, o);

  // The expected list is built in pipeline order. A probe whose workers all fail adds a passed
  // skip step, because the pipeline goes on without it, whereas an unfinished loop ends the list
  // at loop-run with no gates and no kit.
  std::vector<std::string> want;
  if (probe == Probe::Ok) want.push_back("brainstorm-probe:ok");
  if (probe == Probe::AllWorkersFail) want.push_back("brainstorm-probe-skip:ok");
  for (const char* s : {"create:ok", "loop-start:ok"}) want.push_back(s);
  if (completes) {
    for (const char* s : {"loop-run:ok", "final-validate:ok", "final-test:ok", "final-verify:ok", "skill-loop-init:ok"})
      want.push_back(s);
  } else {
    want.push_back("loop-run:fail");
  }
  EXPECT_EQ(stepNames(r.result), want);
  EXPECT_EQ(r.result.SkillDir, skillDir());
  if (completes) {
    EXPECT_TRUE(r.ok()) << r.error->Message();
    EXPECT_TRUE(r.result.Passed());
  } else {
    ASSERT_FALSE(r.ok());
    // Running out of ticks is an error here, and the final gates are not attempted on an
    // unfinished skill.
    EXPECT_EQ(r.error->Message(), "base generation loop did not complete; skipping final gates");
    // Three ticks that never advanced: the loop's own count stays 0.
    EXPECT_TRUE(r.result.Steps.back().Output.starts_with("Loop running after 0 tick(s). Phase: intake."))
        << r.result.Steps.back().Output;
    EXPECT_EQ(r.result.FailedStepNames(), std::vector<std::string>{"loop-run"});
  }
  expectEveryPromptRecognised();
  expectManifestThenEndEvent(r, mode);

  // The probe: two workers by default, in the probe's own directory, never
  // the skill's; its report reaches the artefact, the goal and the manifest
  // only when it succeeded.
  auto m = manifest().value_or(ordered_json::object());
  // The loop's state file survives both outcomes, so the goal can be read from it even after the
  // budget was spent. The manifest's prompt_hash has to be the hash of that same goal.
  const auto state = jsonFile(base::Join(loopDir(), "state.json"));
  const std::string goal = state.value("goal", std::string());
  EXPECT_EQ(m["prompt_hash"], hashPrompt(goal));
  // The first step belongs to the probe only when the probe was on. With Off, index 0 is create,
  // so its output must not be taken for a probe report.
  const std::string probeStep = probe == Probe::Off ? "" : r.result.Steps[0].Output;
  switch (probe) {
    case Probe::Ok:
      // With the default of two workers, the implementer and the tester each run once and the
      // requirements worker is not used.
      EXPECT_EQ(callsOfKind("probe-implementer").size(), 1u);
      EXPECT_EQ(callsOfKind("probe-tester").size(), 1u);
      EXPECT_TRUE(callsOfKind("probe-requirements").empty());
      EXPECT_EQ(base::json::Parse(probeStep).value_or(ordered_json::object())["workers"].size(), 2u);
      EXPECT_TRUE(base::IsRegular(base::Join(skillDir(), ".tarnwick", "brainstorm", "probe.json")));
      EXPECT_TRUE(contains(goal, "快速 brainstorm probe 证据：")) << goal;
      EXPECT_TRUE(contains(goal, "implementer question")) << goal;
      ASSERT_TRUE(m.contains("brainstorm_probe"));
      EXPECT_EQ(m["brainstorm_probe"]["workers"], 2);
      EXPECT_EQ(progress.at(0).detail, "长流程开始前运行快速需求 spike");
      // The check on the event's fields applies to the probe's start event alone; other steps log
      // start events too and are skipped.
      for (const auto& e : events("step.start")) {
        if (e["fields"]["step"] != "brainstorm-probe") continue;
        EXPECT_EQ(e["fields"]["workers"], 2);
        EXPECT_EQ(e["fields"]["timeout_seconds"], 120);
        EXPECT_EQ(e["fields"]["claude_bin"], testsupport::StandinEnv::Claude());
      }
      break;
    case Probe::AllWorkersFail: {
      EXPECT_EQ(callsOfKind("probe-fail").size(), 2u);
      EXPECT_TRUE(probeStep.starts_with("快速 brainstorm probe 已跳过：all brainstorm probe workers errored\n"))
          << probeStep;
      EXPECT_FALSE(base::Exists(base::Join(skillDir(), ".tarnwick", "brainstorm")));
      EXPECT_FALSE(contains(goal, "快速 brainstorm probe 证据"));
      EXPECT_FALSE(m.contains("brainstorm_probe"));
      std::vector<ordered_json> skipped;
      // The event keeps the step name "brainstorm-probe", while the result's step is called
      // "brainstorm-probe-skip". Its fields combine a warn level, passed true and the error text:
      // the probe's failure is noted but does not fail the run.
      for (const auto& e : events("step.finish")) {
        if (e["fields"]["step"] == "brainstorm-probe") skipped.push_back(e);
      }
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0]["level"], "warn") << skipped[0].dump();
      EXPECT_EQ(skipped[0]["message"], "quick brainstorm probe skipped");
      EXPECT_EQ(skipped[0]["fields"]["passed"], true);
      EXPECT_EQ(skipped[0]["fields"]["error"], "all brainstorm probe workers errored");
      // Index 0 is the message sent when the probe started, so the skip notice comes second.
      EXPECT_EQ(progress.at(1).detail, "快速 brainstorm probe 已跳过：all brainstorm probe workers errored");
      break;
    }
    case Probe::Off:
      // Makes sure that the loop below has something to look at; with no start events it would
      // pass without checking anything.
      EXPECT_TRUE(events("step.start").size() >= 1u);
      for (const auto& e : events("step.start")) EXPECT_NE(e["fields"]["step"], "brainstorm-probe");
      EXPECT_FALSE(base::Exists(base::Join(skillDir(), ".tarnwick", "brainstorm")));
      EXPECT_FALSE(contains(goal, "快速 brainstorm probe 证据"));
      EXPECT_FALSE(m.contains("brainstorm_probe"));
      break;
  }
  for (const auto& c : box.Calls()) {
    if (c["kind"].get<std::string>().starts_with("probe-")) {
      // Two levels are stripped from the working directory, so a worker must run exactly two
      // directories below the temporary directory, as in TMPDIR/x/y. Any directory inside the
      // skill would fail.
      EXPECT_EQ(base::Dir(base::Dir(c["cwd"].get<std::string>())), box.Tmp()) << c["cwd"];
    }
  }

  // The manifest's mode fields: OMC only in the OMC mode, never a test skill.
  if (omc) {
    // In the Superpowers mode the key must be missing altogether, not present with the value
    // false. The same holds for test_skill in both modes.
    EXPECT_EQ(m["omc_enabled"], true);
  } else {
    EXPECT_FALSE(m.contains("omc_enabled"));
  }
  EXPECT_FALSE(m.contains("test_skill"));
  // The manifest records the limit that took effect and not the option as given: 0 turns into 25,
  // and 3 stays 3.
  EXPECT_EQ(m["loop_max_iters"], completes ? 25 : 3);
  EXPECT_EQ(m["timeout_seconds"], 900);
  EXPECT_EQ(m["claude_bin"], testsupport::StandinEnv::Claude());
  EXPECT_EQ(m["skill_dir"], skillDir());
  EXPECT_FALSE(m.contains("real_task"));
  EXPECT_EQ(state.value("omcEnabled", false), omc);
  EXPECT_EQ(state.value("superpowersEnabled", false), true);

  // Every tick: one claude run in the skill directory with the fixed loop
  // flags (the prompt on standard input only) and the mode's guidance.
  auto ticks = callsOfKind("tick");
  // A completed loop takes five ticks; the stuck one uses its whole budget of three.
  EXPECT_EQ(ticks.size(), completes ? 5u : 3u);
  for (const auto& t : ticks) {
    EXPECT_EQ(t["argv"], ordered_json(testsupport::LoopTickArgv()));
    EXPECT_EQ(t["cwd"], skillDir());
    const std::string in = t["stdin"].get<std::string>();
    EXPECT_TRUE(contains(in, "Loop ID: gen-demo\n"));
    // The Superpowers block appears in both modes. In the OMC mode the OMC block is added after
    // it, so both positions are compared, while in the other mode the OMC block must be absent.
    const size_t sp = in.find("<SUPERPOWERS_WORKFLOW>");
    const size_t om = in.find("<OMC_WORKFLOW>");
    EXPECT_NE(sp, std::string::npos);
    if (omc) {
      EXPECT_TRUE(contains(in, "\nPhase guidance (OMC-enhanced):\n- intake: "));
      EXPECT_FALSE(contains(in, "Phase guidance (Superpowers-enhanced):"));
      ASSERT_NE(om, std::string::npos);
      EXPECT_LT(sp, om);
    } else {
      EXPECT_TRUE(contains(in, "\nPhase guidance (Superpowers-enhanced):\n- intake: "));
      EXPECT_FALSE(contains(in, "OMC-enhanced"));
      EXPECT_EQ(om, std::string::npos);
    }
  }

  // The self-iteration kit exists exactly after a completed loop.
  for (const auto& f : testsupport::SkillLoopKitFiles()) {
    // Comparing with completes checks both directions: each kit file is present after a completed
    // loop, and none of them is there after an unfinished one.
    EXPECT_EQ(base::IsRegular(base::Join(skillDir(), f)), completes) << f;
  }
  if (completes) {
    EXPECT_EQ(jsonFile(base::Join(skillDir(), ".tarnwick", "skill-loop.json"))["omc_enabled"], omc);
  }
}

// Builds the readable suffix of a case, so that {true, Probe::Off, Loop::BudgetSpent} becomes
// OMCProbeOffBudgetSpent. GoogleTest requires these names to be unique and made of letters, digits
// and underscores.
std::string caseName(const ::testing::TestParamInfo<std::tuple<bool, Probe, Loop>>& info) {
  const auto [omc, probe, loop] = info.param;
  const char* p = probe == Probe::Ok ? "ProbeOk" : probe == Probe::AllWorkersFail ? "ProbeFails" : "ProbeOff";
  return std::string(omc ? "OMC" : "Superpowers") + p + (loop == Loop::Completes ? "Completes" : "BudgetSpent");
}

// Two modes, three probe outcomes and two loop outcomes give twelve cases.
INSTANTIATE_TEST_SUITE_P(Table, ModeProbeLoopTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Probe::Ok, Probe::AllWorkersFail, Probe::Off),
                                            ::testing::Values(Loop::Completes, Loop::BudgetSpent)),
                         caseName);

// --- The happy path in full ------------------------------------------------------------

TEST_F(GenerationRunTest, HappyPathRecordsTheStepsInOrder) {
  const std::string project = base::Join(box.Root(), "project");
  ASSERT_TRUE(base::MkdirAll(project, 0755).has_value());
  scenario(testsupport::Scenario(
      {testsupport::ProbeWorkersAnswer(), testsupport::LoopTicks(), testsupport::RealTaskRoundPasses()}));
  Options o = options();
  int reviews = 0;
  o.BrainstormReview = [&](const BrainstormProbeReport& report) -> base::Result<BrainstormReviewDecision> {
    ++reviews;
    EXPECT_EQ(report.Workers.size(), 2u);
    // true lets the run continue. The spaces around the text are deliberate input: the expected
    // description further down contains it trimmed.
    return BrainstormReviewDecision{true, "  also count the lines  "};
  };
  o.RealTaskEnabled = true;
  o.RealTaskWorkdir = project;
  o.RealTaskMaxRounds = 1;
  o.RealTaskTimeout = base::Seconds(60);
  RunResult r = RunWithOMCPipeline(o);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result),
            (std::vector<std::string>{"brainstorm-probe:ok", "brainstorm-confirm:ok", "create:ok", "loop-start:ok",
                                      "loop-run:ok", "final-validate:ok", "final-test:ok", "final-verify:ok",
                                      "skill-loop-init:ok", "real-task-detect:ok", "real-task-execute-1:ok",
                                      "real-task-audit-1:ok", "real-task-summary:ok"}));
  EXPECT_EQ(reviews, 1);
  expectEveryPromptRecognised();
  expectManifestThenEndEvent(r, "omc-pipeline");
  EXPECT_EQ(events().back()["message"], "generation finished successfully");

  // The additions reach the goal, the manifest and the start of the real task.
  const std::string extended = "writes a result file\n\n快速 brainstorm probe 后用户补充说明：\nalso count the lines";
  auto m = manifest().value_or(ordered_json::object());
  EXPECT_EQ(m["description"], extended);
  const auto state = jsonFile(base::Join(loopDir(), "state.json"));
  EXPECT_TRUE(contains(state.value("goal", std::string()), extended)) << state.dump();
  EXPECT_EQ(m["real_task"]["workdir"], project);
  EXPECT_EQ(m["real_task"]["allow_bash"], false);
  EXPECT_TRUE(base::IsRegular(base::Join(project, ".tarnwick", "real-task", "demo", "summary.md")));
  auto exec = callsOfKind("real-task-execute");
  ASSERT_EQ(exec.size(), 1u);
  // The real task works in the project directory and not in the skill's, and its prompt arrives on
  // standard input.
  EXPECT_EQ(exec[0]["cwd"], project);
  EXPECT_TRUE(contains(exec[0]["stdin"].get<std::string>(), "also count the lines"));

  // The order of the events: resolve-claude, the probe, its review, create.
  std::vector<std::string> starts;
  // resolve-claude logs a start event but is no step of the result, so this list begins one entry
  // earlier than the step list above.
  for (const auto& e : events("step.start")) starts.push_back(e["fields"]["step"].get<std::string>());
  // Guards the iterator arithmetic below, which needs at least four entries.
  ASSERT_GE(starts.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(starts.begin(), starts.begin() + 4),
            (std::vector<std::string>{"resolve-claude", "brainstorm-probe", "brainstorm-confirm", "create"}));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0].phase, "brainstorm-probe");
  EXPECT_EQ(progress[0].detail, "长流程开始前运行快速需求 spike");
}

// --- Final gates: one repair, and no repair at all -------------------------------------

TEST_F(GenerationRunTest, FinalGateRepairAndNoRepairBudget) {
  // Each case pairs a repair setting with its full step list. 0 stands for the default budget,
  // shown as "1/4" in the feedback, and -1 for none.
  struct Case {
    std::string label;
    int64_t repairCycles;
    std::vector<std::string> steps;
  } cases[] = {
      {"one repair fixes the smoke check", 0,
       {"create:ok", "loop-start:ok", "loop-run:ok", "final-repair-1:ok", "loop-run:ok", "final-validate:ok",
        "final-test:ok", "final-verify:ok", "skill-loop-init:ok"}},
      // The real-task stage is on but skips itself after the failed gate.
      {"repair budget -1", -1,
       {"create:ok", "loop-start:ok", "loop-run:ok", "final-validate:ok", "final-test:ok", "final-verify:fail",
        "skill-loop-init:ok", "real-task-skip:ok"}},
  };
  const std::string project = base::Join(box.Root(), "project");
  ASSERT_TRUE(base::MkdirAll(project, 0755).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one box. The skill directory left by the first case would make the second
    // run refuse to start, and old call records would spoil the counts per kind.
    ASSERT_TRUE(base::RemoveAll(skillDir()).has_value());
    ASSERT_TRUE(base::RemoveAll(box.RecordDir()).has_value());
    scenario(testsupport::Scenario({testsupport::FinalGateRepair(), testsupport::LoopTicks()}));
    Options o = options();
    o.SkipBrainstormProbe = true;
    o.FinalGateRepairCycles = c.repairCycles;
    // The real-task stage is switched on just for the case without repairs, to show that a failed
    // gate makes it skip itself.
    o.RealTaskEnabled = c.repairCycles < 0;
    o.RealTaskWorkdir = project;
    RunResult r = RunWithOMCPipeline(o);
    // Holds for both cases, since a gate that still fails after the budget is recorded as a failed
    // step and not returned as an error.
    ASSERT_TRUE(r.ok()) << r.error->Message();
    EXPECT_EQ(stepNames(r.result), c.steps);
    expectEveryPromptRecognised();
    expectManifestThenEndEvent(r, "omc-pipeline");
    auto failed = events("final-gates.failed");
    if (c.repairCycles == 0) {
      EXPECT_TRUE(r.result.Passed());
      EXPECT_TRUE(r.result.Steps[3].Output.starts_with("FINAL_GATE_REPAIR attempt 1/4\n")) << r.result.Steps[3].Output;
      EXPECT_TRUE(contains(r.result.Steps[3].Output, "## final-verify failed\n"));
      EXPECT_TRUE(failed.empty());
      // The repair tick saw the feedback; the loop was left past execute.
      EXPECT_EQ(callsOfKind("tick-repair").size(), 1u);
      auto state = jsonFile(base::Join(loopDir(), "state.json"));
      EXPECT_EQ(state["phase"], "verify");
    } else {
      EXPECT_EQ(r.result.FailedStepNames(), std::vector<std::string>{"final-verify"});
      EXPECT_EQ(manifest().value_or(ordered_json::object())["failed_steps"], ordered_json::array({"final-verify"}));
      EXPECT_EQ(r.result.Steps.back().Output, "base generation did not pass; skipping real task feedback loop");
      EXPECT_EQ(events().back()["message"], "generation finished with failed steps");
      EXPECT_TRUE(callsOfKind("tick-repair").empty());
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["fields"]["attempt"], 0);
      EXPECT_EQ(failed[0]["fields"]["max_repairs"], 0);
      // The skipped stage must leave no trace in the project directory.
      EXPECT_FALSE(base::Exists(base::Join(project, ".tarnwick")));
    }
  }
}

// --- Ways out after the claude lookup ------------------------------------------------

struct WayOut {
  std::string label;
  std::string error;  // exact, or a prefix when it ends in "…"
  std::vector<std::string> steps;
  // Also decides where the manifest is expected: inside the skill when true, in the shared
  // generations directory when false.
  bool skillCreated;
};

class WayOutTest : public GenerationRunTest, public ::testing::WithParamInterface<int> {};

// Each case ends the pipeline at a later point than the one before. Whatever the point, the run
// must return an error, keep the steps done so far, and write a manifest followed by the finish
// event.
TEST_P(WayOutTest, WritesTheManifestThenTheEndEvent) {
  const std::string project = base::Join(box.Root(), "project");
  ASSERT_TRUE(base::MkdirAll(project, 0755).has_value());
  Options o = options();
  // The probe is off unless a case needs it; the two review cases switch it on again, because the
  // review receives the probe's report.
  o.SkipBrainstormProbe = true;
  WayOut want;
  switch (GetParam()) {
    case 0:
      want = {"review fails", "brainstorm confirmation failed: review broke", {"brainstorm-probe:ok",
              "brainstorm-confirm:fail"}, false};
      scenario(testsupport::Scenario({testsupport::ProbeWorkersAnswer()}));
      o.SkipBrainstormProbe = false;
      // The callback's own error stops the run, and its text is kept behind the prefix "brainstorm
      // confirmation failed: ".
      o.BrainstormReview = [](const BrainstormProbeReport&) -> base::Result<BrainstormReviewDecision> {
        return base::Fail("review broke");
      };
      break;
    case 1:
      want = {"review cancels", "generation cancelled after quick brainstorm probe",
              {"brainstorm-probe:ok", "brainstorm-confirm:fail"}, false};
      scenario(testsupport::Scenario({testsupport::ProbeWorkersAnswer()}));
      o.SkipBrainstormProbe = false;
      o.BrainstormReview = [](const BrainstormProbeReport&) -> base::Result<BrainstormReviewDecision> {
        // false cancels the run. No scaffold exists yet, so the additions passed along with it
        // have nowhere to go.
        return BrainstormReviewDecision{false, "ignored"};
      };
      break;
    case 2:
      want = {"scaffold fails", "create scaffold: …", {}, false};
      scenario(testsupport::Scenario({}));
      // Puts a program that exits with failure in place of the built tool, so create fails at
      // once. No step is recorded for it. This has to follow SetUp, which installs the real tool,
      // and TearDown resets it.
      base::SetSelfExeForTesting("/bin/false");
      break;
    case 3:
      // Two layers add to the message: the loop driver puts "loop failed: " in front, and the
      // pipeline adds "superpowers loop failed: " even in the OMC mode.
      want = {"a tick fails", "superpowers loop failed: loop failed: …", {"create:ok", "loop-start:ok",
              "loop-run:fail"}, true};
      scenario(testsupport::Scenario({std::vector<ordered_json>{ordered_json{
          {"name", "tick"}, {"opening", testsupport::kLoopTickOpening}, {"stderr", "tick broke\n"}, {"exit", 1}}}}));
      break;
    case 4:
      want = {"repair never leaves execute", "final gate repair phase did not complete; status=running phase=execute",
              {"create:ok", "loop-start:ok", "loop-run:ok", "final-repair-1:ok", "loop-run:fail"}, true};
      scenario(testsupport::Scenario({testsupport::FinalGateRepair(false), testsupport::LoopTicks()}));
      // Five ticks are exactly what the first generation needs to complete. The repair then uses
      // up its ticks without leaving execute, and the run ends in the repair's error.
      o.LoopMaxIters = 5;
      break;
    case 5: {
      want = {"real task fails its only round", "real task feedback loop did not pass after 1 round(s)",
              {"create:ok", "loop-start:ok", "loop-run:ok", "final-validate:ok", "final-test:ok", "final-verify:ok",
               "skill-loop-init:ok", "real-task-detect:ok", "real-task-execute-1:ok", "real-task-audit-1:fail",
               "real-task-summary:fail"},
              true};
      // Element 1 is the answer for the audit. Replacing its output with a report that did not
      // pass leaves the execute step ok but fails the audit and the summary; with a single round
      // allowed, the run ends in an error.
      auto realTask = testsupport::RealTaskRoundPasses();
      realTask[1]["stdout"] =
          R"({"schema":"tarnwick.real-task-report/v1","passed":false,"score":0.3,"summary":"wrong output"})";
      scenario(testsupport::Scenario({testsupport::LoopTicks(), realTask}));
      o.RealTaskEnabled = true;
      o.RealTaskWorkdir = project;
      o.RealTaskMaxRounds = 1;
      o.RealTaskTimeout = base::Seconds(60);
      break;
    }
  }
  SCOPED_TRACE(want.label);
  RunResult r = RunWithOMCPipeline(o);
  ASSERT_FALSE(r.ok());
  // The ellipsis takes more than one byte in UTF-8, so its length is measured and not assumed to
  // be 1. "create scaffold: …" leaves the prefix "create scaffold: ".
  if (want.error.ends_with("…")) {
    const std::string prefix = want.error.substr(0, want.error.size() - std::string("…").size());
    EXPECT_TRUE(r.error->Message().starts_with(prefix)) << r.error->Message();
  } else {
    EXPECT_EQ(r.error->Message(), want.error);
  }
  EXPECT_EQ(stepNames(r.result), want.steps);
  EXPECT_EQ(base::IsDir(skillDir()), want.skillCreated);
  expectEveryPromptRecognised();
  expectManifestThenEndEvent(r, "omc-pipeline");
  // Without a skill directory the manifest lands beside it.
  const std::string where = manifestPath();
  EXPECT_EQ(base::Dir(where), want.skillCreated ? base::Join(skillDir(), ".tarnwick")
                                                : base::Join(skillsDir(), ".tarnwick", "generations"))
      << where;
  if (GetParam() == 5) {
    EXPECT_EQ(manifest().value_or(ordered_json::object())["real_task"]["workdir"], project);
  }
}

// The labels are indexed by the parameter, so they must stay in the order of the switch in the
// test. A new case needs a label here and a higher end for the range below.
std::string wayOutName(const ::testing::TestParamInfo<int>& info) {
  static const char* const labels[] = {"ReviewFails", "ReviewCancels",        "ScaffoldFails",
                                       "TickFails",   "RepairStaysInExecute", "RealTaskFails"};
  return labels[info.param];
}

// The end of Range is exclusive, so this runs cases 0 to 5.
INSTANTIATE_TEST_SUITE_P(Table, WayOutTest, ::testing::Range(0, 6), wayOutName);

// --- Refusals before anything is created ----------------------------------------------------

// Every entry under root: type, mode, size, modification time and content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  // Keys are paths relative to root and the map sorts them, so two snapshots compare equal
  // whatever order the directory was walked in.
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& p) {
    struct stat st{};
    // lstat describes a symbolic link itself and not its target. An entry that cannot be examined
    // is left out, which shows up as a difference if the other snapshot has it.
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string v = "mode=" + std::to_string(st.st_mode) + " size=" + std::to_string(st.st_size) +
                    " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // Content is added for regular files alone; one that cannot be read is marked with a question
    // mark.
    if (S_ISREG(st.st_mode)) v += " " + ReadFile(p.string()).value_or("?");
    out[fs::relative(p, root).string()] = v;
  };
  // The iterator visits what lies below root and not root itself, so root is added separately,
  // under the key ".".
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return out;
}

TEST_F(GenerationRunTest, RefusalsTouchNothingAndWriteNoManifest) {
  scenario(testsupport::Scenario({}));
  // An existing skill directory with a manifest of its own inside.
  testsupport::WriteTree(skillDir(), {{"SKILL.md", "---\nname: demo\n---\nmine\n"},
                                      {".tarnwick/generation.json", "{\"mine\": true}\n"},
                                      {"scripts/run.py", "print('mine')\n"}});
  // The mode is set before the snapshot is taken. As the snapshot includes modes, a directory that
  // was removed and made again with other permissions would be noticed.
  ASSERT_EQ(::chmod(base::Join(skillDir(), "scripts").c_str(), 0700), 0);
  // Taken once and compared after both modes, so a change made by either run is caught.
  const auto before = snapshot(skillDir());
  for (bool omc : {true, false}) {
    SCOPED_TRACE(omc ? "omc" : "superpowers");
    Options o = options();
    o.SkipBrainstormProbe = false;  // the probe would run first if the check came late
    RunResult r = runMode(omc, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(),
              base::Sprintf("skill directory already exists: %s\nTo regenerate, first remove it: rm -rf %q", skillDir(),
                            skillDir()));
    // A refusal records no steps but still names the skill directory in the result.
    EXPECT_TRUE(r.result.Steps.empty());
    EXPECT_EQ(r.result.SkillDir, skillDir());
    EXPECT_EQ(snapshot(skillDir()), before);
    // The skill's own manifest is covered by the snapshot; this checks the other place where a
    // manifest could have been written.
    EXPECT_FALSE(base::Exists(base::Join(skillsDir(), ".tarnwick")));
    auto last = events().back();
    // Refused runs still log their end: the finish event is last and carries the error, though no
    // manifest exists.
    EXPECT_EQ(last["event"], "generate.finish");
    EXPECT_EQ(last["fields"]["error"], r.error->Message());
  }

  // A dotted name: its loop id would be refused after the scaffold existed,
  // so it is refused before create runs.
  for (bool omc : {true, false}) {
    SCOPED_TRACE(omc ? "omc" : "superpowers");
    RunResult r = runMode(omc, options("my.skill"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Message().starts_with("invalid skill name")) << r.error->Message();
    EXPECT_TRUE(r.result.Steps.empty());
    EXPECT_FALSE(base::Exists(skillDir("my.skill")));
    ASSERT_TRUE(base::ReadDirNames(skillsDir()));
    // demo must be the sole entry, which rules out both a directory for the refused name and a
    // manifest beside the skills.
    EXPECT_EQ(*base::ReadDirNames(skillsDir()), std::vector<std::string>{"demo"});
    auto last = events().back();
    EXPECT_EQ(last["event"], "generate.finish");
    EXPECT_EQ(last["fields"]["error"], r.error->Message());
    for (const auto& e : events("step.start")) EXPECT_NE(e["fields"]["step"], "create");
  }

  // claude cannot be found: still before any file, so still no manifest.
  for (bool omc : {true, false}) {
    SCOPED_TRACE(omc ? "omc" : "superpowers");
    // Needs a name that is not yet taken: with demo, the run would be refused for the existing
    // directory and the missing claude would not be reached.
    Options o = options("fresh");
    o.ClaudeBin = base::Join(box.Root(), "no-such-claude");
    RunResult r = runMode(omc, o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.result.Steps.empty());
    EXPECT_FALSE(base::Exists(skillDir("fresh")));
    EXPECT_FALSE(base::Exists(base::Join(skillsDir(), ".tarnwick")));
    auto last = events().back();
    EXPECT_EQ(last["event"], "generate.finish");
    EXPECT_EQ(last["fields"]["error"], r.error->Message());
  }
  // Covers all six runs above: none of the three refusals, in either mode, may start claude.
  EXPECT_TRUE(box.Calls().empty());
}

}  // namespace
}  // namespace tarnwick::generate
