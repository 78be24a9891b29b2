#include <gtest/gtest.h>
#include <signal.h>

#include "base/sha256.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "realtask/internal.h"
#include "realtask/test_support.h"
#include "support/scoped_env.h"
#include "support/standin.h"

namespace tarnwick::realtask {
namespace {

constexpr const char* kBegin = "TARNWICK_REAL_TASK_EXECUTION_BEGIN";
constexpr const char* kEnd = "TARNWICK_REAL_TASK_EXECUTION_END";

std::string block(const ordered_json& body) { return std::string(kBegin) + "\n" + body.dump(2) + "\n" + kEnd + "\n"; }

TEST(ExtractMarkedJSON, MarkersAndBraces) {
  struct Case {
    std::string text;
    std::string want;  // "" when an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"x BEGIN note {\"a\": {\"b\": 1}} trailing } END y", "{\"a\": {\"b\": 1}} trailing }", ""},
      {"BEGIN {} ", "", "missing marked JSON block"},
      {"BEGIN only prose END", "", "marked JSON block does not contain an object"},
      {"BEGIN } { END", "", "marked JSON block does not contain an object"},
  };
  for (const auto& c : cases) {
    auto r = extractMarkedJSON(c.text, "BEGIN", "END");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // "END BEGIN {} END": the first end marker lies before the begin marker.
  EXPECT_FALSE(extractMarkedJSON("END BEGIN {} END", "BEGIN", "END"));
}

TEST(ExecutionTools, ListsAndOrder) {
  EXPECT_EQ(base::Join(executionTools(false, false), std::string_view(",")), "Read,Write,Glob,Grep,LS");
  EXPECT_EQ(base::Join(executionTools(true, true), std::string_view(",")), "Read,Write,Glob,Grep,LS,Edit,Bash");
  EXPECT_EQ(base::Join(executionTools(true, false), std::string_view(",")), "Read,Write,Glob,Grep,LS,Bash");
}

TEST(ExecutionPrompt, PolicyLinesFollowTheSwitches) {
  const std::string off = buildExecutionPrompt("demo", "/s", "do it", "/w", 2, "/w/r", false, false);
  EXPECT_TRUE(base::HasPrefix(off, "You are running tarnwick's real task execution stage.\n\nSkill to use: demo\n"
                                   "Generated skill directory: /s\nReal task working directory: /w\nRound: 2\n"
                                   "Round artifact directory: /w/r\nDefault output directory: /w/r/output\n\n"
                                   "User's original request:\ndo it\n\nAutopilot policy:\n"));
  EXPECT_TRUE(base::Contains(off, "- Do not edit existing project files. Use Write only for new deliverables "
                                  "under the default output directory.\n"));
  EXPECT_TRUE(base::Contains(off, "- Do not run shell commands; inspect files directly with read/search tools.\n"));
  EXPECT_TRUE(base::HasSuffix(off, "  \"risks\": []\n}\nTARNWICK_REAL_TASK_EXECUTION_END"));
  const std::string on = buildExecutionPrompt("demo", "/s", "do it", "/w", 2, "/w/r", true, true);
  EXPECT_TRUE(base::Contains(on, "- You may create and edit files needed for the task.\n"));
  EXPECT_TRUE(base::Contains(on, "- You may run local commands needed for the task.\n"));
}

TEST(FirstNonEmptyLine, TrimmedAndCutToBytes) {
  EXPECT_EQ(firstNonEmptyLine("\n  \n  first line  \nsecond"), "first line");
  EXPECT_EQ(firstNonEmptyLine(" \n\t\n"), "");
  const std::string longLine = std::string(239, 'x') + "é and more";
  EXPECT_EQ(firstNonEmptyLine(longLine), std::string(239, 'x') + "\xc3");
}

TEST(RunExecution, InputChecksComeFirst) {
  TempRoot root;
  const std::string round = root / "round";
  struct Case {
    std::string name, skillDir, workdir, roundDir, error;
  };
  const std::vector<Case> cases = {
      {"", "/s", "/w", round, "real task execution requires skill name"},
      {"demo", "", "", "", "real task execution requires skill dir"},
      {"demo", "/s", "", "", "real task execution requires workdir"},
      {"demo", "/s", "/w", "", "real task execution requires round dir"},
  };
  for (const auto& c : cases) {
    ExecutionOutcome out = RunExecution({}, c.name, c.skillDir, "d", c.workdir, 1, c.roundDir, "claude", {}, false,
                                        false);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Message(), c.error);
    EXPECT_EQ(out.Result.Schema, "");
  }
  EXPECT_FALSE(base::Exists(round));

  writeFile(root / "file", "");
  ExecutionOutcome out = RunExecution({}, "demo", "/s", "d", root.Path(), 1, root / "file/round", "claude", {},
                                      false, false);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(base::HasPrefix(out.Err->Message(), "create real task round dir: mkdir ")) << out.Err->Message();
}

// A round in a git repository built here: claude modifies a tracked file,
// creates files, deletes one and stages a rename.
TEST(RunExecution, RoundInAGitRepository) {
  TempRoot root;
  StandIn standin;
  const std::string work = root / "project";
  writeFile(work + "/src/app.py", "print(1)\n");
  writeFile(work + "/old.txt", "old\n");
  writeFile(work + "/remove.txt", "bye\n");
  git(work, {"init", "-q"});
  git(work, {"add", "."});
  git(work, {"commit", "-q", "-m", "init"});
  const std::string rel = ".tarnwick/real-task/demo/runs/01";
  const std::string round = work + "/" + rel;

  standin.Answer({{"files", {{"src/app.py", "print(2)\n"}, {"new.txt", "new\n"}, {rel + "/output/report.md", "# R\n"}}},
                  {"delete", {"remove.txt"}},
                  {"commands", {{"git", "mv", "old.txt", "renamed.txt"}}},
                  {"stdout", "Working...\n" + block({{"passed", true},
                                                     {"summary", "report written"},
                                                     {"result_paths", {rel + "/output/report.md"}},
                                                     {"created_files", ordered_json::array()},
                                                     {"commands_run", {"cat src/app.py"}},
                                                     {"risks", {"none really"}}})},
                  {"stderr", "some diagnostics\n"}});

  ExecutionOutcome out =
      RunExecution({}, "demo", root / "skill", "write the report", work, 1, round, standin.Bin(), {}, false, false);
  ASSERT_TRUE(out.ok()) << out.Err->Message();
  const ExecutionResult& r = out.Result;

  auto names = base::ReadDirNames(round);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"changes.patch", "execution-prompt.txt", "execution-result.json",
                                              "execution-stderr.txt", "execution-stdout.txt", "git-status-after.txt",
                                              "git-status-before.txt", "output", "snapshot-after.json",
                                              "snapshot-before.json"}));

  EXPECT_EQ(r.Schema, "tarnwick.real-task-execution/v1");
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Summary, "report written");
  EXPECT_EQ(r.ResultPaths, (std::vector<std::string>{rel + "/output/report.md"}));
  EXPECT_EQ(r.CreatedFiles, (std::vector<std::string>{
                                rel + "/execution-prompt.txt", rel + "/execution-stderr.txt",
                                rel + "/execution-stdout.txt", rel + "/git-status-before.txt",
                                rel + "/output/report.md", rel + "/snapshot-before.json", "new.txt", "renamed.txt"}));
  EXPECT_EQ(r.ChangedFiles, (std::vector<std::string>{"src/app.py"}));
  EXPECT_EQ(r.DeletedFiles, (std::vector<std::string>{"old.txt", "remove.txt"}));
  EXPECT_EQ(r.CommandsRun, (std::vector<std::string>{"cat src/app.py"}));
  EXPECT_EQ(r.Risks, (std::vector<std::string>{"none really"}));
  EXPECT_EQ(r.PromptPath, round + "/execution-prompt.txt");
  EXPECT_EQ(r.StdoutPath, round + "/execution-stdout.txt");
  EXPECT_EQ(r.StderrPath, round + "/execution-stderr.txt");
  EXPECT_EQ(r.Snapshot.GitBeforePath, round + "/git-status-before.txt");
  EXPECT_EQ(r.Snapshot.GitAfterPath, round + "/git-status-after.txt");
  EXPECT_EQ(r.Snapshot.PatchPath, round + "/changes.patch");
  EXPECT_EQ(r.Snapshot.ChangedFiles,
            (std::vector<std::string>{"remove.txt", "renamed.txt", "src/app.py", ".tarnwick/", "new.txt"}));

  EXPECT_EQ(readFile(round + "/git-status-before.txt"), "?? .tarnwick/\n");
  const std::string patch = readFile(round + "/changes.patch");
  EXPECT_TRUE(base::Contains(patch, "-print(1)\n+print(2)\n")) << patch;
  EXPECT_TRUE(base::Contains(patch, "deleted file mode")) << patch;
  EXPECT_FALSE(base::Contains(patch, "renamed.txt")) << patch;  // staged: not in the unstaged patch
  EXPECT_TRUE(base::HasPrefix(readFile(round + "/execution-stdout.txt"), "Working...\n"));
  EXPECT_EQ(readFile(round + "/execution-stderr.txt"), "some diagnostics\n");

  // The snapshots: before knows the tracked files, after the new ones.
  auto before = json::Parse(readFile(round + "/snapshot-before.json"));
  auto after = json::Parse(readFile(round + "/snapshot-after.json"));
  ASSERT_TRUE(before && after);
  EXPECT_TRUE((*before)["files"].contains("old.txt"));
  EXPECT_FALSE((*before)["files"].contains("new.txt"));
  EXPECT_TRUE((*after)["files"].contains("new.txt"));
  EXPECT_EQ((*after)["files"]["new.txt"]["hash"], base::Sha256Hex("new\n"));

  // execution-result.json is the returned record.
  EXPECT_EQ(readFile(round + "/execution-result.json"), marshalIndented(toJSON(r), true));

  // What claude was given.
  ordered_json call = standin.Call(1);
  EXPECT_EQ(testing::argvOf(call), (std::vector<std::string>{"-p", "--dangerously-skip-permissions", "--tools",
                                                             "Read,Write,Glob,Grep,LS"}));
  EXPECT_EQ(call["cwd"], work);
  const std::string prompt = readFile(round + "/execution-prompt.txt");
  EXPECT_EQ(prompt, buildExecutionPrompt("demo", root / "skill", "write the report", work, 1, round, false, false));
  EXPECT_EQ(call["stdin"], claudecli::WithLanguageInstruction(prompt));
}

// Runs outside a git work tree, over the stand-in's answers.
class ExecutionAnswers : public ::testing::Test {
 protected:
  ExecutionOutcome run(const ordered_json& response, base::Duration timeout = std::chrono::seconds(30),
                       bool bash = true, bool edits = true) {
    standin_.Answer(response);
    ++round_;
    roundDir_ = work_ / (".tarnwick/real-task/demo/runs/0" + std::to_string(round_));
    return RunExecution({}, "demo", work_ / "skill", "task", work_.Path(), round_, roundDir_, standin_.Bin(),
                        timeout, bash, edits);
  }
  // Every grandchild a call started is gone (its group was killed with it).
  void expectGrandchildrenGone() {
    for (int i = 1; i <= standin_.CallCount(); ++i) {
      ordered_json call = standin_.Call(i);
      if (call.contains("grandchild_pid")) {
        EXPECT_TRUE(testsupport::ProcessGone(call["grandchild_pid"].get<int64_t>())) << "call " << i;
      }
    }
  }
  void killGrandchild() {
    for (int i = 1; i <= standin_.CallCount(); ++i) {
      ordered_json call = standin_.Call(i);
      if (call.contains("grandchild_pid")) ::kill(call["grandchild_pid"].get<int>(), SIGKILL);
    }
  }

  TempRoot work_;
  StandIn standin_;
  int round_ = 0;
  std::string roundDir_;
};

TEST_F(ExecutionAnswers, ResultBlockRules) {
  struct Case {
    const char* name;
    ordered_json response;
    bool passed;
    std::string summary;
    bool error;
  };
  const std::vector<Case> cases = {
      {"no markers", {{"stdout", "\n  Done: all good  \nmore\n"}}, true, "Done: all good", false},
      {"blank output", {{"stdout", " \n"}}, true, "real task execution completed", false},
      {"markers in the wrong order", {{"stdout", std::string(kEnd) + "\n{\"passed\": false}\n" + kBegin + "\n"}},
       true, kEnd, false},
      {"only prose between the markers", {{"stdout", std::string(kBegin) + "\nall fine\n" + kEnd + "\n"}}, true,
       kBegin, false},
      {"wrong type in the block", {{"stdout", "first\n" + block({{"passed", "yes"}})}}, true, "first", false},
      {"block says not passed", {{"stdout", block({{"passed", false}, {"summary", "could not"}})}}, false,
       "could not", false},
      {"block without summary", {{"stdout", block({{"passed", true}})}}, true, "", false},
      {"passed block, failed run",
       {{"stdout", block({{"passed", true}, {"summary", "ok"}, {"risks", {"r1"}}})},
        {"stderr", "  boom  \n"},
        {"exit", 3}},
       false, "ok", true},
  };
  for (const auto& c : cases) {
    ExecutionOutcome out = run(c.response);
    EXPECT_EQ(out.Result.Passed, c.passed) << c.name;
    EXPECT_EQ(out.Result.Summary, c.summary) << c.name;
    EXPECT_EQ(out.Err.has_value(), c.error) << c.name;
    EXPECT_TRUE(base::Exists(roundDir_ + "/execution-result.json")) << c.name;
    EXPECT_EQ(out.Result.Snapshot.GitAfterPath, "") << c.name;
  }
  ExecutionOutcome failed = run(cases.back().response);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Message(), "claude invocation failed: exit status 3: boom");
  EXPECT_EQ(failed.Result.Risks, (std::vector<std::string>{"r1", "boom"}));
}

// A key in the request or in claude's answer is kept masked, and the copy of
// the prompt is what claude got; the block is read as claude wrote it.
TEST_F(ExecutionAnswers, KeyValuesAreKeptMaskedAndTheBlockStillReads) {
  const std::string key = "sk-ant-api03-exec-0123456789";
  testsupport::ScopedEnv env("ANTHROPIC_API_KEY", key);
  standin_.Answer({{"stdout", "using " + key + "\n" +
                                  block({{"passed", true},
                                         {"summary", "used " + key},
                                         {"result_paths", {"out.md"}},
                                         {"commands_run", {"curl -H " + key}}})}});
  round_ = 1;
  roundDir_ = work_ / ".tarnwick/real-task/demo/runs/01";
  ExecutionOutcome out = RunExecution({}, "demo", work_ / "skill", "migrate with key " + key, work_.Path(), round_,
                                      roundDir_, standin_.Bin(), std::chrono::seconds(30), true, true);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_TRUE(out.Result.Passed);
  EXPECT_EQ(out.Result.Summary, "used [redacted]");
  EXPECT_EQ(out.Result.ResultPaths, std::vector<std::string>{"out.md"});
  EXPECT_EQ(out.Result.CommandsRun, std::vector<std::string>{"curl -H [redacted]"});
  const std::string prompt = readFile(roundDir_ + "/execution-prompt.txt");
  EXPECT_TRUE(base::Contains(prompt, "migrate with key [redacted]\n")) << prompt;
  EXPECT_EQ(standin_.Call(1)["stdin"], claudecli::WithLanguageInstruction(prompt));
  for (const char* f : {"execution-prompt.txt", "execution-stdout.txt", "execution-result.json"}) {
    const std::string text = readFile(roundDir_ + "/" + f);
    EXPECT_TRUE(base::Contains(text, "[redacted]")) << f << ":\n" << text;
    EXPECT_FALSE(base::Contains(text, key)) << f;
  }
}

TEST_F(ExecutionAnswers, BlockFileListsReplaceObservedOnlyWhenNotEmpty) {
  ExecutionOutcome kept =
      run({{"files", {{"made.txt", "x"}}}, {"stdout", block({{"passed", true}, {"created_files", ordered_json::array()}})}});
  EXPECT_NE(std::find(kept.Result.CreatedFiles.begin(), kept.Result.CreatedFiles.end(), "made.txt"),
            kept.Result.CreatedFiles.end());
  ExecutionOutcome replaced = run({{"files", {{"made2.txt", "x"}}},
                                   {"stdout", block({{"passed", true}, {"created_files", {"claimed.txt"}},
                                                     {"deleted_files", {"gone.txt"}}})}});
  EXPECT_EQ(replaced.Result.CreatedFiles, (std::vector<std::string>{"claimed.txt"}));
  EXPECT_EQ(replaced.Result.DeletedFiles, (std::vector<std::string>{"gone.txt"}));
  // Earlier rounds' files are in both snapshots and do not appear.
  EXPECT_TRUE(replaced.Result.ChangedFiles.empty()) << base::Join(replaced.Result.ChangedFiles, std::string_view(" "));
}

TEST_F(ExecutionAnswers, ToolsFollowTheSwitches) {
  run({{"stdout", "x"}}, std::chrono::seconds(30), true, true);
  EXPECT_EQ(testing::argvOf(standin_.Call(1)).back(), "Read,Write,Glob,Grep,LS,Edit,Bash");
  run({{"stdout", "x"}}, std::chrono::seconds(30), false, false);
  EXPECT_EQ(testing::argvOf(standin_.Call(2)).back(), "Read,Write,Glob,Grep,LS");
}

TEST_F(ExecutionAnswers, PassedBlockThenHangIsNotPassed) {
  const auto start = std::chrono::steady_clock::now();
  ExecutionOutcome out = run({{"stdout", block({{"passed", true}, {"summary", "done"}})},
                              {"stderr", "still working\n"},
                              {"hang", true},
                              {"grandchild", true}},
                             // Long enough for the stand-in to start and answer on a busy machine.
                             std::chrono::milliseconds(5000));
  const auto took = std::chrono::steady_clock::now() - start;
  expectGrandchildrenGone();
  killGrandchild();
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(base::HasPrefix(out.Err->Message(), "claude invocation failed: context deadline exceeded"))
      << out.Err->Message();
  EXPECT_FALSE(out.Result.Passed);
  EXPECT_EQ(out.Result.Summary, "done");
  EXPECT_EQ(out.Result.Risks, (std::vector<std::string>{"still working"}));
  EXPECT_TRUE(base::Contains(readFile(roundDir_ + "/execution-stdout.txt"), kBegin));
}

TEST_F(ExecutionAnswers, GrandchildHoldingTheOutputDoesNotHoldTheRound) {
  const auto start = std::chrono::steady_clock::now();
  ExecutionOutcome out = run({{"stdout", block({{"passed", true}, {"summary", "done"}})}, {"grandchild", true}});
  const auto took = std::chrono::steady_clock::now() - start;
  expectGrandchildrenGone();
  killGrandchild();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(out.Result.Passed);
}

TEST_F(ExecutionAnswers, UnstartableClaudeStillLeavesACompleteRound) {
  standin_.Answer({});
  roundDir_ = work_ / "round";
  ExecutionOutcome out =
      RunExecution({}, "demo", "/s", "task", work_.Path(), 1, roundDir_, work_ / "no-claude", {}, false, false);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(base::HasPrefix(out.Err->Message(), "claude invocation failed: ")) << out.Err->Message();
  EXPECT_FALSE(out.Result.Passed);
  for (const char* f : {"snapshot-before.json", "execution-prompt.txt", "execution-stdout.txt",
                        "execution-stderr.txt", "snapshot-after.json", "execution-result.json"}) {
    EXPECT_TRUE(base::Exists(roundDir_ + "/" + f)) << f;
  }
}

TEST_F(ExecutionAnswers, SplitCharacterIsWrittenAsReplacement) {
  ExecutionOutcome out = run({{"stdout", std::string(239, 'x') + "é\n"}});
  EXPECT_EQ(out.Result.Summary.size(), 240u);
  const std::string written = readFile(roundDir_ + "/execution-result.json");
  EXPECT_TRUE(base::Contains(written, "\"summary\": \"" + std::string(239, 'x') + "\\ufffd\"")) << written;
}

}  // namespace
}  // namespace tarnwick::realtask
