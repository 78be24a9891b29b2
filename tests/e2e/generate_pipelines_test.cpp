// The legacy and test-driven pipelines and the name checks of the loop modes
// against the built tool and the stand-in claude, in a temporary HOME,
// skills directory and TMPDIR, with the real-task stage off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "generate/internal.h"
#include "generate/records/manifest.h"
#include "generate/stages/process.h"
#include "runlog/runlog.h"
#include "support/process_env.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

std::vector<std::string> stepNames(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Step + (s.Passed ? ":ok" : ":fail"));
  return out;
}

using json = base::json::ordered_json;

// Scenario rules for the three direct prompts. The test-skill and QA prompts
// both begin with the legacy prompt, so the rules go in this order.
json testSkillRule(json response = json::object()) {
  // The caller passes just the reply (exit, stdout, stderr, files, commands); the name and the
  // matcher are set on top of it. The name comes back as "kind" in the call records, which is how
  // callsOfKind tells the prompts apart.
  response["name"] = "test-skill";
  // The asterisks are escaped because the value is matched as a pattern, and the raw string keeps
  // the backslashes as they are.
  response["prompt"] = R"(\*\*测试 skill\*\*)";
  return response;
}
json mainQARule(json response = json::object()) {
  response["name"] = "main-qa";
  response["prompt"] = "=== 测试驱动开发模式 ===";
  return response;
}
json legacyRule(json response = json::object()) {
  response["name"] = "legacy";
  // The caret ties the match to the start of the prompt. That still fits the two longer prompts,
  // so with this rule listed first their calls would be recorded as legacy.
  response["opening"] = "^你现在在 skill 目录 ";
  return response;
}

// A skill contract that validate refuses.
const char* const kBrokenContract = "::: not yaml [\n";

// Collects the --force notices written to the status stream, each with
// whether its path still existed when it was named.
class NoticeWriter : public base::Writer {
 public:
  // A notice counts only when it arrives whole in a single write, from "Removing " to the closing
  // newline. Other status text is dropped, and success is returned either way so that the run is
  // not disturbed.
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    constexpr std::string_view head = "Removing ", tail = " (--force)\n";
    if (data.starts_with(head) && data.ends_with(tail)) {
      // Cuts the path out from between head and tail. For "Removing /s/demo (--force)\n" that is
      // 27 - 9 - 11 = 7 characters from offset 9, which gives "/s/demo".
      std::string path(data.substr(head.size(), data.size() - head.size() - tail.size()));
      // The check has to happen here, during the write: after the run a rebuilt directory stands
      // at the same path and would hide a notice that came too late. Lstat looks at the link
      // itself, so a skill directory that is a symlink counts as present.
      const bool present = base::Lstat(path).has_value();
      notices.emplace_back(path, present);
    }
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> notices;
};

// Returns the events in file order. A log that cannot be read gives an empty list, which callers
// catch by asserting the number of events before they index into it.
std::vector<json> readEvents(const std::string& path) {
  std::vector<json> out;
  auto text = testsupport::ReadFile(path);
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    // The newline that ends the last event can leave an empty piece after it, which is not an
    // event.
    if (line.empty()) continue;
    // A line that does not parse is left out without a failure here. checkExitPath notices such a
    // loss, because it compares the number of parsed events with the number of clock readings.
    auto ev = base::json::Parse(line);
    if (ev) out.push_back(*ev);
  }
  return out;
}

std::vector<json> eventsNamed(const std::vector<json>& events, const std::string& event, const std::string& step) {
  std::vector<json> out;
  for (const auto& e : events) {
    // The event is const, and reading a missing key of a const JSON object is undefined, so the
    // contains test must come before "fields" is read. An event without a step compares as the
    // empty string and does not match a named step.
    if (e["event"] == event && e.contains("fields") && e["fields"].value("step", "") == step) out.push_back(e);
  }
  return out;
}

// One way out of a pipeline run and what it must leave behind.
enum class ManifestAt {
  SkillDir,  // <skill dir>/.tarnwick/generation.json
  Parked,    // <skills dir>/.tarnwick/generations/<name>-<stamp>.json: no skill directory yet
  Nowhere,   // neither the skill directory nor its parent is a directory
};
// Rows are filled by position, so the field order is part of every table below. A new field
// belongs at the end with a default value, since rows leave off the trailing fields they do not
// need.
struct ExitRow {
  std::string label;
  // Names the skill and its directory. The rows of one table run in the same skills directory, so
  // each needs its own name; otherwise the manifest of an earlier row would already be there when
  // the next one starts.
  std::string name;
  // Becomes the whole scenario for this row, in match order.
  std::vector<json> rules;
  std::string error;  // empty: the run returns no error
  bool errorIsPrefix = false;
  std::vector<std::string> steps;
  ManifestAt manifest = ManifestAt::SkillDir;
  // Can name a step that is in the log but not in the Result: a refused scaffold logs a finish for
  // "create" while the list of steps stays empty. Left empty, the check is skipped.
  std::string lastStep;  // the step of the last step.finish event
  // Called after the options are filled in and before any path is worked out from them, so it may
  // change SkillsDir or put files in place.
  std::function<void(Options&)> setup = nullptr;
  // Called after the shared checks on result, log and manifest, for whatever is particular to this
  // row.
  std::function<void(const RunResult&)> after = nullptr;
};

class PipelineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.PreferRealPython();
    box.env.Set("STANDIN_CLAUDE_RECORD_DIR", base::Join(box.Root(), "records"));
    box.env.Set("STANDIN_CLAUDE_SCENARIO", base::Join(box.Root(), "scenario.json"));
    // The running executable is the test program, so the built tool has to be named as self before
    // a pipeline starts it for steps such as create. TearDown undoes this, because the setting
    // belongs to the process and not to the fixture.
    testsupport::UseBuiltToolAsSelf();
    // Status output is thrown away by default. The --force tests put a NoticeWriter in its place
    // before they run a pipeline.
    setSpinnerOutputForTesting(base::Discard());
    scenario(R"({})");
  }
  void TearDown() override {
    base::SetSelfExeForTesting("");
    setSpinnerOutputForTesting(nullptr);
  }
  // Replaces the scenario as a whole, so the rules of the previous run are gone. A failed ASSERT
  // here leaves just this helper, not the calling test. The parameter hides the json alias, so
  // within the body the word means the text to write.
  void scenario(const std::string& json) {
    ASSERT_TRUE(base::WriteFile(base::Join(box.Root(), "scenario.json"), json, 0644).has_value());
  }
  std::string skillsDir() const { return box.Work(); }
  // Skills are direct children of the skills directory, which puts the test skill "demo-test"
  // right beside "demo".
  std::string skillDir(const std::string& name = "demo") const { return base::Join(box.Work(), name); }
  // The base setup for a run. Fields not named here keep the defaults of Options; a test that
  // needs Force, SkipVerify, MaxQACycles or a log sets it on the returned copy.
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
    // Without a records directory there has been no call, which is a normal outcome for runs that
    // are refused early.
    auto names = base::ReadDirNames(base::Join(box.Root(), "records"));
    if (!names) return out;
    std::vector<std::string> sorted = *names;
    // Tests address calls by position, so the order has to be fixed. It comes from the file names
    // compared as text.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& n : sorted) {
      if (!n.starts_with("call-")) continue;
      // A record that cannot be read is replaced by text that is not JSON and not skipped, because
      // a skipped record would shift the positions and lower the count.
      out.push_back(testsupport::ParseJSON(testsupport::ReadFile(base::Join(box.Root(), "records", n)).value_or("<unreadable>")));
    }
    return out;
  }
  // Looks inside the skill directory alone. A manifest parked beside the skills does not show up
  // here; parkedManifests finds those.
  std::optional<base::json::ordered_json> manifest(const std::string& name = "demo") const {
    auto text = testsupport::ReadFile(base::Join(skillDir(name), ".tarnwick", "generation.json"));
    if (!text) return std::nullopt;
    return testsupport::ParseJSON(*text);
  }
  // Rules first; a prompt no rule knows fails the call loudly.
  void strictScenario(const std::vector<json>& rules) {
    // json(rules) makes an array that keeps the order of the vector, and braced pairs that start
    // with a string become objects. The result has the form
    // {"rules":[...],"default":{"exit":99,...}}.
    json sc = {{"rules", json(rules)},
               {"default", {{"exit", 99}, {"stderr", "standin: unrecognised prompt\n"}}}};
    scenario(sc.dump());
  }
  // A call answered by the default reply has an empty kind. This finds a prompt that matched no
  // rule even where the pipeline took the exit code 99 as an ordinary claude failure and carried
  // on.
  void expectOnlyRecognisedCalls() const {
    for (const auto& c : calls()) {
      EXPECT_NE(c["kind"], "") << "unrecognised prompt in call " << c["call"] << " in " << c["cwd"];
    }
  }
  std::vector<json> callsOfKind(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& c : calls()) {
      if (c["kind"] == kind) out.push_back(c);
    }
    return out;
  }
  // A run log of its own under the sandbox root, outside every skills
  // directory.
  runlog::Logger openLog(const std::string& label) const {
    // The label is the file name, so every run in a test takes one of its own to keep its events
    // apart. Being outside the skills directory, the log does not appear in the listings that
    // tests compare.
    auto log = runlog::New(base::Join(box.Root(), "logs", label + ".jsonl"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A default Logger stands in after a failure.
    EXPECT_TRUE(log.has_value());
    return log ? *log : runlog::Logger();
  }
  // The manifests of runs that stopped before their skill directory existed.
  std::vector<std::string> parkedManifests(const std::string& dir, const std::string& name) const {
    std::vector<std::string> out;
    auto names = base::ReadDirNames(base::Join(dir, ".tarnwick", "generations"));
    // The directory appears with the first parked manifest, so its absence means that there are
    // none.
    if (!names) return out;
    // <name>-<16-character stamp>.json
    for (const auto& n : *names) {
      // The length check separates names that share a beginning. For "demo" a match has 4 + 1 + 16
      // + 5 = 26 characters; "demo-test-<stamp>.json" also starts with "demo-" but has 31, so it
      // belongs to another skill.
      if (n.starts_with(name + "-") && n.ends_with(".json") && n.size() == name.size() + 1 + 16 + 5) {
        out.push_back(base::Join(dir, ".tarnwick", "generations", n));
      }
    }
    return out;
  }

  // Runs one row with a run log whose clock notes, for every event, whether a
  // generation manifest existed at that moment, and checks the rule for every
  // way out after the claude lookup: the manifest is written once, after all
  // other events and before the end event, and the end event (the last line)
  // carries the steps as they stand.
  void checkExitPath(const std::string& mode, const std::function<RunResult(Options)>& run, const ExitRow& row) {
    SCOPED_TRACE(mode + "/" + row.label);
    strictScenario(row.rules);
    Options o = options(row.name);
    if (row.setup) row.setup(o);
    // Worked out after setup, since a row may have moved SkillsDir. Taken earlier, both paths
    // would point into the sandbox's own skills directory.
    const std::string dir = base::Join(o.SkillsDir, row.name);
    const std::string inSkill = base::Join(dir, ".tarnwick", "generation.json");
    o.Logger = openLog(mode + "-" + row.label);
    // Shared, because the logger travels into the run inside a copy of the options while the
    // readings are needed out here afterwards.
    auto seen = std::make_shared<std::vector<bool>>();
    // The clock is read once per event, before the event is written, which makes it a probe at the
    // moment of each event. It looks in both possible places, so a manifest written early is
    // noticed even if it went to the wrong one.
    o.Logger.SetClockForTesting([this, seen, inSkill, skills = o.SkillsDir, name = row.name] {
      seen->push_back(base::Exists(inSkill) || !parkedManifests(skills, name).empty());
      return base::Now();
    });
    // Records from earlier rows stay on disk; the loop at the end starts from this count so that a
    // stray prompt is charged to the row that caused it.
    const size_t callsBefore = calls().size();

    RunResult r = run(o);
    if (row.error.empty()) {
      // The message is evaluated only when the check fails, that is, when there is an error to
      // read.
      EXPECT_TRUE(r.ok()) << r.error->Message();
    } else {
      // ASSERT, because the next lines read the error. Leaving here ends this row alone; the
      // caller's loop goes on with the next.
      ASSERT_FALSE(r.ok());
      if (row.errorIsPrefix) {
        EXPECT_TRUE(r.error->Message().starts_with(row.error)) << r.error->Message();
      } else {
        EXPECT_EQ(r.error->Message(), row.error);
      }
    }
    EXPECT_EQ(stepNames(r.result), row.steps);
    EXPECT_EQ(r.result.SkillDir, dir);

    auto events = readEvents(o.Logger.Path());
    // Start and finish are the least a run can log once its name is accepted, and front and back
    // are read below.
    ASSERT_GE(events.size(), 2u);
    // One reading per event makes the two lists line up by index, which the presence check below
    // depends on. It also fails if a log line could not be parsed.
    ASSERT_EQ(seen->size(), events.size());
    EXPECT_EQ(events.front()["event"], "generate.start");
    const json& end = events.back();
    EXPECT_EQ(end["event"], "generate.finish");
    const json& f = end["fields"];
    // An error fails the run even if all recorded steps are ok, as when the main scaffold is
    // refused after five good phase-one steps. The manifest's own "passed" looks at the steps
    // alone, so the two can differ.
    const bool passed = r.ok() && r.result.Passed();
    EXPECT_EQ(f["mode"], mode);
    EXPECT_EQ(f["skill_dir"], dir);
    EXPECT_EQ(f["step_count"], r.result.Steps.size());
    // With no failed step the expected value is an empty array, so null would not match.
    EXPECT_EQ(f["failed_steps"], json(r.result.FailedStepNames()));
    EXPECT_EQ(f["passed"], passed);
    EXPECT_EQ(end["level"], passed ? "info" : "error");
    if (r.error) {
      EXPECT_EQ(f["error"], r.error->Message());
    } else {
      EXPECT_FALSE(f.contains("error"));
    }
    if (!row.lastStep.empty()) {
      std::string last;
      for (const auto& e : events) {
        // Overwritten on each finish event, so the last one in the log is left at the end.
        if (e["event"] == "step.finish") last = e["fields"].value("step", "");
      }
      EXPECT_EQ(last, row.lastStep);
    }

    // For a log of five events the expected readings are false four times and then true. A true
    // any earlier means that the manifest was written while steps were still being logged; a false
    // at the end means that it came after the end event or not at all.
    std::vector<bool> want(events.size(), false);
    if (row.manifest != ManifestAt::Nowhere) want.back() = true;
    EXPECT_EQ(*seen, want) << "manifest presence per event";
    const std::vector<std::string> parked = parkedManifests(o.SkillsDir, row.name);
    // Filled by whichever branch finds a manifest. If none does, it stays empty and the ASSERT
    // below reports that before the contents are read.
    std::optional<json> m;
    switch (row.manifest) {
      case ManifestAt::SkillDir:
        // A manifest in the skill directory must be the only one, so nothing may be parked as
        // well.
        EXPECT_TRUE(parked.empty());
        if (auto text = testsupport::ReadFile(inSkill)) m = testsupport::ParseJSON(*text);
        break;
      case ManifestAt::Parked:
        // Parking is for runs that never got a skill directory; one that exists here should have
        // held the manifest itself.
        EXPECT_FALSE(base::Exists(dir));
        EXPECT_EQ(parked.size(), 1u);
        if (!parked.empty()) m = testsupport::ParseJSON(testsupport::ReadFile(parked[0]).value_or("<unreadable>"));
        break;
      case ManifestAt::Nowhere:
        EXPECT_FALSE(base::Exists(inSkill));
        EXPECT_TRUE(parked.empty());
        break;
    }
    if (row.manifest != ManifestAt::Nowhere) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ((*m)["mode"], mode);
      EXPECT_EQ((*m)["skill_name"], row.name);
      EXPECT_EQ((*m)["skill_dir"], dir);
      EXPECT_EQ((*m)["passed"], r.result.Passed());  // the run's error is not recorded
      std::vector<std::string> recorded;
      // Written in the same form as stepNames, so that one comparison covers names, order and
      // outcomes.
      for (const auto& s : (*m)["steps"]) recorded.push_back(s["step"].get<std::string>() + (s["passed"] == true ? ":ok" : ":fail"));
      EXPECT_EQ(recorded, stepNames(r.result));
      // The prompt hashed is the one built so far: the legacy prompt only
      // once the scaffold stands, the first QA prompt as soon as claude is found.
      std::string prompt;
      // The first step legacy records is create, so a non-empty list shows that the scaffold was
      // made. A refused scaffold records no step and must leave no hash.
      if (mode == "legacy" && !r.result.Steps.empty()) prompt = buildPrompt(row.name, o.Description, dir);
      // Zero and the empty list ask for the prompt of the first cycle, which has no earlier errors
      // to report. No step is required, because the hash is expected even when phase one fails.
      if (mode == "test-skill") prompt = buildMainSkillPrompt(row.name, o.Description, dir, row.name + "-test", 0, {});
      // The key has to be absent when no prompt was built; a hash of empty text would look like a
      // real one.
      if (prompt.empty()) {
        EXPECT_FALSE(m->contains("prompt_hash"));
      } else {
        EXPECT_EQ((*m)["prompt_hash"], hashPrompt(prompt));
      }
      if (mode == "test-skill") {
        EXPECT_EQ((*m)["test_skill"], row.name + "-test");
      } else {
        EXPECT_FALSE(m->contains("test_skill"));
      }
    }
    if (row.after) row.after(r);
    auto all = calls();
    for (size_t i = callsBefore; i < all.size(); ++i) {
      EXPECT_NE(all[i]["kind"], "") << "unrecognised prompt in " << all[i]["cwd"];
    }
  }

  // gtest builds a new fixture for each test, so records, skills and scenario start afresh every
  // time.
  testsupport::ProcessSandbox box;
};

TEST_F(PipelineE2ETest, LegacyAllGatesPassAndThePromptHashMatches) {
  strictScenario({legacyRule()});
  // Qualified because testing::Test has a private member function named Run, which an unqualified
  // call would find first.
  RunResult r = generate::Run(options());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result), (std::vector<std::string>{"create:ok", "claude:ok", "validate:ok", "test:ok",
                                                           "verify:ok", "skill-loop-init:ok"}));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  const std::string prompt = buildPrompt("demo", "writes a result file", skillDir());
  const std::string stdinText = c[0]["stdin"];
  // What claude reads on stdin is a language block followed by the prompt. The hash covers the
  // prompt alone, so the comparison starts after the closing tag.
  const size_t end = stdinText.find("</LANGUAGE_INSTRUCTION>");
  ASSERT_NE(end, std::string::npos);
  std::string afterBlock = stdinText.substr(end + std::string("</LANGUAGE_INSTRUCTION>").size());
  // Removes the blank space between the block and the prompt. The comparison with buildPrompt
  // therefore relies on its text having none at either end.
  afterBlock = std::string(base::TrimSpace(afterBlock));
  EXPECT_EQ(afterBlock, prompt);
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["mode"], "legacy");
  // Hashes the text claude was really given and not the rebuilt prompt, which ties the manifest to
  // the call itself.
  EXPECT_EQ((*m)["prompt_hash"], hashPrompt(afterBlock));
  expectOnlyRecognisedCalls();
}

TEST_F(PipelineE2ETest, LegacyOutcomes) {
  struct Case {
    std::string name;
    json response;
    bool skipVerify;
    std::vector<std::string> steps;
    // The beginning of the expected message, or empty where the run returns no error.
    std::string error;
  } cases[] = {
      {"claudefails", {{"stdout", "partial"}, {"stderr", "boom"}, {"exit", 2}}, false, {"create:ok", "claude:fail"},
       "claude implementation: "},
      {"gatefails", {{"files", {{"skill.contract.yaml", kBrokenContract}}}}, false,
       {"create:ok", "claude:ok", "validate:fail"}, ""},
      {"skipverify", json::object(), true, {"create:ok", "claude:ok"}, ""},
  };
  for (const auto& c : cases) {
    strictScenario({legacyRule(c.response)});
    Options o = options(c.name);
    // Skipping verify drops more than the last gate: the expected list ends after claude, without
    // validate, test or skill-loop-init.
    o.SkipVerify = c.skipVerify;
    RunResult r = generate::Run(o);
    EXPECT_EQ(stepNames(r.result), c.steps) << c.name;
    // A failed gate is not an error. The "gatefails" case returns normally and shows the failure
    // as "validate:fail" in the steps, while a failing claude gives both a failed step and an
    // error.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error->Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error->Message().starts_with(c.error)) << r.error->Message();
    }
    if (c.name == "claudefails") {
      // The step's output holds both streams, stdout first, with a newline between them.
      EXPECT_EQ(r.result.Steps[1].Output, "partial\nboom");
    }
    // The manifest is expected in all three cases, since each of them gets as far as a skill
    // directory.
    EXPECT_TRUE(manifest(c.name).has_value()) << c.name;
  }
  expectOnlyRecognisedCalls();
}

TEST_F(PipelineE2ETest, ExistingDirectoryIsLeftAloneWithoutManifest) {
  ASSERT_TRUE(base::MkdirAll(skillDir(), 0755).has_value());
  ASSERT_TRUE(base::WriteFile(base::Join(skillDir(), "mine.txt"), "keep", 0644).has_value());
  // The four entry points share one signature, which is what lets a braced list of their addresses
  // have a single type.
  for (auto run : {&generate::Run, &RunWithOMCPipeline, &RunWithSuperpowers, &RunWithTestSkill}) {
    RunResult r = run(options());
    ASSERT_FALSE(r.ok());
    // The path appears twice, plain in the first line and quoted in the command that the user may
    // copy.
    EXPECT_EQ(r.error->Message(), base::Sprintf("skill directory already exists: %s\nTo regenerate, first remove it: "
                                                "rm -rf %q",
                                                skillDir(), skillDir()));
    EXPECT_TRUE(r.result.Steps.empty());
  }
  ASSERT_TRUE(base::ReadDirNames(skillDir()));
  // The exact listing shows that the user's file is kept and also that no .tarnwick directory was
  // added beside it.
  EXPECT_EQ(*base::ReadDirNames(skillDir()), (std::vector<std::string>{"mine.txt"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PipelineE2ETest, UnsafeOrLoopInvalidNamesAreRefusedBeforeAnyFileOperation) {
  // The place that "../x" leads to from the skills directory. It exists beforehand so that its
  // survival can be checked at the end.
  ASSERT_TRUE(base::MkdirAll(base::Join(box.Root(), "x"), 0755).has_value());
  // "a.b" stays inside the skills directory when joined as a path, but these two modes refuse it
  // all the same. It is not in the second list, which covers names that are unsafe as paths.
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
    // Force makes the order matter most: with it the mode removes directories, so the name has to
    // be refused before any path is built from it.
    o.Force = true;
    RunResult r = RunWithTestSkill(o);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error->Message().starts_with("invalid skill name")) << r.error->Message();
  }
  EXPECT_TRUE(base::IsDir(base::Join(box.Root(), "x")));
  EXPECT_TRUE(base::IsDir(box.Work()));
  EXPECT_TRUE(calls().empty());
  ASSERT_TRUE(base::ReadDirNames(skillsDir()));
  EXPECT_TRUE(base::ReadDirNames(skillsDir())->empty());
}

TEST_F(PipelineE2ETest, TestDrivenQAPassesInCycleTwoWithTheCycleOneSignature) {
  // Cycle 1 breaks the smoke check; cycle 2 (whose prompt carries the
  // feedback section) restores the scaffold's entry point.
  runOutput probe = runCreate("probe", box.Root());
  ASSERT_TRUE(probe.ok());
  // The probe is created in the sandbox root and not in the skills directory, so it is not taken
  // for a skill of the run. It supplies an entry point known to come straight from the scaffold.
  auto goodRead = testsupport::ReadFile(base::Join(box.Root(), "probe", "scripts", "run.py"));
  ASSERT_TRUE(goodRead.has_value());
  const std::string good = *goodRead;
  // A first prompt has no feedback section, so it falls through to the cycle 1 rule. The script
  // given there exits 0 without writing anything, which passes as a run but fails the smoke check.
  strictScenario({testSkillRule(),
                  {{"name", "cycle2"}, {"prompt", "前几轮的错误反馈"}, {"files", {{"scripts/run.py", good}}}},
                  {{"name", "cycle1"}, {"prompt", "QA 循环第 1 轮"}, {"files", {{"scripts/run.py", "import sys\nsys.exit(0)\n"}}}}});
  RunResult r = RunWithTestSkill(options());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result),
            (std::vector<std::string>{"test-skill-create:ok", "test-skill-implement:ok", "test-skill-validate:ok",
                                      "test-skill-test:ok", "test-skill-complete:ok", "main-skill-create:ok",
                                      "qa-cycle-1-implement:ok", "qa-cycle-1-verify:fail", "qa-cycle-2-implement:ok",
                                      "qa-cycle-2-verify:ok", "qa-passed:ok", "main-skill-complete:ok",
                                      "final-validate:ok", "final-test:ok", "final-verify:ok", "skill-loop-init:ok"}));
  // The list still holds "qa-cycle-1-verify:fail", so passing cannot mean that no step ever
  // failed: a failed cycle is made good by a later one that passes.
  EXPECT_TRUE(r.result.Passed());
  auto c = calls();
  // One call builds the test skill, and the two QA cycles take one each.
  ASSERT_EQ(c.size(), 3u);
  // Index 7 is "qa-cycle-1-verify": phase one fills 0 to 4, main-skill-create is 5 and the first
  // implement step is 6. An extra step before it would move this index.
  const std::string sig = extractErrorSignature(r.result.Steps[7].Output);
  EXPECT_NE(std::string(c[2]["stdin"]).find("轮次 1 错误：" + sig), std::string::npos);

  // A second run reuses the valid test skill and spends no claude run on it.
  ASSERT_TRUE(base::RemoveAll(skillDir()).has_value());
  // Exit 98 turns any attempt to rebuild the test skill into a failed run, so a passing run proves
  // the reuse.
  strictScenario({testSkillRule({{"exit", 98}}), mainQARule()});
  RunResult again = RunWithTestSkill(options());
  ASSERT_TRUE(again.ok()) << again.error->Message();
  EXPECT_EQ(again.result.Steps[0].Step, "test-skill-skip");
  // Three calls from the first run plus a single QA cycle.
  EXPECT_EQ(calls().size(), 4u);
  expectOnlyRecognisedCalls();
}

TEST_F(PipelineE2ETest, TestDrivenEarlyExitAndExhaustion) {
  const json broken = {{"files", {{"scripts/run.py", "import sys\nsys.exit(0)\n"}}}};
  strictScenario({testSkillRule(broken), mainQARule(broken)});
  Options o = options();
  // Five cycles are allowed, yet the run has to stop after the third. Every cycle gets the same
  // broken script here, so no later one could do better.
  o.MaxQACycles = 5;
  RunResult r = RunWithTestSkill(o);
  // Giving up on QA is not an error of the run; it shows in the failed steps alone.
  ASSERT_TRUE(r.ok()) << r.error->Message();
  // The test skill's own entry point is broken too, but it has no verify gate.
  std::vector<std::string> names = stepNames(r.result);
  ASSERT_GE(names.size(), 3u);
  EXPECT_NE(std::find(names.begin(), names.end(), "qa-early-exit:fail"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "qa-cycle-3-verify:fail"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "qa-cycle-4-implement:ok"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "main-skill-complete:fail"), names.end());

  // Without this the second run would be refused, because the main skill directory already exists.
  ASSERT_TRUE(base::RemoveAll(skillDir()).has_value());
  // With a limit of two, the cycles are used up before a third can bring the early exit, so the
  // run ends as "qa-exhausted" instead.
  o.MaxQACycles = 2;
  RunResult spent = RunWithTestSkill(o);
  ASSERT_TRUE(spent.ok()) << spent.error->Message();
  names = stepNames(spent.result);
  EXPECT_NE(std::find(names.begin(), names.end(), "qa-exhausted:fail"), names.end());
  expectOnlyRecognisedCalls();
}

TEST_F(PipelineE2ETest, TestDrivenReusesAValidTestSkillAndSaysSo) {
  const std::string testDir = skillDir("demo-test");
  // Built directly with create, so a valid test skill is in place without any claude call to
  // subtract from the counts.
  ASSERT_TRUE(runCreate("demo-test", skillsDir()).ok());
  auto skillMdRead = testsupport::ReadFile(base::Join(testDir, "SKILL.md"));
  ASSERT_TRUE(skillMdRead.has_value());
  const std::string skillMd = *skillMdRead;
  ASSERT_TRUE(base::ReadDirNames(testDir));
  // Kept with the text of SKILL.md to show at the end that reuse neither rewrote the skill nor
  // added a file to it.
  const std::vector<std::string> listing = *base::ReadDirNames(testDir);
  // A test-skill build would fail the run loudly.
  strictScenario({testSkillRule({{"exit", 98}, {"stderr", "test skill rebuilt\n"}}), mainQARule()});

  std::vector<std::tuple<std::string, int64_t, std::string, std::string>> progress;
  Options o = options();
  // Appends to the vector outside, and the same options serve the second run, so the vector has to
  // be cleared in between.
  o.Progress = [&](const std::string& phase, int64_t n, const std::string& detail, const std::string& next) {
    progress.emplace_back(phase, n, detail, next);
  };
  o.Logger = openLog("reuse-en");
  RunResult r = RunWithTestSkill(o);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(stepNames(r.result),
            (std::vector<std::string>{"test-skill-skip:ok", "main-skill-create:ok", "qa-cycle-1-implement:ok",
                                      "qa-cycle-1-verify:ok", "qa-passed:ok", "main-skill-complete:ok",
                                      "final-validate:ok", "final-test:ok", "final-verify:ok", "skill-loop-init:ok"}));
  EXPECT_EQ(r.result.Steps[0].Output, "Reusing existing test skill at " + testDir);
  // The only claude run is the QA cycle in the main skill.
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["kind"], "main-qa");
  EXPECT_EQ(c[0]["cwd"], skillDir());
  ASSERT_FALSE(progress.empty());
  // The first report of the run has to be the skip itself, with a count of zero and nothing in the
  // last field.
  EXPECT_EQ(progress[0], std::make_tuple(std::string("test-skill"), int64_t{0},
                                         std::string("Test skill already exists and is valid, skipping Phase 1"),
                                         std::string()));
  for (const auto& p : progress) EXPECT_NE(std::get<2>(p), "Starting test skill generation (Phase 1)");

  // The skip has a finish event and no start event; no other test-skill step
  // is logged.
  auto events = readEvents(o.Logger.Path());
  auto skip = eventsNamed(events, "step.finish", "test-skill-skip");
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0]["level"], "info");
  EXPECT_EQ(skip[0]["fields"]["passed"], true);
  EXPECT_EQ(skip[0]["fields"]["output"], "Reusing existing test skill at " + testDir);
  EXPECT_EQ(skip[0]["fields"]["test_skill_dir"], testDir);
  EXPECT_TRUE(eventsNamed(events, "step.start", "test-skill-skip").empty());
  for (const auto& e : events) {
    // Events about the run as a whole carry no step and are passed over.
    if (!e.contains("fields") || !e["fields"].contains("step")) continue;
    const std::string step = e["fields"]["step"];
    // The skip has the same prefix as the build steps, so it needs an exemption by name.
    EXPECT_TRUE(step == "test-skill-skip" || !step.starts_with("test-skill-")) << step;
  }
  EXPECT_EQ(testsupport::ReadFile(base::Join(testDir, "SKILL.md")).value_or("<unreadable>"), skillMd);
  ASSERT_TRUE(base::ReadDirNames(testDir));
  EXPECT_EQ(*base::ReadDirNames(testDir), listing);
  auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["test_skill"], "demo-test");
  EXPECT_EQ((*m)["steps"][0]["step"], "test-skill-skip");

  // The step's text follows the response language; the log's stays English.
  ASSERT_TRUE(base::RemoveAll(skillDir()).has_value());
  // Takes effect on the next run. The main skill was just removed while the test skill stays, so
  // the same skip happens again in the other language.
  box.env.Set("TARNWICK_LANG", "zh-CN");
  // A log of its own, so that the search below finds just the skip of this run.
  o.Logger = openLog("reuse-zh");
  progress.clear();
  RunResult zh = RunWithTestSkill(o);
  ASSERT_TRUE(zh.ok()) << zh.error->Message();
  ASSERT_FALSE(zh.result.Steps.empty());
  EXPECT_EQ(zh.result.Steps[0].Step, "test-skill-skip");
  EXPECT_EQ(zh.result.Steps[0].Output, "复用已有测试 skill：" + testDir);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(std::get<2>(progress[0]), "测试 skill 已存在且有效，跳过阶段 1");
  auto zhSkip = eventsNamed(readEvents(o.Logger.Path()), "step.finish", "test-skill-skip");
  ASSERT_EQ(zhSkip.size(), 1u);
  EXPECT_EQ(zhSkip[0]["fields"]["output"], "Reusing existing test skill at " + testDir);
  // The second run again spends one call, on its QA cycle.
  EXPECT_EQ(calls().size(), 2u);
  expectOnlyRecognisedCalls();
}

TEST_F(PipelineE2ETest, TestDrivenForceNamesEachDirectoryBeforeRemovingItAndFollowsNoLink) {
  const std::string mainDir = skillDir(), testDir = skillDir("demo-test");
  ASSERT_TRUE(runCreate("demo", skillsDir()).ok());
  ASSERT_TRUE(runCreate("demo-test", skillsDir()).ok());  // valid: without --force it would be reused
  ASSERT_TRUE(base::WriteFile(base::Join(mainDir, "old.txt"), "old", 0644).has_value());
  ASSERT_TRUE(base::WriteFile(base::Join(testDir, "old.txt"), "old", 0644).has_value());
  const std::string outside = base::Join(box.Root(), "outside");
  ASSERT_TRUE(base::MkdirAll(base::Join(outside, "inner"), 0755).has_value());
  ASSERT_TRUE(base::WriteFile(base::Join(outside, "keep.txt"), "keep", 0644).has_value());
  ASSERT_TRUE(base::WriteFile(base::Join(outside, "inner", "deep.txt"), "deep", 0644).has_value());
  // Three links cover different ways a removal could stray: a linked directory at the top, another
  // one level down, and a link to a single file in the test skill. Each has to be unlinked, not
  // followed.
  ASSERT_EQ(::symlink(outside.c_str(), base::Join(mainDir, "linked-dir").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(base::Join(mainDir, "sub"), 0755).has_value());
  ASSERT_EQ(::symlink(base::Join(outside, "inner").c_str(), base::Join(mainDir, "sub", "linked-inner").c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(outside, "keep.txt").c_str(), base::Join(testDir, "linked-file").c_str()), 0);

  auto notices = std::make_shared<NoticeWriter>();
  setSpinnerOutputForTesting(notices);
  strictScenario({testSkillRule(), mainQARule()});
  Options o = options();
  o.Force = true;
  o.Logger = openLog("force");
  RunResult r = RunWithTestSkill(o);
  ASSERT_TRUE(r.ok()) << r.error->Message();

  // Each directory was named while it still existed, the main skill first.
  EXPECT_EQ(notices->notices, (std::vector<std::pair<std::string, bool>>{{mainDir, true}, {testDir, true}}));
  // Both were removed and rebuilt: the test skill is never reused under --force.
  EXPECT_EQ(stepNames(r.result),
            (std::vector<std::string>{"test-skill-create:ok", "test-skill-implement:ok", "test-skill-validate:ok",
                                      "test-skill-test:ok", "test-skill-complete:ok", "main-skill-create:ok",
                                      "qa-cycle-1-implement:ok", "qa-cycle-1-verify:ok", "qa-passed:ok",
                                      "main-skill-complete:ok", "final-validate:ok", "final-test:ok",
                                      "final-verify:ok", "skill-loop-init:ok"}));
  // A valid test skill was in place, so this one call shows that force rebuilt it.
  EXPECT_EQ(callsOfKind("test-skill").size(), 1u);
  for (const auto& gone : {base::Join(mainDir, "old.txt"), base::Join(testDir, "old.txt"),
                           base::Join(mainDir, "linked-dir"), base::Join(mainDir, "sub"),
                           base::Join(testDir, "linked-file")}) {
    // Lstat also sees a link whose target is gone, so a link that was left behind cannot pass as
    // removed.
    EXPECT_FALSE(base::Lstat(gone).has_value()) << gone;
  }
  // Nothing behind the links was touched.
  EXPECT_EQ(testsupport::ReadFile(base::Join(outside, "keep.txt")), "keep");
  EXPECT_EQ(testsupport::ReadFile(base::Join(outside, "inner", "deep.txt")), "deep");
  ASSERT_TRUE(base::ReadDirNames(outside));
  EXPECT_EQ(*base::ReadDirNames(outside), (std::vector<std::string>{"inner", "keep.txt"}));

  // The clean is logged as a step of its own and not recorded in the Result.
  auto events = readEvents(o.Logger.Path());
  auto start = eventsNamed(events, "step.start", "force-clean");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["message"], "removing existing skill directories");
  EXPECT_EQ(start[0]["fields"]["main_skill_dir"], mainDir);
  EXPECT_EQ(start[0]["fields"]["test_skill_dir"], testDir);
  auto finish = eventsNamed(events, "step.finish", "force-clean");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0]["fields"]["passed"], true);
  // A clean that succeeds has nothing to report, so the field is left out.
  EXPECT_FALSE(finish[0]["fields"].contains("output"));
  expectOnlyRecognisedCalls();
}

TEST_F(PipelineE2ETest, TestDrivenForceUnlinksSkillDirectoriesThatAreLinksAndKeepsTheirTargets) {
  // Both skill directories are links to skills kept elsewhere; a valid one
  // behind the test skill's link would be reused without --force.
  const std::string elsewhere = base::Join(box.Root(), "elsewhere");
  // Real skills in another directory; the links put in the skills directory below lead to them.
  ASSERT_TRUE(runCreate("demo", elsewhere).ok());
  ASSERT_TRUE(runCreate("demo-test", elsewhere).ok());
  auto keptMainRead = testsupport::ReadFile(base::Join(elsewhere, "demo", "SKILL.md"));
  ASSERT_TRUE(keptMainRead.has_value());
  const std::string keptMain = *keptMainRead;
  auto keptTestRead = testsupport::ReadFile(base::Join(elsewhere, "demo-test", "SKILL.md"));
  ASSERT_TRUE(keptTestRead.has_value());
  const std::string keptTest = *keptTestRead;
  ASSERT_EQ(::symlink(base::Join(elsewhere, "demo").c_str(), skillDir().c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(elsewhere, "demo-test").c_str(), skillDir("demo-test").c_str()), 0);

  auto notices = std::make_shared<NoticeWriter>();
  setSpinnerOutputForTesting(notices);
  strictScenario({testSkillRule(), mainQARule()});
  Options o = options();
  o.Force = true;
  RunResult r = RunWithTestSkill(o);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  // The paths named are those of the links, not of their targets, and true means that the link was
  // still there when its notice was written.
  EXPECT_EQ(notices->notices,
            (std::vector<std::pair<std::string, bool>>{{skillDir(), true}, {skillDir("demo-test"), true}}));
  ASSERT_FALSE(r.result.Steps.empty());
  EXPECT_EQ(r.result.Steps[0].Step, "test-skill-create");
  // The new skills are real directories in the skills directory; the linked
  // skills are untouched, manifest and kit files included.
  for (const auto& name : {"demo", "demo-test"}) {
    // Both checks are needed: the first rules out a link to a directory, the second shows that
    // something was built in its place.
    EXPECT_FALSE(base::IsSymlink(skillDir(name))) << name;
    EXPECT_TRUE(base::IsDir(skillDir(name))) << name;
  }
  EXPECT_EQ(testsupport::ReadFile(base::Join(elsewhere, "demo", "SKILL.md")), keptMain);
  EXPECT_EQ(testsupport::ReadFile(base::Join(elsewhere, "demo-test", "SKILL.md")), keptTest);
  // A manifest here would mean that the run had written through the old link.
  EXPECT_FALSE(base::Exists(base::Join(elsewhere, "demo", ".tarnwick")));
  EXPECT_TRUE(manifest().has_value());
  expectOnlyRecognisedCalls();
}

TEST_F(PipelineE2ETest, TestDrivenForceWithAnUnsafeNameRemovesNothingAnywhere) {
  const std::string root = box.Root();
  const std::string abs = base::Join(root, "abs");
  // A file at every place one of the names could reach if it were joined as a
  // path: the skills directory itself, its parent, a sibling and its "-test"
  // twin, an absolute directory and its twin.
  const std::vector<std::string> sentinels = {
      base::Join(skillsDir(), "keep", "f"), base::Join(root, "f"),        base::Join(root, "x", "f"),
      base::Join(root, "x-test", "f"),      base::Join(abs, "f"),         base::Join(abs + "-test", "f"),
  };
  for (const auto& f : sentinels) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(f), 0755).has_value());
    ASSERT_TRUE(base::WriteFile(f, "keep", 0644).has_value());
  }
  auto notices = std::make_shared<NoticeWriter>();
  setSpinnerOutputForTesting(notices);
  strictScenario({testSkillRule(), mainQARule()});

  // Seen from the skills directory, "." is that directory, ".." and "x/../.." are its parent, and
  // "../x" is a sibling whose test skill would be "../x-test". The forms with a closing slash
  // reach the same places by another spelling.
  const std::vector<std::string> names = {".", "..", "../x", abs, abs + "/", "x/../..", "../x/"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    Options o = options(names[i]);
    o.Force = true;
    // Numbered, because names with slashes would not do as file names.
    o.Logger = openLog(base::Sprintf("unsafe-%d", i));
    RunResult r = RunWithTestSkill(o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Message().starts_with(base::Sprintf("invalid skill name %q: ", names[i])))
        << r.error->Message();
    // No path is formed from a refused name. A run that fails later, such as one without a claude,
    // does report its skill directory.
    EXPECT_EQ(r.result.SkillDir, "");
    EXPECT_TRUE(r.result.Steps.empty());
    // Refused before the start event: the end event is the only line.
    auto events = readEvents(o.Logger.Path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "generate.finish");
    EXPECT_EQ(events[0]["fields"]["error"], r.error->Message());
    EXPECT_EQ(events[0]["fields"]["step_count"], 0);
  }
  EXPECT_TRUE(notices->notices.empty());
  for (const auto& f : sentinels) EXPECT_EQ(testsupport::ReadFile(f), "keep") << f;
  // Where a manifest for ".." would end up; the next line covers one for "." and any that was
  // parked.
  EXPECT_FALSE(base::Exists(base::Join(root, ".tarnwick")));
  EXPECT_FALSE(base::Exists(base::Join(skillsDir(), ".tarnwick")));
  ASSERT_TRUE(base::ReadDirNames(skillsDir()));
  EXPECT_EQ(*base::ReadDirNames(skillsDir()), (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PipelineE2ETest, LegacyEveryWayOutWritesTheManifestThenTheEndEvent) {
  const std::string fileAsSkills = base::Join(box.Root(), "skills-file");
  ASSERT_TRUE(base::WriteFile(fileAsSkills, "not a directory", 0644).has_value());
  // The claude-fails row fixes how the streams are joined: stdout "partial\n\n" and stderr
  // "boom\n" give "partial\nboom\n", so the newlines that end stdout shrink to one while stderr
  // keeps its own.
  const std::vector<ExitRow> rows = {
      {"passes", "l-ok", {legacyRule()}, "", false,
       {"create:ok", "claude:ok", "validate:ok", "test:ok", "verify:ok", "skill-loop-init:ok"}, ManifestAt::SkillDir,
       "verify"},
      {"claude-fails", "l-claude", {legacyRule({{"stdout", "partial\n\n"}, {"stderr", "boom\n"}, {"exit", 2}})},
       "claude implementation: exit status 2", false, {"create:ok", "claude:fail"}, ManifestAt::SkillDir, "claude",
       nullptr, [](const RunResult& r) { EXPECT_EQ(r.result.Steps.at(1).Output, "partial\nboom\n"); }},
      {"gate-fails", "l-gate", {legacyRule({{"files", {{"skill.contract.yaml", kBrokenContract}}}})}, "", false,
       {"create:ok", "claude:ok", "validate:fail"}, ManifestAt::SkillDir, "validate"},
      // create refuses a name YAML would read as a bool; the skills
      // directory exists, so the manifest is parked beside the skills.
      {"create-refuses-the-name", "true", {legacyRule()}, "create scaffold: tarnwick create failed: exit status 1\n",
       true, {}, ManifestAt::Parked, "create", nullptr,
       [](const RunResult& r) {
         EXPECT_NE(r.error->Message().find("invalid skill name \"true\""), std::string::npos) << r.error->Message();
       }},
      // The skill directory cannot be made: the claim's error, and create never runs.
      {"skills-dir-is-a-file", "l-file", {legacyRule()},
       "create scaffold: create skill directory: mkdir " + fileAsSkills + "/l-file: not a directory", false, {},
       ManifestAt::Nowhere, "create", [&](Options& o) { o.SkillsDir = fileAsSkills; }},
  };
  for (const auto& row : rows) checkExitPath("legacy", generate::Run, row);
  // The passing row, the failing claude and the failing gate. The other two rows stop at create,
  // before claude is called.
  EXPECT_EQ(callsOfKind("legacy").size(), 3u);
  EXPECT_EQ(testsupport::ReadFile(fileAsSkills), "not a directory");
}

std::vector<std::string> phaseOneSteps() {
  return {"test-skill-create:ok", "test-skill-implement:ok", "test-skill-validate:ok", "test-skill-test:ok",
          "test-skill-complete:ok"};
}
// Takes the first list by value, so it can be extended and returned without changing the caller's.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(PipelineE2ETest, TestDrivenWaysOutOfPhaseOneWriteTheManifestThenTheEndEvent) {
  const std::string fileAsSkills = base::Join(box.Root(), "skills-file");
  ASSERT_TRUE(base::WriteFile(fileAsSkills, "not a directory", 0644).has_value());
  // The test skill's directory is the skill name plus "-test", so for "t-stale" it is this one.
  // The row's setup fills it.
  const std::string staleTest = skillDir("t-stale-test");
  const std::vector<ExitRow> rows = {
      // An existing test skill that does not validate is refused once claude
      // is found; the manifest then holds no steps.
      {"test-dir-does-not-validate", "t-stale", {testSkillRule(), mainQARule()},
       skillDirExistsError(staleTest).Message(), false, {}, ManifestAt::Parked, "resolve-claude",
       [&](Options&) {
         // A directory holding one unrelated file has none of what a skill needs, so it cannot be
         // reused. The after hook checks that it was not cleaned up either.
         ASSERT_TRUE(base::MkdirAll(staleTest, 0755).has_value());
         ASSERT_TRUE(base::WriteFile(base::Join(staleTest, "mine.txt"), "mine", 0644).has_value());
       },
       [&](const RunResult&) {
         ASSERT_TRUE(base::ReadDirNames(staleTest));
         EXPECT_EQ(*base::ReadDirNames(staleTest), (std::vector<std::string>{"mine.txt"}));
       }},
      // A claude that dies of SIGKILL gets the time-out wording.
      {"test-skill-claude-killed", "t-killed",
       {testSkillRule({{"commands", json::array({json::array({"sh", "-c", "kill -9 $PPID"})})}})},
       "test skill generation failed: Claude process was killed (likely exceeded the 15-minute timeout). Try "
       "increasing --timeout or simplifying the task description",
       false, {"test-skill-create:ok", "test-skill-implement:fail"}, ManifestAt::Parked, "test-skill-implement"},
      {"test-skill-gate-fails", "t-gate", {testSkillRule({{"files", {{"skill.contract.yaml", kBrokenContract}}}})},
       "test skill generation did not pass all gates", false,
       {"test-skill-create:ok", "test-skill-implement:ok", "test-skill-validate:fail"}, ManifestAt::Parked,
       "test-skill-validate"},
      {"skills-dir-is-a-file", "t-file", {testSkillRule()},
       "test skill generation failed: create test skill scaffold: create skill directory: mkdir " + fileAsSkills +
           "/t-file-test: not a directory",
       false, {},
       ManifestAt::Nowhere, "test-skill-create", [&](Options& o) { o.SkillsDir = fileAsSkills; }},
  };
  for (const auto& row : rows) checkExitPath("test-skill", RunWithTestSkill, row);
  // From the killed row and the row with the failing gate. The other two end before claude is
  // started.
  EXPECT_EQ(callsOfKind("test-skill").size(), 2u);
  EXPECT_TRUE(callsOfKind("main-qa").empty());
}

TEST_F(PipelineE2ETest, TestDrivenWaysOutOfPhaseTwoWriteTheManifestThenTheEndEvent) {
  // The place of the manifest shows how far phase two got: a refused main scaffold leaves it
  // parked even though the test skill is complete, while a claude failure in the first cycle
  // already finds a main skill directory to hold it.
  const std::vector<ExitRow> rows = {
      {"passes", "t-ok", {testSkillRule(), mainQARule()}, "", false,
       plus(phaseOneSteps(), {"main-skill-create:ok", "qa-cycle-1-implement:ok", "qa-cycle-1-verify:ok",
                              "qa-passed:ok", "main-skill-complete:ok", "final-validate:ok", "final-test:ok",
                              "final-verify:ok", "skill-loop-init:ok"}),
       ManifestAt::SkillDir, "final-verify"},
      // "true-test" is a fine name, "true" is not: only the main scaffold fails.
      {"main-create-refuses-the-name", "true", {testSkillRule()},
       "main skill generation failed: create main skill scaffold: tarnwick create failed: exit status 1\n", true,
       phaseOneSteps(), ManifestAt::Parked, "main-skill-create"},
      {"qa-claude-fails", "t-qa",
       {testSkillRule(), mainQARule({{"stdout", "partial\n\n"}, {"stderr", "qa boom\n"}, {"exit", 2}})},
       "main skill generation failed: main skill implementation (cycle 1): exit status 2", false,
       plus(phaseOneSteps(), {"main-skill-create:ok", "qa-cycle-1-implement:fail"}), ManifestAt::SkillDir,
       "qa-cycle-1-implement", nullptr,
       [](const RunResult& r) { EXPECT_EQ(r.result.Steps.back().Output, "partial\nqa boom\n"); }},
  };
  for (const auto& row : rows) checkExitPath("test-skill", RunWithTestSkill, row);
}

TEST_F(PipelineE2ETest, ClaudeThatCannotBeFoundLeavesOnlyTheRunLog) {
  const std::string missing = base::Join(box.Root(), "nowhere", "claude");
  // An existing directory with nothing in it, so a search along PATH finds no program.
  const std::string emptyPath = base::Join(box.Root(), "empty-path");
  ASSERT_TRUE(base::MkdirAll(emptyPath, 0755).has_value());
  struct Case {
    std::string requested;
    bool emptySearchPath;
    std::string want;
    // Set where the text after "exec: " is left open and only the beginning is compared.
    bool prefix;
  } cases[] = {
      {missing, false,
       base::Sprintf("find claude binary %q: exec: %q: stat %s: no such file or directory", missing, missing, missing),
       false},
      {"no-such-claude-here", false, "find claude binary \"no-such-claude-here\": exec: ", true},
      // Nothing requested and nothing on the search path.
      {"", true, "claude CLI not found in PATH; install it or use --claude-bin to specify the path", false},
  };
  const std::vector<std::pair<std::string, std::function<RunResult(Options)>>> modes = {
      {"legacy", generate::Run}, {"test-skill", RunWithTestSkill}};
  strictScenario({testSkillRule(), mainQARule(), legacyRule()});
  int n = 0;
  for (const auto& c : cases) {
    // PATH is not put back within the test, so the case that empties it comes last; one added
    // after it would also run with an empty search path.
    if (c.emptySearchPath) box.env.Set("PATH", emptyPath);
    for (const auto& [mode, run] : modes) {
      SCOPED_TRACE(mode + " requesting \"" + c.requested + "\"");
      Options o = options("gone");
      o.ClaudeBin = c.requested;
      // A running number keeps the logs of the six runs apart.
      o.Logger = openLog(base::Sprintf("gone-%d", ++n));
      RunResult r = run(o);
      ASSERT_FALSE(r.ok());
      if (c.prefix) {
        EXPECT_TRUE(r.error->Message().starts_with(c.want)) << r.error->Message();
      } else {
        EXPECT_EQ(r.error->Message(), c.want);
      }
      // The name was accepted and the path worked out before the search for claude, so it is
      // reported although nothing was created there.
      EXPECT_EQ(r.result.SkillDir, skillDir("gone"));
      EXPECT_TRUE(r.result.Steps.empty());
      auto events = readEvents(o.Logger.Path());
      // Start, the two events of the lookup, and finish. A fifth event would mean that the run
      // went on without a claude.
      ASSERT_EQ(events.size(), 4u);
      EXPECT_EQ(events[0]["event"], "generate.start");
      EXPECT_EQ(events[1]["event"], "step.start");
      EXPECT_EQ(events[1]["fields"]["step"], "resolve-claude");
      // Logged as it was asked for, even when nothing was requested, and not as the default it
      // would lead to.
      EXPECT_EQ(events[1]["fields"]["requested_bin"], c.requested);
      EXPECT_EQ(events[2]["event"], "step.finish");
      EXPECT_EQ(events[2]["fields"]["step"], "resolve-claude");
      EXPECT_EQ(events[2]["fields"]["passed"], false);
      EXPECT_EQ(events[2]["fields"]["error"], r.error->Message());
      EXPECT_EQ(events[3]["event"], "generate.finish");
      EXPECT_EQ(events[3]["fields"]["error"], r.error->Message());
      EXPECT_EQ(events[3]["fields"]["step_count"], 0);
    }
  }
  // No manifest, parked or not, and no skill directory of either kind.
  ASSERT_TRUE(base::ReadDirNames(skillsDir()));
  // An empty listing also rules out a .tarnwick directory, where a parked manifest would be.
  EXPECT_TRUE(base::ReadDirNames(skillsDir())->empty());
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tarnwick::generate
