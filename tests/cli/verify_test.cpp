// `verify` as users and the tool's own gates run it: the report on standard
// output, the error after it, the exit status, the display language.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "base/proc.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// Empty when there is no python3; tests that need the entry point to run skip on that.
std::string realPython() { return testsupport::RealPython(); }

// Pins the interpreter to the same path the expected reports print, so the command line can be
// compared word for word.
RunOptions pythonOptions(std::string lang = "en") {
  RunOptions o;
  o.lang = std::move(lang);
  o.env["TARNWICK_PYTHON"] = realPython();
  return o;
}

// Reports name the skill by its resolved path, so expected paths go through here. If resolving
// fails, p comes back unchanged.
std::string canonical(const std::string& p) {
  auto c = base::CanonicalPath(p);
  return c ? *c : p;
}

// The workspace root named in a report's command line ("--output-dir <root>/output").
std::string workspaceOf(const std::string& report) {
  // The root is not known beforehand, so it is read back from the report: "--output-dir
  // /t/w1/output --write" gives "/t/w1". The cut falls at the first "/output" after the flag, so
  // the root itself must not contain that text. An empty result means the flag or the cut was not
  // found, and callers assert against it.
  const std::string flag = "--output-dir ";
  size_t at = report.find(flag);
  if (at == std::string::npos) return "";
  at += flag.size();
  size_t end = report.find("/output", at);
  return end == std::string::npos ? "" : report.substr(at, end - at);
}

// The fixture skill copied into the sandbox, with one extra suite.
std::string copyFixture(const Sandbox& sb) {
  std::string skill = canonical(sb.Work()) + "/steered";
  testsupport::CopyTree(std::string(testsupport::kSourceDir) + "/tests/fixtures/verify/steered", skill);
  // This suite fails in two ways: it exits with 2 where 0 is expected, and it writes "result: ok"
  // where says-done wants "done". The wrote check still passes, so the report shows both kinds of
  // check line.
  testsupport::WriteTree(skill, {{"evals/failing.yaml",
                                  "schema: tarnwick.eval/v1\n"
                                  "name: failing\n"
                                  "expected_exit_codes: [0]\n"
                                  "dataset:\n  path: fixtures\n"
                                  "command:\n  args: ['--output-dir', '${output_dir}', '--write', "
                                  "'result.txt=result: ok', '--stdout', 'hello', '--stderr', 'oops', "
                                  "'--exit', '2']\n"
                                  "checks:\n"
                                  "  - id: wrote\n    type: file_exists\n    path: ${output_dir}/result.txt\n"
                                  "  - id: says-done\n    type: file_contains\n    path: ${output_dir}/result.txt\n"
                                  "    contains: [done]\n"}});
  return skill;
}

// Builds the full expected text for the failing suite. Arguments are joined by single spaces
// without quotes, so "result: ok" runs on as it is. In Chinese the labels change, while the check
// lines and their messages stay English. With verbose, the two stream sections follow the work dir
// line.
std::string failingReport(const std::string& skill, const std::string& ws, bool verbose, bool chinese = false) {
  std::string out = ws + "/output";
  std::string r = std::string(chinese ? "验证套件：" : "Verify suite: ") + "failing\n" +
                  (chinese ? "命令：" : "Command: ") + realPython() + " " + skill + "/scripts/entry.py --output-dir " +
                  out + " --write result.txt=result: ok --stdout hello --stderr oops --exit 2\n" +
                  (chinese ? "退出码：2（失败）\n" : "Exit code: 2 (FAIL)\n") + "  ✓ wrote — " + out +
                  "/result.txt\n" + "  ✗ says-done — missing snippet \"done\" in " + out +
                  "/result.txt; file preview: result: ok\n" + (chinese ? "工作目录：" : "Work dir: ") + ws + "\n";
  if (verbose) {
    r += chinese ? "\n标准输出\n------\nhello\n\n标准错误\n------\noops\n" : "\nSTDOUT\n------\nhello\n\nSTDERR\n------\noops\n";
  }
  return r;
}

TEST(VerifyCommand, FailingSuiteReportsThenErrs) {
  if (realPython().empty()) GTEST_SKIP() << "no python3";
  // The cases move the verbose flag before and after the command, use its short form, and give the
  // suite both as two arguments and with "=".
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    std::string lang;
  } cases[] = {
      {{"--verbose", "verify", "", "--suite", "failing", "--keep-workdir"}, true, "en"},
      {{"verify", "", "--suite", "failing", "--keep-workdir", "-v"}, true, "en"},
      {{"verify", "", "--suite", "failing", "--keep-workdir"}, false, "en"},
      {{"verify", "", "--suite=failing", "--keep-workdir", "--verbose"}, true, "zh-CN"},
  };
  // Taken by value, because the empty argument is a placeholder for the skill path, which is not
  // known until the sandbox exists.
  for (auto c : cases) {
    Sandbox sb;
    std::string skill = copyFixture(sb);
    for (auto& a : c.args) {
      if (a.empty()) a = skill;
    }
    RunResult r = sb.Run(c.args, pythonOptions(c.lang));
    EXPECT_EQ(r.status, 1) << r.err;
    std::string ws = workspaceOf(r.out);
    ASSERT_FALSE(ws.empty()) << r.out;
    EXPECT_EQ(r.out, failingReport(skill, ws, c.verbose, c.lang == "zh-CN"));
    std::string failed = c.lang == "zh-CN" ? "验证失败" : "verification failed";
    EXPECT_TRUE(r.err.starts_with("Error: " + failed + "\nUsage:\n  tarnwick verify <path> [flags]\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + failed + "\n")) << r.err;
    // --keep-workdir has to hold for a failed run too.
    EXPECT_TRUE(base::IsDir(ws + "/output"));
  }
}

TEST(VerifyCommand, OneStreamKeepsTheReportBeforeTheError) {
  if (realPython().empty()) GTEST_SKIP() << "no python3";
  Sandbox sb;
  std::string skill = copyFixture(sb);
  RunOptions o = pythonOptions();
  // Puts both streams into r.out, so their order becomes visible.
  o.combined = true;
  RunResult r = sb.Run({"--verbose", "verify", skill, "--suite", "failing", "--keep-workdir"}, o);
  EXPECT_EQ(r.status, 1);
  std::string ws = workspaceOf(r.out);
  ASSERT_FALSE(ws.empty()) << r.out;
  std::string report = failingReport(skill, ws, true);
  // Has to be an ASSERT: substr below throws if r.out is shorter than the report. The error must
  // then begin right after the report's last byte.
  ASSERT_TRUE(r.out.starts_with(report)) << r.out;
  EXPECT_TRUE(r.out.substr(report.size()).starts_with("Error: verification failed\n")) << r.out;
}

// Naming SKILL.md works like naming its directory, as the script path in the command line shows.
// Without --keep-workdir the report has no work dir line and the workspace is removed.
TEST(VerifyCommand, PassingSuiteAndItsWorkspace) {
  if (realPython().empty()) GTEST_SKIP() << "no python3";
  Sandbox sb;
  std::string skill = copyFixture(sb);
  RunResult r = sb.Run({"verify", skill + "/SKILL.md", "--suite", "smoke"}, pythonOptions());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string ws = workspaceOf(r.out);
  ASSERT_FALSE(ws.empty()) << r.out;
  EXPECT_EQ(r.out, "Verify suite: smoke\nCommand: " + realPython() + " " + skill + "/scripts/entry.py --input-dir " +
                       ws + "/input --output-dir " + ws + "/output --write result.txt=result: ok\n" +
                       "Exit code: 0 (PASS)\n  ✓ result-exists — " + ws + "/output/result.txt\n" +
                       "  ✓ result-ok — " + ws + "/output/result.txt\n\n✓ Verification passed\n");
  EXPECT_FALSE(base::Exists(ws)) << "the workspace outlived the run";
  // Listing the whole temporary directory also catches leftovers outside ws.
  auto left = base::ReadDirNames(sb.Tmp());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// No entry point gets to run in these cases, so there is no python3 guard and one sandbox serves
// them all. In the last case the work directory contains a skill but is not one itself, and the
// error names the path as it was passed.
TEST(VerifyCommand, ErrorsOfTheRunPrintNoReport) {
  Sandbox sb;
  std::string skill = copyFixture(sb);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"verify"}, "accepts 1 arg(s), received 0"},
      {{"verify", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"verify", skill, "--suite", "nope"}, "eval suite \"nope\" not found"},
      {{"verify", sb.Work()}, "no skill contract found in " + sb.Work()},
  };
  for (const auto& c : cases) {
    RunResult r = sb.Run(c.args, pythonOptions());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
  }
}


TEST(VerifyCommand, AFreshScaffoldPasses) {
  if (realPython().empty()) GTEST_SKIP() << "no python3";
  Sandbox sb;
  RunResult created = sb.Run({"create", "demo"}, pythonOptions());
  ASSERT_EQ(created.status, 0) << created.err;

  // No suite is named, and the report shows smoke. The relative "demo" must appear in the command
  // line as a resolved absolute path.
  RunResult r = sb.Run({"verify", "demo"}, pythonOptions());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string ws = workspaceOf(r.out);
  ASSERT_FALSE(ws.empty()) << r.out;
  const std::string out = ws + "/output";
  EXPECT_EQ(r.out, "Verify suite: smoke\n"
                   "Command: " + realPython() + " " + canonical(sb.Work()) + "/demo/scripts/run.py --input-dir " +
                       ws + "/input --output-dir " + out + "\n"
                   "Exit code: 0 (PASS)\n"
                   "  ✓ output-file-exists — " + out + "/result.txt\n"
                   "  ✓ output-confirms-success — " + out + "/result.txt\n"
                   "  ✓ output-not-empty — " + out + "/result.txt\n"
                   "\n"
                   "✓ Verification passed\n");
  // Has to come before the --keep-workdir run below, which leaves its workspace behind on purpose.
  auto left = base::ReadDirNames(sb.Tmp());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // As the generation engine's final gate runs it, in Chinese.
  RunOptions gate = pythonOptions("zh-CN");
  gate.combined = true;
  RunResult kept = sb.Run({"--verbose", "verify", "demo", "--suite", "smoke", "--keep-workdir"}, gate);
  EXPECT_EQ(kept.status, 0) << kept.out;
  std::string keptWs = workspaceOf(kept.out);
  ASSERT_FALSE(keptWs.empty()) << kept.out;
  EXPECT_TRUE(kept.out.starts_with("验证套件：smoke\n命令：")) << kept.out;
  EXPECT_NE(kept.out.find("\n退出码：0（通过）\n"), std::string::npos) << kept.out;
  // Keeping the workspace adds the work dir line ahead of the verdict. Even with --verbose, no
  // stream section stands between the two on this passing run.
  EXPECT_TRUE(kept.out.ends_with("\n工作目录：" + keptWs + "\n\n✓ 验证通过\n")) << kept.out;
  EXPECT_TRUE(base::IsRegular(keptWs + "/output/result.txt"));
}

}  // namespace
}  // namespace tarnwick
