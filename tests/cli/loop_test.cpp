// The loop commands driven through the built binary: messages, state lines,
// flag checks, both languages, and ticks that run the stand-in claude.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick {
namespace {

using testsupport::Background;
using testsupport::Lines;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::WaitForFile;

const std::string kStandin = std::string(testsupport::kSourceDir) + "/tests/standin/claude";

// No claude on the search path: "auto" gives the mock.
RunOptions noClaude(std::string lang = "en") {
  RunOptions o;
  o.lang = std::move(lang);
  o.env["PATH"] = "/usr/bin:/bin";
  return o;
}

std::string canonical(const std::string& p) {
  auto c = base::CanonicalPath(p);
  return c ? *c : p;
}

// The state lines with the updated time replaced by a fixed word.
std::string withoutTime(const std::string& out) {
  std::string text;
  for (const auto& l : Lines(out)) {
    if (base::HasPrefix(l, "  Updated: ") || base::HasPrefix(l, "  更新时间: ")) {
      EXPECT_TRUE(base::HasSuffix(l, "Z")) << l;
      EXPECT_EQ(l.find('.'), std::string::npos) << "fractional seconds in " << l;
      text += l.substr(0, l.find(": ") + 2) + "<time>\n";
    } else {
      text += l + "\n";
    }
  }
  return text;
}

TEST(LoopCommand, MockLoopFromStartToCompletion) {
  Sandbox sb;
  std::string work = canonical(sb.Work());
  std::string stateDir = work + "/.claude/loops";
  auto o = noClaude();

  RunResult start = sb.Run({"loop", "start", "demo", "--goal", "ship <it> & go"}, o);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(withoutTime(start.out),
            "Started loop: demo\n"
            "  Status: running\n"
            "  Pattern: sequential\n"
            "  Executor: mock\n"
            "  Phase: intake\n"
            "  Ticks: 0\n"
            "  Work dir: " + work + "\n"
            "  Goal: ship <it> & go\n"
            "  Outcome: Loop created.\n"
            "  Next: Run the next tick to move into planning.\n"
            "  Updated: <time>\n"
            "  State dir: " + stateDir + "\n");
  EXPECT_TRUE(base::IsRegular(stateDir + "/demo/state.json"));

  RunResult status = sb.Run({"loop", "status", "demo"}, o);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(base::HasPrefix(status.out, "  Status: running\n")) << status.out;

  RunResult tick = sb.Run({"loop", "tick", "demo"}, o);
  ASSERT_EQ(tick.status, 0) << tick.err;
  EXPECT_TRUE(base::HasPrefix(tick.out, "Completed tick 1 for loop demo\n")) << tick.out;
  EXPECT_NE(tick.out.find("  Phase: plan\n"), std::string::npos) << tick.out;
  EXPECT_NE(tick.out.find("  Last execution: 0001-intake-01\n"), std::string::npos) << tick.out;

  RunResult paused = sb.Run({"loop", "run", "demo", "--max-iterations", "2"}, o);
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_TRUE(base::HasPrefix(paused.out, "Loop demo paused after 3 tick(s)\n")) << paused.out;

  RunResult done = sb.Run({"loop", "run", "demo"}, o);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(base::HasPrefix(done.out, "Loop demo completed after 5 tick(s)\n")) << done.out;
  EXPECT_NE(done.out.find("  Status: completed\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("  Phase: completed\n"), std::string::npos) << done.out;

  RunResult again = sb.Run({"loop", "tick", "demo"}, o);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("Error: loop is already completed: \"demo\""), std::string::npos)
      << again.err;
}

TEST(LoopCommand, StopAndResume) {
  Sandbox sb;
  auto o = noClaude();
  ASSERT_EQ(sb.Run({"loop", "start", "demo"}, o).status, 0);
  RunResult stop = sb.Run({"loop", "stop", "demo"}, o);
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(base::HasPrefix(stop.out, "Stopped loop: demo\n  Status: stopped\n")) << stop.out;
  EXPECT_NE(stop.out.find("  Stop requested: true\n"), std::string::npos) << stop.out;

  RunResult tick = sb.Run({"loop", "tick", "demo"}, o);
  EXPECT_EQ(tick.status, 1);
  EXPECT_NE(tick.err.find("loop is stopped: \"demo\""), std::string::npos) << tick.err;

  RunResult resume = sb.Run({"loop", "resume", "demo"}, o);
  ASSERT_EQ(resume.status, 0) << resume.err;
  EXPECT_TRUE(base::HasPrefix(resume.out, "Resumed loop: demo\n  Status: running\n")) << resume.out;
  EXPECT_EQ(resume.out.find("Stop requested"), std::string::npos) << resume.out;
}

TEST(LoopCommand, StateDirBeforeAndAfterTheSubCommand) {
  Sandbox sb;
  auto o = noClaude();
  std::string dir = sb.Root() + "/states";
  ASSERT_EQ(sb.Run({"loop", "--state-dir", dir, "start", "demo"}, o).status, 0);
  EXPECT_TRUE(base::IsRegular(dir + "/demo/state.json"));
  RunResult after = sb.Run({"loop", "status", "demo", "--state-dir", dir}, o);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("  State dir: " + dir + "\n"), std::string::npos) << after.out;
  RunResult before = sb.Run({"loop", "--state-dir", dir, "status", "demo"}, o);
  EXPECT_EQ(before.status, 0) << before.err;
  RunResult elsewhere = sb.Run({"loop", "status", "demo"}, o);
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_NE(elsewhere.err.find("loop \"demo\" not found"), std::string::npos) << elsewhere.err;
}

TEST(LoopCommand, RefusedBeforeAnythingIsCreated) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"loop", "run", "demo", "--max-iterations", "-1"}, "Error: --max-iterations must be >= 0"},
      {{"loop", "run", "demo", "--interval-ms", "-1"}, "Error: --interval-ms must be >= 0"},
      {{"loop", "start", "a.b"},
       "Error: invalid loop id \"a.b\": use letters, numbers, hyphens, or underscores"},
      {{"loop", "start", "demo", "--executor", "Claude"}, "Error: unknown executor \"Claude\""},
      {{"loop", "start", "demo", "--executor", "claude", "--claude-bin", "/nonexistent/claude"},
       "Error: find claude binary \"/nonexistent/claude\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, std::string_view(" ")));
    Sandbox sb;
    RunResult r = sb.Run(c.args, noClaude());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(base::HasPrefix(r.err, c.error)) << r.err;
    EXPECT_FALSE(base::Exists(sb.Work() + "/.claude"));
  }
}

TEST(LoopCommand, ChineseLabelsAndMessages) {
  Sandbox sb;
  RunResult r = sb.Run({"loop", "start", "demo"}, noClaude("zh-CN"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0], "Started loop: demo");
  EXPECT_NE(lines[0].find("demo"), std::string::npos);
  EXPECT_EQ(r.out.find("  Status: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": running\n"), std::string::npos) << r.out;
}

TEST(LoopCommand, SkillBranchHelpFlagsAndHandlers) {
  Sandbox sb;
  RunResult help = sb.Run({"loop", "skill"}, noClaude());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Operate a loop-engineering self-iteration loop for an existing skill."),
            std::string::npos)
      << help.out;
  for (const char* sub : {"init", "audit", "run"}) {
    RunResult r = sb.Run({"loop", "skill", sub, "my-skill", "--dry-run"}, noClaude());
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_NE(r.err.find("skill not found: my-skill"), std::string::npos) << r.err;
  }
  RunResult flags = sb.Run({"loop", "skill", "run", "--help"}, noClaude());
  for (const char* flag : {"--cycles", "--max-iterations", "--logs", "--max-log-bytes",
                           "--budget-tokens", "--state-dir", "--claude-bin"}) {
    EXPECT_NE(flags.out.find(flag), std::string::npos) << flag;
  }
}

// The flags' 64-bit values reach the skill loop whole: 2^32 + 1 is not 1.
TEST(LoopCommand, SkillRunTakesSixtyFourBitFlagValues) {
  Sandbox sb;
  ASSERT_EQ(sb.Run({"create", "demo", "--path", sb.Work()}, noClaude()).status, 0);
  const std::string skill = sb.Work() + "/demo";
  RunResult r = sb.Run({"loop", "skill", "run", skill, "--cycles", "4294967297", "--budget-tokens", "4294967298",
                        "--claude-bin", sb.Root() + "/nowhere/claude"},
                       noClaude());
  // The first cycle cannot find claude, and the loop stops there.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Cycle 1: failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Cycle 2:"), std::string::npos) << r.out;
  auto budget = testsupport::ReadFile(skill + "/loop-budget.md");
  ASSERT_TRUE(budget.has_value());
  EXPECT_NE(budget->find("| skill self-iteration | 2 | 4294967298 | 4294967297 |"), std::string::npos) << *budget;
  EXPECT_NE(testsupport::ReadFile(skill + "/LOOP.md").value_or("").find("- Daily token cap: 4294967298."),
            std::string::npos);
}

// A result block for one phase, as claude would print it.
std::string block(const std::string& phase, int attempt, bool complete) {
  return "working on " + phase + "\nTARNWICK_RESULT_BEGIN\n{\"schema\":\"tarnwick.loop.result/v1\","
         "\"phase\":\"" + phase + "\",\"attempt\":" + std::to_string(attempt) +
         ",\"advance\":true,\"complete\":" + (complete ? "true" : "false") +
         ",\"summary\":\"did " + phase + "\",\"next_action\":\"go on\"}\nTARNWICK_RESULT_END\n";
}

TEST(LoopCommand, TicksRunClaudeAndShowItsOutputFirst) {
  Sandbox sb;
  std::string scenario = sb.Root() + "/scenario.json";
  std::string responses;
  const char* phases[] = {"intake", "plan", "execute", "verify", "review"};
  for (int i = 0; i < 5; ++i) {
    std::string out = block(phases[i], 1, i == 4);
    std::string quoted;
    for (char ch : out) {
      if (ch == '"') {
        quoted += "\\\"";
      } else if (ch == '\n') {
        quoted += "\\n";
      } else {
        quoted += ch;
      }
    }
    responses += std::string(i ? "," : "") + "{\"stdout\":\"" + quoted + "\",\"stderr\":\"note " +
                 phases[i] + "\\n\"}";
  }
  testsupport::WriteTree(sb.Root(), {{"scenario.json", "{\"rules\":[{\"name\":\"phase\",\"responses\":[" +
                                                           responses + "]}]}"}});
  RunOptions o = noClaude();
  o.env["STANDIN_CLAUDE_SCENARIO"] = scenario;
  o.env["STANDIN_CLAUDE_RECORD_DIR"] = sb.Root() + "/calls";

  RunResult start =
      sb.Run({"loop", "start", "demo", "--executor", "claude", "--claude-bin", kStandin}, o);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_NE(start.out.find("  Executor: claude\n"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("  Executor binary: " + kStandin + "\n"), std::string::npos) << start.out;

  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(phases[i]);
    RunResult tick = sb.Run({"loop", "tick", "demo", "--claude-bin", kStandin}, o);
    ASSERT_EQ(tick.status, 0) << tick.err;
    EXPECT_TRUE(base::HasPrefix(tick.out, std::string("working on ") + phases[i] + "\n")) << tick.out;
    size_t blockEnd = tick.out.find("TARNWICK_RESULT_END\n");
    size_t message = tick.out.find("Completed tick " + std::to_string(i + 1) + " for loop demo\n");
    ASSERT_NE(message, std::string::npos) << tick.out;
    EXPECT_LT(blockEnd, message);
    EXPECT_NE(tick.err.find(std::string("note ") + phases[i]), std::string::npos) << tick.err;
  }
  RunResult status = sb.Run({"loop", "status", "demo"}, o);
  EXPECT_NE(status.out.find("  Status: completed\n"), std::string::npos) << status.out;
}

// Only secrets are masked: a loop named after the configured model ticks and
// advances (the result block is compared as claude wrote it), a settings
// number in the goal reaches claude unchanged, and a key stays masked on the
// screen, in the loop's files and in the prompt. Each half of the rule has a
// value of its own: the model name is long enough to be masked if names did
// not count, and 4096 is a key's value too short to be masked if length did
// not count.
TEST(LoopCommand, MaskingHidesSecretsOnly) {
  Sandbox sb;
  const std::string key = "sk-ant-loop-secret-0123456789";
  const std::string model = "claude-sonnet-4-5";
  const std::string id = model + "-port";
  testsupport::WriteTree(sb.Home(), {{".claude/settings.json",
                                      R"({"env":{"CLAUDE_CODE_MAX_OUTPUT_TOKENS":"8192","PROXY_TOKEN":"4096"}})"}});
  base::json::ordered_json response = base::json::ordered_json::object();
  response["stdout"] = "working with " + key + "\nTARNWICK_RESULT_BEGIN\n"
                       "{\"schema\":\"tarnwick.loop.result/v1\",\"loop_id\":\"" + id + "\",\"phase\":\"intake\","
                       "\"attempt\":1,\"advance\":true,\"complete\":false,\"summary\":\"read " + key +
                       " for " + model + "\",\"next_action\":\"plan it\"}\nTARNWICK_RESULT_END\n";
  base::json::ordered_json rule = {{"name", "phase"}};
  rule["responses"] = base::json::ordered_json::array({response});
  base::json::ordered_json scenario = base::json::ordered_json::object();
  scenario["rules"] = base::json::ordered_json::array({rule});
  testsupport::WriteTree(sb.Root(), {{"scenario.json", scenario.dump()}});
  RunOptions o = noClaude();
  o.env["STANDIN_CLAUDE_SCENARIO"] = sb.Root() + "/scenario.json";
  o.env["STANDIN_CLAUDE_RECORD_DIR"] = sb.Root() + "/calls";
  o.env["ANTHROPIC_MODEL"] = model;
  o.env["ANTHROPIC_API_KEY"] = key;

  const std::string goal = "Raise the buffer from 4096 to 8192 bytes";
  RunResult start = sb.Run({"loop", "start", id, "--goal", goal + " with " + key, "--executor",
                            "claude", "--claude-bin", kStandin},
                           o);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(base::Contains(start.out, "Started loop: " + id + "\n")) << start.out;
  EXPECT_TRUE(base::Contains(start.out, "  Goal: " + goal + " with [redacted]\n")) << start.out;

  RunResult tick = sb.Run({"loop", "tick", id, "--claude-bin", kStandin, "--verbose"}, o);
  ASSERT_EQ(tick.status, 0) << tick.err;
  EXPECT_TRUE(base::Contains(tick.out, "Completed tick 1 for loop " + id + "\n")) << tick.out;
  EXPECT_TRUE(base::Contains(tick.out, "working with [redacted]\n")) << tick.out;
  EXPECT_FALSE(base::Contains(tick.out + tick.err, key)) << tick.out << tick.err;

  const std::string dir = sb.Work() + "/.claude/loops/" + id;
  auto state = base::json::ParseObject(testsupport::ReadFile(dir + "/state.json").value_or(""));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(base::json::GetString(*state, "phase").value_or(""), "plan");
  EXPECT_EQ(base::json::GetString(*state, "goal").value_or(""), goal + " with [redacted]");
  EXPECT_EQ(base::json::GetString(*state, "lastOutcome").value_or(""), "read [redacted] for " + model);

  // Every file of the loop: the key masked, the model name kept.
  std::vector<std::string> files = {dir + "/state.json", dir + "/events.jsonl"};
  const std::string executions = dir + "/artifacts/executions";
  for (const std::string& e : base::ReadDirNames(executions).value_or(std::vector<std::string>{})) {
    for (const char* name : {"prompt.txt", "stdout.txt", "result.json"}) files.push_back(executions + "/" + e + "/" + name);
  }
  ASSERT_GE(files.size(), 5u);
  for (const std::string& f : files) {
    const std::string text = testsupport::ReadFile(f).value_or("");
    EXPECT_FALSE(text.empty()) << f;
    EXPECT_FALSE(base::Contains(text, key)) << f;
    if (!base::HasSuffix(f, "events.jsonl")) {
      EXPECT_TRUE(base::Contains(text, id)) << f;
    }
  }

  // What claude was sent is what prompt.txt keeps.
  auto call = base::json::ParseObject(testsupport::ReadFile(sb.Root() + "/calls/call-001.json").value_or(""));
  ASSERT_TRUE(call.has_value());
  const std::string sent = base::json::GetString(*call, "stdin").value_or("");
  EXPECT_TRUE(base::Contains(sent, goal + " with [redacted]")) << sent;
  EXPECT_TRUE(base::Contains(sent, "\"loop_id\" MUST be exactly \"" + id + "\"")) << sent;
  EXPECT_FALSE(base::Contains(sent, key));
}

// claude is shown the prompt masked, so a loop whose id holds a secret's value
// is named to it as "[redacted]-reset" and answered so (the stand-in repeats
// the id the prompt names): the loop advances to its end all the same. An
// answer naming another id is still refused and leaves the phase.
TEST(LoopCommand, ALoopWhoseIdHoldsASecretAdvances) {
  using json = base::json::ordered_json;
  struct Case {
    const char* label;
    json response;      // the scenario's default answer
    int status;
    std::string want;   // in stdout (status 0) or stderr
    std::string phase;  // after the run
  };
  const json other = {{"schema", "tarnwick.loop.result/v1"}, {"loop_id", "[redacted]-other"}, {"phase", "intake"},
                      {"attempt", 1}, {"advance", true}};
  const std::vector<Case> cases = {
      {"the id as the prompt showed it", {{"loop", true}}, 0, "Loop [redacted]-reset completed after 5 tick(s)\n",
       "completed"},
      {"another id", {{"stdout", "TARNWICK_RESULT_BEGIN\n" + other.dump() + "\nTARNWICK_RESULT_END\n"}}, 1,
       "result loop_id \"[redacted]-other\" does not match \"[redacted]-reset\"", "intake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    testsupport::WriteTree(sb.Root(), {{"scenario.json", json{{"default", c.response}}.dump()}});
    RunOptions o = noClaude();
    o.env["STANDIN_CLAUDE_SCENARIO"] = sb.Root() + "/scenario.json";
    o.env["STANDIN_CLAUDE_RECORD_DIR"] = sb.Root() + "/calls";
    o.env["DB_PASSWORD"] = "changeme";
    RunResult start =
        sb.Run({"loop", "start", "changeme-reset", "--executor", "claude", "--claude-bin", kStandin}, o);
    ASSERT_EQ(start.status, 0) << start.err;

    RunResult run = sb.Run({"loop", "run", "changeme-reset", "--claude-bin", kStandin, "--max-iterations", "5"}, o);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(base::Contains(c.status == 0 ? run.out : run.err, c.want)) << run.out << run.err;
    EXPECT_FALSE(base::Contains(run.out + run.err, "changeme")) << run.out << run.err;

    // claude was named the masked id, and the loop keeps its own.
    auto call = base::json::ParseObject(testsupport::ReadFile(sb.Root() + "/calls/call-001.json").value_or(""));
    ASSERT_TRUE(call.has_value());
    const std::string sent = base::json::GetString(*call, "stdin").value_or("");
    EXPECT_TRUE(base::Contains(sent, "\"loop_id\" MUST be exactly \"[redacted]-reset\"")) << sent;
    auto state = base::json::ParseObject(
        testsupport::ReadFile(sb.Work() + "/.claude/loops/changeme-reset/state.json").value_or(""));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(base::json::GetString(*state, "phase").value_or(""), c.phase);
  }
}

bool goneSoon(int64_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!base::IsProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A loop on the stand-in whose every call hangs with a grandchild holding its
// output; the stand-in touches <root>/running once its call is recorded.
RunOptions hangingLoop(const Sandbox& sb) {
  testsupport::WriteTree(sb.Root(), {{"scenario.json", "{\"default\":{\"touch\":\"" + sb.Root() +
                                                           "/running\",\"grandchild\":true,\"hang\":true}}"}});
  RunOptions o = noClaude();
  o.env["STANDIN_CLAUDE_SCENARIO"] = sb.Root() + "/scenario.json";
  o.env["STANDIN_CLAUDE_RECORD_DIR"] = sb.Root() + "/calls";
  EXPECT_EQ(sb.Run({"loop", "start", "demo", "--executor", "claude", "--claude-bin", kStandin}, o).status, 0);
  return o;
}

TEST(LoopCommand, TemporaryFilesOfAKilledWriterAreGoneAfterTheNextTick) {
  Sandbox sb;
  auto o = noClaude();
  ASSERT_EQ(sb.Run({"loop", "start", "demo"}, o).status, 0);
  const std::string dir = sb.Work() + "/.claude/loops/demo";
  // What a writer killed between creating and renaming leaves behind.
  std::vector<std::string> left;
  for (const char* target : {"state.json", "heartbeat.json", "stop.request", ".lock", ".runner"}) {
    left.push_back(dir + "/" + target + ".tmp-" + std::to_string(testsupport::DeadPid()) + "-0a1b2c3d4e5f");
  }
  for (const auto& p : left) ASSERT_TRUE(base::WriteFile(p, "{\"id\":", 0600));
  RunResult tick = sb.Run({"loop", "tick", "demo"}, o);
  ASSERT_EQ(tick.status, 0) << tick.err;
  for (const auto& p : left) EXPECT_FALSE(base::Exists(p)) << p;
  auto names = base::ReadDirNames(dir);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"artifacts", "checkpoints", "events.jsonl", "heartbeat.json",
                                              "state.json"}));
}

// The stand-in's pid and its grandchild's, from the record of the first
// call (0 when missing).
std::pair<int64_t, int64_t> firstCallPids(const Sandbox& sb) {
  auto rec = testsupport::ReadFile(sb.Root() + "/calls/call-001.json");
  auto doc = base::json::ParseObject(rec.value_or(""));
  if (!doc) return {0, 0};
  return {base::json::GetInt64(*doc, "pid").value_or(0), base::json::GetInt64(*doc, "grandchild_pid").value_or(0)};
}

// What claude leaves outside its process group — a process in a new session,
// the orphan of a double fork — is killed and reaped before the tick returns.
TEST(LoopCommand, NothingClaudeLeftBehindOutlivesATick) {
  testsupport::AdoptOrphans();
  Sandbox sb;
  const std::string session = sb.Root() + "/session.pid";
  const std::string orphan = sb.Root() + "/orphan.pid";
  using json = base::json::ordered_json;
  testsupport::WriteTree(sb.Root(), {{"scenario.json", json{{"default", {{"loop", true},
                                                                         {"spawn_session_child", session},
                                                                         {"spawn_orphan", orphan}}}}
                                                           .dump()}});
  RunOptions o = noClaude();
  o.env["STANDIN_CLAUDE_SCENARIO"] = sb.Root() + "/scenario.json";
  o.env["STANDIN_CLAUDE_RECORD_DIR"] = sb.Root() + "/calls";
  ASSERT_EQ(sb.Run({"loop", "start", "demo", "--executor", "claude", "--claude-bin", kStandin}, o).status, 0);
  RunResult tick = sb.Run({"loop", "tick", "demo", "--claude-bin", kStandin}, o);
  EXPECT_EQ(tick.status, 0) << tick.out << tick.err;
  for (const std::string& file : {session, orphan}) {
    auto pid = testsupport::ReadFile(file);
    ASSERT_TRUE(pid) << "the stand-in did not start " << file;
    const int64_t left = std::atoll(pid->c_str());
    ASSERT_GT(left, 1);
    EXPECT_TRUE(testsupport::ProcessReaped(left)) << file << ": " << left << " outlived the tick";
    if (!testsupport::ProcessGone(left, 0)) ::kill(static_cast<pid_t>(left), SIGKILL);
  }
}

// Neither the claude it started nor its capture file outlives an interrupted
// tick or run.
TEST(LoopCommand, InterruptDuringATickLeavesNoClaudeBehind) {
  struct Case {
    std::string command;
    int sig;
  };
  const Case cases[] = {{"tick", SIGTERM}, {"tick", SIGINT}, {"tick", SIGHUP}, {"run", SIGTERM}, {"run", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.sig));
    Sandbox sb;
    RunOptions o = hangingLoop(sb);
    Background tool(sb, {"loop", c.command, "demo", "--claude-bin", kStandin}, o);
    ASSERT_TRUE(WaitForFile(sb.Root() + "/running"));
    auto [standin, grandchild] = firstCallPids(sb);
    ASSERT_GT(standin, 0);
    ASSERT_GT(grandchild, 0);
    ::kill(tool.Pid(), c.sig);
    int status = tool.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_TRUE(goneSoon(standin));
    EXPECT_TRUE(goneSoon(grandchild));
    EXPECT_EQ(base::ReadDirNames(sb.Tmp()).value_or(std::vector<std::string>{"unreadable"}),
              std::vector<std::string>{})
        << "left in TMPDIR";
  }
}

TEST(LoopCommand, ClaudeDiesWithAToolKilledOutright) {
  Sandbox sb;
  RunOptions o = hangingLoop(sb);
  Background tool(sb, {"loop", "tick", "demo", "--claude-bin", kStandin}, o);
  ASSERT_TRUE(WaitForFile(sb.Root() + "/running"));
  auto [standin, grandchild] = firstCallPids(sb);
  ASSERT_GT(standin, 0);
  ::kill(tool.Pid(), SIGKILL);
  tool.Wait();
  // Gone or a zombie: the orphan's new parent may be slow to reap it.
  EXPECT_TRUE(testsupport::ProcessGone(standin)) << "claude outlived the killed tool";
  // Nothing is left to kill the rest of claude's group once the tool is gone.
  if (grandchild > 0) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

TEST(LoopCommand, NextTickTakesOverTheLeaseOfAKilledTool) {
  Sandbox sb;
  RunOptions o = hangingLoop(sb);
  {
    Background tool(sb, {"loop", "tick", "demo", "--claude-bin", kStandin}, o);
    ASSERT_TRUE(WaitForFile(sb.Root() + "/running"));
    EXPECT_TRUE(base::Exists(sb.Work() + "/.claude/loops/demo/.runner"));
    ::kill(tool.Pid(), SIGKILL);
    tool.Wait();
  }
  // The killed tool's stand-in is orphaned, not ours to wait for: end it.
  auto rec = testsupport::ReadFile(sb.Root() + "/calls/call-001.json");
  ASSERT_TRUE(rec.has_value());
  auto doc = base::json::ParseObject(*rec);
  ASSERT_TRUE(doc.has_value());
  for (const char* key : {"pid", "grandchild_pid"}) {
    int64_t pid = base::json::GetInt64(*doc, key).value_or(0);
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  RunResult tick = sb.Run({"loop", "tick", "demo", "--claude-bin", kStandin}, noClaude());
  EXPECT_EQ(tick.err.find("already has an active runner"), std::string::npos) << tick.err;
  // No scenario now: the stand-in answers with nothing, which leaves the phase pending.
  EXPECT_EQ(tick.status, 0) << tick.err;
  EXPECT_NE(tick.out.find("  Phase: intake\n"), std::string::npos) << tick.out;
}

}  // namespace
}  // namespace tarnwick
