// The evaluator end to end: the real claude invoker over the stand-in claude,
// and the real gates over the built tarnwick (the self-path points at it, so
// the gates never run this test program).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "evaluator/evaluator.h"
#include "evaluator/internal.h"
#include "evaluator/test_support.h"
#include "support/env.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick::evaluator {
namespace {

namespace a = testing::answers;
using json = base::json::ordered_json;
using testsupport::ScopedEnv;
using testsupport::ScopedTestHome;

// The script lives in the source tree and is never copied. standIn() runs it through a launcher,
// or directly when no real interpreter is found.
const std::string kStandInScript = std::string(testsupport::kSourceDir) + "/tests/standin/claude";
// The exact bytes expected before each echoed line: cyan on, the tag, colour reset, one space. The
// tests compare whole lines, so a change of colour or spacing in the evaluator's echo must be
// repeated here.
const std::string kCyanPrefix = "\x1b[36m[evaluator]\x1b[0m ";

// Collects what is written; creates a file the first time the trigger text
// has arrived, so the stand-in can wait for the echo before going on.
class HandshakeWriter : public base::Writer {
 public:
  // An empty trigger turns the handshake off and leaves a plain collecting writer.
  HandshakeWriter(std::string trigger, std::string file) : trigger_(std::move(trigger)), file_(std::move(file)) {}
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    // The search runs over everything collected so far, not just this piece, so a trigger split
    // over two writes is still found. done_ keeps the file from being written again by later
    // writes, since the trigger stays in the buffer.
    if (!done_ && !trigger_.empty() && buf_.find(trigger_) != std::string::npos) {
      done_ = true;
      (void)base::WriteFile(file_, "", 0644);
    }
    return {};
  }
  // Returns a copy made under the lock, so the caller can read it while another thread is still
  // writing.
  std::string str() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  std::string trigger_, file_;
  mutable std::mutex mu_;
  std::string buf_;
  bool done_ = false;
};

// The smallest scenario entry: output only. Tests add "exit", "stderr", "hang" or "prompt" to the
// returned object to shape a failure or turn it into a rule.
json response(const std::string& stdoutText) {
  json r = json::object();
  r["stdout"] = stdoutText;
  return r;
}

// Wraps several responses in one rule that hands them out in order, one per call. Two calls with
// the same prompt can thus get different answers.
json sequence(const std::vector<json>& responses) {
  json r = json::object();
  r["responses"] = json::array();
  for (const auto& x : responses) r["responses"].push_back(x);
  return r;
}

class EvaluatorE2E : public ::testing::Test {
 protected:
  // Both credential variables are cleared because credentials add arguments to the claude command
  // line, and the tests compare that line exactly. A key exported in the developer's shell would
  // otherwise change the expected arguments.
  EvaluatorE2E()
      : apiKey_("ANTHROPIC_API_KEY", std::nullopt),
        authToken_("ANTHROPIC_AUTH_TOKEN", std::nullopt),
        python_("TARNWICK_PYTHON", testsupport::RealPython()),
        scenarioVar_("STANDIN_CLAUDE_SCENARIO", scenarioPath()),
        recordVar_("STANDIN_CLAUDE_RECORD_DIR", records()) {
    testsupport::UseBuiltToolAsSelf();
  }
  ~EvaluatorE2E() override { base::SetSelfExeForTesting(""); }

  // The stand-in, started by the real interpreter: the python3 on PATH may be
  // a slow shim. The launcher execs, so the stand-in keeps its pid.
  std::string standIn() {
    const std::string python = testsupport::RealPython();
    // Without a known interpreter the script is started directly, and its own first line picks
    // one.
    if (python.empty()) return kStandInScript;
    const std::string launcher = base::Join(env_.Root(), "claude");
    // The launcher is written once per test home; later calls find it and return the same path.
    if (!base::Exists(launcher)) {
      // The quotes keep paths with spaces whole, and "$@" hands on each argument unchanged,
      // including the empty one after --tools that the tests look for. Without exec the shell
      // would be the recorded parent and the pid checks would watch the wrong process.
      EXPECT_TRUE(base::WriteFile(launcher, "#!/bin/sh\nexec '" + python + "' '" + kStandInScript + "' \"$@\"\n", 0755));
    }
    return launcher;
  }

  std::string root() const { return env_.Root(); }
  std::string skill() const { return base::Join(root(), "demo"); }
  std::string scenarioPath() const { return base::Join(env_.Root(), "scenario.json"); }
  // The round number is part of the name, so with round_ at 0 the calls land in records-0, and
  // raising it starts an empty directory.
  std::string records() const { return base::Join(env_.Root(), "records-" + std::to_string(round_)); }

  // Replaces the whole scenario, so a test can call this again between two invocations to change
  // the next answer. The assertions only return from this helper: after a failed write the test is
  // marked failed but its body goes on.
  void scenario(const json& s) {
    auto text = base::json::Marshal(s);
    ASSERT_TRUE(text);
    ASSERT_TRUE(base::WriteFile(scenarioPath(), *text, 0644));
  }
  // Fresh call counters for the next run.
  void newRecords() {
    ++round_;
    ::setenv("STANDIN_CLAUDE_RECORD_DIR", records().c_str(), 1);
  }
  // Calls are numbered from 1 and padded to three digits: record(1) reads call-001.json. A missing
  // or unreadable record gives a null value, on which comparisons fail normally but a typed get
  // throws, so the pid checks ask contains() first.
  json record(int n) const {
    auto text = testsupport::ReadFile(base::Join(records(), base::Sprintf("call-%03d.json", n)));
    if (!text) return json();
    return base::json::Parse(*text).value_or(json());
  }
  // A record directory that does not exist counts as zero calls. That is how a test shows that
  // claude was never started.
  int calls() const {
    auto names = base::ReadDirNames(records());
    int n = 0;
    if (names) {
      // rfind with position 0 matches only at the start of the name; the comparison adds 1 for a
      // call record and 0 for any other file.
      for (const auto& name : *names) n += name.rfind("call-", 0) == 0;
    }
    return n;
  }

  // Builds the skill with the real create command, so the gates have a complete one to pass on. It
  // must run before a test breaks SKILL.md. As in scenario(), a failed assertion leaves only this
  // helper.
  void scaffold() {
    base::Command cmd;
    cmd.Argv = {testsupport::kBinary, "create", "demo", "--path", root()};
    base::ProcResult r = base::Run(cmd);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  }

  // Must stay above the ScopedEnv members. Members are initialised in declaration order, and the
  // constructor's initialisers call scenarioPath() and records(), which already read env_ and
  // round_. The "en" is what makes the invoker ask for English in the prompt.
  ScopedTestHome env_{"en"};
  int round_ = 0;
  ScopedEnv apiKey_, authToken_, python_, scenarioVar_, recordVar_;
};

// ---------------------------------------------------------------------------
// The invoker.

TEST_F(EvaluatorE2E, InvokerEchoesLinesAsTheyArriveAndKeepsTheResponseFile) {
  ASSERT_TRUE(base::MkdirAll(skill(), 0755));
  const std::string seen = base::Join(root(), "first-line-seen");
  json resp = json::object();
  resp["chunks"] = json::array({"first line\n", json{{"wait_for", seen}}, "second line\r\nlast line without newline"});
  resp["stderr"] = "warning from claude\n";
  scenario(json{{"default", resp}});

  auto out = std::make_shared<HandshakeWriter>("first line\n", seen);
  cliInvoker inv(standIn(), out);
  // Were the echo held back until claude ended, the stand-in would wait for
  // the handshake in vain and the limit would end it.
  auto answer = inv.Invoke(base::Context(), ClaudeRequest{"Judge this skill.", skill(), base::Seconds(30)});
  ASSERT_TRUE(answer) << answer.error().Message();
  // The answer is the output byte for byte, so the carriage return stays. Only the echo below
  // drops it and ends the last line.
  EXPECT_EQ(*answer, "first line\nsecond line\r\nlast line without newline");

  const std::string echo = out->str();
  // Standard error reaches the echo separately from standard output, so its place among the lines
  // is not fixed. The warning is taken out before the order of the other lines is compared, and
  // looked for on its own afterwards.
  const std::vector<std::string> lines = testsupport::Lines(echo);
  std::vector<std::string> stdoutLines;
  for (const auto& l : lines) {
    if (l.find("warning from claude") == std::string::npos) stdoutLines.push_back(l);
  }
  EXPECT_EQ(stdoutLines, (std::vector<std::string>{kCyanPrefix + "first line", kCyanPrefix + "second line",
                                                   kCyanPrefix + "last line without newline"}));
  EXPECT_NE(echo.find(kCyanPrefix + "warning from claude\n"), std::string::npos) << echo;

  const std::string responseFile = base::Join(skill(), ".adversarial", "response.txt");
  EXPECT_EQ(testsupport::ReadFile(responseFile).value_or(""), "first line\nsecond line\r\nlast line without newline");
  // umask can only be read by setting it, so the second call puts the old value back at once. With
  // a mask of 022 the response file must have mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(base::Stat(responseFile));
  EXPECT_EQ(base::Stat(responseFile)->perm & 0777, 0666u & ~mask);

  json rec = record(1);
  EXPECT_EQ(rec["argv"], json::array({"-p", "--dangerously-skip-permissions", "--tools", ""}));
  // The temporary root may be reached through a symbolic link, while a process reports its
  // resolved directory, so the expected path is resolved too.
  EXPECT_EQ(rec["cwd"], base::CanonicalPath(skill()).value_or(""));
  const std::string stdinText = rec["stdin"].get<std::string>();
  EXPECT_EQ(stdinText.rfind("<LANGUAGE_INSTRUCTION>\nResponse language for this Claude invocation: English.", 0), 0u);
  EXPECT_TRUE(stdinText.ends_with("</LANGUAGE_INSTRUCTION>\n\nJudge this skill.")) << stdinText;
}

TEST_F(EvaluatorE2E, InvokerPassesTheAuthenticationArguments) {
  // A key in the settings file of the test home is enough to add --bare and --settings with that
  // file's path, placed before the usual flags.
  testsupport::WriteTree(env_.Home(), {{".claude/settings.json", R"({"env": {"ANTHROPIC_API_KEY": "sk-test"}})"}});
  ASSERT_TRUE(base::MkdirAll(skill(), 0755));
  scenario(json{{"default", response("ok")}});
  cliInvoker inv(standIn(), base::Discard());
  ASSERT_TRUE(inv.Invoke(base::Context(), ClaudeRequest{"p", skill(), base::Seconds(30)}));
  EXPECT_EQ(record(1)["argv"],
            json::array({"-p", "--bare", "--settings", base::Join(env_.Home(), ".claude/settings.json"),
                         "--dangerously-skip-permissions", "--tools", ""}));
}

TEST_F(EvaluatorE2E, WithoutAWorkDirTheResponseFileGetsAFreshTemporaryDirectory) {
  // Both calls send the same prompt, so one rule with two responses tells them apart. Two
  // different answers on disk prove that the second call did not overwrite the first.
  scenario(json{{"rules", json::array({sequence({response("answer one\n"), response("answer two\n")})})}});
  cliInvoker inv(standIn(), base::Discard());
  ASSERT_TRUE(inv.Invoke(base::Context(), ClaudeRequest{"p", "", base::Seconds(30)}));
  ASSERT_TRUE(inv.Invoke(base::Context(), ClaudeRequest{"p", "", base::Seconds(30)}));

  EXPECT_FALSE(base::Exists(base::Join(env_.Tmp(), ".adversarial"))) << "no fixed name in the shared directory";
  auto names = base::ReadDirNames(env_.Tmp());
  ASSERT_TRUE(names);
  std::vector<std::string> answers;
  for (const auto& name : *names) {
    // Every entry in the temporary directory must be one of the evaluator's own, so a stray file
    // fails the test as well.
    ASSERT_EQ(name.rfind("tarnwick-evaluator-", 0), 0u) << name;
    const std::string dir = base::Join(env_.Tmp(), name);
    ASSERT_TRUE(base::Lstat(dir));
    // Lstat looks at the entry itself and would not follow a link. The directory must be open to
    // its owner alone.
    EXPECT_EQ(base::Lstat(dir)->perm & 0777, 0700u);
    answers.push_back(testsupport::ReadFile(base::Join(dir, ".adversarial/response.txt")).value_or(""));
  }
  // The order in which the directories are listed need not be the order of the calls, so the
  // answers are sorted before the comparison.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"answer one\n", "answer two\n"}));
  // claude ran in the tool's current directory.
  EXPECT_EQ(record(1)["cwd"], base::Getwd().value_or(""));
}

TEST_F(EvaluatorE2E, ASymbolicLinkForTheResponseDirectoryIsRefusedBeforeClaudeStarts) {
  const std::string elsewhere = base::Join(root(), "elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  ASSERT_TRUE(base::MkdirAll(skill(), 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), base::Join(skill(), ".adversarial").c_str()), 0);
  scenario(json{{"default", response("answer")}});
  cliInvoker inv(standIn(), base::Discard());
  auto answer = inv.Invoke(base::Context(), ClaudeRequest{"p", skill(), base::Seconds(30)});
  ASSERT_FALSE(answer);
  // Only the start of the message is fixed; the rest carries the detail of the refusal.
  EXPECT_EQ(answer.error().Message().rfind("failed to create response dir: ", 0), 0u) << answer.error().Message();
  EXPECT_EQ(calls(), 0);
  EXPECT_FALSE(base::Exists(base::Join(elsewhere, "response.txt")));
}

TEST_F(EvaluatorE2E, FailuresOfClaude) {
  ASSERT_TRUE(base::MkdirAll(skill(), 0755));
  cliInvoker inv(standIn(), base::Discard());
  // Output followed by a non-zero exit is a failure, so the half answer must not be returned. The
  // message takes the exit status and the trimmed standard error: "  rate limited\n" becomes "rate
  // limited".
  json failing = response("half an answer\n");
  failing["exit"] = 2;
  failing["stderr"] = "  rate limited\n";
  scenario(json{{"default", failing}});
  auto r = inv.Invoke(base::Context(), ClaudeRequest{"p", skill(), base::Seconds(30)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "claude invocation failed: exit status 2: rate limited");

  // With nothing on standard error the message ends after the status, without a dangling colon.
  failing.erase("stderr");
  scenario(json{{"default", failing}});
  r = inv.Invoke(base::Context(), ClaudeRequest{"p", skill(), base::Seconds(30)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "claude invocation failed: exit status 2");

  // Here the process cannot be started at all, so the message names the failed start instead of an
  // exit status.
  cliInvoker missing(base::Join(root(), "no-such-claude"), base::Discard());
  r = missing.Invoke(base::Context(), ClaudeRequest{"p", skill(), base::Seconds(30)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("claude invocation failed: fork/exec ", 0), 0u) << r.error().Message();
}

TEST_F(EvaluatorE2E, AHangingClaudeIsEndedAtTheLimitWithNothingLeft) {
  ASSERT_TRUE(base::MkdirAll(skill(), 0755));
  json hang = response("thinking...\n");
  hang["hang"] = true;
  hang["grandchild"] = true;
  scenario(json{{"default", hang}});
  cliInvoker inv(standIn(), base::Discard());
  auto start = std::chrono::steady_clock::now();
  // The limit leaves the stand-in (an interpreter, on a busy machine) time to start.
  auto r = inv.Invoke(base::Context(), ClaudeRequest{"p", skill(), base::Seconds(5)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("claude invocation failed: context deadline exceeded", 0), 0u)
      << r.error().Message();
  // The lower bound shows that the call ended because of the limit and not through an early
  // failure; the upper one leaves ten seconds for ending the processes and collecting their
  // output.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(15));
  json rec = record(1);
  ASSERT_TRUE(rec.contains("pid"));
  EXPECT_FALSE(base::IsProcessAlive(rec["pid"].get<int64_t>()));
  // What claude started goes with it.
  ASSERT_TRUE(rec.contains("grandchild_pid"));
  EXPECT_TRUE(testsupport::ProcessGone(rec["grandchild_pid"].get<int64_t>()));
  // What arrived before the limit is still in the response file, although the call itself returns
  // an error.
  EXPECT_EQ(testsupport::ReadFile(base::Join(skill(), ".adversarial/response.txt")).value_or(""), "thinking...\n");
}

TEST_F(EvaluatorE2E, AFailedWriteOfTheResponseFileFailsTheCall) {
  ASSERT_TRUE(base::MkdirAll(skill(), 0755));
  // 20,000 bytes are well over the 4096-byte file limit set below, so writing the response file
  // must fail partway.
  scenario(json{{"default", response(std::string(20000, 'x'))}});
  // No call records: the stand-in writes nothing of its own under the limit.
  ScopedEnv noRecords("STANDIN_CLAUDE_RECORD_DIR", std::nullopt);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an ordinary error that the invoker can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again after
  // the call.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  cliInvoker inv(standIn(), base::Discard());
  auto r = inv.Invoke(base::Context(), ClaudeRequest{"p", skill(), base::Seconds(30)});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // Checked only after the limit and the signal handler are back in place. A failed ASSERT returns
  // at once and would leave both changed for the tests that follow in this process.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to write response file: write " +
                                     base::Join(skill(), ".adversarial/response.txt") + ": file too large");
}

// ---------------------------------------------------------------------------
// The gates.

TEST_F(EvaluatorE2E, GatesRunTheBuiltTool) {
  scaffold();
  commandGateRunner gates;
  auto g = gates.RunGates(base::Context(), skill(), base::Seconds(30));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Validate.Name, "validate");
  EXPECT_EQ(g->Test.Name, "test");
  EXPECT_EQ(g->Verify.Name, "verify");
  EXPECT_TRUE(g->Validate.Passed) << g->Validate.Output;
  EXPECT_TRUE(g->Test.Passed) << g->Test.Output;
  EXPECT_TRUE(g->Verify.Passed) << g->Verify.Output;
  EXPECT_NE(g->Verify.Output.find("✓ Verification passed"), std::string::npos) << g->Verify.Output;
  // The output must equal its own trimmed form: gate results carry no leading or trailing white
  // space.
  EXPECT_EQ(g->Verify.Output, std::string(base::TrimSpace(g->Verify.Output)));

  // A broken SKILL.md fails validate; all three still run.
  testsupport::WriteTree(skill(), {{"SKILL.md", "no front matter\n"}});
  g = gates.RunGates(base::Context(), skill(), base::Seconds(30));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Validate.Passed);
  EXPECT_NE(g->Validate.Output.find("Error: "), std::string::npos) << g->Validate.Output;
  EXPECT_TRUE(g->Verify.Passed) << g->Verify.Output;
}

TEST_F(EvaluatorE2E, AGateThatCannotStartOrRunsOutOfTimeHasFailed) {
  ASSERT_TRUE(base::MkdirAll(skill(), 0755));
  // Gates start the tool through the self path, so a missing file there makes each of the three
  // fail to start.
  base::SetSelfExeForTesting(base::Join(root(), "no-such-tool"));
  commandGateRunner gates;
  auto g = gates.RunGates(base::Context(), skill(), base::Seconds(30));
  ASSERT_TRUE(g);
  for (const GateResult* r : {&g->Validate, &g->Test, &g->Verify}) {
    EXPECT_FALSE(r->Passed) << r->Name;
    // A gate that cannot start is a failed result, not an error of RunGates, and its Output
    // carries the reason in place of the tool's text.
    EXPECT_EQ(r->Output, "fork/exec " + base::Join(root(), "no-such-tool") + ": no such file or directory");
  }

  // The stand-in as "the tool", hanging: the gate is ended at its limit.
  json hang = response("partial output\n");
  hang["hang"] = true;
  scenario(json{{"default", hang}});
  base::SetSelfExeForTesting(standIn());
  // Runs a single gate directly, so the test waits for one five-second limit only.
  GateResult one = runGateCommand(base::Context(), "verify", skill(), base::Seconds(5));
  EXPECT_EQ(one.Name, "verify");
  EXPECT_FALSE(one.Passed);
  // The captured output comes first, then a line with the reason and the way the process ended. A
  // maintainer of the gates sees both what was printed and why it stopped.
  EXPECT_EQ(one.Output, "partial output\ncontext deadline exceeded: signal: killed");
  json rec = record(1);
  // The gate passes its own name and the skill directory, nothing else.
  EXPECT_EQ(rec["argv"], json::array({"verify", skill()}));
  ASSERT_TRUE(rec.contains("pid"));
  EXPECT_FALSE(base::IsProcessAlive(rec["pid"].get<int64_t>()));
}

// ---------------------------------------------------------------------------
// Both passes over the stand-in and the built tool.

NegotiateOptions negotiateOptions(const std::string& skillDir) {
  NegotiateOptions o;
  o.SkillName = "demo";
  o.Description = "Summarise CSV files";
  o.SkillDir = skillDir;
  o.Generator = [](const base::Context&, int round, const std::string&) -> base::Result<std::string> {
    return "proposal " + std::to_string(round);
  };
  return o;
}

// One row per test, so that each stays within its time limit on a busy machine.
struct NegotiationRow {
  // Becomes part of the test's name, so it must be unique within the table and use only letters,
  // digits and underscores.
  const char* name;
  // One answer per expected call: the test requires exactly as many calls as there are entries,
  // and the last entry must end up in the response file.
  std::vector<std::string> answers;
  // Also decides whether contract.json must exist; a rejected negotiation leaves none.
  bool accepted;
  int rounds;
  size_t assertions;
};

// googletest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const NegotiationRow& row, std::ostream* os) { *os << row.name; }

class NegotiationE2E : public EvaluatorE2E, public ::testing::WithParamInterface<NegotiationRow> {};

TEST_P(NegotiationE2E, Answers) {
  const NegotiationRow& row = GetParam();
  scaffold();
  std::vector<json> seq;
  for (const auto& text : row.answers) seq.push_back(response(text));
  json rule = sequence(seq);
  rule["prompt"] = "Contract negotiation for skill: demo";
  // A prompt that does not match the rule gets exit status 9, so a changed prompt shows up as a
  // failed call and not as a wrong answer.
  scenario(json{{"rules", json::array({rule})}, {"default", json{{"exit", 9}}}});
  auto out = std::make_shared<base::BufferWriter>();
  auto e = NewClaudeEvaluator(standIn(), base::Seconds(30));
  e->Stdout = out;
  NegotiateResult r = e->NegotiateContract(base::Context(), negotiateOptions(skill()));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.contract.Accepted, row.accepted);
  EXPECT_EQ(r.contract.Rounds, row.rounds);
  EXPECT_EQ(r.contract.Assertions.size(), row.assertions);
  // The rows with two assertions share this check text. Its <, > and & must come through as plain
  // characters, not in an escaped form.
  if (row.assertions == 2) {
    EXPECT_EQ(r.contract.Assertions[1].Check, "output has <3 & >1 rows");
  }
  EXPECT_EQ(base::Exists(base::Join(skill(), ".adversarial/contract.json")), row.accepted);
  EXPECT_EQ(calls(), static_cast<int>(row.answers.size()));
  EXPECT_NE(out->str().find(kCyanPrefix), std::string::npos);
  EXPECT_EQ(record(1)["cwd"], base::CanonicalPath(skill()).value_or(""));
  // The response file holds the last answer as claude wrote it.
  EXPECT_EQ(testsupport::ReadFile(base::Join(skill(), ".adversarial/response.txt")).value_or(""),
            row.answers.back());
}

// An answer that is not accepted uses up a round: a list dash and then an acceptance gives two
// rounds and two calls. The last round decides the outcome. Three pseudo-tool answers end accepted
// with 10 assertions, while two of them followed by an unreadable answer end rejected with none.
INSTANTIATE_TEST_SUITE_P(
    StandIn, NegotiationE2E,
    ::testing::Values(
        NegotiationRow{"AcceptedPlain", {a::kAccepted}, true, 1, 2},
        NegotiationRow{"AcceptedFenced", {a::kAcceptedFenced}, true, 1, 2},
        NegotiationRow{"AcceptedCRLF", {a::kAcceptedCRLF}, true, 1, 2},
        NegotiationRow{"LastLineWithoutNewline", {a::kAcceptedNoFinalNewline}, true, 1, 2},
        NegotiationRow{"ListDashThenAccepted", {a::kListDash, a::kAccepted}, true, 2, 2},
        NegotiationRow{"NoItemsRejectedBareRejectedWithLists",
                       {a::kAcceptedWithoutItems, a::kRejectedBare, a::kRejected},
                       false,
                       3,
                       0},
        NegotiationRow{"PseudoToolThrice", {a::kPseudoTool, a::kPseudoTool, a::kPseudoTool}, true, 3, 10},
        NegotiationRow{"PseudoToolTwiceThenUnreadable", {a::kPseudoTool, a::kPseudoTool, a::kUnreadable}, false, 3,
                       0}),
    [](const ::testing::TestParamInfo<NegotiationRow>& info) { return std::string(info.param.name); });

// A first answer of 10,000 bytes that cannot be read.
const std::string kHugeAnswer = "Not JSON: " + std::string(9990, 'z');

struct EvaluationRow {
  const char* name;
  std::vector<std::string> answers;
  // Overwrites SKILL.md after the scaffold, so that the validate gate fails during the evaluation.
  bool brokenSkill;
  double score;
  // True when neither answer could be used and the evaluator made its own report; only then must
  // something appear on its error stream.
  bool fallback;
  std::string firstLocation;  // empty: no findings
};

void PrintTo(const EvaluationRow& row, std::ostream* os) { *os << row.name; }

class EvaluationE2E : public EvaluatorE2E, public ::testing::WithParamInterface<EvaluationRow> {};

TEST_P(EvaluationE2E, Answers) {
  const EvaluationRow& row = GetParam();
  scaffold();
  if (row.brokenSkill) testsupport::WriteTree(skill(), {{"SKILL.md", "no front matter\n"}});
  json evalRule = response(row.answers[0]);
  evalRule["prompt"] = "Evaluate skill: demo";
  // A row with one answer expects no repair call. The empty text only fills the rule, and the
  // count of calls below fails if it is ever used.
  json repairRule = response(row.answers.size() > 1 ? row.answers[1] : "");
  repairRule["prompt"] = "<invalid_diff_report>";
  // The repair rule comes first because rules are tried in order, and a prompt holding both texts
  // must get the repair answer.
  scenario(json{{"rules", json::array({repairRule, evalRule})}, {"default", json{{"exit", 9}}}});
  auto out = std::make_shared<base::BufferWriter>();
  auto err = std::make_shared<base::BufferWriter>();
  auto e = NewClaudeEvaluator(standIn(), base::Seconds(30));
  e->Stdout = out;
  e->Stderr = err;
  EvaluateOptions o;
  o.SkillDir = skill();
  EvaluateResult r = e->Evaluate(base::Context(), o);
  // Unusable answers are no error of the run: the fallback rows come back with a report as well.
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_DOUBLE_EQ(r.report.Score, row.score);
  EXPECT_EQ(calls(), static_cast<int>(row.answers.size()));
  EXPECT_EQ(r.report.Diffs.empty() ? "" : r.report.Diffs[0].Location, row.firstLocation);
  EXPECT_EQ(err->str().empty(), !row.fallback) << err->str();
  auto file = testsupport::ReadFile(base::Join(skill(), ".adversarial/diff-report.json"));
  ASSERT_TRUE(file);
  // The report on disk must be the returned one, byte for byte, including the adjustments for
  // failed gates.
  EXPECT_EQ(*file, diffReportJSON(r.report));
  // The response file holds the last answer.
  EXPECT_EQ(testsupport::ReadFile(base::Join(skill(), ".adversarial/response.txt")).value_or(""),
            row.answers.back());
  // The prompt carried the real gate outputs.
  const std::string prompt = record(1)["stdin"].get<std::string>();
  EXPECT_NE(prompt.find("<verify_output>\nVerify suite: smoke"), std::string::npos);
  // The finding quotes the first answer, although the response file already holds the second. Of
  // the 10,000 bytes 4000 are kept, the 10 of "Not JSON: " and 3990 times z, and the marker
  // follows them.
  if (row.answers[0] == kHugeAnswer) {
    const std::string& actual = r.report.Diffs.back().Actual;
    EXPECT_EQ(actual.size(), 4000 + std::string("\n... [truncated invalid evaluator response] ...").size());
    EXPECT_TRUE(actual.ends_with("zzz\n... [truncated invalid evaluator response] ..."));
  }
}

// A failed gate brings the score down to 0.59, from 0.9 for the fenced report and from 0.81 for
// the fallback, and puts its own finding first, ahead of the report's SKILL.md:3. An out-of-range
// or unreadable first answer costs a second call; if that one is valid, its report counts and
// nothing is written to the error stream.
INSTANTIATE_TEST_SUITE_P(
    StandIn, EvaluationE2E,
    ::testing::Values(
        EvaluationRow{"FencedReport", {a::kReportFenced}, false, 0.9, false, "SKILL.md:3"},
        EvaluationRow{"FencedReportFailedGate", {a::kReportFenced}, true, 0.59, false, "tarnwick validate"},
        EvaluationRow{"OutOfRangeThenRepaired", {a::kReportOutOfRange, a::kReportRepaired}, false, 0.7, false, ""},
        EvaluationRow{"InvalidTwice", {a::kReportProse, a::kReportProse}, false, 0.81, true,
                      ".adversarial/response.txt"},
        EvaluationRow{"InvalidTwiceFailedGate", {a::kReportProse, a::kReportProse}, true, 0.59, true,
                      "tarnwick validate"},
        EvaluationRow{"InvalidThenValidOnRepair", {a::kReportProse, a::kReportRepaired}, false, 0.7, false, ""},
        EvaluationRow{"HugeUnreadableAnswer", {kHugeAnswer, a::kReportProse}, false, 0.81, true,
                      ".adversarial/response.txt"}),
    [](const ::testing::TestParamInfo<EvaluationRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::evaluator
