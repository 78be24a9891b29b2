/*
 * Tests the runner mostly from end to end: a fixture skill is copied to a fresh directory, its
 * suites are replaced with YAML built by suite(), and the Result or the error text of a real run
 * is compared. Cases that suite validation or a fresh workspace would keep from being reached call
 * materializeWorkDir, checkDestinationWithin or buildCommand directly. The entry script is steered
 * by its arguments to write files, print, exit with a code or sleep. TMPDIR points to a private
 * directory, so leftover workspaces can be counted; a test that keeps one and counts afterwards
 * has to remove it first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "verify/internal.h"
#include "support/skill_fixture.h"
#include "verify/test_support.h"

namespace tarnwick::verify {
namespace {

using testing::fixturePath;
using testing::readFile;
using testing::ScopedEnv;
using testing::writeFile;

// A copy of the fixture skill in a fresh directory, with TMPDIR pointing at
// an empty directory of its own so that the workspaces a run leaves (or
// removes) can be seen.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = dir_.root;
    skill_ = dir_.skill;
    tmp_ = base::Join(real_, "tmp");
    dir_.copyFrom(fixturePath("steered"));
    // DatasetCopy expects exactly 644 and 600, and a checkout need not preserve such modes, so
    // they are set here.
    ASSERT_EQ(::chmod(path("fixtures/a.txt").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(path("fixtures/sub/b.txt").c_str(), 0600), 0);
    // The directory has to exist before TMPDIR names it, because the workspaces are created inside
    // it.
    ASSERT_TRUE(base::MkdirAll(tmp_, 0755));
    tmpdir_.emplace("TMPDIR", tmp_);
  }

  std::string path(const std::string& rel) const { return base::Join(skill_, rel); }

  // Replaces the skill's suites with the given files.
  void setSuites(const std::map<std::string, std::string>& files) {
    // The whole directory is dropped so that no suite of the fixture or of an earlier case can
    // influence the choice. An empty map leaves an empty evals directory. A failed ASSERT in this
    // helper ends only the helper, not the test that called it.
    ASSERT_TRUE(base::RemoveAll(path("evals")));
    ASSERT_TRUE(base::MkdirAll(path("evals"), 0755));
    for (const auto& [name, text] : files) writeFile(path("evals/" + name), text);
  }

  // A valid suite named `name` whose entry point gets the standard options
  // and then `extraArgs` (YAML list items, one per line).
  static std::string suite(const std::string& name, const std::string& extraArgs = "",
                           const std::string& more = "", const std::string& checks = "") {
    // extraArgs is pasted inside a bracketed list, so it has to begin with a comma. `more` goes
    // between the dataset and the command and has to consist of whole lines, each with its line
    // break. Several tests swap the exit code line, the dataset block or the "command:" line by
    // exact text, so a change of wording here would silently turn those replacements into no-ops.
    return "schema: tarnwick.eval/v1\nname: " + name +
           "\nexpected_exit_codes: [0]\ndataset:\n  path: fixtures\n" + more +
           "command:\n  args: ['--input-dir', '${input_dir}', '--output-dir', '${output_dir}'" + extraArgs +
           "]\nchecks:\n" +
           (checks.empty() ? "  - id: wrote\n    type: file_exists\n    path: ${output_dir}/result.txt\n" : checks);
  }

  // DefaultTimeout is left at its initial value. With keep set, a successful run leaves its
  // workspace behind, and the test has to remove it before it expects workspacesLeft to be empty.
  base::Result<Result> run(const std::string& requested = "", bool keep = false) {
    VerifyOptions o;
    o.SkillPath = skill_;
    o.RequestedSuite = requested;
    o.KeepWorkdir = keep;
    return verify::Run(o);
  }

  std::vector<std::string> workspacesLeft() const {
    auto names = base::ReadDirNames(tmp_);
    // An unreadable directory yields one made-up entry, so a test that expects no workspaces fails
    // instead of passing by accident.
    return names ? *names : std::vector<std::string>{"<unreadable>"};
  }

  testsupport::TempSkillDir dir_{"steered"};
  std::string real_, skill_, tmp_;
  // Optional because its value is known only in SetUp. Declared last, it is destroyed before dir_,
  // while the directory it names still exists.
  std::optional<ScopedEnv> tmpdir_;
};

// Makes the command produce the file that the default check of suite() looks for; it starts with a
// comma because it continues the argument list.
const std::string kWrite = ", '--write', 'result.txt=result: ok'";

// Covers the rules of loadSuite. In the first-match case "b" is both the name inside a.yaml and
// the stem of b.yaml, and a.yaml wins because it is listed first. In the broken-file cases
// "0broken.yaml" is listed ahead of smoke.yaml, so its parse error ends the search before the good
// file is reached.
TEST_F(RunTest, SuiteChoice) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string requested;
    std::string wantSuite, wantFile, wantError;
  } cases[] = {
      {"one file runs whatever its name", {{"only.yaml", suite("other", kWrite)}}, "", "other", "only.yaml", ""},
      {"two files without smoke",
       {{"a.yaml", suite("a", kWrite)}, {"b.yaml", suite("b", kWrite)}},
       "",
       "",
       "",
       "multiple eval suites found; choose one with --suite"},
      {"two named smoke: the last listed",
       {{"a.yaml", suite("smoke", kWrite)}, {"b.yml", suite("smoke", kWrite)}},
       "",
       "smoke",
       "b.yml",
       ""},
      {"--suite by name", {{"a.yaml", suite("full", kWrite)}, {"b.yaml", suite("smoke", kWrite)}}, "full", "full",
       "a.yaml", ""},
      {"--suite by stem", {{"x.yaml", suite("full", kWrite)}, {"y.yaml", suite("smoke", kWrite)}}, "y", "smoke",
       "y.yaml", ""},
      {"--suite: the first match wins", {{"a.yaml", suite("b", kWrite)}, {"b.yaml", suite("c", kWrite)}}, "b", "b",
       "a.yaml", ""},
      {"--suite letter case counts", {{"a.yaml", suite("full", kWrite)}}, "FULL", "", "",
       "eval suite \"FULL\" not found"},
      {"a broken file listed first",
       {{"0broken.yaml", "name: [unclosed\n"}, {"smoke.yaml", suite("smoke", kWrite)}},
       "smoke",
       "",
       "",
       "parse eval YAML: "},
      {"a broken file listed first, no --suite",
       {{"0broken.yaml", "name: [unclosed\n"}, {"smoke.yaml", suite("smoke", kWrite)}},
       "",
       "",
       "",
       "parse eval YAML: "},
      {"no suites", {}, "", "", "", "no eval suites found in "},
      {"an invalid suite", {{"a.yaml", "schema: tarnwick.eval/v1\nname: bad\n"}}, "", "", "",
       "invalid eval suite \"bad\": expected_exit_codes must include at least one exit code; dataset.path is "
       "required; at least one check is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setSuites(c.files);
    auto r = run(c.requested);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      // Only the beginning is compared, because some messages end in a directory path or in the
      // YAML parser's own text.
      EXPECT_EQ(r.error().Message().rfind(c.wantError, 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->SuiteName, c.wantSuite);
    EXPECT_EQ(r->SuitePath, path("evals/" + c.wantFile));
    EXPECT_EQ(r->ContractPath, path("skill.contract.yaml"));
    EXPECT_TRUE(r->Passed());
  }
  // Holds for the failing cases too: choice and validation come before the workspace is created,
  // and the successful runs remove theirs.
  EXPECT_TRUE(workspacesLeft().empty());
}

TEST_F(RunTest, TheFixtureSuitesPassWithTheirReports) {
  auto smoke = run("smoke");
  ASSERT_TRUE(smoke) << smoke.error().Message();
  EXPECT_TRUE(smoke->Passed());
  // Two elements are the interpreter and the script; the other six are the suite's arguments,
  // which follow them.
  ASSERT_EQ(smoke->Command.size(), 8u);
  EXPECT_EQ(smoke->Command[0], testing::realPython());
  EXPECT_EQ(smoke->Command[1], path("scripts/entry.py"));
  EXPECT_EQ(smoke->Command[2], "--input-dir");
  // The argument was "${input_dir}" in the suite. Only the start is compared, since the rest of
  // the workspace name differs from run to run.
  EXPECT_EQ(smoke->Command[3].rfind(tmp_ + "/tarnwick-verify-", 0), 0u);
  EXPECT_EQ(smoke->WorkDir, "");

  auto full = run("full");
  ASSERT_TRUE(full) << full.error().Message();
  // A non-zero code is a success here because the suite lists it.
  EXPECT_EQ(full->ExitCode, 3);
  EXPECT_TRUE(full->ExitCodeOK);
  ASSERT_EQ(full->Checks.size(), 4u);
  for (const auto& c : full->Checks) EXPECT_TRUE(c.Passed) << c.ID << ": " << c.Detail;
  EXPECT_EQ(full->Checks[0].Detail, "/count == 2");
  EXPECT_EQ(full->Checks[1].Detail, "2 items");
  // In a JSON pointer "~1" stands for a slash inside a key, so this check reads the key "a/b", and
  // the detail shows the pointer as it was written.
  EXPECT_EQ(full->Checks[2].Detail, "/a~1b == \"slash\"");
  EXPECT_TRUE(workspacesLeft().empty());
}

// The default check passes in each case, so Passed has to follow the exit code alone: 3 is
// accepted by [0, 3], 0 is refused by [2], and 1 is refused by [0].
TEST_F(RunTest, ExitCodesAndCapture) {
  struct Case {
    std::string args, codes;
    int64_t exitCode;
    bool ok;
  } cases[] = {
      {", '--exit', '3'", "[0, 3]", 3, true},
      {"", "[2]", 0, false},
      {", '--exit', '1'", "[0]", 1, false},
  };
  for (const auto& c : cases) {
    std::string text = suite("s", kWrite + ", '--stdout', 'to out', '--stderr', 'to err'" + c.args);
    text = base::ReplaceAll(text, "expected_exit_codes: [0]", "expected_exit_codes: " + c.codes);
    setSuites({{"s.yaml", text}});
    auto r = run();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->ExitCodeOK, c.ok);
    EXPECT_EQ(r->Passed(), c.ok);
    ASSERT_EQ(r->Checks.size(), 1u);
    EXPECT_TRUE(r->Checks[0].Passed);  // checks run whatever the exit code
    // Exact comparison shows both that the streams are kept apart and that nothing is added to
    // them.
    EXPECT_EQ(r->Stdout, "to out");
    EXPECT_EQ(r->Stderr, "to err");
  }
}

TEST_F(RunTest, DatasetCopy) {
  // The marker lies outside the workspace, so it still tells whether the command ran after the
  // workspace has been removed.
  const std::string marker = base::Join(real_, "ran.txt");
  const std::string touch = ", '--touch', '" + marker + "', '--list-input'";
  // The two climbing includes fail at different steps. "../skill.contract.yaml" leaves the dataset
  // as a source. "sub/../../fixtures/a.txt" comes back to fixtures/a.txt as a source, but as a
  // destination it means <workspace>/fixtures/a.txt, which is beside input/ and not in it.
  struct Case {
    std::string name;
    std::string dataset;  // the suite's dataset block
    std::function<void()> prepare;
    std::string wantError;   // exact error; empty: the run succeeds
    std::string wantInputs;  // inputs.txt when the run succeeds
  } cases[] = {
      {"the whole dataset with modes kept", "dataset:\n  path: fixtures\n", [] {}, "", "a.txt 644\nsub/b.txt 600\n"},
      {"an include in a sub-directory lands at the same place",
       "dataset:\n  path: fixtures\n  include: [sub/b.txt]\n", [] {}, "", "sub/b.txt 600\n"},
      {"a directory include", "dataset:\n  path: .\n  include: [fixtures/sub]\n", [] {}, "",
       "fixtures/sub/b.txt 600\n"},
      {"an include climbing out of the dataset", "dataset:\n  path: fixtures\n  include: [../skill.contract.yaml]\n",
       [] {}, "resolve dataset include \"../skill.contract.yaml\": path escapes root", ""},
      {"an include whose destination climbs out of input/",
       "dataset:\n  path: fixtures\n  include: [sub/../../fixtures/a.txt]\n", [] {},
       "resolve dataset include \"sub/../../fixtures/a.txt\": path escapes root", ""},
      {"a symbolic link in the dataset", "dataset:\n  path: fixtures\n",
       [&] { ASSERT_EQ(::symlink("a.txt", path("fixtures/link").c_str()), 0); },
       "symlinks are not allowed in datasets: " + path("fixtures/link"), ""},
      {"a dataset that is a symbolic link to a directory outside", "dataset:\n  path: outside\n",
       [&] {
         // The target exists and is a directory, so the only thing wrong with this dataset is
         // where it lies. Validation refuses it before a workspace is made.
         ASSERT_TRUE(base::MkdirAll(base::Join(real_, "elsewhere"), 0755));
         ASSERT_EQ(::symlink(base::Join(real_, "elsewhere").c_str(), path("outside").c_str()), 0);
       },
       "invalid eval suite \"s\": dataset.path must stay within the skill directory", ""},
      {"a dataset that is a file", "dataset:\n  path: fixtures/a.txt\n", [] {},
       "invalid eval suite \"s\": dataset.path must be a directory: fixtures/a.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left by the previous case would make a refused run look as if its command had been
    // started.
    ASSERT_TRUE(base::RemoveAll(marker));
    (void)base::Remove(path("fixtures/link"));
    (void)base::Remove(path("outside"));
    // Has to follow the removal of the old links above, or creating a link of the same name would
    // fail.
    c.prepare();
    std::string text = base::ReplaceAll(suite("s", kWrite + touch), "dataset:\n  path: fixtures\n", c.dataset);
    setSuites({{"s.yaml", text}});
    // The workspace is kept because inputs.txt is read after the run has returned. The refused
    // cases still leave nothing, since they fail before Run releases the directory.
    auto r = run("", true);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantError);
      EXPECT_FALSE(base::Exists(marker)) << "the command ran";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(base::Exists(marker));
    EXPECT_EQ(readFile(base::Join(r->WorkDir, "output/inputs.txt")), c.wantInputs);
    ASSERT_TRUE(base::RemoveAll(r->WorkDir));
  }
  (void)base::Remove(path("fixtures/link"));
  EXPECT_TRUE(workspacesLeft().empty());
}

// Calls materializeWorkDir without the validation that Run performs first; in a full run a dataset
// that is a file is refused there, and the runner's own message would never appear.
TEST_F(RunTest, DatasetErrorsOfTheCopyItself) {
  eval::Suite s;
  s.Dataset.Path = "fixtures/a.txt";
  auto file = materializeWorkDir(skill_, s);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "dataset path must be a directory: " + path("fixtures/a.txt"));

  // A missing path passes the containment test and fails only at the following Stat, so the
  // message carries the path twice: once from the runner and once from the system call's error.
  s.Dataset.Path = "missing";
  auto missing = materializeWorkDir(skill_, s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "stat dataset path " + path("missing") + ": stat " + path("missing") + ": no such file or directory");

  s.Dataset.Path = "fixtures";
  // Opening a FIFO for reading waits for a writer. If the type were not tested before the read,
  // this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(path("fixtures/pipe").c_str(), 0644), 0);
  auto fifo = materializeWorkDir(skill_, s);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "dataset item " + path("fixtures/pipe") + " is not a regular file");
  EXPECT_TRUE(workspacesLeft().empty());
}

TEST_F(RunTest, IncludeDestinationThroughASymlinkedDirectoryIsRefused) {
  // input/ is fresh, so no link can be there during a real run; the check
  // still judges the real location of what already exists.
  const std::string input = base::Join(real_, "ws/input");
  ASSERT_TRUE(base::MkdirAll(input, 0755));
  ASSERT_TRUE(base::MkdirAll(base::Join(real_, "elsewhere"), 0755));
  ASSERT_EQ(::symlink(base::Join(real_, "elsewhere").c_str(), base::Join(input, "sub").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(base::Join(input, "real"), 0755));

  // The first two paths do not exist, so the search climbs to the link input/sub and stops there;
  // the third is the link itself. The fourth has no link in it and is already refused lexically,
  // because it lies beside input/.
  EXPECT_FALSE(checkDestinationWithin(input, base::Join(input, "sub/b.txt")));
  EXPECT_FALSE(checkDestinationWithin(input, base::Join(input, "sub/deeper/b.txt")));
  EXPECT_FALSE(checkDestinationWithin(input, base::Join(input, "sub")));
  EXPECT_FALSE(checkDestinationWithin(input, base::Join(real_, "ws/x")));
  // Accepted paths: one below an existing real directory, one whose parents are all missing so
  // that the search climbs to input/ itself, and input/ as its own destination.
  EXPECT_TRUE(checkDestinationWithin(input, base::Join(input, "real/b.txt")));
  EXPECT_TRUE(checkDestinationWithin(input, base::Join(input, "new/deeper/b.txt")));
  EXPECT_TRUE(checkDestinationWithin(input, input));
}

TEST_F(RunTest, EnvironmentIsTheAllowListPlusTheSuite) {
  // Neither this name nor the next is on the allow-list, so they must not show up in the child's
  // environment although the tool itself has them.
  ScopedEnv secret("TARNWICK_TEST_SECRET", "leak");
  ScopedEnv lang("TARNWICK_LANG", "en");
  ScopedEnv tmp("TMP", "");  // set but empty: still passed
  std::string text = suite("s", kWrite + ", '--dump-env'");
  text = base::ReplaceAll(text, "command:\n", "command:\n  env:\n    PATH: /custom/bin\n    OUT: ${output_dir}/x\n");
  setSuites({{"s.yaml", text}});
  // Kept so that env.json can be read; the workspace is removed at the end of the test.
  auto r = run("", true);
  ASSERT_TRUE(r) << r.error().Message();
  auto env = base::json::Parse(readFile(base::Join(r->WorkDir, "output/env.json")));
  ASSERT_TRUE(env) << env.error().Message();
  const std::set<std::string> allowed = {"HOME", "LANG", "LC_ALL", "PATH", "SYSTEMROOT", "TEMP",
                                         "TMP",  "TMPDIR", "USERPROFILE", "OUT",
                                         // Python itself may coerce a C locale by setting this.
                                         "LC_CTYPE"};
  // Tests one direction only: nothing beyond the list may appear. Names from the list may be
  // absent, since the machine running the tests need not set them all.
  for (auto it = env->begin(); it != env->end(); ++it) EXPECT_TRUE(allowed.count(it.key())) << it.key();
  // PATH is both inherited and set by the suite, and the suite's value has to win.
  EXPECT_EQ((*env)["PATH"], "/custom/bin");
  EXPECT_EQ((*env)["OUT"], base::Join(r->WorkDir, "output/x"));
  EXPECT_EQ((*env)["TMPDIR"], tmp_);
  EXPECT_EQ((*env)["TMP"], "");
  EXPECT_EQ((*env)["HOME"], base::Getenv("HOME").value_or(""));
  ASSERT_TRUE(base::RemoveAll(r->WorkDir));
}

TEST_F(RunTest, BuildCommandDeduplicatesTheEnvironment) {
  auto spec = contract::ParseFile(path("skill.contract.yaml"));
  ASSERT_TRUE(spec);
  eval::Suite s;
  // Both names are on the allow-list too, so where the tool's environment has them they occur
  // twice before the duplicates are removed.
  s.Command.Env = {{"PATH", "/custom"}, {"HOME", "${temp_dir}"}};
  Vars vars = {{"skill_dir", skill_}, {"temp_dir", "/w"}, {"input_dir", "/w/input"}, {"output_dir", "/w/output"},
               {"venv_dir", "/w/.venv"}};
  auto built = buildCommand(skill_, vars, *spec, s);
  ASSERT_TRUE(built) << built.error().Message();
  int paths = 0, homes = 0;
  for (const auto& e : built->Env) {
    // Each comparison adds 0 or 1, so the sums count the entries that begin with the name and its
    // equals sign.
    paths += e.rfind("PATH=", 0) == 0;
    homes += e.rfind("HOME=", 0) == 0;
  }
  EXPECT_EQ(paths, 1);
  EXPECT_EQ(homes, 1);
  EXPECT_NE(std::find(built->Env.begin(), built->Env.end(), "PATH=/custom"), built->Env.end());
  EXPECT_NE(std::find(built->Env.begin(), built->Env.end(), "HOME=/w"), built->Env.end());
  // The contract gives no work_dir, so the command runs in the skill directory.
  EXPECT_EQ(built->Dir, skill_);

  // Expands to /w, an absolute path outside the skill directory. The path is substituted first and
  // judged afterwards, which is why the placeholder does not hide it.
  spec->Entrypoint.WorkDir = "${temp_dir}";
  auto outside = buildCommand(skill_, vars, *spec, s);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "resolve entrypoint.work_dir: path escapes root");

  spec->Entrypoint.WorkDir = "";
  spec->Entrypoint.Script = "../x.py";
  auto script = buildCommand(skill_, vars, *spec, s);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().Message(), "resolve entrypoint.script: path escapes root");

  // The script fallback belongs to kind "python" alone. With another kind and no command the
  // program stays empty, and the script set above is not even resolved.
  spec->Entrypoint.Kind = "command";
  auto none = buildCommand(skill_, vars, *spec, s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "entrypoint did not resolve to a runnable command");
}

// A time-out is a result and not an error, so each case expects a successful Run with exit code
// -1. In the first two the command writes its files before it sleeps, so the check passes although
// the limit is hit, and listing -1 makes the whole run pass. With a zero limit nothing is started,
// so both the marker and the checked file are missing.
TEST_F(RunTest, TimeLimit) {
  const std::string marker = base::Join(real_, "ran.txt");
  struct Case {
    std::string name, timeout, codes;
    bool ran, ok, checkPassed;
  } cases[] = {
      {"a suite timeout that expires", "5s", "[0]", true, false, true},
      {"-1 expected on time-out", "5s", "[-1]", true, true, true},
      {"a zero timeout never starts the command", "'0'", "[0]", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(marker));
    std::string text = suite("s", kWrite + ", '--touch', '" + marker + "', '--sleep', '60'", "timeout: " + c.timeout + "\n");
    text = base::ReplaceAll(text, "expected_exit_codes: [0]", "expected_exit_codes: " + c.codes);
    setSuites({{"s.yaml", text}});
    auto start = std::chrono::steady_clock::now();
    auto r = run();
    // The command sleeps for 60 seconds under a limit of 5, so returning within 30 shows that it
    // was stopped and not waited for, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode, -1);
    EXPECT_EQ(r->ExitCodeOK, c.ok);
    EXPECT_EQ(base::Exists(marker), c.ran);
    ASSERT_EQ(r->Checks.size(), 1u);
    EXPECT_EQ(r->Checks[0].Passed, c.checkPassed) << r->Checks[0].Detail;
  }
  EXPECT_TRUE(workspacesLeft().empty());
}

TEST_F(RunTest, ProgramThatCannotStart) {
  // Replaces the fixture's contract with one that is valid but names a program that should not be
  // found, so the failure comes at the start of the process and not from validation.
  writeFile(path("skill.contract.yaml"),
            "schema: tarnwick.contract/v1\nname: steered\ntask_type: t\nentrypoint:\n  kind: command\n"
            "  command: [no-such-program-for-verify]\ninputs:\n  - name: i\n    type: t\n");
  // No file is written, since the command never runs and the checks are not reached.
  setSuites({{"s.yaml", suite("s")}});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("run verify command: ", 0), 0u) << r.error().Message();
  // The error has to name the program, so that the user can tell which command is missing.
  EXPECT_NE(r.error().Message().find("no-such-program-for-verify"), std::string::npos);
  EXPECT_TRUE(workspacesLeft().empty());
}

TEST_F(RunTest, ContractProblems) {
  ASSERT_TRUE(base::Remove(path("skill.contract.yaml")));
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no skill contract found in " + skill_);

  // The contract is also found under this second file name. The expected text ends in "; ", which
  // shows that further problems follow the first in the same message.
  writeFile(path("contract.yaml"), "schema: other\nname: x\n");
  auto bad = run();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid contract: schema must be \"tarnwick.contract/v1\"; ", 0), 0u)
      << bad.error().Message();
}

// Run first reduces its path to the skill directory, so a path to SKILL.md selects the same skill
// as the directory does. The options are filled in by hand because run() passes the directory.
TEST_F(RunTest, SkillPathMayBeAFileInside) {
  VerifyOptions o;
  o.SkillPath = path("SKILL.md");
  o.RequestedSuite = "smoke";
  auto r = verify::Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Passed());
}

TEST_F(RunTest, KeptWorkspace) {
  auto kept = run("smoke", true);
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->WorkDir.empty());
  // The workspace is a direct child of TMPDIR, which is what lets workspacesLeft count workspaces
  // by listing that one directory.
  EXPECT_EQ(base::Dir(kept->WorkDir), tmp_);
  EXPECT_EQ(base::Base(kept->WorkDir).rfind("tarnwick-verify-", 0), 0u);
  auto info = base::Stat(kept->WorkDir);
  ASSERT_TRUE(info);
  // Only the owner may enter the workspace, which holds copies of the dataset and the command's
  // output.
  EXPECT_EQ(info->perm & 0777, 0700u);
  EXPECT_TRUE(base::IsDir(base::Join(kept->WorkDir, "input")));
  EXPECT_TRUE(base::IsRegular(base::Join(kept->WorkDir, "output/result.txt")));
  // venv_dir is handed out as a path only; this run must not create it.
  EXPECT_FALSE(base::Exists(base::Join(kept->WorkDir, ".venv")));
  // The one entry is the kept workspace itself, so the run left no second temporary directory
  // beside it.
  EXPECT_EQ(workspacesLeft().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::verify
