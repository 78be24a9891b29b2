// The generate command through the built binary: the parser's refusals, the
// choice of mode seen through its banner, the outcome texts of a run that the
// stand-in claude ends at once, the run log's path notes and the help text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::Lines;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// Every claude call fails at once, so a run ends right after its first call:
// the loop-phase prompt of the loop modes and the direct run of the legacy
// and test-driven modes. Anything else hits the default (status 99).
const char* kFailFast = R"({
  "rules": [
    {"name": "loop-phase", "opening": "^You are executing one phase of a managed autonomous loop\\.",
     "exit": 3, "stderr": "standin: phase refused\n"},
    {"name": "direct-run", "opening": "^你现在在 skill 目录 ", "exit": 3, "stderr": "standin: run refused\n"}
  ],
  "default": {"exit": 99, "stderr": "standin: unrecognised prompt\n"}
})";

const std::string kRule(30, '=');

std::string canonical(const std::string& p) {
  auto c = base::CanonicalPath(p);
  return c ? *c : p;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class GenerateCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    work = canonical(box.Work());
    skills = work + "/skills";
    records = box.Root() + "/calls";
    scenario = box.Root() + "/scenario.json";
    // The stand-in through the real interpreter: the python3 on PATH may be a slow shim.
    standin = box.Root() + "/bin/claude";
    const std::string python = testsupport::RealPython();
    ASSERT_FALSE(python.empty());
    testsupport::WriteTree(box.Root(), {{"bin/claude", "#!/bin/sh\nexec '" + python + "' '" +
                                                           std::string(testsupport::kSourceDir) +
                                                           "/tests/standin/claude' \"$@\"\n"},
                                        {"scenario.json", kFailFast}});
    ASSERT_EQ(::chmod(standin.c_str(), 0755), 0);
  }

  RunOptions Options(const std::string& lang = "en") const {
    RunOptions o;
    o.lang = lang;
    o.env = {{"STANDIN_CLAUDE_SCENARIO", scenario}, {"STANDIN_CLAUDE_RECORD_DIR", records}};
    o.timeout = std::chrono::seconds(90);
    return o;
  }

  // generate <name> with a relative skills directory (made absolute by the
  // command), the stand-in, and neither probe nor real-task stage.
  RunResult Generate(const std::string& name, std::vector<std::string> extra, const std::string& lang = "en") const {
    std::vector<std::string> args = {"generate",     name,       "--desc",          "批量 <CSV> & JSON",
                                     "--skills-dir", "skills",   "--claude-bin",    standin,
                                     "--no-brainstorm-probe",    "--no-real-task"};
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(args, Options(lang));
  }

  // The stand-in's call records; every call must have matched a rule.
  std::vector<base::json::ordered_json> Calls() const {
    std::vector<base::json::ordered_json> out;
    for (const auto& n : base::ReadDirNames(records).value_or(std::vector<std::string>{})) {
      if (!base::HasPrefix(n, "call-") || !base::HasSuffix(n, ".json")) continue;
      auto call = base::json::Parse(base::ReadFile(records + "/" + n).value_or("")).value_or(nullptr);
      EXPECT_TRUE(call.is_object() && call.contains("kind") && call["kind"] != "") << "unrecognised call " << n;
      out.push_back(call);
    }
    return out;
  }

  Sandbox box;
  std::string work, skills, records, scenario, standin;
};

std::string banner(const std::string& name, const std::string& mode, const std::string& tail) {
  return "\n" + kRule + "\n  Generate skill: " + name + "\n  Mode: " + mode + "\n" + kRule +
         "\n  Description: 批量 <CSV> & JSON\n" + tail;
}

TEST_F(GenerateCLI, ArgumentCountIsTheParsersToRefuse) {
  for (const auto& [args, got] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"generate", "--desc", "d", "--skills-dir", "skills"}, 0},
           {{"generate", "a", "b", "--desc", "d", "--skills-dir", "skills"}, 2}}) {
    RunResult r = box.Run(args, Options());
    const std::string message = "accepts 1 arg(s), received " + std::to_string(got);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + message + "\nUsage:\n  tarnwick generate <name> [flags]\n")) << r.err;
    EXPECT_EQ(testsupport::LastLine(r.err), message);
  }
  EXPECT_FALSE(base::Exists(skills));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(GenerateCLI, MissingDescriptionIsRefusedBeforeAnythingIsCreated) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"generate", "demo", "--skills-dir", "skills", "--claude-bin", standin},
           {"generate", "demo", "--claude-bin", standin}}) {
    RunResult r = box.Run(args, Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: required flag(s) \"desc\" not set\nUsage:\n")) << r.err;
    EXPECT_EQ(testsupport::LastLine(r.err), "required flag(s) \"desc\" not set");
  }
  // Neither the run log (under the skills directory, or the default one in
  // the home directory) nor a skill directory.
  EXPECT_FALSE(base::Exists(skills));
  EXPECT_FALSE(base::Exists(box.Home() + "/.claude"));
  EXPECT_TRUE(Calls().empty());
}

// The first matching flag chooses the mode; the banner and the error's
// prefix show which handler ran. A pipeline error prints no step list,
// except in the legacy mode, which lists its steps before its own error.
TEST_F(GenerateCLI, ModeFollowsTheFlagsInOrder) {
  const std::string standard = "\n  Phases: brainstorm -> plan -> execute -> verify -> review\n";
  const std::string omcTail = standard + "  OMC skills: deep-interview, ralplan, skillify, ultraqa, verify\n\n";
  const std::string spTail = standard + "\n";
  const std::string advTail = "\n  Phases: OMC generation -> contract negotiation -> adversarial evaluation\n\n";
  // The fixed text, then what claude last said on its standard error.
  const std::string loopError =
      "superpowers loop failed: loop failed: run claude executor: exit status 3: standin: phase refused";
  struct Case {
    std::vector<std::string> flags;
    std::string mode;
    std::string tail;
    std::string outcome;  // after the banner; {dir} is the skill directory
    std::string error;    // the last line of standard error
  };
  const std::string loopOutcome = "\n\nSkill directory: {dir}\n";
  const std::vector<Case> cases = {
      {{}, "OMC pipeline (default)", omcTail, loopOutcome, "generate failed: " + loopError},
      {{"--adversarial", "--no-adversarial"}, "OMC pipeline (default)", omcTail, loopOutcome,
       "generate failed: " + loopError},
      {{"--adversarial"}, "OMC pipeline + adversarial evaluator", advTail, loopOutcome,
       "adversarial generate failed: " + loopError},
      // No adversarial stage: the error is the plain loop mode's.
      {{"--no-omc", "--adversarial"}, "Superpowers workflow", spTail, loopOutcome, "generate failed: " + loopError},
      {{"--brainstorm-confirm=false", "--no-omc"}, "Superpowers workflow", spTail, loopOutcome,
       "generate failed: " + loopError},
      {{"--test-skill", "--no-superpowers", "--qa-cycles", "7", "--early-exit", "2"},
       "Test-Driven (100:10:1)",
       "  QA cycles: 7  |  Early exit: 2 repeats\n\n  Phase 1: Generate test skill\n"
       "  Phase 2: Generate main skill + QA cycling\n  Phase 3: Final verification\n\n",
       loopOutcome, "test-driven generate failed: test skill generation failed: test skill implementation: exit status 3"},
      {{"--no-superpowers", "--no-omc", "--skip-verify"}, "Legacy (linear)", "\n",
       "\nFailed steps:\n  ✗ claude\n\nSkill directory: {dir}\n", "generate failed at step above"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.flags, std::string_view(" ")));
    const std::string name = "demo" + std::to_string(++n);
    RunResult r = Generate(name, c.flags);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string outcome = base::ReplaceAll(c.outcome, "{dir}", skills + "/" + name);
    EXPECT_EQ(r.out, banner(name, c.mode, c.tail) + outcome);
    EXPECT_EQ(testsupport::LastLine(r.err), c.error) << r.err;
    EXPECT_TRUE(r.err.find("Error: " + c.error + "\nUsage:\n  tarnwick generate <name> [flags]\n") !=
                std::string::npos)
        << r.err;
  }
  EXPECT_EQ(Calls().size(), cases.size());
}

TEST_F(GenerateCLI, ChineseBanner) {
  RunResult r = Generate("demo", {}, "zh-CN");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n" + kRule + "\n  生成 skill：demo\n  模式：OMC 流水线（默认）\n" + kRule +
                       "\n  描述：批量 <CSV> & JSON\n\n"
                       "  阶段：brainstorm -> plan -> execute -> verify -> review\n"
                       "  OMC skills：deep-interview、ralplan、skillify、ultraqa、verify\n\n"
                       "\n\nSkill 目录：" +
                       skills + "/demo\n");
  // The wrapping prefix is fixed English in both languages.
  EXPECT_TRUE(testsupport::LastLine(r.err).starts_with("generate failed: ")) << r.err;
  EXPECT_NE(r.err.find("\n生成日志：" + skills + "/.tarnwick/logs/generate/demo-"), std::string::npos) << r.err;
  Calls();
}

// What claude prints reaches the screen, the step list and the error texts
// with key values masked, in both kinds of run.
TEST_F(GenerateCLI, NoKeyValueIsPrinted) {
  const std::string key = "sk-ant-verbose-key-0001";
  const std::string token = "auth-token-verbose-0002";
  testsupport::WriteTree(box.Root(), {{"keys.json", R"({
    "rules": [
      {"name": "loop-phase", "opening": "^You are executing one phase of a managed autonomous loop\\.",
       "stdout": "using )" + key + R"(\n", "exit": 3, "stderr": "rejected )" + token + R"(\n"},
      {"name": "direct-run", "opening": "^你现在在 skill 目录 ", "stdout": "key )" + key + " token " + token +
                                              R"(\n", "stderr": "note )" + token + R"(\n"}
    ]
  })"}});
  RunOptions o = Options();
  o.env["STANDIN_CLAUDE_SCENARIO"] = box.Root() + "/keys.json";
  o.env["ANTHROPIC_API_KEY"] = key;
  o.env["ANTHROPIC_AUTH_TOKEN"] = token;
  std::vector<std::string> base = {"generate", "--desc", "d", "--skills-dir", "skills", "--claude-bin", standin,
                                   "--no-brainstorm-probe", "--no-real-task", "--verbose"};
  struct Case {
    std::vector<std::string> flags;  // the skill name, then the mode's flags
    int status;
    std::string shows;  // in standard output and error together
  };
  const std::vector<Case> cases = {
      {{"legacy", "--no-superpowers", "--no-omc", "--skip-verify"}, 0, "    key [redacted] token [redacted]\n"},
      {{"loop", "--no-omc"}, 1, "run claude executor: exit status 3: rejected [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    std::vector<std::string> args = base;
    args.insert(args.begin() + 1, c.flags.begin(), c.flags.end());
    RunResult r = box.Run(args, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.shows), std::string::npos) << all;
    EXPECT_EQ(all.find(key), std::string::npos) << all;
    EXPECT_EQ(all.find(token), std::string::npos) << all;
  }
}

// The run log: opened under the skills directory before the banner, named
// at once with --verbose and again in the outcome, and complete when the
// command ends. A relative --skills-dir reaches the log as an absolute path;
// minute and second flags saturate instead of wrapping.
TEST_F(GenerateCLI, RunLogPathIsPrintedTwiceWithVerbose) {
  const std::string huge = "9223372036854775807";
  RunResult r = Generate("Demo_Skill", {"--verbose", "--no-omc", "--timeout", huge, "--brainstorm-probe-timeout",
                                         huge, "--real-task-timeout", huge});
  EXPECT_EQ(r.status, 1);
  const std::string dir = skills + "/.tarnwick/logs/generate";
  auto names = base::ReadDirNames(dir).value_or(std::vector<std::string>{});
  ASSERT_EQ(names.size(), 1u);
  const std::string& file = names[0];
  // demo_skill-YYYYMMDDTHHMMSSZ.jsonl: the name lower-cased
  EXPECT_TRUE(file.starts_with("demo_skill-") && file.ends_with("Z.jsonl") && file.size() == 11 + 16 + 6) << file;
  const std::string path = dir + "/" + file;
  const std::string note = "Generation log: " + path;

  std::vector<std::string> err = Lines(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0], note);  // first, before anything else
  EXPECT_EQ(count(r.err, note + "\n"), 2u) << r.err;
  EXPECT_NE(r.err.find("\n\n" + note + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n" + kRule + "\n  Generate skill: Demo_Skill\n")) << r.out;

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> lines = Lines(testsupport::ReadFile(path).value_or(""));
  ASSERT_GE(lines.size(), 2u);
  auto start = base::json::Parse(lines.front()).value_or(nullptr);
  auto finish = base::json::Parse(lines.back()).value_or(nullptr);
  ASSERT_TRUE(start.is_object() && finish.is_object());
  EXPECT_EQ(start["event"], "generate.start");
  EXPECT_EQ(start["fields"]["skills_dir"], skills);
  EXPECT_EQ(start["fields"]["mode"], "superpowers");
  EXPECT_EQ(start["fields"]["timeout_seconds"], int64_t{9223372036});
  EXPECT_EQ(start["fields"]["brainstorm_probe_timeout_sec"], int64_t{9223372036});
  EXPECT_EQ(finish["event"], "generate.finish");
  EXPECT_EQ(finish["fields"]["passed"], false);

  // Without --verbose only the outcome names the log.
  RunResult quiet = Generate("other", {"--no-omc"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(count(quiet.err, "Generation log: "), 1u) << quiet.err;
  EXPECT_NE(quiet.err.find("\n\nGeneration log: " + dir + "/other-"), std::string::npos) << quiet.err;
  Calls();
}

TEST_F(GenerateCLI, AnUnwritableLogIsReportedAndTheRunGoesOn) {
  // A file where the log directory belongs: the skills directory itself is fine.
  testsupport::WriteTree(skills, {{".tarnwick", "not a directory\n"}});
  RunResult r = Generate("demo", {"--verbose"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> err = Lines(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err[0].starts_with("Warning: generation log unavailable: create log directory: ")) << err[0];
  EXPECT_EQ(r.err.find("Generation log:"), std::string::npos) << r.err;
  // The generation itself ran: banner, scaffold and the first loop tick.
  EXPECT_TRUE(r.out.starts_with(banner("demo", "OMC pipeline (default)", ""))) << r.out;
  EXPECT_TRUE(base::IsDir(skills + "/demo"));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["kind"], "loop-phase");
  EXPECT_EQ(base::ReadFile(skills + "/.tarnwick").value_or(""), "not a directory\n");
}

TEST_F(GenerateCLI, Help) {
  RunResult r = box.Run({"generate", "--help"}, Options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Generate a new skill with the OMC pipeline (default), optional\n"
            "adversarial evaluator, the legacy linear pipeline, the 100:10:1 test-driven\n"
            "mode, or a plain Superpowers loop without OMC.\n"
            "\n"
            "Requires the Claude CLI (claude) to be installed and in PATH.\n"
            "\n"
            "Usage:\n"
            "  tarnwick generate <name> [flags]\n"
            "\n"
            "Examples:\n"
            "  # Default: OMC pipeline\n"
            "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON，支持编码检测\"\n"
            "\n"
            "  # Run fully unattended without pausing after the quick brainstorm probe\n"
            "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON\" --no-brainstorm-confirm\n"
            "\n"
            "  # Plain Superpowers (no OMC injection)\n"
            "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON\" --no-omc\n"
            "\n"
            "  # Test-driven 100:10:1 mode\n"
            "  tarnwick generate pdf-to-md --desc \"将 PDF 转换为 Markdown\" --test-skill\n"
            "\n"
            "  # OMC pipeline followed by isolated adversarial evaluator\n"
            "  tarnwick generate pdf-to-md --desc \"将 PDF 转换为 Markdown\" --adversarial\n"
            "\n"
            "  # Legacy linear pipeline\n"
            "  tarnwick generate csv-to-json --desc \"批量将 CSV 转换为 JSON\" --no-superpowers\n"
            "\n"
            "  # Custom output directory\n"
            "  tarnwick generate image-resize --desc \"批量压缩图片\" --skills-dir ./my-skills\n"
            "\n"
            "Flags:\n"
            "      --adversarial                    run isolated evaluator contract negotiation and review after OMC generation\n"
            "      --adversarial-required           fail generation when the adversarial evaluator cannot complete (strict CI mode)\n"
            "      --brainstorm-confirm             pause after the fast brainstorm probe to confirm, add details, or cancel (default true)\n"
            "      --brainstorm-probe-timeout int   timeout in seconds for each fast brainstorm probe Claude invocation (default 120)\n"
            "      --brainstorm-probe-workers int   parallel fast brainstorm probe workers (1-3) (default 2)\n"
            "      --claude-bin string              path to the claude CLI binary\n"
            "      --desc string                    one-line description of what the skill does (required)\n"
            "      --early-exit int                 stop QA cycling if the same error repeats N times (test-skill mode) (default 3)\n"
            "      --final-gate-repair-cycles int   repair cycles after final validate/test/verify failures before adversarial evaluation; negative disables repair (default 4)\n"
            "      --force                          remove existing skill directories before generating (test-skill mode)\n"
            "  -h, --help                           help for generate\n"
            "      --loop-state-dir string          override loop state directory (defaults to .claude/loops under skill dir)\n"
            "      --max-iterations int             maximum loop ticks before pausing (Superpowers mode) (default 25)\n"
            "      --no-adversarial                 deprecated no-op; the default already skips adversarial evaluation\n"
            "      --no-brainstorm-confirm          continue automatically after the fast brainstorm probe\n"
            "      --no-brainstorm-probe            skip the fast brainstorm spike before Superpowers/OMC generation\n"
            "      --no-omc                         disable OMC skill injection; use plain Superpowers workflow instead of the default OMC pipeline\n"
            "      --no-real-task                   skip the real task execution, audit, and skill repair feedback loop\n"
            "      --no-real-task-bash              disallow shell commands during real task execution\n"
            "      --no-real-task-edits             avoid editing existing project files during real task execution\n"
            "      --no-superpowers                 disable Superpowers workflow; use the legacy linear generate pipeline\n"
            "      --qa-cycles int                  max QA cycles for main skill improvement (test-skill mode) (default 5)\n"
            "      --real-task-rounds int           maximum real task execution rounds including automatic skill repairs (default 3)\n"
            "      --real-task-timeout int          timeout in minutes for each real task Claude invocation (default 30)\n"
            "      --real-task-workdir string       real task working directory (default: auto-detect from the current directory and description)\n"
            "      --skills-dir string              output directory for the skill (defaults to ~/.claude/skills)\n"
            "      --skip-verify                    skip validate/test/verify after generation (legacy mode only)\n"
            "      --test-skill                     enable 100:10:1 test-driven skill development (generates test skill first)\n"
            "      --timeout int                    timeout in minutes for each Claude invocation (default 15)\n"
            "\n"
            "Global Flags:\n"
            "      --lang string   display language: auto, en, zh-CN\n"
            "  -v, --verbose       verbose output\n");

  // Chinese help and usages; the examples stay as they are.
  RunResult zh = box.Run({"generate", "-h"}, Options("zh-CN"));
  EXPECT_EQ(zh.status, 0);
  EXPECT_TRUE(zh.out.starts_with("使用 OMC 流水线（默认）生成新 skill，可选择\n")) << zh.out;
  EXPECT_NE(zh.out.find("\nUsage:\n  tarnwick generate <name> [flags]\n\nExamples:\n  # Default: OMC pipeline\n"),
            std::string::npos);
  EXPECT_NE(zh.out.find("      --desc string                    一句话描述 skill 的功能（必填）\n"), std::string::npos)
      << zh.out;
  EXPECT_NE(zh.out.find("      --no-real-task-edits             真实任务执行期间避免编辑现有项目文件\n"),
            std::string::npos);

  // The short help in the root's list.
  RunResult root = box.Run({"--help"}, Options());
  EXPECT_NE(root.out.find("\n  generate    Generate a complete skill using Claude CLI\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
