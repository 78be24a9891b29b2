/*
 * Checks the run-log events by writing them to a real log file in a temporary home and parsing the
 * lines back. The fixture opens the log and puts it in the options, the tests call the helpers,
 * and events() returns the records in the order written. Comparisons are thus made on what a
 * reader of the file would see, not on the values in memory.
 */
#include "generate/records/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "support/env.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

using base::json::ordered_json;

// The log lives under the root of box, so box has to exist before SetUp runs; as a member it is
// built with the fixture.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = runlog::New(base::Join(box.Root(), "run.jsonl"));
    // The fatal assertion ends SetUp here, before a missing logger could be dereferenced.
    ASSERT_TRUE(log.has_value());
    opts.Logger = *log;
    opts.Name = "demo";
  }
  std::vector<ordered_json> events() {
    std::vector<ordered_json> out;
    // A log that cannot be read counts as empty, so tests that expect records check the count
    // before indexing.
    for (const auto& line : testsupport::Lines(testsupport::ReadFile(opts.Logger.Path()).value_or(""))) {
      out.push_back(testsupport::ParseJSON(line));
    }
    return out;
  }

  testsupport::ScopedTestHome box;
  Options opts;
};

TEST_F(EventsTest, GenerationEndHasThreeForms) {
  Result empty{"/s/demo", {}};
  // One failed and one passed step, to show that only the failed one is listed.
  Result failing{"/s/demo", {{"final-validate", false, "x"}, {"final-test", true, ""}}};
  logGenerationEnd(empty, "omc-pipeline", std::nullopt, opts);
  logGenerationEnd(failing, "omc-pipeline", std::nullopt, opts);
  // The result has no failed steps here, so the error alone must turn "passed" to false.
  logGenerationEnd(empty, "omc-pipeline", base::Error("skill name is required"), opts);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);

  EXPECT_EQ(ev[0]["level"], "info");
  EXPECT_EQ(ev[0]["message"], "generation finished successfully");
  // The whole object is compared, so a key added to the finish event, or a stray "error", fails
  // here too.
  EXPECT_EQ(ev[0]["fields"], ordered_json::parse(R"({"failed_steps":[],"mode":"omc-pipeline","name":"demo",
                                                    "passed":true,"skill_dir":"/s/demo","step_count":0})"));
  EXPECT_EQ(ev[1]["level"], "error");
  EXPECT_EQ(ev[1]["message"], "generation finished with failed steps");
  EXPECT_EQ(ev[1]["fields"]["failed_steps"], ordered_json({"final-validate"}));
  EXPECT_EQ(ev[1]["fields"]["passed"], false);
  EXPECT_FALSE(ev[1]["fields"].contains("error"));
  EXPECT_EQ(ev[2]["level"], "error");
  EXPECT_EQ(ev[2]["message"], "generation finished with error");
  EXPECT_EQ(ev[2]["fields"]["error"], "skill name is required");
  EXPECT_EQ(ev[2]["fields"]["passed"], false);
}

TEST_F(EventsTest, GenerationStartRecordsTheOptionsAsGiven) {
  // The extra 900 ms must be cut, not rounded up: 15 * 60 gives 900, never 901.
  opts.Timeout = base::Minutes(15) + base::Milliseconds(900);
  opts.BrainstormProbeTimeout = base::Seconds(120);
  // Zero and -1 must reach the log unchanged, with no default put in their place.
  opts.LoopMaxIters = 0;
  opts.FinalGateRepairCycles = -1;
  logGenerationStart("superpowers", "/s/demo", base::FromUnix(1738316701, 5), opts);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "generate.start");
  EXPECT_EQ(ev[0]["message"], "generation started");
  const auto& f = ev[0]["fields"];
  // Counts the keys of the start event, so adding or removing an option there means changing this
  // number.
  EXPECT_EQ(f.size(), 20u);
  EXPECT_EQ(f["timeout_seconds"], 900);
  EXPECT_EQ(f["brainstorm_probe_timeout_sec"], 120);
  EXPECT_EQ(f["loop_max_iters"], 0);
  EXPECT_EQ(f["final_gate_repair_cycles"], -1);
  EXPECT_EQ(f["started_at"], "2025-01-31T09:45:01Z");
  EXPECT_EQ(f["mode"], "superpowers");
}

TEST_F(EventsTest, StepResultKeepsOutputAndTailAndLeavesCallerFieldsAlone) {
  // The caller's own "step" collides on purpose: the helper's value must win in the record and the
  // caller's must survive in this object.
  runlog::Fields caller = {{"skill_dir", "/s/demo"}, {"step", "overwritten"}};
  std::string output(5000, 'a');
  output.replace(1000, 1, "Z");  // inside the tail: the last 4000 bytes start at 1000
  logStepResult(opts.Logger, "final-test", false, output, std::nullopt, caller);
  // White space alone counts as no output, which the two missing keys below confirm.
  logStepResult(opts.Logger, "final-verify", false, " \n", base::Error("exit status 1"), caller);
  logStepStart(opts.Logger, "loop-start", "starting managed loop", caller);
  // Checked after all three calls, since each of them sets "step" on its own copy.
  EXPECT_EQ(caller, (runlog::Fields{{"skill_dir", "/s/demo"}, {"step", "overwritten"}}));

  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // Not passed without an error is still "step completed" at info.
  EXPECT_EQ(ev[0]["level"], "info");
  EXPECT_EQ(ev[0]["message"], "step completed");
  EXPECT_EQ(ev[0]["fields"]["step"], "final-test");
  EXPECT_EQ(ev[0]["fields"]["output_bytes"], 5000);
  EXPECT_EQ(ev[0]["fields"]["output"], output);
  EXPECT_EQ(ev[0]["fields"]["output_tail"], output.substr(1000));
  EXPECT_EQ(ev[1]["level"], "error");
  EXPECT_EQ(ev[1]["message"], "step failed");
  EXPECT_EQ(ev[1]["fields"]["error"], "exit status 1");
  EXPECT_FALSE(ev[1]["fields"].contains("output"));
  EXPECT_FALSE(ev[1]["fields"].contains("output_tail"));
  EXPECT_EQ(ev[2]["event"], "step.start");
  EXPECT_EQ(ev[2]["fields"]["step"], "loop-start");
}

TEST_F(EventsTest, AbsentLogWritesNothing) {
  // Default options carry no logger, which is what makes each helper return early.
  Options none;
  logGenerationStart("legacy", "/s", base::Now(), none);
  logGenerationEnd(Result{}, "legacy", std::nullopt, none);
  logFailure(none.Logger, "final-gates.failed", "m", std::nullopt, {});
  // Reads the fixture's log, to which none of these calls was given access.
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tarnwick::generate
