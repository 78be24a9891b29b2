#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "eval/eval.h"
#include "eval/internal.h"
#include "eval/test_support.h"
#include "support/runner.h"
#include "support/scoped_env.h"

namespace tarnwick::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::HarnessTest;
using namespace std::chrono_literals;

std::string fixture(const std::string& rel) {
  return std::string(testsupport::kSourceDir) + "/tests/fixtures/eval/" + rel;
}

Suite suiteOver(const std::string& datasetDir) {
  Suite s;
  s.Name = "golden";
  s.Dataset.Path = datasetDir;
  return s;
}

std::vector<std::string> idsOf(const std::vector<ojson>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.value("__id", std::string("?")));
  return ids;
}

// ---------------------------------------------------------------------------
// Values

TEST(TextForm, GoValueForms) {
  struct Case {
    const char* json;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      {R"("plain text")", "plain text"},
      {R"("quote \" and \\")", "quote \" and \\"},
      {"1", "1"},
      {"1.0", "1"},
      {"2.50", "2.5"},
      {"-3", "-3"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e21", "1e+21"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"[]", "[]"},
      {R"([1, "a", [true, null]])", "[1 a [true <nil>]]"},
      {"{}", "map[]"},
      {R"({"b": 1, "a": {"z": [2], "y": "t"}})", "map[a:map[y:t z:[2]] b:1]"},
  };
  for (const Case& c : cases) {
    auto v = base::json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(textForm(*v), c.want) << c.json;
    EXPECT_EQ(textForm(normalizeValue(*v)), c.want) << c.json << " (normalized)";
  }
}

TEST(TextForm, CorrectnessComparesTextForms) {
  struct Case {
    const char* output;
    const char* label;
    bool correct;
  };
  const std::vector<Case> cases = {
      {R"("yes")", R"("yes")", true},
      {"1", R"("1")", true},
      {"2.0", "2", true},
      {R"({"b": 1, "a": 2})", R"("map[a:2 b:1]")", true},
      {R"("Yes")", R"("yes")", false},
      {"null", R"("<nil>")", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textForm(testsupport::ParseJSON(c.output)) == textForm(testsupport::ParseJSON(c.label)), c.correct)
        << c.output << " vs " << c.label;
  }
}

TEST(ToFloat64, OnlyNumbersAreNumbers) {
  double v = -1;
  EXPECT_TRUE(toFloat64(ojson(10.9), &v));
  EXPECT_EQ(v, 10.9);
  EXPECT_TRUE(toFloat64(ojson(7), &v));
  EXPECT_EQ(v, 7);
  for (const char* text : {R"("12")", "true", "null", "[1]", R"({"a": 1})"}) {
    EXPECT_FALSE(toFloat64(testsupport::ParseJSON(text), &v)) << text;
  }
}

TEST(NormalizeValue, NumbersBecomeDoublesAndKeysAreSorted) {
  auto v = normalizeValue(testsupport::ParseJSON(R"({"z": 1, "a": [2, {"y": 3, "b": 4}]})"));
  auto text = base::json::Marshal(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":[2,{"b":4,"y":3}],"z":1})");
  EXPECT_TRUE(v["z"].is_number_float());
}

// ---------------------------------------------------------------------------
// Dataset

class DatasetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("tw-dataset-");
    ASSERT_TRUE(d);
    root_.emplace(std::move(*d));
  }
  std::string data() const { return root_->Path() + "/data"; }
  void write(const std::map<std::string, std::string>& files) const { testsupport::WriteTree(data(), files); }
  std::optional<base::TempDir> root_;
};

TEST_F(DatasetTest, JsonlAndArrayFilesInNameOrder) {
  write({
      {"a.jsonl", "\n\n{\"__id\": \"a1\"}\n// a comment\n\n  {\"__id\": \"a2\"}  \nnull\n"},
      {"b.json", " [{\"__id\": \"b1\"}, null, {\"__id\": \"b2\", \"n\": 1}] "},
      {"notes.txt", "{\"__id\": \"no\"}\n"},
      {"sub.json/inner.json", "{\"__id\": \"no\"}\n"},
      {"empty.jsonl", " \n\t\n"},
  });
  Suite s = suiteOver(data());
  auto got = loadDataset(s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(idsOf(*got), ElementsAre("a1", "a2", "?", "b1", "?", "b2"));
  EXPECT_TRUE((*got)[5]["n"].is_number_float());
}

TEST_F(DatasetTest, IncludeEntriesMatchNameEndings) {
  write({
      {"train.jsonl", "{\"__id\": \"train\"}\n"},
      {"old-train.jsonl", "{\"__id\": \"old\"}\n"},
      {"test.jsonl", "{\"__id\": \"test\"}\n"},
      {"notes.txt", "{\"__id\": \"txt\"}\n"},
  });
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {"old", "test", "train"}},
      {{"train.jsonl"}, {"old", "train"}},
      {{"txt"}, {}},
      {{"test.jsonl", "old-train.jsonl"}, {"old", "test"}},
  };
  for (const Case& c : cases) {
    Suite s = suiteOver(data());
    s.Dataset.Include = c.include;
    auto got = loadDataset(s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(idsOf(*got), c.want) << base::Join(c.include, std::string_view(","));
  }
}

TEST_F(DatasetTest, Failures) {
  EXPECT_EQ(loadDataset(suiteOver("")).error().Message(), "suite dataset.path is empty");
  EXPECT_THAT(loadDataset(suiteOver(data())).error().Message(), StartsWith("read dataset dir " + data() + ": "));

  write({{"a.jsonl", "{\"ok\": 1}\n\n{broken\n"}});
  EXPECT_THAT(loadDataset(suiteOver(data())).error().Message(),
              StartsWith("read " + data() + "/a.jsonl: line 3: "));
  write({{"a.jsonl", "{\"ok\": 1}\n[1]\n"}});
  EXPECT_EQ(readDataFile(data() + "/a.jsonl").error().Message(),
            "line 2: json: cannot unmarshal array into value of type object");
  write({{"a.jsonl", ""}, {"b.json", "[{\"a\": 1}, 2]"}});
  EXPECT_EQ(loadDataset(suiteOver(data())).error().Message(),
            "read " + data() + "/b.json: json array parse: json: cannot unmarshal number into value of type object");
}

TEST_F(DatasetTest, AFifoIsRefusedInsteadOfBlocking) {
  write({{"keep.txt", ""}});
  ASSERT_EQ(::mkfifo((data() + "/pipe.jsonl").c_str(), 0600), 0);
  auto got = loadDataset(suiteOver(data()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "read " + data() + "/pipe.jsonl: read " + data() + "/pipe.jsonl: not a regular file");
}

TEST(SelectRecords, CapAndSeededShuffle) {
  std::vector<ojson> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(ojson{{"__id", std::string("r") + std::to_string(i)}});
  struct Case {
    int64_t samples;
    int64_t seed;
    bool shuffled;
    size_t size;
  };
  const std::vector<Case> cases = {
      {3, 0, false, 3}, {0, 0, false, 10}, {-1, 0, false, 10}, {10, 0, false, 10},
      {3, 42, true, 3}, {0, 42, false, 10}, {-1, 42, false, 10}, {10, 42, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "samples " << c.samples << " seed " << c.seed);
    std::vector<ojson> got = ten;
    selectRecords(got, c.samples, c.seed);
    ASSERT_EQ(got.size(), c.size);
    std::vector<ojson> prefix(ten.begin(), ten.begin() + static_cast<long>(c.size));
    EXPECT_EQ(got == prefix, !c.shuffled);
  }
  // The same seed selects the same records in the same order.
  std::vector<ojson> a = ten, b = ten, c = ten;
  selectRecords(a, 3, 42);
  selectRecords(b, 3, 42);
  selectRecords(c, 3, 7);
  EXPECT_EQ(idsOf(a), idsOf(b));
  EXPECT_NE(idsOf(a), idsOf(c));
}

// ---------------------------------------------------------------------------
// Traces and score file

TEST_F(DatasetTest, TraceFilesAndNames) {
  EXPECT_EQ(traceFileName("a/b c"), "a_b_c.jsonl");
  EXPECT_EQ(traceFileName("task_0001"), "task_0001.jsonl");
  EXPECT_EQ(traceFileName("é-Z.9"), "_-Z_9.jsonl");

  const std::string dir = root_->Path();
  SandboxResult twoEntries;
  twoEntries.Trace = {ojson::parse(R"({"b": 1, "a": "<x>&"})"), ojson::parse(R"({"step": 2})")};
  ASSERT_TRUE(writeTrace(dir, "t/1", twoEntries));
  EXPECT_EQ(testsupport::ReadFile(dir + "/t_1.jsonl"), "{\"a\":\"<x>&\",\"b\":1}\n{\"step\":2}\n");

  SandboxResult summary;
  summary.Output = "<ok>";
  summary.Metrics = normalizeValue(ojson::parse(R"({"wall_ms": 3})"));
  ASSERT_TRUE(writeTrace(dir, "t/1", summary));  // replaces the earlier file
  EXPECT_EQ(testsupport::ReadFile(dir + "/t_1.jsonl"),
            "{\"metrics\":{\"wall_ms\":3},\"output\":\"<ok>\",\"task_id\":\"t/1\"}\n");

  auto st = writeTrace(dir + "/missing", "t", summary);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("open " + dir + "/missing/t.jsonl: "));
}

TEST(RunScoresJSON, RoundTripAndTypeErrors) {
  RunScores s;
  s.HarnessDir = "cands/a";
  s.Suite = "suite";
  s.Timestamp = base::FromUnix(1700000000, 500000000);
  s.SamplesTotal = 2;
  s.SamplesRun = 2;
  s.SamplesError = 1;
  s.Accuracy = 0.5;
  s.ContextTokens = 12.5;
  s.WallMsTotal = 9;
  TaskScore t;
  t.TaskID = "x";
  t.Correct = true;
  t.Output = "o";
  t.Label = "o";
  t.Metrics = ojson::object({{"wall_ms", 1.0}});
  s.TaskScores = {t};
  auto text = base::json::Marshal(s.ToJSON(), {.indent = true});
  ASSERT_TRUE(text);
  auto back = ParseRunScores(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Timestamp, s.Timestamp);
  EXPECT_EQ(back->Accuracy, 0.5);
  EXPECT_EQ(back->ContextTokens, 12.5);
  EXPECT_EQ(back->SamplesError, 1);
  ASSERT_EQ(back->TaskScores.size(), 1u);
  EXPECT_EQ(back->TaskScores[0].Label, "o");
  EXPECT_EQ(back->TaskScores[0].Metrics, t.Metrics);
  auto again = base::json::Marshal(back->ToJSON(), {.indent = true});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  EXPECT_FALSE(ParseRunScores(R"({"acc": "0.5"})"));
  EXPECT_FALSE(ParseRunScores(R"({"samples_run": 1.5})"));
  EXPECT_FALSE(ParseRunScores(R"({"timestamp": "yesterday"})"));
  EXPECT_FALSE(ParseRunScores("[]"));
  EXPECT_TRUE(ParseRunScores(R"({"ACC": 1, "unknown": true})"));
}

// ---------------------------------------------------------------------------
// The run

class RunTest : public HarnessTest {
 protected:
  // The score file with the parts that differ between runs replaced.
  std::string scoresText(const std::string& outDir) const {
    std::string text = testsupport::ReadFile(outDir + "/scores.json").value_or("<missing>");
    RE2::GlobalReplace(&text, R"re("timestamp": "[^"]*")re", R"("timestamp": "<time>")");
    RE2::GlobalReplace(&text, R"re("wall_ms_total": \d+)re", R"("wall_ms_total": <ms>)");
    RE2::GlobalReplace(&text, R"re("error": "Traceback(?:[^"\\]|\\.)*")re", R"("error": "<traceback>")");
    return base::ReplaceAll(text, dir(), "<harness>");
  }

  RunOptions options(base::Duration timeout = 10s) const {
    RunOptions o;
    o.Sandbox = opts(timeout);
    o.OutDir = path("out");
    return o;
  }
};

TEST_F(RunTest, ScoresAndTracesMatchTheGoldenFiles) {
  harness();
  Suite s = suiteOver(fixture("dataset"));
  auto scores = eval::Run({}, dir(), options(), s);
  ASSERT_TRUE(scores) << scores.error().Message();
  EXPECT_EQ(scores->SamplesTotal, 5);
  EXPECT_EQ(scores->SamplesRun, 5);
  EXPECT_EQ(scores->SamplesError, 1);
  EXPECT_DOUBLE_EQ(scores->Accuracy, 0.4);
  EXPECT_DOUBLE_EQ(scores->ContextTokens, 2.0);  // 10.9 counts as 10; "12" is no number

  EXPECT_EQ(scoresText(path("out")), testsupport::ReadFile(fixture("golden/scores.json")));
  auto traces = base::ReadDirNames(path("out/traces"));
  ASSERT_TRUE(traces);
  auto golden = base::ReadDirNames(fixture("golden/traces"));
  ASSERT_TRUE(golden);
  EXPECT_EQ(*traces, *golden) << "one trace per successful task";
  for (const auto& name : *golden) {
    EXPECT_EQ(testsupport::ReadFile(path("out/traces/" + name)),
              testsupport::ReadFile(fixture("golden/traces/" + name)))
        << name;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto info = base::Stat(path("out/scores.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm, 0644u & ~mask);
}

TEST_F(RunTest, HarnessConfigurationNeedsCommandArgs) {
  harness();
  testsupport::WriteTree(path("data"), {{"one.jsonl", "{\"mode\": \"config\"}\n"}});
  Suite s = suiteOver(path("data"));
  s.Metadata["harness_config"] = "{\"k\": 1, \"<\": \"&\"}";
  struct Case {
    const char* name;
    Presence args;
    const char* config;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no args", Presence::Absent, nullptr, "map[]"},
      {"null args", Presence::Null, nullptr, "map[]"},
      {"empty args list", Presence::Value, nullptr, "map[<:& k:1]"},
      {"not an object", Presence::Value, "[1, 2]", "map[]"},
      {"not JSON", Presence::Value, "k=1", "map[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Command.ArgsPresence = c.args;
    if (c.config) s.Metadata["harness_config"] = c.config;
    auto scores = eval::Run({}, dir(), options(), s);
    ASSERT_TRUE(scores) << scores.error().Message();
    ASSERT_EQ(scores->TaskScores.size(), 1u);
    EXPECT_EQ(textForm(scores->TaskScores[0].Output), c.want);
  }
}

TEST_F(RunTest, TimedOutTaskIsAFailureWithoutTrace) {
  setCloseWaitForTesting(200ms);
  harness();
  testsupport::WriteTree(path("data"), {{"d.jsonl", "{\"mode\": \"block\", \"__label\": 1}\n"}});
  auto scores = eval::Run({}, dir(), options(300ms), suiteOver(path("data")));
  setCloseWaitForTesting(10s);
  ASSERT_TRUE(scores) << scores.error().Message();
  EXPECT_EQ(scores->SamplesError, 1);
  EXPECT_EQ(scores->Accuracy, 0);
  ASSERT_EQ(scores->TaskScores.size(), 1u);
  const TaskScore& t = scores->TaskScores[0];
  EXPECT_EQ(t.ErrorMessage, "task task_0000 timed out after 300ms");
  EXPECT_TRUE(t.Output.is_null());
  EXPECT_EQ(t.Metrics, ojson::object());
  EXPECT_THAT(base::ReadDirNames(path("out/traces")).value(), IsEmpty());
}

// Every trace is there when the run returns, and the ones that cannot be
// written are warned about in task order while their tasks keep their scores.
TEST_F(RunTest, TraceFailuresAreWarnedInTaskOrder) {
  harness();
  const int kTasks = 37;
  std::string lines;
  auto id = [](int i) { return base::Sprintf("r%02d", static_cast<int64_t>(i)); };
  for (int i = 0; i < kTasks; ++i) lines += "{\"__id\": \"" + id(i) + "\", \"__label\": \"" + id(i) + "\"}\n";
  testsupport::WriteTree(path("data"), {{"d.jsonl", lines}});
  const int blocked[] = {3, kTasks - 2};
  for (int i : blocked) ASSERT_TRUE(base::MkdirAll(path("out/traces/" + id(i) + ".jsonl"), 0755));

  RunOptions o = options();
  auto warnings = std::make_shared<base::BufferWriter>();
  o.Warnings = warnings;
  auto scores = eval::Run({}, dir(), o, suiteOver(path("data")));
  ASSERT_TRUE(scores) << scores.error().Message();
  EXPECT_EQ(scores->SamplesRun, kTasks);
  EXPECT_EQ(scores->SamplesError, 0);

  std::vector<std::string> warned;
  for (const std::string& line : base::Split(warnings->str(), "\n")) {
    if (line.empty()) continue;
    EXPECT_THAT(line, HasSubstr("is a directory")) << line;
    warned.push_back(line.substr(0, line.find(':', line.find(" for ") + 5)));
  }
  EXPECT_THAT(warned, ElementsAre("warn: write trace for " + id(blocked[0]), "warn: write trace for " + id(blocked[1])));
  for (int i = 0; i < kTasks; ++i) {
    if (i == blocked[0] || i == blocked[1]) continue;
    EXPECT_THAT(testsupport::ReadFile(path("out/traces/" + id(i) + ".jsonl")).value_or("<missing>"),
                HasSubstr("\"step\":1"))
        << id(i);
  }
}

TEST_F(RunTest, EmptyDatasetWritesZeroScores) {
  harness();
  ASSERT_TRUE(base::MkdirAll(path("data"), 0755));
  auto scores = eval::Run({}, dir(), options(), suiteOver(path("data")));
  ASSERT_TRUE(scores) << scores.error().Message();
  EXPECT_EQ(scoresText(path("out")),
            "{\n"
            "  \"harness_dir\": \"<harness>\",\n"
            "  \"suite\": \"golden\",\n"
            "  \"timestamp\": \"<time>\",\n"
            "  \"samples_total\": 0,\n"
            "  \"samples_run\": 0,\n"
            "  \"samples_error\": 0,\n"
            "  \"acc\": 0,\n"
            "  \"ctx_tokens_mean\": 0,\n"
            "  \"wall_ms_total\": <ms>,\n"
            "  \"task_scores\": null\n"
            "}");
}

TEST_F(RunTest, SampleOfTheDataset) {
  harness();
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += "{\"__id\": \"r" + std::to_string(i) + "\", \"no_trace\": true}\n";
  testsupport::WriteTree(path("data"), {{"d.jsonl", lines}});
  auto idsOfRun = [&](int64_t samples, int64_t seed) {
    RunOptions o = options();
    o.Samples = samples;
    o.Seed = seed;
    auto scores = eval::Run({}, dir(), o, suiteOver(path("data")));
    EXPECT_TRUE(scores) << scores.error().Message();
    std::vector<std::string> ids;
    if (scores) {
      EXPECT_EQ(scores->SamplesTotal, static_cast<int64_t>(scores->TaskScores.size()));
      for (const auto& t : scores->TaskScores) ids.push_back(t.TaskID);
    }
    return ids;
  };
  EXPECT_THAT(idsOfRun(3, 0), ElementsAre("r0", "r1", "r2"));
  auto seeded = idsOfRun(3, 42);
  EXPECT_EQ(seeded.size(), 3u);
  EXPECT_EQ(idsOfRun(3, 42), seeded);
  EXPECT_EQ(idsOfRun(-1, 42).size(), 10u);
}

TEST_F(RunTest, FailuresBeforeTheFirstTask) {
  harness();
  ASSERT_TRUE(base::MkdirAll(path("data"), 0755));
  testsupport::WriteTree(root(), {{"a-file", "x"}});

  RunOptions blocked = options();
  blocked.OutDir = path("a-file/out");
  EXPECT_THAT(eval::Run({}, dir(), blocked, suiteOver(path("data"))).error().Message(), StartsWith("create output dir: "));

  EXPECT_EQ(eval::Run({}, dir(), options(), suiteOver("")).error().Message(),
            "load dataset: suite dataset.path is empty");

  RunOptions noPython = options();
  noPython.Sandbox.Python3 = path("no-python");
  EXPECT_THAT(eval::Run({}, dir(), noPython, suiteOver(path("data"))).error().Message(),
              StartsWith("start sandbox: start python sandbox: "));

  // A context that has ended stops the run before its first task; no score
  // file is written.
  testsupport::WriteTree(path("data"), {{"d.jsonl", "{}\n"}});
  auto ended = base::WithCancel({});
  ended.Cancel();
  auto r = eval::Run(ended, dir(), options(), suiteOver(path("data")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("context canceled"));
  EXPECT_FALSE(base::Exists(path("out/scores.json")));
  EXPECT_THAT(runnerFilesLeft(), IsEmpty());
}

TEST_F(RunTest, ALinkPlantedAtTheScoreFileIsReplacedNotWrittenThrough) {
  harness();
  testsupport::WriteTree(path("data"), {{"d.jsonl", "{\"mode\": \"echo\", \"text\": \"hi\"}\n"}});
  testsupport::WriteTree(root(), {{"outside.txt", "keep me"}});
  ASSERT_TRUE(base::MkdirAll(path("out"), 0755));
  ASSERT_EQ(::symlink((root() + "/outside.txt").c_str(), path("out/scores.json").c_str()), 0);
  auto scores = eval::Run({}, dir(), options(), suiteOver(path("data")));
  ASSERT_TRUE(scores) << scores.error().Message();
  EXPECT_EQ(testsupport::ReadFile(root() + "/outside.txt"), "keep me");
  auto info = base::Lstat(path("out/scores.json"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  auto parsed = ParseRunScores(testsupport::ReadFile(path("out/scores.json")).value_or(""));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->SamplesRun, 1);
}

// The harness works in the output directory and may plant anything at a
// trace's name: the trace replaces it, the file outside stays as it was, and
// a FIFO cannot hang the run.
TEST_F(RunTest, WhatIsPlantedAtATracePathIsReplacedNotWrittenThrough) {
  harness();
  testsupport::WriteTree(path("data"), {{"d.jsonl", "{\"__id\": \"t\", \"text\": \"hi\"}\n"}});
  const std::string trace = path("out/traces/t.jsonl");
  const std::string outside = root() + "/outside.txt";
  struct Case {
    const char* name;
    int (*plant)(const char* outside, const char* at);
  };
  const std::vector<Case> cases = {
      {"symbolic link", [](const char* o, const char* at) { return ::symlink(o, at); }},
      {"hard link", [](const char* o, const char* at) { return ::link(o, at); }},
      {"FIFO", [](const char*, const char* at) { return ::mkfifo(at, 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteTree(root(), {{"outside.txt", "keep me"}});
    ASSERT_TRUE(base::RemoveAll(path("out")));
    ASSERT_TRUE(base::MkdirAll(path("out/traces"), 0755));
    ASSERT_EQ(c.plant(outside.c_str(), trace.c_str()), 0);
    auto scores = eval::Run({}, dir(), options(), suiteOver(path("data")));
    ASSERT_TRUE(scores) << scores.error().Message();
    EXPECT_EQ(testsupport::ReadFile(outside), "keep me");
    auto info = base::Lstat(trace);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->IsRegular());
    EXPECT_THAT(testsupport::ReadFile(trace).value_or(""), HasSubstr("\"step\":1"));
  }

  // Nor is a link left in place of the traces directory followed.
  ASSERT_TRUE(base::RemoveAll(path("out")));
  ASSERT_TRUE(base::MkdirAll(path("out"), 0755));
  ASSERT_TRUE(base::MkdirAll(path("elsewhere"), 0755));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("out/traces").c_str()), 0);
  auto refused = eval::Run({}, dir(), options(), suiteOver(path("data")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "create traces dir: mkdir " + path("out/traces") + ": is a symbolic link");
  EXPECT_THAT(base::ReadDirNames(path("elsewhere")).value(), IsEmpty());
}

// A secret a harness answers with is masked in the score file and the
// traces; the answer is still judged by its own value.
TEST_F(RunTest, SecretsInTheHarnessAnswerAreMaskedButJudgedUnmasked) {
  const std::string secret = "sk-ant-eval-0123456789abcdef";
  testsupport::ScopedEnv key("ANTHROPIC_API_KEY", secret);
  harness();
  const std::string records =
      "{\"__id\": \"echo\", \"text\": \"" + secret + "\", \"no_trace\": true, \"__label\": \"" + secret +
      "\"}\n"
      "{\"__id\": \"traced\", \"mode\": \"env\"}\n"
      "{\"__id\": \"fails\", \"mode\": \"" + secret + "\"}\n"
      "{\"__id\": \"named\", \"mode\": \"named\", \"name\": \"" + secret + "\"}\n";
  testsupport::WriteTree(path("data"), {{"d.jsonl", records}});
  auto scores = eval::Run({}, dir(), options(), suiteOver(path("data")));
  ASSERT_TRUE(scores) << scores.error().Message();
  ASSERT_EQ(scores->TaskScores.size(), 4u);
  EXPECT_TRUE(scores->TaskScores[0].Correct);
  EXPECT_EQ(scores->TaskScores[0].Output, "[redacted]");
  EXPECT_EQ(scores->TaskScores[1].Output.value("ANTHROPIC_API_KEY", ""), "[redacted]");
  EXPECT_THAT(scores->TaskScores[2].ErrorMessage, HasSubstr("unknown mode '[redacted]'"));
  // A key returned as a member name is masked like a value; the members stay
  // sorted by name.
  EXPECT_EQ(scores->TaskScores[3].Output.dump(), R"({"[redacted]":"v","plain":1.0})");
  EXPECT_EQ(scores->TaskScores[3].Metrics.dump(), R"({"[redacted]":2.0,"wall_ms":0.0})");

  const std::string kept = testsupport::ReadFile(path("out/scores.json")).value_or("<missing>") +
                           testsupport::ReadFile(path("out/traces/echo.jsonl")).value_or("<missing>") +
                           testsupport::ReadFile(path("out/traces/traced.jsonl")).value_or("<missing>") +
                           testsupport::ReadFile(path("out/traces/named.jsonl")).value_or("<missing>");
  EXPECT_THAT(kept, HasSubstr("\"acc\": 0.25"));
  EXPECT_THAT(kept, HasSubstr("\"output\": {\n        \"[redacted]\": \"v\",\n        \"plain\": 1\n      }"));
  EXPECT_THAT(kept, HasSubstr("{\"[redacted]\":{\"[redacted]\":\"w\"},\"step\":1}\n"));
  EXPECT_THAT(kept, HasSubstr("{\"metrics\":{\"context_tokens\":3,\"wall_ms\":0},\"output\":\"[redacted]\""));
  EXPECT_THAT(kept, HasSubstr("\"ANTHROPIC_API_KEY\":\"[redacted]\""));
  // The label is the dataset's own text, not the harness's: kept as it is.
  const std::string label = "\"label\": \"" + secret + "\"";
  EXPECT_THAT(kept, HasSubstr(label));
  EXPECT_EQ(base::ReplaceAll(kept, label, "").find(secret), std::string::npos) << kept;
}

TEST_F(RunTest, OutDirDefaultsToEvalOutInTheHarnessDirectory) {
  harness();
  testsupport::WriteTree(path("data"), {{"d.jsonl", "{\"mode\": \"workdir\"}\n"}});
  RunOptions o = options();
  o.OutDir.clear();
  auto scores = eval::Run({}, dir(), o, suiteOver(path("data")));
  ASSERT_TRUE(scores) << scores.error().Message();
  EXPECT_TRUE(base::IsRegular(dir() + "/eval_out/scores.json"));
  // The harness works in the output directory, as the caller named it.
  EXPECT_EQ(scores->TaskScores[0].Output, dir() + "/eval_out");
}

}  // namespace
}  // namespace tarnwick::eval
