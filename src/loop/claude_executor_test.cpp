#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/writer.h"
#include "loop/claude_internal.h"
#include "loop/loop.h"
#include "support/fake_claude.h"
#include "support/standin.h"

namespace tarnwick::loop {
namespace {

using base::json::ordered_json;
using testsupport::StandinEnv;

// Builds the JSON of one result block. The loop id is fixed to the one request() uses, so phase
// and attempt are what a row varies to match or miss the request. next_action and rollback_target
// are written even when empty; an empty next_action makes Execute fill in the text for the phase.
std::string blockJSON(const std::string& phase, int64_t attempt, bool advance, bool complete,
                      const std::string& summary, const std::string& next = "", const std::string& rollback = "") {
  ordered_json j = {{"schema", "tarnwick.loop.result/v1"},
                    {"loop_id", "demo"},
                    {"phase", phase},
                    {"attempt", attempt},
                    {"advance", advance},
                    {"complete", complete},
                    {"summary", summary},
                    {"next_action", next},
                    {"rollback_target", rollback}};
  return *base::json::Marshal(j);
}

// Puts the JSON between the two markers with ordinary text in front, so the reader has to find the
// block inside other output. The markers are spelled out here instead of taken from the header's
// constants, so a change to those constants makes these tests fail.
std::string block(const std::string& json) { return "Work done.\nTARNWICK_RESULT_BEGIN\n" + json + "\nTARNWICK_RESULT_END\n"; }

class ClaudeExecutor : public ::testing::Test {
 protected:
  // The state directory holds a blank, so the retry command must quote it.
  std::string stateDir() const { return env.Root() + "/state dir"; }

  // Fills a request for loop "demo" at attempt 1, so a block must carry attempt 1 to be accepted.
  // The phase and the execution id are independent: the id only names the directory.
  ExecutionRequest request(const std::string& phase, const std::string& executionID) const {
    ExecutionRequest r;
    r.LoopID = "demo";
    r.LoopDir = stateDir() + "/demo";
    r.WorkDir = env.Work();
    r.Goal = "the goal";
    r.Pattern = "sequential";
    r.Phase = phase;
    r.TickCount = 0;
    r.PhaseAttempt = 1;
    r.ExecutionID = executionID;
    // The depth matters: before writing an artifact the executor climbs four directories from here
    // to find the state directory. For 0001-plan-01 these are executions, artifacts, demo and then
    // "state dir".
    r.ExecutionDir = r.LoopDir + "/artifacts/executions/" + executionID;
    r.StatePath = r.LoopDir + "/state.json";
    r.ExecutorName = "claude";
    return r;
  }

  // Gives a fresh executor on each call, so a runner created by one Execute is not carried into
  // the next.
  std::shared_ptr<ClaudeCLIExecutor> executor() {
    auto e = NewClaudeCLIExecutor(StandinEnv::Claude());
    // Set before Execute, which hands this writer to the default runner when it creates it. With
    // no writer the live copy would go to the test's own standard output.
    e->Stdout = base::Discard();
    return e;
  }

  // Runs after each test of the fixture, failed runs included, and expects no capture file of the
  // default runner to be left behind.
  void TearDown() override { EXPECT_TRUE(env.TmpEntries("tarnwick-loop-").empty()); }

  StandinEnv env;
};

// Advance and Pending are both successful results and differ only in the Advance flag; Error means
// Execute returned no result at all.
enum class Kind { Advance, Pending, Error };

TEST_F(ClaudeExecutor, OutcomeTable) {
  // The message puts the whole command in single quotes and the path, because of its blank, in
  // quotes of its own, which is why the quotes look unbalanced around the directory.
  const std::string retry = "'tarnwick loop --state-dir '" + stateDir() + "' run demo'";
  struct Row {
    const char* mode;
    std::string phase;
    ordered_json response;  // the stand-in's answer
    std::optional<std::string> rawStdout;  // bytes played through stdout_file instead
    Kind kind;
    std::string prefix;  // error message, or the result's summary, begins with this
    bool complete = false;
    std::string nextAction{};  // checked when not empty
    std::string resultHolds{};  // result.json holds this text; empty: result.json must not exist
  };
  // Two obstacles in one block: the object sits in a code fence, and \w and \s are not JSON
  // escapes, so a strict parse of the text would fail. The row expects the summary to keep its
  // single backslashes, and result.json to hold them doubled as JSON requires.
  const std::string fenced =
      "Here is my result.\nTARNWICK_RESULT_BEGIN\n```json\n"
      R"({"schema":"tarnwick.loop.result/v1","loop_id":"demo","phase":"execute","attempt":1,"advance":true,)"
      R"("complete":false,"summary":"Saved C:\work\skill","next_action":"verify it"})"
      "\n```\nTARNWICK_RESULT_END\n";
  // The rows show where the lines are drawn. A missing block or undecodable JSON keeps the phase
  // pending, while wrong marker counts, an empty block or a wrong attempt number are errors. A
  // nonzero exit fails the run even with a good block. An API error line counts only when there is
  // no block, and the exit status is appended only if the run failed too. Without a next_action
  // the text depends on phase and completion, not on Advance: "advance" and "pending" both expect
  // "Implement the current plan."
  const std::vector<Row> rows = {
      {"advance", "plan", {{"stdout", block(blockJSON("plan", 1, true, false, "Planned."))}}, std::nullopt,
       Kind::Advance, "Planned.", false, "Implement the current plan.", "\"advance\": true"},
      {"complete in review", "review",
       {{"stdout", block(blockJSON("review", 1, true, true, "All done.", "Ship it."))}}, std::nullopt,
       Kind::Advance, "All done.", true, "Ship it.", "\"complete\": true"},
      {"pending", "plan", {{"stdout", block(blockJSON("plan", 1, false, false, "More to do."))}}, std::nullopt,
       Kind::Pending, "More to do.", false, "Implement the current plan.", "\"advance\": false"},
      {"review rollback", "review",
       {{"stdout", block(blockJSON("review", 1, true, false, "Gaps found.", "", "execute"))}}, std::nullopt,
       Kind::Advance, "Gaps found.", false, "Gather requirements and create an execution plan.",
       "\"rollback_target\": \"execute\""},
      {"no block", "plan", {{"stdout", "I changed some files.\n"}}, std::nullopt, Kind::Pending,
       "Claude output was missing structured result block; keeping plan phase pending for retry. See ", false,
       "Retry the plan phase. If this repeats, inspect ", "\"summary\": \"Claude output was missing"},
      {"malformed", "plan", {{"stdout", block(R"({"schema":"tarnwick.loop.result/v1","advance":yes})")}},
       std::nullopt, Kind::Pending,
       "Claude printed an unusable structured result block (parse structured result: ", false,
       "Retry the plan phase. If this repeats, inspect the malformed result block in ",
       "\"summary\": \"Claude printed an unusable"},
      {"two begin markers", "plan",
       {{"stdout", "I will print TARNWICK_RESULT_BEGIN at the end.\n" +
                       block(blockJSON("plan", 1, true, false, "x"))}},
       std::nullopt, Kind::Error,
       "expected exactly one structured result block, found 2 begin marker(s) and 1 end marker(s); stdout "
       "artifact: "},
      {"end before begin", "plan", {{"stdout", "TARNWICK_RESULT_END\n{}\nTARNWICK_RESULT_BEGIN\n"}}, std::nullopt,
       Kind::Error, "structured result block markers are malformed"},
      {"empty block", "plan", {{"stdout", "TARNWICK_RESULT_BEGIN\n\nTARNWICK_RESULT_END\n"}}, std::nullopt,
       Kind::Error, "structured result block is empty"},
      {"exit 1 with a block", "plan",
       {{"stdout", block(blockJSON("plan", 1, true, false, "x"))}, {"exit", 1}}, std::nullopt, Kind::Error,
       "run claude executor: exit status 1"},
      {"API error without block, run failed", "plan",
       {{"stderr", "API Error: 529 {\"type\":\"overloaded_error\"}\n"}, {"exit", 1}}, std::nullopt,
       Kind::Error,
       "Claude API error (transient — retry with " + retry +
           "): API Error: 529 {\"type\":\"overloaded_error\"}: exit status 1"},
      {"API error without block, run succeeded", "plan", {{"stdout", "Upstream request failed\n"}}, std::nullopt,
       Kind::Error, "Claude API error (transient — retry with " + retry + "): Upstream request failed"},
      {"API error with a block", "plan",
       {{"stdout", block(blockJSON("plan", 1, true, false, "Done despite it."))},
        {"stderr", "API Error: 529 overloaded, retrying\n"}},
       std::nullopt, Kind::Advance, "Done despite it.", false, "", "\"summary\": \"Done despite it.\""},
      {"daily limit", "plan",
       {{"stdout", "API Error: 429 {\"error\":{\"type\":\"DAILY_LIMIT_EXCEEDED\"}}\n"}, {"exit", 1}},
       std::nullopt, Kind::Error,
       "Claude API quota exceeded (retry after quota resets or switch accounts, then run " + retry +
           "): API Error: 429 {\"error\":{\"type\":\"DAILY_LIMIT_EXCEEDED\"}}: exit status 1"},
      {"fenced object with a backslash path", "execute", {{"stdout", fenced}}, std::nullopt, Kind::Advance,
       "Saved C:\\work\\skill", false, "verify it", "\"summary\": \"Saved C:\\\\work\\\\skill\""},
      {"attempt of the previous try", "plan", {{"stdout", block(blockJSON("plan", 0, true, false, "x"))}},
       std::nullopt, Kind::Error, "result attempt 0 does not match 1"},
      {"invalid UTF-8 inside the summary", "plan", ordered_json::object(),
       "TARNWICK_RESULT_BEGIN\n{\"schema\":\"tarnwick.loop.result/v1\",\"phase\":\"plan\",\"attempt\":1,"
       "\"advance\":true,\"summary\":\"bad \xff\xfe bytes\"}\nTARNWICK_RESULT_END\n",
       Kind::Advance, "bad ", false, "", "\"loop_id\": \"demo\""},
      {"invalid UTF-8 instead of JSON", "plan", ordered_json::object(),
       "TARNWICK_RESULT_BEGIN\n\xff\xc0 not json\nTARNWICK_RESULT_END\n", Kind::Pending,
       "Claude printed an unusable structured result block", false, "", "\"advance\": false"},
      {"invalid UTF-8 and no block", "plan", ordered_json::object(), "\xff\xfe\xfd\n", Kind::Pending,
       "Claude output was missing structured result block", false, "", "\"advance\": false"},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    ordered_json response = row.response;
    if (row.rawStdout) {
      // n is raised only further down, so the file number is one behind the directory number: the
      // seventeenth row uses raw-16.txt and 0017-plan-01.
      std::string file = env.Root() + "/raw-" + std::to_string(n) + ".txt";
      ASSERT_TRUE(base::WriteFile(file, *row.rawStdout, 0644).has_value());
      response["stdout_file"] = file;
    }
    env.SetScenario(*base::json::Marshal(ordered_json{{"default", response}}));
    // A new number for each row gives it an execution directory of its own, so a result.json found
    // there can only come from that row's run.
    ExecutionRequest req = request(row.phase, base::Sprintf("%04d-%s-01", ++n, row.phase));

    auto result = executor()->Execute(base::Context(), req);
    const std::string resultPath = base::Join(req.ExecutionDir, "result.json");
    if (row.kind == Kind::Error) {
      // The streamed text is evaluated only when the assertion fails, so the summary is read only
      // if there is a result after all. The same holds for error() in the success branch.
      ASSERT_FALSE(result.has_value()) << result->Summary;
      EXPECT_TRUE(base::HasPrefix(result.error().Message(), row.prefix)) << result.error().Message();
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(result->Advance, row.kind == Kind::Advance);
      EXPECT_EQ(result->Complete, row.complete);
      // Only the beginning is compared, because some messages go on with an artifact path or the
      // parser's own wording.
      EXPECT_TRUE(base::HasPrefix(result->Summary, row.prefix)) << result->Summary;
      // Holds for blocks with an empty next_action too, since Execute then supplies one from the
      // phase and the complete flag.
      EXPECT_FALSE(result->NextAction.empty());
      if (!row.nextAction.empty()) {
        EXPECT_TRUE(base::HasPrefix(result->NextAction, row.nextAction)) << result->NextAction;
      }
    }
    auto written = base::ReadFile(resultPath);
    // In the table this is empty exactly for the Error rows. Pending rows do expect a file,
    // because Execute writes the envelope it made up for them as well.
    if (row.resultHolds.empty()) {
      EXPECT_FALSE(written.has_value()) << "result.json written for an error";
    } else {
      ASSERT_TRUE(written.has_value()) << "no result.json";
      EXPECT_TRUE(base::Contains(*written, row.resultHolds)) << *written;
      // Compares raw text, so it pins the indentation and the order of the first two keys. The row
      // whose block has no loop_id must still show "demo" here, taken from the request.
      EXPECT_TRUE(base::HasPrefix(*written, "{\n  \"schema\": \"tarnwick.loop.result/v1\",\n  \"loop_id\": \"demo\","))
          << *written;
      EXPECT_TRUE(base::HasSuffix(*written, "}\n"));
      EXPECT_TRUE(base::json::Parse(*written).has_value());
    }
    // The run's output is kept whatever the outcome.
    EXPECT_TRUE(base::IsRegular(base::Join(req.ExecutionDir, "stdout.txt")));
    EXPECT_TRUE(base::IsRegular(base::Join(req.ExecutionDir, "stderr.txt")));
  }
}

// Follows one successful run through everything it touches: the live copy, the child's stdin,
// arguments and working directory, and the four artifacts with their permissions.
TEST_F(ClaudeExecutor, ArtifactsArgumentsAndLiveOutput) {
  const std::string out = block(blockJSON("intake", 1, true, false, "Looked around."));
  env.SetScenario(*base::json::Marshal(ordered_json{{"default", {{"stdout", out}, {"stderr", "note\n"}}}}));
  ExecutionRequest req = request("intake", "0001-intake-01");
  auto exec = NewClaudeCLIExecutor(StandinEnv::Claude());
  auto live = std::make_shared<base::BufferWriter>();
  exec->Stdout = live;  // set after resolution, as the manager does

  auto result = exec->Execute(base::Context(), req);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  // The block left next_action empty, so this is the default for an unfinished intake phase.
  EXPECT_EQ(result->NextAction, "Gather requirements and create an execution plan.");
  EXPECT_EQ(live->str(), out);

  auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto prompt = base::ReadFile(base::Join(req.ExecutionDir, "prompt.txt"));
  ASSERT_TRUE(prompt.has_value());
  // Equal to the unmasked prompt only because this request holds no secret; Execute masks the
  // prompt before it is written and sent.
  EXPECT_EQ(*prompt, buildClaudePrompt(req));
  EXPECT_EQ(calls[0]["stdin"].get<std::string>(), *prompt);
  std::vector<std::string> argv = claudePrintArgs(*prompt);
  // claudePrintArgs puts the prompt second, right after "-p". The runner takes it out and feeds it
  // on stdin, so it must not show up in the child's arguments.
  argv.erase(argv.begin() + 1);
  EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ(calls[0]["cwd"].get<std::string>(), env.Work());
  EXPECT_EQ(base::ReadFile(base::Join(req.ExecutionDir, "stdout.txt")).value_or(""), out);
  EXPECT_EQ(base::ReadFile(base::Join(req.ExecutionDir, "stderr.txt")).value_or(""), "note\n");
  for (const char* name : {"prompt.txt", "stdout.txt", "stderr.txt", "result.json"}) {
    auto info = base::Stat(base::Join(req.ExecutionDir, name));
    ASSERT_TRUE(info.has_value()) << name;
    // Clears the write bits of group and others on both sides: 0664 passes as 0644, while 0600
    // fails because the read bits are gone.
    EXPECT_EQ(info->perm & 0777 & ~0022u, 0644u & ~0022u) << name;
  }
}

// The result block is compared as claude wrote it, even where an id holds a
// secret; the prompt sent, the artefacts kept and the result are masked.
TEST_F(ClaudeExecutor, ReadsTheBlockUnmaskedAndKeepsItMasked) {
  const std::string key = "sk-loop-secret-0002";
  env.SetEnv("ANTHROPIC_API_KEY", key);
  ExecutionRequest req = request("intake", "0001-intake-01");
  // The id in the block must equal this one. If the output were masked before parsing,
  // "port-[redacted]" would be compared with the real id and the run would fail. The directories
  // were already set from "demo", so no path holds the key.
  req.LoopID = "port-" + key;
  req.Goal = "use " + key + " to raise the buffer to 8192 bytes";
  ordered_json j = {{"schema", "tarnwick.loop.result/v1"}, {"loop_id", req.LoopID}, {"phase", "intake"},
                    {"attempt", 1}, {"advance", true}, {"complete", false},
                    {"summary", "checked " + key}, {"next_action", "drop " + key}};
  const std::string out = block(*base::json::Marshal(j));
  // The key goes to stderr as well, so that stderr.txt has something to mask in the check of all
  // four files below.
  env.SetScenario(*base::json::Marshal(ordered_json{{"default", {{"stdout", out}, {"stderr", key + "\n"}}}}));
  auto exec = NewClaudeCLIExecutor(StandinEnv::Claude());
  auto live = std::make_shared<base::BufferWriter>();
  exec->Stdout = live;

  auto result = exec->Execute(base::Context(), req);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(result->Advance);
  // Execute returns the parsed result without masking it itself, so this relies on
  // parseClaudeResult reading the raw text but giving back masked fields.
  EXPECT_EQ(result->Summary, "checked [redacted]");
  EXPECT_EQ(result->NextAction, "drop [redacted]");
  EXPECT_FALSE(base::Contains(live->str(), key));

  auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string prompt = base::ReadFile(base::Join(req.ExecutionDir, "prompt.txt")).value_or("");
  EXPECT_TRUE(base::Contains(prompt, "use [redacted] to raise the buffer to 8192 bytes")) << prompt;
  EXPECT_EQ(calls[0]["stdin"].get<std::string>(), prompt);
  for (const char* name : {"prompt.txt", "stdout.txt", "stderr.txt", "result.json"}) {
    const std::string text = base::ReadFile(base::Join(req.ExecutionDir, name)).value_or("");
    // Needed beside the check for the key: an unreadable file reads as empty here and would pass
    // the second check alone.
    EXPECT_TRUE(base::Contains(text, "[redacted]")) << name << ": " << text;
    EXPECT_FALSE(base::Contains(text, key)) << name;
  }
}

// Runs the same request twice, first with success and then with failure. The error path writes no
// result.json, so without the removal at the start of Execute the first run's "advance" would
// still be there afterwards.
TEST_F(ClaudeExecutor, ReusedExecutionDirectoryLosesItsOldResult) {
  ExecutionRequest req = request("plan", "0001-plan-01");
  env.SetScenario(*base::json::Marshal(
      ordered_json{{"default", {{"stdout", block(blockJSON("plan", 1, true, false, "First."))}}}}));
  ASSERT_TRUE(executor()->Execute(base::Context(), req).has_value());
  ASSERT_TRUE(base::Exists(base::Join(req.ExecutionDir, "result.json")));

  env.SetScenario(R"({"default": {"stdout": "oops", "exit": 2}})");
  auto again = executor()->Execute(base::Context(), req);
  ASSERT_FALSE(again.has_value());
  // What claude last said follows the fixed text.
  EXPECT_EQ(again.error().Message(), "run claude executor: exit status 2: oops");
  EXPECT_FALSE(base::Exists(base::Join(req.ExecutionDir, "result.json")));
  // Unlike result.json, the output files are not removed first; the second run replaces their
  // content.
  EXPECT_EQ(base::ReadFile(base::Join(req.ExecutionDir, "stdout.txt")).value_or(""), "oops");
}

TEST_F(ClaudeExecutor, PlantedLinkUnderAnArtifactNameIsReplacedNotFollowed) {
  ExecutionRequest req = request("plan", "0001-plan-01");
  ASSERT_TRUE(base::MkdirAll(req.ExecutionDir, 0755).has_value());
  const std::string victim = env.Root() + "/victim.txt";
  ASSERT_TRUE(base::WriteFile(victim, "keep me", 0644).has_value());
  // The link stands before the run starts. Writing through it would overwrite the victim; the
  // rename replaces the link itself.
  ASSERT_EQ(::symlink(victim.c_str(), base::Join(req.ExecutionDir, "stdout.txt").c_str()), 0);
  env.SetScenario(R"({"default": {"stdout": "no block here"}})");
  // Output without a block still gives a value, a pending result, so the run counts as successful
  // here.
  ASSERT_TRUE(executor()->Execute(base::Context(), req).has_value());
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep me");
  EXPECT_FALSE(base::IsSymlink(base::Join(req.ExecutionDir, "stdout.txt")));
}

TEST_F(ClaudeExecutor, LinksClaudePlantsWhileItRunsAreNeverWrittenThrough) {
  ExecutionRequest req = request("plan", "0001-plan-01");
  ASSERT_TRUE(base::MkdirAll(req.ExecutionDir, 0755).has_value());
  const std::string victim = env.Root() + "/victim.txt";
  ASSERT_TRUE(base::WriteFile(victim, "keep me", 0644).has_value());
  // prompt.txt is written before claude starts, so its link has to be planted beforehand. The
  // other three are planted by the run: Execute would remove an earlier result.json link, and it
  // writes these files only after the run.
  ASSERT_EQ(::symlink(victim.c_str(), base::Join(req.ExecutionDir, "prompt.txt").c_str()), 0);
  ordered_json commands = ordered_json::array();
  for (const char* name : {"stdout.txt", "stderr.txt", "result.json"}) {
    // Each command is a list of program and arguments. ln without -f fails on an existing name,
    // which is fine here as none of the three files exists yet during the run.
    commands.push_back({"ln", "-s", victim, base::Join(req.ExecutionDir, name)});
  }
  ordered_json scenario = {{"default", {{"stdout", block(blockJSON("plan", 1, true, false, "ok"))},
                                        {"stderr", "err\n"}, {"commands", commands}}}};
  env.SetScenario(scenario.dump());
  auto r = executor()->Execute(base::Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep me");
  for (const char* name : {"prompt.txt", "stdout.txt", "stderr.txt", "result.json"}) {
    // Lstat looks at the entry itself. Stat would follow a link and report the regular file behind
    // it, hiding the very case tested.
    auto info = base::Lstat(base::Join(req.ExecutionDir, name));
    ASSERT_TRUE(info.has_value()) << name;
    EXPECT_TRUE(info->IsRegular()) << name;
  }
  EXPECT_EQ(base::ReadFile(base::Join(req.ExecutionDir, "stderr.txt")).value_or(""), "err\n");
}

TEST_F(ClaudeExecutor, AnExecutionDirectorySwappedForALinkReceivesNoArtifact) {
  ExecutionRequest req = request("plan", "0001-plan-01");
  ASSERT_TRUE(base::MkdirAll(req.ExecutionDir, 0755).has_value());
  const std::string outside = env.Root() + "/outside";
  // The braces become an array of arrays because the inner lists have three and four elements. If
  // each were a pair starting with a string, the JSON library would build an object instead.
  ordered_json commands = {{"mv", req.ExecutionDir, outside}, {"ln", "-s", outside, req.ExecutionDir}};
  ordered_json scenario = {{"default", {{"stdout", block(blockJSON("plan", 1, true, false, "ok"))},
                                        {"commands", commands}}}};
  env.SetScenario(scenario.dump());
  auto r = executor()->Execute(base::Context(), req);
  // The run still succeeds: once claude has ended, Execute ignores a failed artifact write, and
  // the result comes from the captured output, not from the files.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Only the prompt, written before the run, went with the directory.
  EXPECT_EQ(base::ReadDirNames(outside).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"prompt.txt"});
  EXPECT_TRUE(base::IsSymlink(req.ExecutionDir));
}

TEST_F(ClaudeExecutor, FailuresBeforeTheRun) {
  // The execution directory cannot be made: a file stands where it belongs.
  ExecutionRequest req = request("plan", "0001-plan-01");
  ASSERT_TRUE(base::MkdirAll(req.LoopDir + "/artifacts", 0755).has_value());
  // A plain file where the parent directory should be makes creating the directory below it fail.
  ASSERT_TRUE(base::WriteFile(req.LoopDir + "/artifacts/executions", "", 0644).has_value());
  auto r = executor()->Execute(base::Context(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "create execution directory: ")) << r.error().Message();

  // prompt.txt cannot be written: a directory has its name.
  req = request("plan", "0002-plan-01");
  // Moved out of the loop's tree, because the file just written at artifacts/executions would stop
  // this case before it reached the prompt.
  req.ExecutionDir = env.Root() + "/exec2";
  ASSERT_TRUE(base::MkdirAll(req.ExecutionDir + "/prompt.txt", 0755).has_value());
  r = executor()->Execute(base::Context(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "write prompt artifact: ")) << r.error().Message();
  EXPECT_TRUE(env.Calls().empty());  // claude was never started

  // The program is gone.
  req = request("plan", "0003-plan-01");
  req.ExecutionDir = env.Root() + "/exec3";
  auto gone = NewClaudeCLIExecutor(env.Root() + "/no/claude");
  gone->Stdout = base::Discard();
  r = gone->Execute(base::Context(), req);
  ASSERT_FALSE(r.has_value());
  // No reason follows the cause, since a program that never started left both outputs blank.
  EXPECT_EQ(r.error().Message(), "run claude executor: fork/exec " + env.Root() + "/no/claude: no such file or directory");
}

TEST_F(ClaudeExecutor, TimeLimitFailsTheExecution) {
  env.SetScenario(R"({"default": {"stdout": "working\n", "grandchild": true, "hang": true}})");
  ExecutionRequest req = request("plan", "0001-plan-01");
  // Ended once its answer is seen: by then the stand-in has started its
  // grandchild and recorded both, however slowly it started.
  auto ctx = base::WithCancel(base::Context());
  auto exec = executor();
  exec->Stdout = std::make_shared<testsupport::CancelOnOutput>(ctx, "working\n");
  auto r = exec->Execute(ctx, req);
  ASSERT_FALSE(r.has_value());
  // Cause first, then the last line claude printed; it comes from stdout because stderr is blank.
  EXPECT_EQ(r.error().Message(), "run claude executor: context canceled: signal: killed: working");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_FALSE(base::Exists(base::Join(req.ExecutionDir, "result.json")));
  auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Without a recorded grandchild, finding no process left would say nothing about the kill
  // reaching the whole group.
  ASSERT_TRUE(calls[0].contains("grandchild_pid"));
  EXPECT_EQ(testsupport::ProcessesLeft(calls), "");

  // A time limit ends it the same way and is named. Its time runs out once
  // the answer is seen, not at a fixed time the stand-in may not reach.
  auto timed = base::WithTimeout(base::Context(), std::chrono::hours(1));
  exec = executor();
  exec->Stdout = std::make_shared<testsupport::CancelOnOutput>(timed, "working\n",
                                                               testsupport::CancelOnOutput::End::Expire);
  r = exec->Execute(timed, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "run claude executor: context deadline exceeded: signal: killed: working");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_FALSE(base::Exists(base::Join(req.ExecutionDir, "result.json")));
  EXPECT_EQ(testsupport::ProcessesLeft(env.Calls()), "");
}

// A runner handed to the executor is used instead of the default one.
class scriptedRunner : public commandRunner {
 public:
  commandResult Run(const base::Context&, const std::string& binary, const std::vector<std::string>& args,
                    const std::string& dir) override {
    // Keeps the program, the directory and the first argument only; the guard avoids indexing an
    // empty argument list.
    seen = {binary, dir, args.empty() ? "" : args[0]};
    // Err stays unset, which Execute takes as a run that succeeded. With no markers in the output
    // the result is then pending.
    commandResult r;
    r.Output.Stdout = "no block";
    return r;
  }
  std::vector<std::string> seen;
};

// Nothing needs to exist at the given path, because the scripted runner starts no process.
TEST_F(ClaudeExecutor, UsesAGivenRunner) {
  auto exec = NewClaudeCLIExecutor("/opt/claude");
  auto runner = std::make_shared<scriptedRunner>();
  exec->Runner = runner;
  ExecutionRequest req = request("verify", "0001-verify-01");
  auto r = exec->Execute(base::Context(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Advance);
  EXPECT_EQ(runner->seen, (std::vector<std::string>{"/opt/claude", env.Work(), "-p"}));
  // Execute creates a default runner only when none is set, so the given one must still be in
  // place afterwards.
  EXPECT_EQ(exec->Runner, runner);
}

// A failed run keeps its fixed error text and adds what claude last said.
TEST_F(ClaudeExecutor, AFailedRunSaysWhy) {
  const std::string key = "sk-loop-secret-0001";
  env.SetEnv("ANTHROPIC_API_KEY", key);
  const std::string login = "Not logged in \u00b7 Please run /login";
  struct Row {
    const char* what;
    testsupport::FakeReply reply;
    std::string want;
  };
  testsupport::FakeReply hung;
  hung.Stderr = "still thinking\n";
  hung.HangUntilContextEnds = true;
  // In the positional replies the second value is stdout, the third stderr and the fourth the exit
  // status. The cut row has 199 one-byte letters and then a two-byte character: a cut at 200 would
  // split it, so the text ends at 199. The first row ends in blank lines, which are skipped to
  // reach the login line.
  const std::vector<Row> rows = {
      {"the last line of stderr", {{}, "progress\n", "first\n" + login + "\n\n  \n", 1, {}, false},
       "run claude executor: exit status 1: " + login},
      {"stdout when stderr is blank", {{}, "Working\n" + login + "\n", " \n", 1, {}, false},
       "run claude executor: exit status 1: " + login},
      {"a key in the line is masked", {{}, "", "bad key " + key + "\n", 2, {}, false},
       "run claude executor: exit status 2: bad key [redacted]"},
      {"cut to 200 bytes before a character", {{}, "", std::string(199, 'a') + "\u00e9 and more\n", 1, {}, false},
       "run claude executor: exit status 1: " + std::string(199, 'a')},
      {"nothing said", {{}, "", "", 1, {}, false}, "run claude executor: exit status 1"},
      {"a run ended by its limit", hung,
       "run claude executor: context deadline exceeded: signal: killed: still thinking"},
  };
  testsupport::FakeClaude fake;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Refers to the current row, so it is set anew on every pass and again before the final case.
    fake.Respond = [&](const claudecli::RunRequest&) { return row.reply; };
    ExecutionRequest req = request("plan", base::Sprintf("%04d-plan-01", ++n));
    // The fake ends a hung run only at the limit. The limit must not pass
    // before the run has started and written its stderr, however busy the
    // machine: two seconds is far more than that takes.
    auto ctx =
        base::WithTimeout(base::Context(), std::chrono::milliseconds(row.reply.HangUntilContextEnds ? 2000 : 60000));
    auto r = executor()->Execute(ctx, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), row.want);
    EXPECT_FALSE(base::Contains(base::ReadFile(base::Join(req.ExecutionDir, "stderr.txt")).value_or(""), key));
  }
  // The cause stays findable behind the added reason.
  fake.Respond = [&](const claudecli::RunRequest&) { return hung; };
  // The short limit is enough because only the kind of error is checked: whether stderr was
  // written before the limit, and so whether a reason is added, makes no difference.
  auto r = executor()->Execute(base::WithTimeout(base::Context(), std::chrono::milliseconds(50)),
                               request("plan", "0099-plan-01"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace tarnwick::loop
