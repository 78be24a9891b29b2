// The legacy and test-driven pipelines and the name checks of the loop modes
// against the built tool and the stand-in claude, in a temporary HOME,
// skills directory and TMPDIR, with the real-task stage off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "generate/manifest.h"
#include "generate/pipelines.h"
#include "generate/process.h"
#include "support/process_env.h"

namespace tarnwick::generate {
namespace {

std::vector<std::string> stepNames(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Step + (s.Passed ? ":ok" : ":fail"));
  return out;
}

class PipelineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.PreferRealPython();
    box.env.Set("STANDIN_CLAUDE_RECORD_DIR", base::Join(box.Root(), "records"));
    box.env.Set("STANDIN_CLAUDE_SCENARIO", base::Join(box.Root(), "scenario.json"));
    testsupport::UseBuiltToolAsSelf();
    setStatusWriterForTesting(base::Discard());
    scenario(R"({})");
  }
  void TearDown() override {
    base::SetSelfExeForTesting("");
    setStatusWriterForTesting(nullptr);
  }
  void scenario(const std::string& json) {
    ASSERT_TRUE(base::WriteFile(base::Join(box.Root(), "scenario.json"), json, 0644).has_value());
  }
  std::string skillsDir() const { return box.Work(); }
  std::string skillDir(const std::string& name = "demo") const { return base::Join(box.Work(), name); }
  Options options(const std::string& name = "demo") const {
    Options o;
    o.Name = name;
    o.Description = "writes a result file";
    o.SkillsDir = skillsDir();
    o.ClaudeBin = testsupport::StandinClaude();
    o.SkipBrainstormProbe = true;
    return o;
  }
  std::vector<base::json::ordered_json> calls() const {
    std::vector<base::json::ordered_json> out;
    auto names = base::ReadDirNames(base::Join(box.Root(), "records"));
    if (!names) return out;
    std::vector<std::string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& n : sorted) {
      if (!n.starts_with("call-")) continue;
      out.push_back(*base::json::Parse(*testsupport::ReadFile(base::Join(box.Root(), "records", n))));
    }
    return out;
  }
  std::optional<base::json::ordered_json> manifest(const std::string& name = "demo") const {
    auto text = testsupport::ReadFile(base::Join(skillDir(name), ".tarnwick", "generation.json"));
    if (!text) return std::nullopt;
    return *base::json::Parse(*text);
  }

  testsupport::ProcessSandbox box;
};

TEST_F(PipelineE2ETest, LegacyAllGatesPassAndThePromptHashMatches) {
  RunResult r = generate::Run(options());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result), (std::vector<std::string>{"create:ok", "claude:ok", "validate:ok", "test:ok",
                                                           "verify:ok", "skill-loop-init:ok"}));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  const std::string prompt = buildPrompt("demo", "writes a result file", skillDir());
  const std::string stdinText = c[0]["stdin"];
  const size_t end = stdinText.find("</LANGUAGE_INSTRUCTION>");
  ASSERT_NE(end, std::string::npos);
  std::string afterBlock = stdinText.substr(end + std::string("</LANGUAGE_INSTRUCTION>").size());
  afterBlock = std::string(base::TrimSpace(afterBlock));
  EXPECT_EQ(afterBlock, prompt);
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "legacy");
  EXPECT_EQ((*m)["prompt_hash"], hashPrompt(afterBlock));
}

TEST_F(PipelineE2ETest, LegacyOutcomes) {
  struct Case {
    std::string name, scenario;
    bool skipVerify;
    std::vector<std::string> steps;
    std::string error;
  } cases[] = {
      {"claudefails", R"({"default": {"stdout": "partial", "stderr": "boom", "exit": 2}})", false,
       {"create:ok", "claude:fail"}, "claude implementation: "},
      {"gatefails", R"({"default": {"files": {"skill.contract.yaml": "::: not yaml [\n"}}})", false,
       {"create:ok", "claude:ok", "validate:fail"}, ""},
      {"skipverify", R"({})", true, {"create:ok", "claude:ok"}, ""},
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    Options o = options(c.name);
    o.SkipVerify = c.skipVerify;
    RunResult r = generate::Run(o);
    EXPECT_EQ(stepNames(r.result), c.steps) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error->Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error->Message().starts_with(c.error)) << r.error->Message();
    }
    if (c.name == "claudefails") {
      EXPECT_EQ(r.result.Steps[1].Output, "partial\nboom");
    }
    EXPECT_TRUE(manifest(c.name).has_value()) << c.name;
  }
}

TEST_F(PipelineE2ETest, ExistingDirectoryIsLeftAloneWithoutManifest) {
  ASSERT_TRUE(base::MkdirAll(skillDir(), 0755).has_value());
  ASSERT_TRUE(base::WriteFile(base::Join(skillDir(), "mine.txt"), "keep", 0644).has_value());
  for (auto run : {&generate::Run, &RunWithOMCPipeline, &RunWithSuperpowers, &RunWithTestSkill}) {
    RunResult r = run(options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), base::Sprintf("skill directory already exists: %s\nTo regenerate, first remove it: "
                                                "rm -rf %q",
                                                skillDir(), skillDir()));
    EXPECT_TRUE(r.result.Steps.empty());
  }
  EXPECT_EQ(*base::ReadDirNames(skillDir()), (std::vector<std::string>{"mine.txt"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PipelineE2ETest, UnsafeOrLoopInvalidNamesAreRefusedBeforeAnyFileOperation) {
  ASSERT_TRUE(base::MkdirAll(base::Join(box.Root(), "x"), 0755).has_value());
  for (const std::string name : {".", "..", "../x", "/abs", "a.b"}) {
    for (auto run : {&RunWithOMCPipeline, &RunWithSuperpowers}) {
      RunResult r = run(options(name));
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_TRUE(r.error->Message().starts_with("invalid skill name")) << r.error->Message();
      EXPECT_TRUE(r.result.Steps.empty());
    }
  }
  for (const std::string name : {".", "..", "../x", "/abs"}) {
    Options o = options(name);
    o.Force = true;
    RunResult r = RunWithTestSkill(o);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error->Message().starts_with("invalid skill name")) << r.error->Message();
  }
  EXPECT_TRUE(base::IsDir(base::Join(box.Root(), "x")));
  EXPECT_TRUE(base::IsDir(box.Work()));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(base::ReadDirNames(skillsDir())->empty());
}

TEST_F(PipelineE2ETest, TestDrivenQAPassesInCycleTwoWithTheCycleOneSignature) {
  // Cycle 1 breaks the smoke check; cycle 2 (whose prompt carries the
  // feedback section) restores the scaffold's entry point.
  runOutput probe = runCreate("probe", box.Root());
  ASSERT_TRUE(probe.ok());
  const std::string good = *testsupport::ReadFile(base::Join(box.Root(), "probe", "scripts", "run.py"));
  base::json::ordered_json sc = {
      {"rules",
       {{{"name", "cycle2"}, {"prompt", "前几轮的错误反馈"}, {"files", {{"scripts/run.py", good}}}},
        {{"name", "cycle1"}, {"prompt", "QA 循环第 1 轮"}, {"files", {{"scripts/run.py", "import sys\nsys.exit(0)\n"}}}}}}};
  scenario(sc.dump());
  RunResult r = RunWithTestSkill(options());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result),
            (std::vector<std::string>{"test-skill-create:ok", "test-skill-implement:ok", "test-skill-validate:ok",
                                      "test-skill-test:ok", "test-skill-complete:ok", "main-skill-create:ok",
                                      "qa-cycle-1-implement:ok", "qa-cycle-1-verify:fail", "qa-cycle-2-implement:ok",
                                      "qa-cycle-2-verify:ok", "qa-passed:ok", "main-skill-complete:ok",
                                      "final-validate:ok", "final-test:ok", "final-verify:ok", "skill-loop-init:ok"}));
  EXPECT_TRUE(r.result.Passed());
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  const std::string sig = extractErrorSignature(r.result.Steps[7].Output);
  EXPECT_NE(std::string(c[2]["stdin"]).find("轮次 1 错误：" + sig), std::string::npos);

  // A second run reuses the valid test skill and spends no claude run on it.
  ASSERT_TRUE(base::RemoveAll(skillDir()).has_value());
  scenario(R"({})");
  RunResult again = RunWithTestSkill(options());
  ASSERT_TRUE(again.ok()) << again.error->Message();
  EXPECT_EQ(again.result.Steps[0].Step, "test-skill-skip");
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(PipelineE2ETest, TestDrivenEarlyExitAndExhaustion) {
  scenario(R"({"default": {"files": {"scripts/run.py": "import sys\nsys.exit(0)\n"}}})");
  Options o = options();
  o.MaxQACycles = 5;
  RunResult r = RunWithTestSkill(o);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  // The test skill's own entry point is broken too, but it has no verify gate.
  std::vector<std::string> names = stepNames(r.result);
  ASSERT_GE(names.size(), 3u);
  EXPECT_NE(std::find(names.begin(), names.end(), "qa-early-exit:fail"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "qa-cycle-3-verify:fail"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "qa-cycle-4-implement:ok"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "main-skill-complete:fail"), names.end());

  ASSERT_TRUE(base::RemoveAll(skillDir()).has_value());
  o.MaxQACycles = 2;
  RunResult spent = RunWithTestSkill(o);
  ASSERT_TRUE(spent.ok()) << spent.error->Message();
  names = stepNames(spent.result);
  EXPECT_NE(std::find(names.begin(), names.end(), "qa-exhausted:fail"), names.end());
}

}  // namespace
}  // namespace tarnwick::generate
