// `generate` end to end in every mode: the built tool with the stand-in claude
// first on the search path, a temporary HOME, TMPDIR, skills directory and
// project directory, standard input a pipe (or /dev/null, or a terminal made
// here). Every scenario answers an unrecognised prompt with status 99 and a
// "standin: unrecognised prompt" line, and every test checks that no call
// fell through to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/sha256.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "support/generation_scenarios.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick {
namespace {

using json = base::json::ordered_json;
using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

const std::string kStandin = std::string(testsupport::kSourceDir) + "/tests/standin/claude";
const std::string kDesc = "convert the CSV files of a project to JSON";
const std::string kRule(30, '=');
const std::string kUnrecognised = testsupport::kUnrecognisedLine;

// --- Texts of the command ---------------------------------------------------------

std::string banner(const std::string& name, const std::string& mode, const std::string& tail,
                   const std::string& desc = kDesc) {
  return "\n" + kRule + "\n  Generate skill: " + name + "\n  Mode: " + mode + "\n" + kRule +
         "\n  Description: " + desc + "\n" + tail;
}
const std::string kStandardPhases = "\n  Phases: brainstorm -> plan -> execute -> verify -> review\n";
const std::string kOMCBanner = kStandardPhases + "  OMC skills: deep-interview, ralplan, skillify, ultraqa, verify\n\n";
const std::string kSuperpowersBanner = kStandardPhases + "\n";
const std::string kAdversarialBanner =
    "\n  Phases: OMC generation -> contract negotiation -> adversarial evaluation\n\n";
const std::string kTestBanner =
    "  QA cycles: 5  |  Early exit: 3 repeats\n\n  Phase 1: Generate test skill\n"
    "  Phase 2: Generate main skill + QA cycling\n  Phase 3: Final verification\n\n";

// The success block: the rule, the success line (and an extra line), the
// rule, the directory.
std::string success(const std::string& line, const std::string& dir, const std::string& extra = "") {
  return "\n" + kRule + "\n  " + line + "\n" + extra + kRule + "\n  Directory: " + dir + "\n\n";
}
std::string failedSteps(const std::vector<std::string>& names) {
  std::string out = "\nFailed steps:\n";
  for (const auto& n : names) out += "  ✗ " + n + "\n";
  return out;
}

// The Simplified Chinese text of a catalogue key.
std::string zh(std::string_view key) {
  for (const auto& e : i18n::Catalogue()) {
    if (e.key == key) return std::string(e.zh);
  }
  ADD_FAILURE() << "no catalogue key " << key;
  return "";
}

// --- Stand-in answers ---------------------------------------------------------------

json probeRule(const std::string& role, const json& findings, const json& openQuestions) {
  json block = {{"schema", "tarnwick.brainstorm-probe/v1"},
                {"role", role},
                {"passed", true},
                {"artifacts", {"spike.py"}},
                {"commands", {"python3 spike.py: 3 rows"}},
                {"findings", findings},
                {"assumptions", {"input is UTF-8"}},
                {"open_questions", openQuestions},
                {"recommendations", {"read the header row first"}}};
  return {{"name", "probe-" + role},
          {"opening", testsupport::kProbeOpening},
          {"cwd", "/" + role + "$"},
          {"stdout", "spike notes\nTARNWICK_BRAINSTORM_PROBE_BEGIN\n" + block.dump() +
                         "\nTARNWICK_BRAINSTORM_PROBE_END\n"}};
}
std::vector<json> probeRules() {
  return {probeRule("implementer", {"rows keep their order"}, json::array()),
          probeRule("tester", {"an empty file gives an empty list"}, {"are quoted commas possible?"})};
}

// Every loop phase advances; the review completes. Its stdout is noise the
// tool must not show, its stderr a line it must pass on.
json loopRule(const std::string& name = "loop", const std::string& prompt = "", const json& files = nullptr) {
  json r = {{"name", name},
            {"opening", testsupport::kLoopTickOpening},
            {"stdout", "STANDIN-LOOP-STDOUT-NOISE\n"},
            {"stderr", "standin-loop-stderr-line\n"},
            {"loop", true}};
  if (!prompt.empty()) r["prompt"] = prompt;
  if (!files.is_null()) r["files"] = files;
  return r;
}

const char* kDetectOpening = "^You are tarnwick's real task directory detector\\.$";

json detectRule(const std::string& workdir) {
  json answer = {{"schema", "tarnwick.real-task-detection/v1"},
                 {"selected_workdir", workdir},
                 {"confidence", 0.9},
                 {"reason", "standin picks the project"},
                 {"needs_user_input", false},
                 {"question", ""}};
  return {{"name", "detect"}, {"opening", kDetectOpening},
          {"stdout", answer.dump()}};
}

json executeRule() {
  json block = {{"schema", "tarnwick.real-task-execution/v1"},
                {"passed", true},
                {"summary", "converted a.csv"},
                {"result_paths", {"out/a.json"}},
                {"created_files", {"out/a.json"}},
                {"changed_files", json::array()},
                {"deleted_files", json::array()},
                {"commands_run", json::array()},
                {"risks", json::array()}};
  return {{"name", "execute"},
          {"opening", testsupport::kRealTaskExecutionOpening},
          {"files", {{"out/a.json", "[{\"id\": 1}]\n"}}},
          {"stdout", "working on it\nTARNWICK_REAL_TASK_EXECUTION_BEGIN\n" + block.dump() +
                         "\nTARNWICK_REAL_TASK_EXECUTION_END\n"}};
}

json auditAnswer(bool passed) {
  json r = {{"schema", "tarnwick.real-task-report/v1"}, {"passed", passed}};
  if (passed) {
    r["score"] = 0.92;
    r["summary"] = "all rows converted";
    r["issues"] = json::array();
    r["skill_feedback"] = json::array();
  } else {
    r["score"] = 0.4;
    r["summary"] = "half the rows are missing";
    r["issues"] = {{{"severity", "critical"}, {"location", "out/a.json"}, {"expected", "3 rows"}, {"actual", "1 row"}}};
    r["skill_feedback"] = {"convert every row, not only the first"};
  }
  return {{"stdout", r.dump()}};
}
json auditRule(const std::vector<bool>& verdicts) {
  json seq = json::array();
  for (bool v : verdicts) seq.push_back(auditAnswer(v));
  return {{"name", "audit"}, {"opening", testsupport::kRealTaskAuditOpening}, {"responses", seq}};
}

const char* kCriticOpening = "^You are a strict skill quality evaluator";
json contractRule() {
  return {{"name", "contract"},
          {"opening", kCriticOpening},
          {"prompt", "(?m)^Contract negotiation for skill: "},
          {"stdout",
           "accepted: true\ncontract:\n  - id: rows-kept\n    category: quality\n    check: every CSV row becomes one "
           "JSON object\n  - id: trigger\n    category: content\n    check: SKILL.md names its trigger\n"}};
}
json diffReport(double score, const std::string& summary) {
  json r = {{"score", score}, {"summary", summary}, {"diffs", json::array()}};
  if (score < 0.8) {
    r["diffs"].push_back({{"location", "SKILL.md:3"},
                          {"type", "content_loss"},
                          {"severity", "warning"},
                          {"expected", "an example"},
                          {"actual", "none"}});
  }
  return {{"stdout", r.dump()}};
}
json evaluateRule(const std::vector<json>& answers) {
  return {{"name", "evaluate"}, {"opening", kCriticOpening}, {"prompt", "(?m)^Evaluate skill: "},
          {"responses", answers}};
}

// The direct prompt runs of the legacy and test-driven modes. The QA prompt
// begins with the legacy prompt, so it comes first.
json qaRule(const std::string& name, const std::string& prompt, const json& files) {
  json r = {{"name", name}, {"prompt", prompt}, {"stdout", "STANDIN-QA-NOISE\n"}};
  if (!files.is_null()) r["files"] = files;
  return r;
}
json testSkillRule() {
  return {{"name", "test-skill"}, {"prompt", "任务：创建一个 \\*\\*测试 skill\\*\\*"}, {"stdout", "built\n"}};
}
json legacyRule(const json& extra = json::object()) {
  json r = {{"name", "legacy"},
            {"opening", "^你现在在 skill 目录 .* 里。这是一个刚用 tarnwick create 生成的脚手架。$"},
            {"prompt", "任务：根据以下描述，完成这个 skill 的全部实现。"},
            {"stdout", "STANDIN-LEGACY-NOISE\n"},
            {"stderr", "standin-legacy-stderr-line\n"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// A smoke-breaking entry point: it writes no result file.
const std::string kBrokenRun = "import sys\nsys.exit(0)\n";

// The prompt a call received: its standard input after the language block.
std::string promptOf(const json& call) {
  std::string in = call.value("stdin", "");
  const std::string end = "</LANGUAGE_INSTRUCTION>";
  size_t at = in.find(end);
  if (at != std::string::npos) in = in.substr(at + end.size());
  return std::string(base::TrimSpace(in));
}

std::vector<std::string> stepList(const json& manifest) {
  std::vector<std::string> out;
  for (const auto& s : manifest["steps"]) out.push_back(s["step"].get<std::string>() + (s["passed"] ? "" : "!"));
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A process the tool should have ended; one still running fails the test and
// is ended here, so a fault leaves nothing behind.
void expectGone(int64_t pid, const std::string& what) {
  const bool gone = testsupport::ProcessGone(pid);
  EXPECT_TRUE(gone) << what << " " << pid << " is still running";
  if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// --- The fixture --------------------------------------------------------------------

class GenerateE2E : public ::testing::Test {
 protected:
  GenerateE2E() {
    skills = box.Root() + "/skills";
    bin = box.Root() + "/bin";
    for (const std::string& d : {skills, bin, box.Root() + "/project/data"}) {
      EXPECT_TRUE(base::MkdirAll(d, 0755));
    }
    EXPECT_TRUE(base::WriteFile(box.Root() + "/project/data/a.csv", "id\n1\n2\n3\n", 0644));
    auto real = base::CanonicalPath(box.Root() + "/project");
    project = real ? *real : box.Root() + "/project";
    EXPECT_EQ(::symlink(kStandin.c_str(), (bin + "/claude").c_str()), 0);
    // The stand-in starts through "env python3": the real interpreter, not a
    // slow shim.
    const std::string python = testsupport::RealPython();
    if (!python.empty()) {
      EXPECT_EQ(::symlink(python.c_str(), (bin + "/python3").c_str()), 0);
    }
    newRecords();
  }

  std::string skillDir(const std::string& name = "demo") const { return skills + "/" + name; }
  std::string scenarioPath() const { return box.Root() + "/scenario.json"; }
  std::string records() const { return box.Root() + "/calls-" + std::to_string(recordSet_); }
  // Fresh call records (and call counters) for the next run.
  void newRecords() { ++recordSet_; }

  void scenario(const std::vector<json>& rules) {
    json s = {{"rules", rules}, {"default", testsupport::UnrecognisedPrompt()}};
    ASSERT_TRUE(base::WriteFile(scenarioPath(), s.dump(), 0644));
  }

  RunOptions options(const std::string& lang = "en") const {
    RunOptions o;
    o.lang = lang;
    o.dir = project;
    o.env["PATH"] = bin + ":" + base::Getenv("PATH").value_or("/usr/bin:/bin");
    o.env["STANDIN_CLAUDE_SCENARIO"] = scenarioPath();
    o.env["STANDIN_CLAUDE_RECORD_DIR"] = records();
    o.env["TARNWICK_PYTHON"] = testsupport::RealPython();
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.unset = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "IS_SANDBOX"};
    o.timeout = std::chrono::minutes(2);
    return o;
  }
  std::vector<std::string> args(const std::vector<std::string>& extra, const std::string& name = "demo") const {
    std::vector<std::string> a = {"generate", name, "--desc", kDesc, "--skills-dir", skills};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  RunResult generate(const std::vector<std::string>& extra, const std::string& name = "demo") const {
    return box.Run(args(extra, name), options());
  }

  std::vector<json> calls() const {
    std::vector<json> out;
    auto names = base::ReadDirNames(records());
    if (!names) return out;
    for (const auto& n : *names) {
      if (!n.starts_with("call-") || !n.ends_with(".json")) continue;
      auto text = ReadFile(records() + "/" + n);
      if (text) out.push_back(base::json::Parse(*text).value_or(json()));
    }
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["call"] < b["call"]; });
    return out;
  }
  std::map<std::string, int> kinds() const {
    std::map<std::string, int> out;
    for (const auto& c : calls()) ++out[c.value("kind", "")];
    return out;
  }
  // Every call was recognised and got its prompt on standard input; no
  // argument holds a line break or the prompt's opening line.
  void expectCallsSound(const RunResult& r) const {
    EXPECT_FALSE(contains(r.err, kUnrecognised)) << r.err;
    for (const auto& c : calls()) {
      EXPECT_NE(c.value("kind", ""), "") << "unrecognised prompt in call " << c["call"] << ":\n"
                                         << promptOf(c).substr(0, 400);
      const std::string prompt = promptOf(c);
      EXPECT_FALSE(prompt.empty()) << "call " << c["call"] << " got no prompt on standard input";
      const std::string opening = Lines(prompt).empty() ? "" : Lines(prompt)[0];
      for (const auto& a : c["argv"]) {
        const std::string arg = a.get<std::string>();
        EXPECT_FALSE(contains(arg, "\n")) << "multi-line argument in call " << c["call"] << ": " << arg;
        if (!opening.empty()) {
          EXPECT_FALSE(contains(arg, opening)) << "prompt in argv of call " << c["call"];
        }
      }
    }
  }

  std::optional<json> manifest(const std::string& name = "demo") const {
    auto text = ReadFile(skillDir(name) + "/.tarnwick/generation.json");
    if (!text) return std::nullopt;
    auto j = base::json::Parse(*text);
    if (!j) return std::nullopt;
    return *j;
  }

  // The one run log under the skills directory.
  std::string logPath() const {
    const std::string dir = skills + "/.tarnwick/logs/generate";
    auto names = base::ReadDirNames(dir);
    if (!names || names->size() != 1) {
      ADD_FAILURE() << "expected one run log in " << dir;
      return "";
    }
    return dir + "/" + names->front();
  }
  std::vector<json> logEvents() const {
    std::vector<json> out;
    const std::string path = logPath();
    for (const auto& line : Lines(ReadFile(path).value_or(""))) {
      auto j = base::json::Parse(line);
      EXPECT_TRUE(j.has_value()) << "not a JSON line in " << path << ": " << line;
      if (j) out.push_back(*j);
    }
    return out;
  }
  // The log path note of the outcome: after an empty line, on standard error.
  void expectLogNote(const RunResult& r) const {
    EXPECT_TRUE(contains(r.err, "\nGeneration log: " + logPath() + "\n")) << r.err;
  }

  Sandbox box;
  std::string skills, bin, project;

 private:
  int recordSet_ = 0;
};

// --- 1. The default OMC mode with the real-task stage ------------------------------

TEST_F(GenerateE2E, DefaultOMCRunGeneratesReviewsAndTriesTheSkill) {
  std::vector<json> rules = probeRules();
  rules.push_back(loopRule());
  rules.push_back(detectRule(project));
  rules.push_back(executeRule());
  rules.push_back(auditRule({true}));
  scenario(rules);

  RunResult r = generate({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner("demo", "OMC pipeline (default)", kOMCBanner) + "\n" +
                       success("✓ skill demo generated via OMC pipeline", skillDir()));
  EXPECT_FALSE(contains(r.out, "STANDIN-LOOP-STDOUT-NOISE"));
  EXPECT_TRUE(contains(r.err, "standin-loop-stderr-line")) << r.err;
  EXPECT_TRUE(contains(r.err, "\n  → [ 需求探测 ]\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "\n  → [ 真实任务   ]\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "     第 1/3 轮：正在真实项目中执行 skill\n")) << r.err;
  expectLogNote(r);

  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"probe-implementer", 1},
                                                 {"probe-tester", 1},
                                                 {"loop", 5},
                                                 {"detect", 1},
                                                 {"execute", 1},
                                                 {"audit", 1}}));
  // Choosing a directory from a list runs claude without tools.
  for (const auto& c : calls()) {
    if (c["kind"] != "detect") continue;
    std::vector<std::string> argv = c["argv"].get<std::vector<std::string>>();
    auto at = std::find(argv.begin(), argv.end(), "--tools");
    ASSERT_NE(at, argv.end());
    ASSERT_NE(at + 1, argv.end());
    EXPECT_EQ(*(at + 1), "");
  }

  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["schema"], "tarnwick.generation/v1");
  EXPECT_EQ((*m)["mode"], "omc-pipeline");
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_EQ((*m)["skill_name"], "demo");
  EXPECT_EQ((*m)["description"], kDesc);
  EXPECT_EQ((*m)["skill_dir"], skillDir());
  EXPECT_EQ((*m)["omc_enabled"], true);
  EXPECT_EQ((*m)["timeout_seconds"], 900);
  EXPECT_EQ((*m)["loop_max_iters"], 25);
  // No claude was named: the path the real-task stage found.
  EXPECT_EQ((*m)["claude_bin"], bin + "/claude");
  EXPECT_FALSE(m->contains("failed_steps"));
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"brainstorm-probe", "create", "loop-start", "loop-run",
                                                    "final-validate", "final-test", "final-verify", "skill-loop-init",
                                                    "real-task-detect", "real-task-execute-1", "real-task-audit-1",
                                                    "real-task-summary"}));
  EXPECT_EQ((*m)["real_task"], (json{{"enabled", true},
                                     {"invocation_workdir", project},
                                     {"workdir", project},
                                     {"max_rounds", 3},
                                     {"timeout_seconds", 1800},
                                     {"allow_bash", true},
                                     {"allow_edits", true}}));
  EXPECT_EQ((*m)["brainstorm_probe"]["workers"], 2);

  // The manifest hashes the loop's goal, which carries the probe's findings.
  auto state = base::json::Parse(ReadFile(skillDir() + "/.claude/loops/gen-demo/state.json").value_or("null"));
  ASSERT_TRUE(state && state->is_object());
  const std::string goal = (*state)["goal"].get<std::string>();
  EXPECT_EQ((*m)["prompt_hash"], base::Sha256Hex(goal));
  EXPECT_TRUE(goal.starts_with("实现 skill 'demo'：" + kDesc + "\n")) << goal;
  EXPECT_TRUE(contains(goal, "- 理解：rows keep their order\n")) << goal;
  const json firstLoop = calls()[2];
  ASSERT_EQ(firstLoop["kind"], "loop");
  EXPECT_TRUE(contains(firstLoop["stdin"].get<std::string>(), "Goal: " + goal));
  EXPECT_TRUE(contains(firstLoop["stdin"].get<std::string>(), "Phase guidance (OMC-enhanced):"));

  // The probe's files, the self-iteration kit.
  auto probe = base::json::Parse(ReadFile(skillDir() + "/.tarnwick/brainstorm/probe.json").value_or("null"));
  ASSERT_TRUE(probe && probe->is_object());
  EXPECT_EQ((*probe)["schema"], "tarnwick.brainstorm-probe/v1");
  EXPECT_TRUE(base::IsRegular(skillDir() + "/.tarnwick/brainstorm/probe.md"));
  for (const char* f : {"LOOP.md", "STATE.md", "loop-budget.md", "loop-run-log.md"}) {
    EXPECT_TRUE(base::IsRegular(skillDir() + "/" + f)) << f;
  }
  auto kit = base::json::Parse(ReadFile(skillDir() + "/.tarnwick/skill-loop.json").value_or("null"));
  ASSERT_TRUE(kit && kit->is_object());
  EXPECT_EQ((*kit)["schema"], "tarnwick.skill-loop/v1");
  EXPECT_EQ((*kit)["skill_name"], "demo");
  EXPECT_EQ((*kit)["skill_dir"], skillDir());
  EXPECT_EQ((*kit)["omc_enabled"], true);

  // The run log: private, one JSON object a line, from start to finish.
  const std::string log = logPath();
  EXPECT_TRUE(base::Dir(log) == skills + "/.tarnwick/logs/generate");
  EXPECT_TRUE(base::Base(log).starts_with("demo-") && base::Base(log).ends_with("Z.jsonl")) << log;
  auto info = base::Stat(log);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->perm, 0600u);
  std::vector<json> events = logEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "generate.start");
  EXPECT_EQ(events.front()["fields"]["mode"], "omc-pipeline");
  EXPECT_EQ(events.back()["event"], "generate.finish");
  EXPECT_EQ(events.back()["message"], "generation finished successfully");
  EXPECT_EQ(events.back()["fields"]["passed"], true);
  EXPECT_EQ(events.back()["fields"]["step_count"], 12);

  // The rounds root in the project.
  const std::string root = project + "/.tarnwick/real-task/demo";
  EXPECT_TRUE(base::IsRegular(root + "/summary.md"));
  EXPECT_TRUE(base::IsDir(root + "/runs/01"));
  auto rounds = base::json::Parse(ReadFile(root + "/rounds.json").value_or("null"));
  ASSERT_TRUE(rounds && rounds->is_array());
  EXPECT_EQ(rounds->size(), 1u);
  EXPECT_TRUE(base::IsRegular(project + "/out/a.json"));
}

TEST_F(GenerateE2E, RealTaskRoundOneFailsItsAuditAndTheRepairedSkillPassesRoundTwo) {
  std::vector<json> rules = {loopRule("loop-repair", "REAL_TASK_REPAIR attempt 1/2"), loopRule(), executeRule(),
                             auditRule({false, true})};
  scenario(rules);

  RunResult r = box.Run(args({"--no-brainstorm-probe", "--real-task-workdir", project, "--verbose"}), options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 5}, {"loop-repair", 1}, {"execute", 2}, {"audit", 2}}));

  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_FALSE(m->contains("failed_steps"));
  EXPECT_FALSE(m->contains("brainstorm_probe"));
  const std::vector<std::string> steps = {
      "create",         "loop-start",          "loop-run",          "final-validate",       "final-test",
      "final-verify",   "skill-loop-init",     "real-task-detect",  "real-task-execute-1",  "real-task-audit-1!",
      "real-task-feedback-1", "loop-run",      "final-validate",    "final-test",           "final-verify",
      "real-task-execute-2",  "real-task-audit-2", "real-task-summary"};
  EXPECT_EQ(stepList(*m), steps);

  // The verbose step list shows every step with its own mark and output.
  std::string list = "\nStep details:\n";
  for (const auto& s : steps) list += std::string("  ") + (s.ends_with("!") ? "✗ " + s.substr(0, s.size() - 1) : "✓ " + s) + "\n";
  std::string marks;
  for (const auto& line : Lines(r.out)) {
    if (line.starts_with("  ✓ ") || line.starts_with("  ✗ ")) marks += line + "\n";
  }
  EXPECT_EQ("\nStep details:\n" + marks, list + "  ✓ skill demo generated via OMC pipeline\n");
  EXPECT_TRUE(contains(r.out, "\n    selected=" + project + " confidence=1.00 reason=explicit real task workdir\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\n    REAL_TASK_REPAIR attempt 1/2\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(success("✓ skill demo generated via OMC pipeline", skillDir()))) << r.out;
  // --verbose names the log at once, before the banner, and again at the end.
  EXPECT_TRUE(r.err.starts_with("Generation log: " + logPath() + "\n")) << r.err;
  expectLogNote(r);

  const std::string root = project + "/.tarnwick/real-task/demo";
  auto rounds = base::json::Parse(ReadFile(root + "/rounds.json").value_or("null"));
  ASSERT_TRUE(rounds && rounds->is_array());
  EXPECT_EQ(rounds->size(), 2u);
  EXPECT_TRUE(base::IsDir(root + "/runs/01"));
  EXPECT_TRUE(base::IsDir(root + "/runs/02"));
}

// The run's settings reach the stages: the loop state directory (where the
// real-task repair must find the generation loop), the round budget, the
// time limits and the shell switch.
TEST_F(GenerateE2E, SettingsReachTheRealTaskRepairAndTheManifest) {
  scenario({loopRule("loop-repair", "REAL_TASK_REPAIR attempt 1/1"), loopRule(), executeRule(), auditRule({false, true})});
  const std::string loops = box.Root() + "/loops";
  RunResult r = generate({"--no-brainstorm-probe", "--loop-state-dir", loops, "--real-task-workdir", project,
                          "--real-task-rounds", "2", "--real-task-timeout", "5", "--timeout", "7",
                          "--no-real-task-bash"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 5}, {"loop-repair", 1}, {"execute", 2}, {"audit", 2}}));
  // The repair re-opened the generation loop; it started none of its own.
  EXPECT_EQ(base::ReadDirNames(loops).value_or(std::vector<std::string>{}), (std::vector<std::string>{"gen-demo"}));
  EXPECT_FALSE(base::Exists(skillDir() + "/.claude/loops"));
  for (const auto& c : calls()) {
    if (c["kind"] != "execute") continue;
    std::vector<std::string> argv = c["argv"].get<std::vector<std::string>>();
    auto at = std::find(argv.begin(), argv.end(), "--tools");
    ASSERT_NE(at, argv.end());
    ASSERT_NE(at + 1, argv.end());
    EXPECT_EQ(*(at + 1), "Read,Write,Glob,Grep,LS,Edit");
  }
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["timeout_seconds"], 420);
  EXPECT_EQ((*m)["real_task"], (json{{"enabled", true},
                                     {"invocation_workdir", project},
                                     {"workdir", project},
                                     {"max_rounds", 2},
                                     {"timeout_seconds", 300},
                                     {"allow_bash", false},
                                     {"allow_edits", true}}));
  std::vector<json> events = logEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["fields"]["loop_state_dir"], loops);
  EXPECT_EQ(events.front()["fields"]["timeout_seconds"], 420);
}

// --- 2. The Superpowers mode (--no-omc) --------------------------------------------

class SuperpowersE2E : public GenerateE2E {
 protected:
  // The first execute phase breaks the smoke check; a gate repair, which
  // sees the gate feedback, restores the scaffold's entry point.
  void brokenThenRepaired() {
    RunResult ref = box.Run({"create", "ref", "--path", box.Root()}, options());
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string good = ReadFile(box.Root() + "/ref/scripts/run.py").value_or("");
    ASSERT_FALSE(good.empty());
    scenario({loopRule("loop-repair", "Current phase: execute.*FINAL_GATE_REPAIR attempt 1/4",
                       {{"scripts/run.py", good}}),
              loopRule("loop-execute", "Current phase: execute", {{"scripts/run.py", kBrokenRun}}), loopRule()});
  }
};

TEST_F(SuperpowersE2E, OneGateRepairMakesTheRunPass) {
  brokenThenRepaired();
  RunResult r = generate({"--no-omc", "--no-brainstorm-probe", "--no-real-task"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner("demo", "Superpowers workflow", kSuperpowersBanner) + "\n" +
                       success("✓ skill demo generated via Superpowers", skillDir()));
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 4}, {"loop-execute", 1}, {"loop-repair", 1}}));
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "superpowers");
  EXPECT_FALSE(m->contains("omc_enabled"));
  EXPECT_FALSE(m->contains("real_task"));
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"create", "loop-start", "loop-run", "final-repair-1", "loop-run",
                                                    "final-validate", "final-test", "final-verify",
                                                    "skill-loop-init"}));
  const std::string first = calls()[0]["stdin"].get<std::string>();
  EXPECT_TRUE(contains(first, "Phase guidance (Superpowers-enhanced):"));
  EXPECT_FALSE(contains(first, "Phase guidance (OMC-enhanced):"));
}

TEST_F(SuperpowersE2E, NoRepairBudgetLeavesTheGateFailedAndTheRunIncomplete) {
  brokenThenRepaired();
  RunResult r = generate({"--no-omc", "--no-brainstorm-probe", "--final-gate-repair-cycles", "-1"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner("demo", "Superpowers workflow", kSuperpowersBanner) + "\n" + failedSteps({"final-verify"}) +
                       "\nSkill directory: " + skillDir() +
                       "\nThe Superpowers loop did not complete successfully. Check the loop state for details.\n");
  EXPECT_TRUE(contains(r.err, "Error: superpowers loop incomplete\n")) << r.err;
  EXPECT_EQ(testsupport::LastLine(r.err), "superpowers loop incomplete");
  expectLogNote(r);
  EXPECT_EQ(kinds().count("loop-repair"), 0u);
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["passed"], false);
  EXPECT_EQ((*m)["failed_steps"], json({"final-verify"}));
  // The kit is still set up, and the real-task stage skips itself.
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"create", "loop-start", "loop-run", "final-validate", "final-test",
                                                    "final-verify!", "skill-loop-init", "real-task-skip"}));
  std::vector<json> events = logEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "generate.finish");
  EXPECT_EQ(events.back()["message"], "generation finished with failed steps");
  EXPECT_EQ(events.back()["fields"]["failed_steps"], json({"final-verify"}));
}

// --- 3. The legacy mode (--no-superpowers) ---------------------------------------------

TEST_F(GenerateE2E, LegacyRunsClaudeOnceAndPassesItsGates) {
  scenario({legacyRule()});
  RunResult r = generate({"--no-superpowers", "--no-real-task", "--claude-bin", kStandin});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner("demo", "Legacy (linear)", "\n") + success("✓ skill demo generated and verified", skillDir()));
  // The legacy mode shows no progress display.
  EXPECT_FALSE(contains(r.err, "  → [")) << r.err;
  std::vector<json> c = calls();
  ASSERT_EQ(c.size(), 1u);
  std::vector<std::string> argv = c[0]["argv"].get<std::vector<std::string>>();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], "-p");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions"), argv.end());
  for (const char* tool : {"Read(*)", "Write(*)", "Edit(*)", "Glob(*)", "Grep(*)", "LS(*)"}) {
    EXPECT_NE(std::find(argv.begin(), argv.end(), tool), argv.end()) << tool;
  }
  EXPECT_EQ(c[0]["cwd"], skillDir());
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "legacy");
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_EQ((*m)["timeout_seconds"], 900);
  EXPECT_EQ((*m)["claude_bin"], kStandin);
  EXPECT_EQ((*m)["prompt_hash"], base::Sha256Hex(promptOf(c[0])));
  EXPECT_EQ(stepList(*m),
            (std::vector<std::string>{"create", "claude", "validate", "test", "verify", "skill-loop-init"}));
}

// The legacy mode starts no generation loop: it takes the names `create`
// takes, letters of any script included.
TEST_F(GenerateE2E, LegacyTakesANameInAnyScript) {
  const std::string name = "转换器";
  scenario({legacyRule()});
  RunResult r = generate({"--no-superpowers", "--no-real-task", "--claude-bin", kStandin}, name);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner(name, "Legacy (linear)", "\n") + success("✓ skill " + name + " generated and verified",
                                                                    skillDir(name)));
  auto m = manifest(name);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["skill_name"], name);
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_TRUE(contains(ReadFile(skillDir(name) + "/SKILL.md").value_or(""), "\nname: " + name + "\n"));
}

TEST_F(GenerateE2E, LegacySkipVerifyAndAFailingClaude) {
  struct Case {
    std::string name;
    json response;
    std::vector<std::string> flags;
    int status;
    std::vector<std::string> steps;
    std::string outTail;
    std::string error;
  };
  const Case cases[] = {
      {"skipped", json::object(), {"--skip-verify"}, 0, {"create", "claude"}, "", ""},
      {"broken",
       {{"stdout", "partial\n"}, {"stderr", "standin: boom\n"}, {"exit", 2}},
       {},
       1,
       {"create", "claude!"},
       failedSteps({"claude"}) + "\nSkill directory: ",
       "generate failed at step above"},
  };
  for (const auto& c : cases) {
    newRecords();
    scenario({legacyRule(c.response)});
    std::vector<std::string> flags = {"--no-superpowers", "--no-real-task"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    RunResult r = generate(flags, c.name);
    ASSERT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    expectCallsSound(r);
    EXPECT_EQ(calls().size(), 1u) << c.name;
    const std::string head = banner(c.name, "Legacy (linear)", "\n");
    if (c.error.empty()) {
      EXPECT_EQ(r.out, head + success("✓ skill " + c.name + " generated and verified", skillDir(c.name))) << c.name;
    } else {
      EXPECT_EQ(r.out, head + c.outTail + skillDir(c.name) + "\n") << c.name;
      EXPECT_TRUE(contains(r.err, "Error: " + c.error + "\n")) << r.err;
      EXPECT_EQ(testsupport::LastLine(r.err), c.error) << r.err;
    }
    auto m = manifest(c.name);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(stepList(*m), c.steps) << c.name;
  }
}

// --- Key values -------------------------------------------------------------------

// Values of the key variables and of an env entry of ~/.claude/settings.json,
// and the options of a run that has them set.
const std::vector<std::string> kKeys = {"sk-ant-api03-e2e-0123456789", "auth-token-e2e-4567",
                                        "tok-settings-e2e-89ab"};

class KeysE2E : public GenerateE2E {
 protected:
  KeysE2E() {
    testsupport::WriteTree(box.Home() + "/.claude",
                           {{"settings.json", R"({"env":{"PROXY_TOKEN":")" + kKeys[2] + "\"}}"}});
  }
  RunOptions keyed() const {
    RunOptions o = options();
    std::erase_if(o.unset, [](const std::string& n) { return n.starts_with("ANTHROPIC_"); });
    o.env["ANTHROPIC_API_KEY"] = kKeys[0];
    o.env["ANTHROPIC_AUTH_TOKEN"] = kKeys[1];
    return o;
  }
  // Every key value somewhere in text.
  static std::string allKeys(const std::string& glue) { return kKeys[0] + glue + kKeys[1] + glue + kKeys[2]; }
  void expectNoKey(const std::string& text, const std::string& what) const {
    for (const auto& k : kKeys) EXPECT_EQ(text.find(k), std::string::npos) << what << ":\n" << text;
  }
  void expectNoKeyInAnyPrompt() const {
    for (const auto& c : calls()) expectNoKey(c["stdin"].get<std::string>(), "prompt of call " + c["call"].dump());
  }
};

// A verbose legacy run shows claude's output in its step list and the
// description in its banner; a failing one shows the failed step's output.
// Neither shows a key value.
TEST_F(KeysE2E, AVerboseGeneratePrintsNoKeyValue) {
  const std::string desc = kDesc + " with token " + kKeys[0];
  struct Case {
    std::string name;
    json response;
    int status;
  };
  const Case cases[] = {
      {"passes", {{"stdout", "used " + allKeys(" and ") + "\n"}, {"stderr", "auth " + kKeys[1] + "\n"}}, 0},
      {"fails", {{"stdout", "partial " + kKeys[2] + "\n"}, {"stderr", "401 for " + allKeys(", ") + "\n"}, {"exit", 2}},
       1},
  };
  for (const auto& c : cases) {
    newRecords();
    scenario({legacyRule(c.response)});
    RunResult r = box.Run({"--verbose", "generate", c.name, "--desc", desc, "--skills-dir", skills, "--no-superpowers",
                           "--no-real-task", "--claude-bin", kStandin},
                          keyed());
    ASSERT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    expectCallsSound(r);
    expectNoKey(r.out, c.name + " stdout");
    expectNoKey(r.err, c.name + " stderr");
    EXPECT_TRUE(contains(r.out, "  Description: " + kDesc + " with token [redacted]\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  " + std::string(c.status == 0 ? "✓" : "✗") + " claude\n    ")) << r.out;
    EXPECT_TRUE(contains(r.out, c.status == 0 ? "    used [redacted] and [redacted] and [redacted]\n"
                                              : "    401 for [redacted], [redacted], [redacted]\n"))
        << r.out;
  }
}

// A key typed into --desc reaches claude masked, and generation.json hashes
// the prompt as it was sent and kept: the legacy prompt claude got, the
// loop's goal in state.json. Their hash is that of no text stored anywhere
// when the raw description is hashed.
TEST_F(KeysE2E, TheManifestHashesThePromptAsItWasSentMasked) {
  const std::string desc = kDesc + " with token " + kKeys[0];
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    json rule;
    bool loop;  // the goal is kept in the loop's state
  };
  const Case cases[] = {
      {"legacy", {"--no-superpowers", "--no-real-task", "--claude-bin", kStandin}, legacyRule(), false},
      {"omc", {"--no-brainstorm-probe", "--no-real-task"}, loopRule(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newRecords();
    scenario({c.rule});
    std::vector<std::string> a = args(c.flags, c.name);
    a[3] = desc;
    RunResult r = box.Run(a, keyed());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectCallsSound(r);
    std::string sent;
    if (c.loop) {
      auto state = base::json::Parse(
          ReadFile(skillDir(c.name) + "/.claude/loops/gen-" + c.name + "/state.json").value_or("null"));
      ASSERT_TRUE(state && state->is_object());
      sent = (*state)["goal"].get<std::string>();
    } else {
      ASSERT_EQ(calls().size(), 1u);
      sent = promptOf(calls()[0]);
    }
    EXPECT_TRUE(contains(sent, " with token [redacted]")) << sent;
    expectNoKey(sent, "the prompt");
    auto m = manifest(c.name);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)["prompt_hash"], base::Sha256Hex(sent));
  }
}

// claude's answers holding key values — the probe's, the critic's (and the
// invalid one its repair prompt quotes), the real-task run's streams and
// result file, the auditor's — and a key typed into --desc leave them in no
// file the run writes under the skills or the project directory, and in no
// prompt.
TEST_F(KeysE2E, AnswersHoldingKeyValuesLeaveThemInNoFileAndNoPrompt) {
  std::vector<json> rules = {probeRule("implementer", {"token " + kKeys[0] + " works"}, json::array()),
                             probeRule("tester", {"found " + kKeys[1]}, {"is " + kKeys[2] + " the proxy?"})};
  rules.push_back(loopRule());
  rules.push_back({{"name", "contract"},
                   {"opening", kCriticOpening},
                   {"prompt", "(?m)^Contract negotiation for skill: "},
                   {"stdout", "accepted: true\ncontract:\n  - id: auth\n    category: quality\n    check: never log " +
                                  kKeys[0] + "\n"}});
  json repair = diffReport(0.9, "solid skill, saw " + kKeys[1]);
  repair["name"] = "repair";
  repair["opening"] = kCriticOpening;
  repair["prompt"] = "<invalid_diff_report>";
  rules.push_back(repair);
  rules.push_back(evaluateRule({{{"stdout", "not json: " + allKeys(" ")}}}));
  json execute = executeRule();
  execute["files"] = {{"out/a.json", "[{\"token\": \"" + kKeys[2] + "\"}]\n"}};
  execute["stderr"] = "auth with " + allKeys(" ") + "\n";
  rules.push_back(execute);
  json audit = auditRule({true});
  audit["responses"][0]["stdout"] = json({{"schema", "tarnwick.real-task-report/v1"},
                                          {"passed", true},
                                          {"score", 0.9},
                                          {"summary", "rows converted, token " + kKeys[0] + " seen"}})
                                        .dump();
  audit["responses"][0]["stderr"] = kKeys[1] + "\n";
  rules.push_back(audit);
  scenario(rules);

  std::vector<std::string> a = args({"--adversarial", "--real-task-workdir", project});
  a[3] = kDesc + " signed with " + kKeys[0];
  RunResult r = box.Run(a, keyed());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"probe-implementer", 1},
                                                 {"probe-tester", 1},
                                                 {"loop", 5},
                                                 {"contract", 1},
                                                 {"evaluate", 1},
                                                 {"repair", 1},
                                                 {"execute", 1},
                                                 {"audit", 1}}));
  expectNoKeyInAnyPrompt();
  const std::string round = project + "/.tarnwick/real-task/demo/runs/01";
  for (const std::string& f :
       {skillDir() + "/.tarnwick/brainstorm/probe.json", skillDir() + "/.adversarial/response.txt",
        skillDir() + "/.adversarial/diff-report.json", round + "/audit-prompt.txt", round + "/execution-stderr.txt",
        round + "/execution-prompt.txt", skillDir() + "/.tarnwick/generation.json"}) {
    EXPECT_TRUE(contains(ReadFile(f).value_or(""), "[redacted]")) << f;
  }
  EXPECT_EQ(testsupport::FilesHolding(skills, kKeys), std::vector<std::string>{});
  // The project holds the key only in the file claude itself wrote there.
  EXPECT_EQ(testsupport::FilesHolding(project, kKeys), std::vector<std::string>{"out/a.json"});
}

// --- 4. The test-driven mode (--test-skill) --------------------------------------------

class TestSkillE2E : public GenerateE2E {
 protected:
  std::string goodRun() {
    RunResult ref = box.Run({"create", "ref", "--path", box.Root()}, options());
    EXPECT_EQ(ref.status, 0) << ref.err;
    return ReadFile(box.Root() + "/ref/scripts/run.py").value_or("");
  }
};

TEST_F(TestSkillE2E, QAFailsInCycleOneAndPassesInCycleTwo) {
  const std::string good = goodRun();
  ASSERT_FALSE(good.empty());
  scenario({qaRule("qa-fixed", "=== 前几轮的错误反馈 ===", {{"scripts/run.py", good}}),
            qaRule("qa-broken", "=== 测试驱动开发模式 ===", {{"scripts/run.py", kBrokenRun}}), testSkillRule()});
  RunResult r = generate({"--test-skill", "--no-real-task", "--claude-bin", kStandin});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner("demo", "Test-Driven (100:10:1)", kTestBanner) + "\n" +
                       success("+ skill demo generated (test-driven)", skillDir(), "  + test skill: demo-test\n"));
  EXPECT_FALSE(contains(r.out, "STANDIN-QA-NOISE"));
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"test-skill", 1}, {"qa-broken", 1}, {"qa-fixed", 1}}));
  std::vector<json> c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0]["cwd"], skillDir("demo-test"));
  EXPECT_TRUE(contains(c[2]["stdin"].get<std::string>(), "轮次 1 错误："));
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "test-skill");
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_EQ((*m)["test_skill"], "demo-test");
  EXPECT_EQ((*m)["qa_cycles"], 5);
  EXPECT_EQ((*m)["early_exit"], 3);
  // The hashed prompt is the first QA cycle's as built, with the line feed
  // that ends its last line (claude gets it trimmed).
  EXPECT_EQ((*m)["prompt_hash"], base::Sha256Hex(promptOf(c[1]) + "\n"));
  EXPECT_EQ(stepList(*m),
            (std::vector<std::string>{"test-skill-create", "test-skill-implement", "test-skill-validate",
                                      "test-skill-test", "test-skill-complete", "main-skill-create",
                                      "qa-cycle-1-implement", "qa-cycle-1-verify!", "qa-cycle-2-implement",
                                      "qa-cycle-2-verify", "qa-passed", "main-skill-complete", "final-validate",
                                      "final-test", "final-verify", "skill-loop-init"}));
  EXPECT_TRUE(contains(r.err, "\n  → [ QA 循环    ]\n")) << r.err;
  EXPECT_TRUE(base::IsRegular(skillDir("demo-test") + "/SKILL.md"));
}

TEST_F(TestSkillE2E, TheSameFailureEveryCycleEndsEarlyAndFailsTheRun) {
  scenario({qaRule("qa-broken", "=== 测试驱动开发模式 ===", {{"scripts/run.py", kBrokenRun}}), testSkillRule()});
  RunResult r = generate({"--test-skill", "--no-real-task", "--claude-bin", kStandin});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  expectCallsSound(r);
  // Three equal signatures: the early exit at cycle 3 of 5.
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"test-skill", 1}, {"qa-broken", 3}}));
  const std::vector<std::string> failed = {"qa-cycle-1-verify", "qa-cycle-2-verify", "qa-cycle-3-verify",
                                           "qa-early-exit",     "main-skill-complete", "final-verify"};
  EXPECT_EQ(r.out, banner("demo", "Test-Driven (100:10:1)", kTestBanner) + "\n" + failedSteps(failed) +
                       "\nSkill directory: " + skillDir() + "\nTest-driven generation did not complete successfully.\n");
  EXPECT_TRUE(contains(r.err, "Error: test-driven generate incomplete\n")) << r.err;
  EXPECT_EQ(testsupport::LastLine(r.err), "test-driven generate incomplete");
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["passed"], false);
  EXPECT_EQ((*m)["failed_steps"], json(failed));
  std::vector<json> events = logEvents();
  auto early = std::find_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "qa.early_exit"; });
  ASSERT_NE(early, events.end());
  EXPECT_EQ((*early)["level"], "error");
  EXPECT_EQ((*early)["fields"]["cycle"], 3);
  EXPECT_EQ((*early)["fields"]["threshold"], 3);
}

// A smoke-failing entry point whose check details name the file it wrote in
// verify's fresh workspace.
const std::string kWrongRun =
    "import argparse, pathlib\n"
    "p = argparse.ArgumentParser()\np.add_argument('--input-dir')\np.add_argument('--output-dir')\n"
    "out = pathlib.Path(p.parse_args().output_dir)\nout.mkdir(parents=True, exist_ok=True)\n"
    "(out / 'result.txt').write_text('nothing\\n')\n";

// Each verification runs in another random workspace, which the failing
// check names: the signatures still match, and the run ends at the threshold.
TEST_F(TestSkillE2E, TheSameFailureInFreshWorkspacesEndsEarly) {
  scenario({qaRule("qa-wrong", "=== 测试驱动开发模式 ===", {{"scripts/run.py", kWrongRun}}), testSkillRule()});
  RunResult r = generate({"--test-skill", "--no-real-task", "--early-exit", "2", "--claude-bin", kStandin});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"test-skill", 1}, {"qa-wrong", 2}}));
  std::vector<json> events = logEvents();
  auto early = std::find_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "qa.early_exit"; });
  ASSERT_NE(early, events.end());
  EXPECT_EQ((*early)["fields"]["cycle"], 2);
  const std::string sig = (*early)["fields"]["error_sig"].get<std::string>();
  EXPECT_TRUE(contains(sig, "in <workspace>/output/result.txt")) << sig;
  EXPECT_FALSE(contains(sig, "tarnwick-verify-")) << sig;
  EXPECT_EQ((*early)["fields"]["last_errors"], json({sig}));
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  const std::vector<std::string> steps = stepList(*m);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "qa-early-exit!"), steps.end());
}

// --force removes both skills only once claude is found: a run that cannot
// start loses neither.
TEST_F(TestSkillE2E, ForceWithoutClaudeKeepsBothSkills) {
  scenario({testSkillRule()});
  for (const std::string& dir : {skillDir(), skillDir("demo-test")}) {
    testsupport::WriteTree(dir, {{"SKILL.md", "# mine\n"}, {"notes/keep.txt", "keep"}});
  }
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string path, error;
  } cases[] = {
      {"missing --claude-bin", {"--claude-bin", box.Root() + "/nowhere/claude"}, "",
       "find claude binary \"" + box.Root() + "/nowhere/claude\": "},
      {"no claude on PATH", {}, box.Root() + "/empty-bin", "claude CLI not found in PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"--test-skill", "--force", "--no-real-task"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    RunOptions o = options();
    if (!c.path.empty()) o.env["PATH"] = c.path;
    RunResult r = box.Run(args(flags), o);
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Error: test-driven generate failed: " + c.error)) << r.err;
    EXPECT_FALSE(contains(r.err, "(--force)")) << r.err;
    for (const std::string& dir : {skillDir(), skillDir("demo-test")}) {
      EXPECT_EQ(ReadFile(dir + "/SKILL.md"), "# mine\n") << dir;
      EXPECT_EQ(ReadFile(dir + "/notes/keep.txt"), "keep") << dir;
    }
  }
  EXPECT_TRUE(calls().empty());
}

// --- 5. The adversarial mode --------------------------------------------------------------

TEST_F(GenerateE2E, AdversarialContractAcceptedAndReviewPassedThenTheRealTask) {
  scenario({loopRule(), contractRule(), evaluateRule({diffReport(0.9, "solid skill")}), executeRule(),
            auditRule({true})});
  RunResult r = generate({"--adversarial", "--no-brainstorm-probe", "--real-task-workdir", project});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_TRUE(r.out.starts_with(banner("demo", "OMC pipeline + adversarial evaluator", kAdversarialBanner))) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n" + success("✓ skill demo generated and adversarially reviewed", skillDir())))
      << r.out;
  EXPECT_EQ(kinds(),
            (std::map<std::string, int>{{"loop", 5}, {"contract", 1}, {"evaluate", 1}, {"execute", 1}, {"audit", 1}}));
  // The review comes before the real-task trial.
  std::vector<std::string> order;
  for (const auto& c : calls()) {
    if (c["kind"] != "loop") order.push_back(c["kind"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"contract", "evaluate", "execute", "audit"}));

  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "adversarial");
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_EQ((*m)["real_task"]["workdir"], project);
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"create", "loop-start", "loop-run", "final-validate", "final-test",
                                                    "final-verify", "skill-loop-init", "adversarial-contract",
                                                    "adversarial-evaluate", "real-task-detect",
                                                    "real-task-execute-1", "real-task-audit-1",
                                                    "real-task-summary"}));
  auto report = base::json::Parse(ReadFile(skillDir() + "/.adversarial/diff-report.json").value_or("null"));
  ASSERT_TRUE(report && report->is_object());
  EXPECT_DOUBLE_EQ((*report)["score"].get<double>(), 0.9);
  EXPECT_TRUE(base::IsRegular(skillDir() + "/.adversarial/contract.json"));

  // The base run ends once as the OMC pipeline, the whole run as adversarial.
  std::vector<std::string> finishes;
  std::map<std::string, std::string> outputs;
  for (const auto& e : logEvents()) {
    if (e["event"] == "generate.finish") finishes.push_back(e["fields"]["mode"].get<std::string>());
    if (e["event"] == "step.finish" && e["fields"].contains("output")) {
      outputs[e["fields"]["step"].get<std::string>()] = e["fields"]["output"].get<std::string>();
    }
  }
  EXPECT_EQ(finishes, (std::vector<std::string>{"omc-pipeline", "adversarial"}));
  EXPECT_EQ(logEvents().back()["event"], "generate.finish");
  EXPECT_EQ(outputs["adversarial-contract"], "accepted=true rounds=1 assertions=2");
  EXPECT_EQ(outputs["adversarial-evaluate"], "score=0.90 diffs=0 (critical=0 warning=0 info=0): solid skill");
}

// An evaluator that cannot answer: a non-strict run still passes but says on
// standard error that the review is incomplete; a strict one fails.
TEST_F(GenerateE2E, AdversarialEvaluatorFailureIsSoftUnlessRequired) {
  const std::string soft = "adversarial evaluation incomplete after deterministic gates passed: ";
  for (bool strict : {false, true}) {
    newRecords();
    const std::string name = strict ? "strict" : "lenient";
    scenario({loopRule(), contractRule(),
              evaluateRule({{{"stdout", ""}, {"stderr", "standin: critic offline\n"}, {"exit", 1}}})});
    std::vector<std::string> flags = {"--adversarial", "--no-brainstorm-probe", "--no-real-task"};
    if (strict) flags.push_back("--adversarial-required");
    RunResult r = generate(flags, name);
    expectCallsSound(r);
    EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 5}, {"contract", 1}, {"evaluate", 1}})) << name;
    auto m = manifest(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ((*m)["mode"], "adversarial") << name;
    std::vector<std::string> steps = stepList(*m);
    ASSERT_FALSE(steps.empty()) << name;
    if (!strict) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, soft)) << r.err;
      EXPECT_TRUE(r.out.ends_with("\n" + success("✓ skill lenient generated and adversarially reviewed",
                                                  skillDir(name))))
          << r.out;
      EXPECT_EQ(steps.back(), "adversarial-evaluate");
      EXPECT_EQ((*m)["passed"], true);
    } else {
      ASSERT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, "Error: adversarial generate failed: adversarial evaluation failed: ")) << r.err;
      EXPECT_EQ(steps.back(), "adversarial-evaluate!");
      EXPECT_EQ((*m)["passed"], false);
      EXPECT_TRUE(contains(r.out, "\nSkill directory: " + skillDir(name) + "\n")) << r.out;
    }
  }
}

TEST_F(GenerateE2E, AdversarialEvaluationFailsOnceAndPassesAfterTheRepair) {
  scenario({loopRule("loop-repair", "ADVERSARIAL_REPAIR attempt 1/4"), loopRule(), contractRule(),
            evaluateRule({diffReport(0.4, "weak skill"), diffReport(0.9, "solid skill")})});
  RunResult r = generate({"--adversarial", "--no-brainstorm-probe", "--no-real-task"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 5}, {"loop-repair", 1}, {"contract", 1}, {"evaluate", 2}}));
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "adversarial");
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_FALSE(m->contains("real_task"));
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"create", "loop-start", "loop-run", "final-validate", "final-test",
                                                    "final-verify", "skill-loop-init", "adversarial-contract",
                                                    "adversarial-repair-1", "loop-run", "final-validate",
                                                    "final-test", "final-verify", "adversarial-evaluate"}));
  EXPECT_TRUE(r.out.ends_with("\n" + success("✓ skill demo generated and adversarially reviewed", skillDir())));
}

TEST_F(GenerateE2E, NoAdversarialCancelsAdversarial) {
  scenario({loopRule()});
  RunResult r = generate({"--adversarial", "--no-adversarial", "--no-brainstorm-probe", "--no-real-task"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner("demo", "OMC pipeline (default)", kOMCBanner) + "\n" +
                       success("✓ skill demo generated via OMC pipeline", skillDir()));
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 5}}));
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "omc-pipeline");
  EXPECT_FALSE(base::Exists(skillDir() + "/.adversarial"));
}

// A name that holds a secret's value: claude is shown the loop id masked
// ("gen-[redacted]-reset"), answers with it as the stand-in does, and the loop
// runs through all its phases to the gates.
TEST_F(GenerateE2E, ANameHoldingASecretRunsItsLoopToTheEnd) {
  scenario({loopRule()});
  RunOptions o = options();
  o.env["DB_PASSWORD"] = "changeme";
  RunResult r = box.Run(args({"--no-brainstorm-probe", "--no-real-task"}, "changeme-reset"), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_EQ(r.out, banner("[redacted]-reset", "OMC pipeline (default)", kOMCBanner) + "\n" +
                       success("✓ skill [redacted]-reset generated via OMC pipeline",
                               skills + "/[redacted]-reset"));
  EXPECT_FALSE(contains(r.out, "changeme")) << r.out;
  // The status lines (the loop id, the run log's path) are masked too.
  EXPECT_TRUE(contains(r.err, "gen-[redacted]-reset")) << r.err;
  EXPECT_FALSE(contains(r.err, "changeme")) << r.err;
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 5}}));
  for (const auto& c : calls()) {
    EXPECT_TRUE(contains(c["stdin"].get<std::string>(), "\"loop_id\" MUST be exactly \"gen-[redacted]-reset\""));
  }
  auto state = base::json::Parse(
      ReadFile(skillDir("changeme-reset") + "/.claude/loops/gen-changeme-reset/state.json").value_or("null"));
  ASSERT_TRUE(state && state->is_object());
  EXPECT_EQ((*state)["status"], "completed");
  auto m = manifest("changeme-reset");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["passed"], true);
}

// --- 6. Failures --------------------------------------------------------------------

TEST_F(GenerateE2E, LoopThatNeverCompletesEndsBeforeTheGates) {
  scenario({loopRule()});
  RunResult r = generate({"--no-brainstorm-probe", "--max-iterations", "2"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  expectCallsSound(r);
  const std::string msg = "generate failed: base generation loop did not complete; skipping final gates";
  EXPECT_EQ(r.out, banner("demo", "OMC pipeline (default)", kOMCBanner) + "\n\nSkill directory: " + skillDir() + "\n");
  EXPECT_TRUE(contains(r.err, "Error: " + msg + "\n")) << r.err;
  EXPECT_EQ(testsupport::LastLine(r.err), msg);
  expectLogNote(r);
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 2}}));
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["passed"], false);
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"create", "loop-start", "loop-run!"}));
  EXPECT_EQ((*m)["loop_max_iters"], 2);
  std::vector<json> events = logEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "generate.finish");
  EXPECT_EQ(events.back()["fields"]["error"], "base generation loop did not complete; skipping final gates");
}

TEST_F(GenerateE2E, ExistingSkillDirectoryIsRefusedAndLeftAlone) {
  scenario({loopRule()});
  testsupport::WriteTree(skillDir(), {{"mine.txt", "keep"}});
  const std::string msg = base::Sprintf("skill directory already exists: %s\nTo regenerate, first remove it: rm -rf %q",
                                        skillDir(), skillDir());
  // Each mode's error; the legacy one does not carry the pipeline's.
  const std::pair<std::vector<std::string>, std::string> modes[] = {
      {{}, "generate failed: " + msg},
      {{"--no-omc"}, "generate failed: " + msg},
      {{"--no-superpowers"}, "generate failed at step above"},
      {{"--test-skill"}, "test-driven generate failed: " + msg},
      {{"--adversarial"}, "adversarial generate failed: " + msg},
  };
  for (const auto& [mode, error] : modes) {
    RunResult r = generate(mode);
    const std::string line = mode.empty() ? "omc" : mode[0];
    ASSERT_EQ(r.status, 1) << line << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Error: " + error + "\n")) << line << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, "\nSkill directory: " + skillDir() + "\n")) << line << "\n" << r.out;
  }
  EXPECT_TRUE(calls().empty());
  ASSERT_TRUE(base::ReadDirNames(skillDir()));
  EXPECT_EQ(*base::ReadDirNames(skillDir()), (std::vector<std::string>{"mine.txt"}));
  EXPECT_EQ(ReadFile(skillDir() + "/mine.txt"), "keep");
  // No manifest beside the skill either.
  EXPECT_FALSE(base::Exists(skills + "/.tarnwick/generations"));
  // Five runs within a second or two: five logs, none overwritten, each
  // ending with the error (which the legacy mode's message leaves out).
  const std::string logs = skills + "/.tarnwick/logs/generate";
  auto names = base::ReadDirNames(logs);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), 5u);
  for (const auto& n : *names) {
    std::vector<std::string> lines = Lines(ReadFile(logs + "/" + n).value_or(""));
    ASSERT_FALSE(lines.empty()) << n;
    auto last = base::json::Parse(lines.back());
    ASSERT_TRUE(last.has_value()) << n;
    EXPECT_EQ((*last)["event"], "generate.finish") << n;
    EXPECT_EQ((*last)["fields"]["passed"], false) << n;
    EXPECT_EQ((*last)["fields"]["error"], msg) << n;
  }
}

TEST_F(GenerateE2E, FourConcurrentRunsOfOneNameScaffoldOnce) {
  scenario({loopRule()});
  const std::vector<std::string> a = args({"--no-brainstorm-probe", "--no-real-task"}, "alpha");
  // Started together; whatever the timing, exactly one of them may take the
  // name, and the others stop before they write anything.
  std::vector<RunResult> results(4);
  {
    std::vector<std::thread> runs;
    for (size_t i = 0; i < results.size(); ++i) runs.emplace_back([&, i] { results[i] = box.Run(a, options()); });
    for (auto& t : runs) t.join();
  }
  const std::string refused = "Error: generate failed: skill directory already exists: " + skillDir("alpha") + "\n";
  int scaffolded = 0;
  for (const auto& r : results) {
    if (contains(r.err, refused)) {
      EXPECT_EQ(r.status, 1) << r.err;
      continue;
    }
    ++scaffolded;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(scaffolded, 1);
  // The winner's manifest, one loop, nothing of the others beside the skill.
  auto m = manifest("alpha");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(stepList(*m).front(), "create");
  EXPECT_EQ(base::ReadDirNames(skillDir("alpha") + "/.claude/loops").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"gen-alpha"});
  EXPECT_FALSE(base::Exists(skills + "/.tarnwick/generations"));
  for (const auto& n : base::ReadDirNames(skillDir("alpha")).value_or(std::vector<std::string>{})) {
    EXPECT_FALSE(n.starts_with(".create-")) << n;
  }
}

TEST_F(GenerateE2E, ProbeTimeoutEndsTheWorkersWithTheirChildrenAndTheRunGoesOn) {
  json hang = {{"stdout", "thinking\n"}, {"grandchild", true}, {"hang", true}};
  json implementer = probeRule("implementer", {"x"}, json::array());
  json tester = probeRule("tester", {"y"}, json::array());
  for (json* rule : {&implementer, &tester}) {
    rule->erase("stdout");
    for (auto it = hang.begin(); it != hang.end(); ++it) (*rule)[it.key()] = it.value();
  }
  scenario({implementer, tester, loopRule()});
  // A few seconds, not one: on a loaded machine the stand-in may need a
  // second to start and record itself, and a worker ended before that
  // leaves no record to check.
  RunResult r = generate({"--brainstorm-probe-timeout", "3", "--no-real-task"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  int probes = 0;
  for (const auto& c : calls()) {
    if (!c["kind"].get<std::string>().starts_with("probe-")) continue;
    ++probes;
    ASSERT_TRUE(c.contains("grandchild_pid"));
    expectGone(c["pid"].get<int64_t>(), "worker");
    expectGone(c["grandchild_pid"].get<int64_t>(), "grandchild");
  }
  EXPECT_EQ(probes, 2);
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_FALSE(m->contains("brainstorm_probe"));
  std::vector<std::string> steps = stepList(*m);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps[0], "brainstorm-probe-skip");
  EXPECT_EQ(steps[1], "create");
  EXPECT_FALSE(base::Exists(skillDir() + "/.tarnwick/brainstorm"));
  bool warned = false;
  for (const auto& e : logEvents()) {
    if (e["event"] == "step.start" && e["fields"]["step"] == "brainstorm-probe") {
      EXPECT_EQ(e["fields"]["timeout_seconds"], 3);
      EXPECT_EQ(e["fields"]["workers"], 2);
    }
    if (e["event"] == "step.finish" && e["level"] == "warn") {
      warned = true;
      EXPECT_EQ(e["message"], "quick brainstorm probe skipped");
      EXPECT_EQ(e["fields"]["error"], "all brainstorm probe workers errored");
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(contains(r.err, "需求检查已跳过")) << r.err;
}

// --- 7. Questions: only on a terminal ---------------------------------------------------

TEST_F(GenerateE2E, StdinFromDevNullAsksNothing) {
  std::vector<json> rules = probeRules();
  rules.push_back(loopRule());
  scenario(rules);
  RunOptions o = options();
  o.stdinFile = "/dev/null";
  RunResult r = box.Run(args({"--no-real-task"}), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  EXPECT_FALSE(contains(r.err, "Continue with this requirement breakdown?")) << r.err;
  EXPECT_FALSE(contains(r.err, "Quick brainstorm probe")) << r.err;
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["description"], kDesc);
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"brainstorm-probe", "create", "loop-start", "loop-run",
                                                    "final-validate", "final-test", "final-verify",
                                                    "skill-loop-init"}));
}

// The tool with a terminal on standard input (its output in files): types
// each step's input once the step is ready (its question has appeared on
// standard error, say).
struct TerminalRun {
  int status = -1;
  int signal = 0;  // the signal that ended the tool, 0 when it exited
  bool timedOut = false;
  std::string out, err;
};
struct TerminalStep {
  std::function<bool(const std::string& err)> ready;
  std::string input;
};

RunResult asRunResult(const TerminalRun& t) {
  RunResult r;
  r.status = t.status;
  r.timedOut = t.timedOut;
  r.out = t.out;
  r.err = t.err;
  return r;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}
// Types input once text has appeared `times` times on standard error.
TerminalStep answer(const std::string& text, int times, const std::string& input) {
  return {[text, times](const std::string& err) { return occurrences(err, text) >= times; }, input};
}

TerminalRun runOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& dir, const std::string& scratch,
                          const std::vector<TerminalStep>& script) {
  TerminalRun result;
  const std::string outPath = scratch + "/tty-stdout.txt", errPath = scratch + "/tty-stderr.txt";
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return result;
  }
  termios t{};
  ::tcgetattr(slave, &t);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(slave, TCSANOW, &t);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own with the terminal as its controlling one, as in
    // a shell: children that touched it from another process group would
    // be stopped.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(slave, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(slave);
    ::close(master);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int waitStatus = 0;
  bool exited = false;
  auto pump = [&]() {
    char buf[4096];
    while (::read(master, buf, sizeof buf) > 0) {
    }
    if (!exited && ::waitpid(pid, &waitStatus, WNOHANG) == pid) exited = true;
  };
  size_t next = 0;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    pump();
    if (next < script.size()) {
      const TerminalStep& step = script[next];
      if (step.ready(ReadFile(errPath).value_or(""))) {
        EXPECT_EQ(::write(master, step.input.data(), step.input.size()), static_cast<ssize_t>(step.input.size()));
        ++next;
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &waitStatus, 0);
  }
  ::close(master);
  EXPECT_EQ(next, script.size()) << "not every step was taken";
  result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  result.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  result.out = ReadFile(outPath).value_or("");
  result.err = ReadFile(errPath).value_or("");
  return result;
}

TEST_F(GenerateE2E, TerminalReviewAddsTheUsersDetailsToTheDescription) {
  std::vector<json> rules = probeRules();
  rules.push_back(loopRule());
  scenario(rules);
  const std::string question = "Continue with this requirement breakdown? [Y]es / [a]dd details / [n]o: ";
  const std::string details = "Add clarification for the generator: ";
  std::vector<std::string> argv = args({"--no-real-task"});
  argv.insert(argv.begin(), testsupport::kBinary);
  TerminalRun r = runOnTerminal(argv, box.Environment(options()), project, box.Root(),
                                {answer(question, 1, "maybe\n"), answer(question, 2, "A\n"),
                                 answer(details, 1, "  keep the header row  \n")});
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "\nQuick brainstorm probe\n  duration: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "  understanding: rows keep their order\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "  approach: read the header row first\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "  questions:\n    - are quoted commas possible?\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Please enter y, a, or n. You entered \"maybe\".\n\n" + question)) << r.err;
  expectCallsSound(asRunResult(r));

  const std::string extended = kDesc + "\n\n快速 brainstorm probe 后用户补充说明：\nkeep the header row";
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["description"], extended);
  EXPECT_EQ(stepList(*m), (std::vector<std::string>{"brainstorm-probe", "brainstorm-confirm", "create", "loop-start",
                                                    "loop-run", "final-validate", "final-test", "final-verify",
                                                    "skill-loop-init"}));
  auto state = base::json::Parse(ReadFile(skillDir() + "/.claude/loops/gen-demo/state.json").value_or("null"));
  ASSERT_TRUE(state && state->is_object());
  EXPECT_TRUE(contains((*state)["goal"].get<std::string>(), "实现 skill 'demo'：" + extended + "\n"));
}

// Detection that cannot decide asks for the project on a terminal; a
// candidate's number picks it.
TEST_F(GenerateE2E, TerminalWorkdirQuestionTakesACandidateNumber) {
  json undecided = {{"schema", "tarnwick.real-task-detection/v1"},
                    {"selected_workdir", ""},
                    {"confidence", 0.3},
                    {"reason", "two projects look alike"},
                    {"needs_user_input", true},
                    {"question", "which one?"}};
  scenario({loopRule(),
            {{"name", "detect"},
             {"opening", kDetectOpening},
             {"stdout", undecided.dump()}},
            executeRule(), auditRule({true})});
  const std::string question = "请输入真实任务目录路径，输入候选编号，或直接回车跳过真实任务验证：";
  std::vector<std::string> argv = args({"--no-brainstorm-probe"});
  argv.insert(argv.begin(), testsupport::kBinary);
  TerminalRun r = runOnTerminal(argv, box.Environment(options()), project, box.Root(), {answer(question, 1, "1\n")});
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "\n未能自动确认真实任务目录。\n原因：two projects look alike\n候选目录：\n  [1] " +
                                  project + "  (cwd, 可用)\n" + question))
      << r.err;
  expectCallsSound(asRunResult(r));
  EXPECT_EQ(kinds(), (std::map<std::string, int>{{"loop", 5}, {"detect", 1}, {"execute", 1}, {"audit", 1}}));
  std::map<std::string, std::string> outputs;
  for (const auto& e : logEvents()) {
    if (e["event"] == "step.finish" && e["fields"].contains("output")) {
      outputs[e["fields"]["step"].get<std::string>()] = e["fields"]["output"].get<std::string>();
    }
  }
  EXPECT_EQ(outputs["real-task-detect"], "selected=" + project + " confidence=1.00 reason=manual real task workdir");
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["passed"], true);
  EXPECT_EQ((*m)["real_task"]["workdir"], project);
}

// Ctrl-C on the terminal while both probe workers run: the tool ends by the
// interrupt and takes every claude it started, each in a process group of
// its own, with everything they started.
TEST_F(GenerateE2E, CtrlCDuringTheProbeEndsEveryWorkerAndItsChildren) {
  json hang = {{"stdout", "thinking\n"}, {"grandchild", true}, {"hang", true}};
  json implementer = probeRule("implementer", {"x"}, json::array());
  json tester = probeRule("tester", {"y"}, json::array());
  for (json* rule : {&implementer, &tester}) {
    rule->erase("stdout");
    for (auto it = hang.begin(); it != hang.end(); ++it) (*rule)[it.key()] = it.value();
  }
  scenario({implementer, tester});
  // Both workers have recorded themselves with their grandchildren.
  auto bothRunning = [this](const std::string&) {
    int n = 0;
    for (const auto& c : calls()) n += c.contains("grandchild_pid") ? 1 : 0;
    return n == 2;
  };
  std::vector<std::string> argv = args({"--no-real-task"});
  argv.insert(argv.begin(), testsupport::kBinary);
  TerminalRun r = runOnTerminal(argv, box.Environment(options()), project, box.Root(), {{bothRunning, "\x03"}});
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << "\n" << r.err;
  std::vector<json> c = calls();
  ASSERT_EQ(c.size(), 2u);
  for (const auto& call : c) {
    expectGone(call["pid"].get<int64_t>(), "worker");
    expectGone(call["grandchild_pid"].get<int64_t>(), "grandchild");
  }
  EXPECT_FALSE(base::Exists(skillDir()));
  // The probe directory stays after a finished probe, not after an interrupted run.
  EXPECT_EQ(base::ReadDirNames(box.Tmp()).value_or(std::vector<std::string>{"unreadable"}),
            std::vector<std::string>{});
}

// An entry point that, run by `verify` (its output directory lies in a
// verify workspace), writes its pid to the handshake file `running` and never
// ends; run any other way it does what the scaffold's does.
std::string hangingVerifyEntry(const std::string& running) {
  return "import os, sys, time\n"
         "if any('tarnwick-verify-' in a for a in sys.argv):\n"
         "    with open(" + base::Quote(running + ".tmp") + ", 'w') as f:\n"
         "        f.write(str(os.getpid()))\n"
         "    os.rename(" + base::Quote(running + ".tmp") + ", " + base::Quote(running) + ")\n"
         "    while True:\n"
         "        time.sleep(1)\n"
         "out = sys.argv[sys.argv.index('--output-dir') + 1]\n"
         "os.makedirs(out, exist_ok=True)\n"
         "open(os.path.join(out, 'result.txt'), 'w').write('result: ok\\n')\n";
}

// An interrupted legacy run leaves nothing in TMPDIR: not the capture of a
// claude that is still running, and not the workspace of the verify gate it
// runs as a copy of itself, which gets the signal and cleans up before it is
// killed.
TEST_F(GenerateE2E, AnInterruptedLegacyRunLeavesNothingInTmpdir) {
  const std::string running = box.Root() + "/running";
  struct Case {
    std::string name;
    json rule;
    int sig;
  };
  const Case cases[] = {
      {"claude", legacyRule({{"touch", running}, {"hang", true}}), SIGTERM},
      {"verify", legacyRule({{"files", {{"scripts/run.py", hangingVerifyEntry(running)}}}}), SIGTERM},
      {"verify", legacyRule({{"files", {{"scripts/run.py", hangingVerifyEntry(running)}}}}), SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.sig));
    newRecords();
    (void)base::RemoveAll(skillDir());
    (void)base::Remove(running);
    scenario({c.rule});
    testsupport::Background tool(box, args({"--no-superpowers", "--no-real-task", "--claude-bin", kStandin}),
                                 options());
    ASSERT_TRUE(testsupport::WaitForFile(running));
    int64_t entryPid = 0;
    if (c.name == "verify") {
      ASSERT_TRUE(base::IsDir(skillDir()));
      entryPid = std::atoll(ReadFile(running).value_or("0").c_str());
      ASSERT_GT(entryPid, 0);
    }
    ::kill(tool.Pid(), c.sig);
    int status = tool.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    for (const auto& call : calls()) expectGone(call["pid"].get<int64_t>(), "claude");
    if (entryPid > 0) expectGone(entryPid, "entry point");
    EXPECT_EQ(base::ReadDirNames(box.Tmp()).value_or(std::vector<std::string>{"unreadable"}),
              std::vector<std::string>{})
        << "left in TMPDIR";
  }
}

// --- The Chinese display language -----------------------------------------------------

TEST_F(GenerateE2E, ChineseDisplayLanguage) {
  scenario({legacyRule()});
  RunResult r = box.Run(args({"--no-superpowers", "--no-real-task"}), options("zh-CN"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectCallsSound(r);
  const std::string expected = "\n" + kRule + "\n  " + base::Sprintf(zh("generate.banner.skill"), "demo") + "\n  " +
                               base::Sprintf(zh("generate.banner.mode"), zh("generate.mode.legacy")) + "\n" + kRule +
                               "\n  " + base::Sprintf(zh("generate.banner.description"), kDesc) + "\n\n" + "\n" +
                               kRule + "\n  " + base::Sprintf(zh("generate.success.legacy"), "demo") + "\n" + kRule +
                               "\n  " + base::Sprintf(zh("generate.dir"), skillDir()) + "\n\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(zh("generate.banner.skill"), "Generate skill: %s");
  EXPECT_TRUE(contains(r.err, "\n" + base::Sprintf(zh("generate.log.path"), logPath()) + "\n")) << r.err;
  std::vector<json> c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["env"]["TARNWICK_LANG"], "zh-CN");
}

}  // namespace
}  // namespace tarnwick
