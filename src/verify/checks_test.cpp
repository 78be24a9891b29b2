/*
 * Drives the checks through runCheck on a real workspace on disk, and calls the preview,
 * interpolation, comparison and command-building helpers directly. ChecksTest lays out a fresh
 * workspace with its variables for each test, and most tests are tables of inputs with the exact
 * detail text expected. The skill_eval tests start the fixture's grader as a child process and
 * steer it through score.txt in the output directory. Environment variables decide where skills
 * are searched, so tests that depend on them set HOME or CLAUDE_CONFIG_DIR for a limited scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "verify/internal.h"
#include "support/skill_fixture.h"
#include "verify/test_support.h"

namespace tarnwick::verify {
namespace {

using nlohmann::ordered_json;
using testing::fixturePath;
using testing::readFile;
using testing::ScopedEnv;
using testing::writeFile;

// Every test of this program runs Python through the real interpreter and
// reads report summaries in English.
class ProcessEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string python = testing::realPython();
    // With no interpreter found the variable is left as it was. When one is found, an existing
    // value is overwritten.
    if (!python.empty()) ::setenv("TARNWICK_PYTHON", python.c_str(), 1);
    ::setenv("TARNWICK_LANG", "en", 1);
  }
};
// Registered while globals are initialized, so its SetUp runs before the first test. GoogleTest
// takes ownership of the object, which must not be deleted here.
const auto* const kProcessEnv = ::testing::AddGlobalTestEnvironment(new ProcessEnv);

// A workspace laid out as the runner lays it out, with the fixture skill as
// the skill under test.
class ChecksTest : public ::testing::Test {
 protected:
  // Puts input and output inside ws_, which itself serves as temp_dir, while the home directory
  // lies beside it. A file placed directly in dir_.root is therefore outside the workspace, which
  // the containment test relies on.
  void SetUp() override {
    ws_ = base::Join(dir_.root, "ws");
    skill_ = dir_.skill;
    home_ = base::Join(dir_.root, "home");
    dir_.copyFrom(fixturePath("steered"));
    // Fatal assertions, since later steps would otherwise fail with misleading messages about
    // missing directories.
    ASSERT_TRUE(base::MkdirAll(base::Join(ws_, "input"), 0755));
    ASSERT_TRUE(base::MkdirAll(base::Join(ws_, "output"), 0755));
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    vars_ = {{"skill_dir", skill_},
             {"temp_dir", ws_},
             {"input_dir", base::Join(ws_, "input")},
             {"output_dir", base::Join(ws_, "output")},
             {"venv_dir", base::Join(ws_, ".venv")}};
  }

  std::string out(const std::string& name) const { return base::Join(ws_, "output", name); }

  // Fills just the fields that runCheck needs for any type; each test sets the type's own fields
  // afterwards.
  static eval::Check check(std::string type, std::string path) {
    eval::Check c;
    c.ID = "c1";
    c.Type = std::move(type);
    c.Path = std::move(path);
    return c;
  }

  testsupport::TempSkillDir dir_{"steered"};
  std::string ws_, skill_, home_;
  Vars vars_;
  // Keeps a CLAUDE_CONFIG_DIR from the calling shell out of the skill lookup, so that HOME decides
  // it unless a test sets the variable itself.
  ScopedEnv noConfigDir_{"CLAUDE_CONFIG_DIR", std::nullopt};
};

TEST_F(ChecksTest, FileExistsAndWorkspaceContainment) {
  writeFile(out("result.txt"), "result: ok\n");
  ASSERT_TRUE(base::MkdirAll(out("sub"), 0755));
  // This file really exists, so the row that reaches for it can fail only because of its location.
  ASSERT_TRUE(base::WriteFile(base::Join(dir_.root, "beside.txt"), "x", 0644));
  // The path is given as a suite would write it, placeholders included, and the detail must match
  // in full. The last row differs from a valid type only in its capitals.
  struct Case {
    std::string type, path;
    bool passed;
    std::string detail;
  } cases[] = {
      {"file_exists", "${output_dir}/result.txt", true, out("result.txt")},
      {"file_exists", "${output_dir}/sub", true, out("sub")},
      {"file_exists", "${input_dir}/../output/result.txt", true, out("result.txt")},
      {"file_exists", "${output_dir}/missing.txt", false, "stat " + out("missing.txt") + ": no such file or directory"},
      {"file_exists", "${temp_dir}/../beside.txt", false, "check path must stay within the verification workspace"},
      // Relative paths are taken against the current directory, which is not
      // the workspace.
      {"file_exists", "result.txt", false, "check path must stay within the verification workspace"},
      {"file_contains", "/etc/passwd", false, "check path must stay within the verification workspace"},
      {"skill_eval", "${temp_dir}/..", false, "check path must stay within the verification workspace"},
      {"File_Exists", "${output_dir}/result.txt", false, "unsupported check type"},
  };
  for (const auto& c : cases) {
    CheckResult r = runCheck(vars_, check(c.type, c.path));
    EXPECT_EQ(r.ID, "c1");
    // The result carries the type as it was given, even an unsupported one.
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Passed, c.passed) << c.path;
    EXPECT_EQ(r.Detail, c.detail) << c.path;
  }
}

TEST_F(ChecksTest, FileContains) {
  // Mixes both kinds of line end, so the preview further down shows that CRLF and LF come out the
  // same.
  writeFile(out("result.txt"), "line one\r\nresult: ok\nwritten to " + out("") + "\n");
  std::string big;
  // Makes twenty lines of 99 letters and a newline, 2000 characters in all. Trimming removes the
  // last newline and leaves 1999, still above the limit of 1600.
  for (int i = 0; i < 2000; ++i) big += (i % 100 == 99) ? '\n' : 'x';
  writeFile(out("big.txt"), big);

  auto run = [&](const std::string& path, std::vector<std::string> contains) {
    eval::Check c = check("file_contains", path);
    c.Contains = std::move(contains);
    return runCheck(vars_, c);
  };
  CheckResult ok = run("${output_dir}/result.txt", {"ok", "result", "${output_dir}"});
  EXPECT_TRUE(ok.Passed);
  EXPECT_EQ(ok.Detail, out("result.txt"));
  // No snippets means nothing can be missing.
  EXPECT_TRUE(run("${output_dir}/result.txt", {}).Passed);

  // The first snippet is found and the second is not, so the detail has to name the second.
  CheckResult caseMatters = run("${output_dir}/result.txt", {"ok", "OK"});
  EXPECT_FALSE(caseMatters.Passed);
  EXPECT_EQ(caseMatters.Detail, "missing snippet \"OK\" in " + out("result.txt") +
                                    "; file preview: line one\\nresult: ok\\nwritten to " + out(""));

  // The placeholder is searched interpolated but quoted as written.
  CheckResult placeholder = run("${output_dir}/result.txt", {"${input_dir}"});
  EXPECT_FALSE(placeholder.Passed);
  EXPECT_EQ(placeholder.Detail.rfind("missing snippet \"${input_dir}\" in ", 0), 0u) << placeholder.Detail;

  CheckResult cut = run("${output_dir}/big.txt", {"y"});
  EXPECT_FALSE(cut.Passed);
  // Cuts first and escapes afterwards, as the code does. The 1600 characters kept contain 16
  // newlines, so 1616 are printed before the marker.
  std::string preview = base::ReplaceAll(big.substr(0, 1600), "\n", "\\n") + "...(truncated)";
  EXPECT_EQ(cut.Detail, "missing snippet \"y\" in " + out("big.txt") + "; file preview: " + preview);

  CheckResult missing = run("${output_dir}/none.txt", {"x"});
  EXPECT_FALSE(missing.Passed);
  EXPECT_EQ(missing.Detail, "open " + out("none.txt") + ": no such file or directory");
}

TEST_F(ChecksTest, JsonEqualsAndPointers) {
  writeFile(out("data.json"), R"({"n1": 1, "n2": 1.0, "s": "1", "two": 2, "f": 2.5, "t": true,
    "obj": {"a": 1, "b": 2}, "arr": [1, 2], "a/b": 5, "a~b": 6, "x<y": "<&>"})");
  // Two documents in one file. The pointer used on it would resolve in the first one, so the
  // failure has to come from the parser refusing what follows.
  writeFile(out("bad.json"), "{\"a\": 1} {}");
  // A row selects its value by pointer or by jsonpath and leaves the other empty. The file member
  // has a default, so only the row for an absent file names one.
  struct Case {
    std::string pointer, jsonpath;
    ordered_json equals;
    bool passed;
    std::string detail;
    std::string file = "data.json";
  } cases[] = {
      {"/n1", "", 1, true, "/n1 == 1"},
      {"/n2", "", 1, true, "/n2 == 1"},
      {"/n1", "", 1.0, true, "/n1 == 1"},
      {"/s", "", 1, false, "value mismatch at /s: got \"1\", want 1"},
      {"/s", "", "1", true, "/s == \"1\""},
      {"/two", "", 2.0, true, "/two == 2"},
      {"/f", "", 2.5, true, "/f == 2.5"},
      {"/t", "", true, true, "/t == true"},
      {"/t", "", 1, false, "value mismatch at /t: got true, want 1"},
      {"/obj", "", ordered_json{{"a", 1}}, false, "value mismatch at /obj: got {\"a\":1,\"b\":2}, want {\"a\":1}"},
      {"/obj", "", ordered_json{{"b", 2.0}, {"a", 1}}, true, "/obj == {\"a\":1,\"b\":2}"},
      {"/arr", "", ordered_json{2, 1}, false, "value mismatch at /arr: got [1,2], want [2,1]"},
      {"/a~1b", "", 5, true, "/a~1b == 5"},
      {"/a~0b", "", 6, true, "/a~0b == 6"},
      {"/x<y", "", "<&>", true, "/x<y == \"<&>\""},
      {"/x<y", "", "x", false, "value mismatch at /x<y: got \"\\u003c\\u0026\\u003e\", want \"x\""},
      {"  /n1 ", "", 1, true, "/n1 == 1"},
      {"", "$.arr[1]", 2, true, "/arr/1 == 2"},
      {"", "$.obj.a", 1, true, "/obj/a == 1"},
      {"/arr/2", "", 1, false, "pointer /arr/2 index 2 out of bounds"},
      {"/arr/-1", "", 1, false, "pointer /arr/-1 index -1 out of bounds"},
      {"/arr/x", "", 1, false, "pointer /arr/x uses non-numeric array index \"x\""},
      {"/arr/", "", 1, false, "pointer /arr/ uses non-numeric array index \"\""},
      {"n1", "", 1, false, "pointer must start with /"},
      {"/missing", "", 1, false, "pointer /missing not found"},
      {"/t/x", "", 1, false, "pointer /t/x hit non-container value"},
      {"", "$.a[x]", 1, false, "unsupported jsonpath \"$.a[x]\""},
      {"/n1", "", 1, false, "open " + out("nope.json") + ": no such file or directory", "nope.json"},
      // No JSON form for NaN, and invalid UTF-8 beside it: the detail is
      // still written, never thrown.
      {"/arr", "", ordered_json{std::nan(""), "a\xff" "b", ordered_json{{"k\xfe", -INFINITY}}}, false,
       "value mismatch at /arr: got [1,2], want [NaN,\"a\\ufffdb\",{\"k\\ufffd\":-Inf}]"},
  };
  for (const auto& c : cases) {
    eval::Check chk = check("json_equals", "${output_dir}/" + c.file);
    chk.Pointer = c.pointer;
    chk.JSONPath = c.jsonpath;
    // Several rows give the expected number in the other numeric form, for example 2.0 against the
    // integer 2. They must pass, and the pass detail then prints 2.
    chk.Equals = c.equals;
    chk.EqualsPresence = eval::Presence::Value;
    CheckResult r = runCheck(vars_, chk);
    EXPECT_EQ(r.Passed, c.passed) << c.pointer << c.jsonpath;
    EXPECT_EQ(r.Detail, c.detail) << c.pointer << c.jsonpath;
  }

  eval::Check bad = check("json_equals", "${output_dir}/bad.json");
  bad.Pointer = "/a";
  bad.Equals = 1;
  CheckResult r = runCheck(vars_, bad);
  EXPECT_FALSE(r.Passed);
  // Matches only the beginning, since the rest is the parser's own wording.
  EXPECT_EQ(r.Detail.rfind("parse JSON " + out("bad.json") + ": ", 0), 0u) << r.Detail;
}

TEST_F(ChecksTest, JsonArrayMinItems) {
  writeFile(out("data.json"), R"({"arr": [1, 2], "empty": [], "obj": {}})");
  // An empty minItems stands for a check that never configured it. The two /obj rows expect the
  // same detail with and without it, which fixes the order of the two tests in jsonArrayMinItems.
  // The /empty row with 0 shows that a configured zero is valid and not taken as absent.
  struct Case {
    std::string pointer;
    std::optional<int64_t> minItems;
    bool passed;
    std::string detail;
  } cases[] = {
      {"/arr", 2, true, "2 items"},
      {"/arr", 3, false, "got 2 items, want >= 3"},
      {"/empty", 0, true, "0 items"},
      {"/empty", std::nullopt, false, "min_items is not configured"},
      {"/obj", 0, false, "pointer does not resolve to an array"},
      {"/obj", std::nullopt, false, "pointer does not resolve to an array"},
      {"/arr/5", 0, false, "pointer /arr/5 index 5 out of bounds"},
  };
  for (const auto& c : cases) {
    eval::Check chk = check("json_array_min_items", "${output_dir}/data.json");
    chk.Pointer = c.pointer;
    chk.MinItems = c.minItems;
    CheckResult r = runCheck(vars_, chk);
    EXPECT_EQ(r.Passed, c.passed) << c.pointer;
    EXPECT_EQ(r.Detail, c.detail) << c.pointer;
  }
}

TEST_F(ChecksTest, SkillEvalGradesByTheTestSkillsFreshReport) {
  ScopedEnv home("HOME", home_);
  const std::string report = out("diff-report.json");
  // The 0.949 row shows that grading uses the unrounded score: the summary prints 0.95, yet the
  // check fails against 0.95. The two stale rows differ in whether the grader writes its own
  // report, and only then may the file count.
  struct Case {
    std::string name;
    std::string score;                  // what score.txt tells the grader; "" leaves no score.txt
    std::optional<std::string> stale;   // a report already in the output directory
    double threshold;
    bool passed;
    std::string detail;
  } cases[] = {
      {"0.95 passes the default", "0.95", {}, 0, true,
       "score=0.95 diffs=1 (critical=0 warning=1 info=0): graded 0.95"},
      {"0.949 fails it", "0.949", {}, 0, false, "score=0.95 diffs=1 (critical=0 warning=1 info=0): graded 0.949"},
      {"0.5 passes 0.5", "0.5", {}, 0.5, true, "score=0.50 diffs=1 (critical=0 warning=1 info=0): graded 0.5"},
      {"no report", "none", {}, 0, false,
       "failed to parse diff report at " + report + ": read diff report: open " + report +
           ": no such file or directory"},
      {"no score at all", "", {}, 0, false,
       "failed to parse diff report at " + report + ": read diff report: open " + report +
           ": no such file or directory"},
      {"a stale report from the skill under test does not count", "none",
       std::string(R"({"score": 1, "summary": "self-graded"})"), 0, false,
       "failed to parse diff report at " + report +
           ": read diff report: the test skill did not write it (the file is left from before its run)"},
      {"a stale report rewritten by the grader counts", "0.96", std::string(R"({"score": 0.1})"), 0, true,
       "score=0.96 diffs=1 (critical=0 warning=1 info=0): graded 0.96"},
      {"a failing grader", "fail", {}, 0, false,
       "test skill exited with code 3\nstdout: grading started\n\nstderr: cannot grade\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the output directory for each row. A report from the previous row would otherwise
    // be found before the run and change what the row tests.
    ASSERT_TRUE(base::RemoveAll(base::Join(ws_, "output")));
    ASSERT_TRUE(base::MkdirAll(base::Join(ws_, "output"), 0755));
    if (!c.score.empty()) writeFile(out("score.txt"), c.score + "\n");
    // Written before the check runs, so runSkillEvalCheck records its identity and can tell it
    // from a new one.
    if (c.stale) writeFile(report, *c.stale);
    // This file is never created. The path has to lie inside the workspace but is not opened for
    // this type.
    eval::Check chk = check("skill_eval", "${output_dir}/ignored-by-skill-eval.json");
    chk.Skill = "grader";
    // Rows with 0 fall back to the default of 0.95.
    chk.Config.Threshold = c.threshold;
    CheckResult r = runCheck(vars_, chk);
    EXPECT_EQ(r.Passed, c.passed);
    EXPECT_EQ(r.Detail, c.detail);
  }
}

TEST_F(ChecksTest, SkillEvalTimeLimit) {
  writeFile(out("score.txt"), "sleep\n");
  eval::Check chk = check("skill_eval", "${output_dir}");
  chk.Skill = "grader";
  // Far shorter than the default of five minutes, so the test ends quickly only if this value is
  // parsed and applied.
  chk.Config.Timeout = "5s";
  auto start = std::chrono::steady_clock::now();
  CheckResult r = runCheck(vars_, chk);
  // Leaves 20 seconds above the limit for starting and stopping the process on a slow machine,
  // while staying well below the default limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Detail.rfind("test skill execution failed: context deadline exceeded", 0), 0u) << r.Detail;
  // Output written before the time ran out must still reach the detail.
  EXPECT_NE(r.Detail.find("\nstdout: grading slowly\n\nstderr: "), std::string::npos) << r.Detail;
}

TEST_F(ChecksTest, SkillEvalLookup) {
  ScopedEnv home("HOME", home_);
  // Copied under a name that the skill's own test-skills directory lacks, so it can be found only
  // through the home directory.
  testsupport::CopyTree(fixturePath("steered/test-skills/grader"), base::Join(home_, ".claude/skills/homegrader"));
  // A directory without a contract. The lookup accepts it, and the failure comes from the next
  // step.
  ASSERT_TRUE(base::MkdirAll(base::Join(skill_, "test-skills/empty"), 0755));
  writeFile(out("score.txt"), "1\n");
  // The absent row lists both searched places in order of precedence. The last three rows are
  // refused by name before any directory is looked at, even though "../test-skills/grader" would
  // lead to a real one.
  struct Case {
    std::string skill;
    bool passed;
    std::string detail;
  } cases[] = {
      {"homegrader", true, "score=1.00 diffs=1 (critical=0 warning=1 info=0): graded 1"},
      {"absent", false,
       "test skill \"absent\" not found (searched: " + skill_ + "/test-skills/absent, " + home_ +
           "/.claude/skills/absent)"},
      {"empty", false, "test skill \"empty\" has no contract at " + skill_ + "/test-skills/empty"},
      {"../test-skills/grader", false, "test skill name \"../test-skills/grader\" must be a plain directory name"},
      {"..", false, "test skill name \"..\" must be a plain directory name"},
      {"/tmp", false, "test skill name \"/tmp\" must be a plain directory name"},
  };
  for (const auto& c : cases) {
    eval::Check chk = check("skill_eval", "${output_dir}");
    chk.Skill = c.skill;
    CheckResult r = runCheck(vars_, chk);
    EXPECT_EQ(r.Passed, c.passed) << c.skill;
    EXPECT_EQ(r.Detail, c.detail) << c.skill;
  }

  // With CLAUDE_CONFIG_DIR set, the skills of the directory it names stand in
  // for those under the home directory.
  {
    const std::string configured = base::Join(dir_.root, "config");
    // Skills lie directly below the configured directory, with no .claude level in between as
    // there is under HOME.
    testsupport::CopyTree(fixturePath("steered/test-skills/grader"), base::Join(configured, "skills/cfggrader"));
    ScopedEnv configDir("CLAUDE_CONFIG_DIR", configured);
    eval::Check chk = check("skill_eval", "${output_dir}");
    chk.Skill = "cfggrader";
    EXPECT_EQ(runCheck(vars_, chk).Detail, "score=1.00 diffs=1 (critical=0 warning=1 info=0): graded 1");
    // This skill still exists under the home directory, so failing to find it proves that the
    // configured directory replaces the home one and is not merely added to it.
    chk.Skill = "homegrader";
    EXPECT_EQ(runCheck(vars_, chk).Detail, "test skill \"homegrader\" not found (searched: " + skill_ +
                                               "/test-skills/homegrader, " + configured + "/skills/homegrader)");
  }

  // With HOME empty and no configured directory there is no Claude directory, so the list of
  // searched places shrinks to one. Being declared after home, this object is destroyed first and
  // the two changes to HOME unwind in reverse order.
  ScopedEnv noHome("HOME", "");
  eval::Check chk = check("skill_eval", "${output_dir}");
  chk.Skill = "absent";
  EXPECT_EQ(runCheck(vars_, chk).Detail,
            "test skill \"absent\" not found (searched: " + skill_ + "/test-skills/absent)");
}

// Needs no files at /ts, since the builder only assembles arguments and never looks at the script.
TEST_F(ChecksTest, TestSkillCommand) {
  contract::Spec spec;
  spec.Entrypoint.Kind = "python";
  spec.Entrypoint.Script = "grade.py";
  // Set together with the script to show that the script wins for the kind "python".
  spec.Entrypoint.Command = {"ignored"};
  auto py = buildTestSkillCommand("/ts", vars_, spec);
  ASSERT_TRUE(py);
  std::vector<std::string> want = {testing::realPython(), "/ts/grade.py",          "--input-dir",
                                   vars_.at("input_dir"), "--output-dir", vars_.at("output_dir")};
  EXPECT_EQ(*py, want);

  spec.Entrypoint.Kind = "command";
  spec.Entrypoint.Command = {"./grade", "${output_dir}"};  // not interpolated for test skills
  auto cmd = buildTestSkillCommand("/ts", vars_, spec);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (std::vector<std::string>{"./grade", "${output_dir}", "--input-dir", vars_.at("input_dir"),
                                            "--output-dir", vars_.at("output_dir")}));

  // The script name is still set at this point, but it counts only for the kind "python", so
  // nothing is left to run.
  spec.Entrypoint.Command.clear();
  auto none = buildTestSkillCommand("/ts", vars_, spec);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "test skill entrypoint has no command or script");
}

TEST(Preview, OneLineAndCutByCharacters) {
  // In the first row the text shrinks to "a", a newline and "b", three characters, before the
  // limit is applied. The Chinese row keeps two characters that take six bytes. An invalid byte
  // becomes U+FFFD only in the row that is cut; the row with limit 5 keeps it raw. A limit of 0
  // selects the default of 1600.
  struct Case {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"  a\r\nb\n\n", 10, "a\\nb"},
      {"abcdef", 3, "abc...(truncated)"},
      {"abc", 3, "abc"},
      {"中文字符", 2, "中文...(truncated)"},
      {"a\xff" "bc", 2, "a\xef\xbf\xbd...(truncated)"},
      {"a\xff", 5, "a\xff"},
      {std::string(1601, 'z'), 0, std::string(1600, 'z') + "...(truncated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(previewForDetail(c.text, c.limit), c.want) << c.text;
}

TEST(Interpolate, ReplacesKnownPlaceholdersOnly) {
  Vars vars = {{"skill_dir", "/s"}, {"temp_dir", "/t"}, {"input_dir", "/t/input"}, {"output_dir", "/t/output"},
               {"venv_dir", "/t/.venv"}};
  EXPECT_EQ(interpolate("${input_dir}:${output_dir}:${venv_dir}:${skill_dir}:${temp_dir}", vars),
            "/t/input:/t/output:/t/.venv:/s:/t");
  // An unknown name stays as written, and so does an opening that is not closed right after its
  // name. The complete placeholder inside it is still replaced, and the last brace remains as
  // plain text.
  EXPECT_EQ(interpolate("${home} ${output_dir ${output_dir}}", vars), "${home} ${output_dir /t/output}");
  // A value is not searched again for its own placeholder.
  Vars self = vars;
  self["skill_dir"] = "${skill_dir}x";
  EXPECT_EQ(interpolate("${skill_dir}", self), "${skill_dir}x");
  // Each element is interpolated on its own, and the order is kept.
  EXPECT_EQ(interpolateSlice({"a", "${temp_dir}"}, vars), (std::vector<std::string>{"a", "/t"}));
}

TEST(DeepEqual, NumbersByValueAndNaNNeverEqual) {
  // The two numbers are stored with different types, integer and float, and normalizing brings
  // them together.
  EXPECT_TRUE(deepEqual(normalizeComparable(ordered_json(1)), normalizeComparable(ordered_json(1.0))));
  EXPECT_TRUE(deepEqual(normalizeComparable(ordered_json::parse("[1, {\"a\": 2}]")),
                        normalizeComparable(ordered_json::parse("[1.0, {\"a\": 2.0}]"))));
  // Follows the floating-point rule that NaN differs from itself, so a check expecting NaN cannot
  // pass.
  EXPECT_FALSE(deepEqual(ordered_json(std::nan("")), ordered_json(std::nan(""))));
  EXPECT_FALSE(deepEqual(ordered_json(nullptr), ordered_json(false)));
  // Same size and same value but another key, so comparing sizes alone would not catch it.
  EXPECT_FALSE(deepEqual(ordered_json::parse("{\"a\": 1}"), ordered_json::parse("{\"b\": 1}")));
}

}  // namespace
}  // namespace tarnwick::verify
