#include "generate/stages/probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "support/process_env.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

using testsupport::ProcessSandbox;
using testsupport::StandinClaude;

std::string block(const std::string& json) {
  return std::string(kBrainstormProbeBegin) + "\n" + json + "\n" + kBrainstormProbeEnd + "\n";
}

const char* kGood =
    R"({"schema":"tarnwick.brainstorm-probe/v1","role":"tester","passed":true,"findings":["f1"]})";

TEST(BrainstormProbeParse, CasesTable) {
  const std::string B = kBrainstormProbeBegin, E = kBrainstormProbeEnd;
  struct Case {
    std::string name, output, error;
  };
  const Case cases[] = {
      {"good with prose around", "I did it.\n" + block(kGood) + "bye\n", ""},
      {"two blocks", block(kGood) + block(kGood), "expected exactly one brainstorm probe result block"},
      {"no block", "nothing here", "expected exactly one brainstorm probe result block"},
      {"end before begin", E + "\n{}\n" + B, "brainstorm probe result markers are malformed"},
      {"empty", B + "\n  \n" + E, "brainstorm probe result block is empty"},
      {"not json", block("{oops"), "parse brainstorm probe result: "},
      {"wrong type", block(R"({"schema":"tarnwick.brainstorm-probe/v1","role":"tester","findings":"x"})"),
       "parse brainstorm probe result: "},
      {"wrong schema", block(R"({"schema":"v0","role":"tester"})"), "unexpected brainstorm probe schema \"v0\""},
      {"wrong role", block(R"({"schema":"tarnwick.brainstorm-probe/v1","role":"implementer"})"),
       "result role \"implementer\" does not match \"tester\""},
  };
  for (const auto& c : cases) {
    auto env = parseBrainstormProbeResult(c.output, "tester");
    if (c.error.empty()) {
      ASSERT_TRUE(env.has_value()) << c.name << ": " << env.error().Message();
      EXPECT_TRUE(env->Passed) << c.name;
      EXPECT_EQ(env->Findings, std::vector<std::string>{"f1"}) << c.name;
    } else {
      ASSERT_FALSE(env.has_value()) << c.name;
      EXPECT_TRUE(env.error().Message().starts_with(c.error)) << c.name << ": " << env.error().Message();
    }
  }
}

TEST(BrainstormProbeParse, KeysMatchExactlyThenWithoutCase) {
  auto env = parseBrainstormProbeResult(
      block(R"({"SCHEMA":"tarnwick.brainstorm-probe/v1","Role":"tester","PASSED":true,"Open_Questions":["q"]})"),
      "tester");
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_TRUE(env->Passed);
  EXPECT_EQ(env->OpenQuestions, std::vector<std::string>{"q"});
}

TEST(BrainstormProbe, WorkerCountAndTimeout) {
  const std::pair<int64_t, int64_t> cases[] = {{-1, 2}, {0, 2}, {1, 1}, {2, 2}, {3, 3}, {9, 3}};
  for (auto [in, want] : cases) EXPECT_EQ(effectiveBrainstormProbeWorkers(in), want) << in;
  EXPECT_EQ(probeWorkerTimeout(base::Duration{0}), base::Seconds(120));
  EXPECT_EQ(probeWorkerTimeout(base::Seconds(7)), base::Seconds(7));
  ASSERT_EQ(brainstormProbeRoles().size(), 3u);
  EXPECT_EQ(brainstormProbeRoles()[0].Name, "implementer");
  EXPECT_EQ(brainstormProbeRoles()[1].Name, "tester");
  EXPECT_EQ(brainstormProbeRoles()[2].Name, "requirements");
}

TEST(BrainstormProbe, PromptCarriesTheTimeBudgetAndTheBlockTemplate) {
  BrainstormProbeOptions o;
  o.SkillName = "csv-tool";
  o.Description = "Convert CSV";
  o.SkillDir = "/skills/csv-tool";
  const auto& role = brainstormProbeRoles()[1];
  std::string p = buildBrainstormProbePrompt(role.Name, role.Focus, "/tmp/p/tester",
                                             probeWorkerTimeout(base::Duration{0}), o);
  EXPECT_TRUE(p.starts_with("你正在为 skill 生成流程运行一个快速 brainstorm 阶段的需求探测。\n")) << p;
  EXPECT_NE(p.find("Skill 名称：csv-tool\n用户描述：\nConvert CSV\n"), std::string::npos);
  EXPECT_NE(p.find("后续生成器的正式 skill 目标目录：/skills/csv-tool\n你的临时 probe 目录：/tmp/p/tester\n"
                   "Probe 角色：tester\n角色重点：" + role.Focus + "\n时间预算：2m0s\n"),
            std::string::npos);
  EXPECT_NE(p.find("TARNWICK_BRAINSTORM_PROBE_BEGIN\n{\"schema\":\"tarnwick.brainstorm-probe/v1\",\"role\":\"tester\","
                   "\"passed\":true,"),
            std::string::npos);
  EXPECT_NE(p.find("每个列表最多 5 项"), std::string::npos);
  EXPECT_TRUE(p.ends_with("记录在 open_questions 中。")) << p;
  EXPECT_NE(buildBrainstormProbePrompt("tester", "f", "/d", base::Milliseconds(45400), o).find("时间预算：45s\n"),
            std::string::npos);
}

// Runs of the probe with the stand-in claude playing one answer per role.
class BrainstormProbeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.PreferRealPython();
    box.env.Set("STANDIN_CLAUDE_RECORD_DIR", records());
    box.env.Set("STANDIN_CLAUDE_SCENARIO", base::Join(box.Root(), "scenario.json"));
    opts.SkillName = "csv-tool";
    opts.Description = "Convert CSV files";
    opts.SkillDir = base::Join(box.Root(), "skills", "csv-tool");
    opts.ClaudeBin = StandinClaude();
  }
  std::string records() const { return base::Join(box.Root(), "records"); }
  void scenario(const base::json::ordered_json& rules) {
    base::json::ordered_json s = {{"rules", rules}};
    ASSERT_TRUE(base::WriteFile(base::Join(box.Root(), "scenario.json"), s.dump(), 0644).has_value());
  }
  static base::json::ordered_json answer(const std::string& role, base::json::ordered_json response) {
    response["name"] = role;
    response["cwd"] = "/" + role + "$";
    return response;
  }
  static std::string envelope(const std::string& role, bool passed, const std::string& extra = "") {
    return block(base::Sprintf(R"({"schema":"tarnwick.brainstorm-probe/v1","role":"%s","passed":%t%s})", role,
                               passed, extra));
  }
  base::json::ordered_json call(int n) const {
    auto text = base::ReadFile(base::Join(records(), base::Sprintf("call-%03d.json", n)));
    if (!text) return nullptr;
    return testsupport::ParseJSON(*text);
  }

  ProcessSandbox box;
  BrainstormProbeOptions opts;
};

TEST_F(BrainstormProbeRunTest, ThreeRolesRunInParallel) {
  // A ring of handshakes: each worker marks that it runs, then waits for the
  // next one's mark. Run in parallel, all go on as soon as all have started;
  // run one after another, the first would wait out the stand-in's 60 s.
  const std::string marks = box.Root();
  auto ring = [&](const std::string& self, const std::string& next) {
    return base::json::ordered_json{{"touch", marks + "/runs-" + self}, {"wait_for", marks + "/runs-" + next},
                                    {"delay", 1}};
  };
  auto implementer = ring("implementer", "tester");
  implementer["stdout"] = "did it\n" + envelope("implementer", true,
                                                R"(,"findings":["a"," a ","","b","c","d","e","f","g","h","i","j","k"])");
  auto tester = ring("tester", "requirements");
  tester["stdout"] = envelope("tester", false);
  auto requirements = ring("requirements", "implementer");
  requirements["stdout"] = envelope("requirements", true, R"(,"open_questions":["which delimiter?"])");
  scenario({answer("implementer", implementer), answer("tester", tester), answer("requirements", requirements)});
  opts.Workers = 3;
  const auto t0 = std::chrono::steady_clock::now();
  BrainstormProbeRun run = runBrainstormProbe(opts);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(run.ok()) << run.Err->Message();
  EXPECT_LT(took, std::chrono::seconds(50));
  const auto& ws = run.Report.Workers;
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].Role, "implementer");
  EXPECT_TRUE(ws[0].Passed);
  // Twelve entries with blanks: the first eight non-blank ones, trimmed.
  EXPECT_EQ(ws[0].Findings, (std::vector<std::string>{"a", "a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_GE(ws[0].DurationMillis, 1000);
  EXPECT_EQ(ws[1].Role, "tester");
  EXPECT_FALSE(ws[1].Passed);
  EXPECT_EQ(ws[1].Error, "probe reported passed=false");
  EXPECT_TRUE(ws[1].Findings.empty());
  EXPECT_EQ(ws[2].OpenQuestions, std::vector<std::string>{"which delimiter?"});
  EXPECT_EQ(run.Report.RawOutputs.size(), 3u);
  EXPECT_TRUE(run.Report.RawOutputs.at("implementer").starts_with("did it\n"));
  EXPECT_GE(run.Report.DurationMillis, 1000);
  // The JSON text is the report's, without a final newline.
  ASSERT_FALSE(run.JSON.empty());
  EXPECT_NE(run.JSON.back(), '\n');
  EXPECT_EQ(base::json::Parse(run.JSON)->at("workers").size(), 3u);

  // The probe directory is private, under $TMPDIR, and left behind with one
  // directory per role, each the working directory of its worker.
  const std::string dir = run.Report.ProbeDir;
  EXPECT_EQ(base::Dir(dir), box.Tmp());
  EXPECT_TRUE(base::Base(dir).starts_with("tarnwick-brainstorm-probe-"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& role : {"implementer", "tester", "requirements"}) {
    EXPECT_TRUE(base::IsDir(base::Join(dir, role))) << role;
  }
  for (int n = 1; n <= 3; ++n) {
    auto c = call(n);
    ASSERT_FALSE(c.is_null());
    EXPECT_EQ(base::Dir(c["cwd"].get<std::string>()), dir);
    EXPECT_NE(c["stdin"].get<std::string>().find("时间预算：2m0s"), std::string::npos);
  }
  EXPECT_FALSE(base::Exists(opts.SkillDir));
}

bool processGone(int pid) {
  // Dead, or a zombie waiting for its new parent to reap it.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST_F(BrainstormProbeRunTest, WorkerPastItsLimitIsKilledWithItsGrandchild) {
  scenario({answer("implementer", {{"delay", 600}, {"grandchild", true}, {"stdout", envelope("implementer", true)}}),
            answer("tester", {{"stdout", envelope("tester", true, R"(,"findings":["ok"])")}})});
  // Within the limit the tester answers and the implementer starts its
  // grandchild: each a start of the stand-in (an interpreter), well under
  // two seconds even on a busy machine, ten times over.
  opts.Timeout = base::Seconds(20);
  const auto t0 = std::chrono::steady_clock::now();
  BrainstormProbeRun run = runBrainstormProbe(opts);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90));  // not the 600 s delay
  ASSERT_TRUE(run.ok()) << run.Err->Message();  // one good worker is enough
  ASSERT_EQ(run.Report.Workers.size(), 2u);
  const auto& slow = run.Report.Workers[0];
  EXPECT_FALSE(slow.Passed);
  EXPECT_TRUE(slow.Error.starts_with("context deadline exceeded")) << slow.Error;
  EXPECT_TRUE(run.Report.Workers[1].Passed);
  EXPECT_TRUE(run.Report.RawOutputs.count("implementer"));

  int grandchild = 0;
  for (int n = 1; n <= 2; ++n) {
    auto c = call(n);
    if (c.contains("grandchild_pid")) grandchild = c["grandchild_pid"].get<int>();
  }
  ASSERT_GT(grandchild, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(processGone(grandchild));
  if (!processGone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_F(BrainstormProbeRunTest, EveryWorkerFailingReturnsTheReport) {
  scenario({answer("implementer", {{"exit", 3}, {"stderr", "boom"}}),
            answer("tester", {{"stdout", envelope("implementer", true)}})});
  BrainstormProbeRun run = runBrainstormProbe(opts);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.Err->Message(), "all brainstorm probe workers errored");
  ASSERT_EQ(run.Report.Workers.size(), 2u);
  EXPECT_EQ(run.Report.Workers[0].Error, "exit status 3");
  EXPECT_EQ(run.Report.Workers[1].Error, "result role \"implementer\" does not match \"tester\"");
  EXPECT_NE(run.Report.RawOutputs.at("implementer").find("boom"), std::string::npos);
  EXPECT_FALSE(run.JSON.empty());
}

// Whatever a worker throws becomes its own error; the other workers and the
// report are unaffected, and a probe whose every worker threw is the
// all-errored case.
TEST_F(BrainstormProbeRunTest, AWorkerThatThrowsGetsItsError) {
  auto worker = [](const std::string&, const brainstormProbeRole& role, base::Duration,
                   const BrainstormProbeOptions&) -> brainstormProbeWorkerRun {
    if (role.Name == "tester") throw std::runtime_error("tester broke");
    if (role.Name == "requirements") throw 42;
    brainstormProbeWorkerRun out;
    out.Worker.Role = role.Name;
    out.Worker.Passed = true;
    out.RawOutput = "fine";
    return out;
  };
  opts.Workers = 3;
  BrainstormProbeRun run = runBrainstormProbeWith(opts, worker);
  ASSERT_TRUE(run.ok()) << run.Err->Message();
  const auto& ws = run.Report.Workers;
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_TRUE(ws[0].Passed);
  EXPECT_EQ(ws[0].Error, "");
  const std::pair<std::string, std::string> failed[] = {
      {"tester", "brainstorm probe worker failed unexpectedly: tester broke"},
      {"requirements", "brainstorm probe worker failed unexpectedly: unknown exception"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ws[i + 1].Role, failed[i].first);
    EXPECT_FALSE(ws[i + 1].Passed);
    EXPECT_EQ(ws[i + 1].Error, failed[i].second);
    EXPECT_EQ(run.Report.RawOutputs.at(failed[i].first), "");
  }
  EXPECT_EQ(run.Report.RawOutputs.at("implementer"), "fine");

  opts.Workers = 1;
  BrainstormProbeRun all = runBrainstormProbeWith(
      opts, [](const std::string&, const brainstormProbeRole&, base::Duration,
               const BrainstormProbeOptions&) -> brainstormProbeWorkerRun { throw std::bad_alloc(); });
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.Err->Message(), "all brainstorm probe workers errored");
  EXPECT_EQ(all.Report.Workers.at(0).Error, "brainstorm probe worker failed unexpectedly: std::bad_alloc");
}

// A key value in a worker's answer reaches neither the report (its raw
// outputs, findings and errors) nor its JSON text.
TEST_F(BrainstormProbeRunTest, KeyValuesInTheAnswersAreMasked) {
  const std::string key = "sk-ant-api03-probe-0123456789";
  box.env.Set("ANTHROPIC_API_KEY", key);
  scenario({answer("implementer",
                   {{"stdout", "using " + key + "\n" +
                                   envelope("implementer", true, R"(,"findings":["key )" + key + R"( works"])")}}),
            answer("tester", {{"stdout", "401 for " + key + "\n"}, {"exit", 1}})});
  BrainstormProbeRun run = runBrainstormProbe(opts);
  ASSERT_TRUE(run.ok()) << run.Err->Message();
  EXPECT_EQ(run.Report.Workers.at(0).Findings, std::vector<std::string>{"key [redacted] works"});
  EXPECT_TRUE(run.Report.RawOutputs.at("implementer").starts_with("using [redacted]\n"));
  EXPECT_EQ(run.Report.RawOutputs.at("tester"), "401 for [redacted]\n");
  EXPECT_EQ(run.JSON.find(key), std::string::npos) << run.JSON;
}

TEST_F(BrainstormProbeRunTest, MissingInputIsRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::string name, desc, bin, error;
  };
  const Case cases[] = {{" ", "d", "c", "brainstorm probe requires skill name"},
                        {"n", "\t", "c", "brainstorm probe requires description"},
                        {"n", "d", "", "brainstorm probe requires claude binary"}};
  for (const auto& c : cases) {
    BrainstormProbeOptions o;
    o.SkillName = c.name;
    o.Description = c.desc;
    o.ClaudeBin = c.bin;
    BrainstormProbeRun run = runBrainstormProbe(o);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.Err->Message(), c.error);
    EXPECT_TRUE(run.JSON.empty());
  }
  EXPECT_TRUE(base::ReadDirNames(box.Tmp()).value_or(std::vector<std::string>{"?"}).empty());
}

}  // namespace
}  // namespace tarnwick::generate
