/*
 * Seeds a sandboxed skill directory with a hand-written generation.json, lets
 * updateAdversarialGenerationManifest rewrite it after a passing run, then parses the file again
 * to compare key order and selected values.
 */
#include "generate/pipelines/adversarial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "generate/records/manifest.h"
#include "support/process_env.h"

namespace tarnwick::generate {
namespace {

// ordered_json iterates in document order, so comparing this list with == checks the order of keys
// as well as their presence.
std::vector<std::string> keys(const base::json::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// The rewrite keeps the record's key order, also for the keys it adds: the
// real-task block requested by the caller, the completion time.
TEST(AdversarialManifest, RewriteKeepsTheRecordsKeyOrder) {
  testsupport::ProcessSandbox box;
  const std::string skill = base::Join(box.Root(), "demo");
  const std::string path = base::Join(skill, ".tarnwick", "generation.json");
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755).has_value());
  // The seed holds values the rewrite has to change (mode, passed) next to ones it has to carry
  // over (brainstorm_probe, test_skill).
  ASSERT_TRUE(base::WriteFile(path,
                              R"({"schema":"tarnwick.generation/v1","skill_name":"demo","mode":"omc-pipeline",)"
                              R"("passed":false,"brainstorm_probe":{"workers":2},"test_skill":"demo-test",)"
                              R"("steps":[],"failed_steps":["final-verify"],"unknown":1})",
                              0644)
                  .has_value());
  Options o;
  o.RealTaskEnabled = true;
  o.RealTaskWorkdir = "/project";
  Result r;
  r.Steps = {{"final-verify", true, "ok"}};
  ASSERT_TRUE(updateAdversarialGenerationManifest(skill, r, o).has_value());

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  auto j = base::json::Parse(*text);
  ASSERT_TRUE(j.has_value()) << *text;
  // completed_at lands after mode and real_task after passed, not at the end, while failed_steps
  // and unknown from the seed are gone.
  EXPECT_EQ(keys(*j), (std::vector<std::string>{"schema", "skill_name", "mode", "completed_at", "passed",
                                                "real_task", "brainstorm_probe", "test_skill", "steps"}))
      << *text;
  EXPECT_EQ((*j)["mode"], "adversarial");
  EXPECT_EQ((*j)["real_task"]["workdir"], "/project");
  EXPECT_EQ((*j)["brainstorm_probe"], base::json::ordered_json::parse(R"({"workers":2})"));
}

}  // namespace
}  // namespace tarnwick::generate
