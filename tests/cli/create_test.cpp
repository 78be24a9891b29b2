// `create`: the scaffold it writes, the report it prints, and the names and
// paths it refuses before writing anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/proc.h"
#include "support/claude_code.h"
#include "support/runner.h"
#include "support/small_disk.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// Every entry below root, as paths relative to it ("" for root itself).
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  auto st = base::Walk(root, [&](const std::string& path, base::FileType) -> base::Result<base::WalkAction> {
    out.push_back(path.size() > root.size() ? path.substr(root.size() + 1) : "");
    return base::WalkAction::Continue;
  });
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  return out;
}

// The real interpreter behind "python3" (which may be a slow shim), or empty.
std::string realPython() {
  if (auto env = base::Getenv("TARNWICK_PYTHON"); env && !env->empty()) return *env;
  return testsupport::RealPython();
}

std::string lastLine(const std::string& text) { return testsupport::LastLine(text); }

TEST(Create, WritesTheScaffoldAndListsIt) {
  Sandbox box;
  RunResult r = box.Run({"create", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "✓ Created skill scaffold: demo\n"
            "  demo/SKILL.md\n"
            "  demo/skill.contract.yaml\n"
            "  demo/evals/smoke.yaml\n"
            "  demo/scripts/run.py\n"
            "  demo/scripts/\n"
            "  demo/fixtures/\n"
            "  demo/references/\n"
            "\n"
            "Edit demo/SKILL.md to define your skill.\n"
            "Run 'tarnwick validate demo' to check the format.\n");

  const std::string dir = box.Work() + "/demo";
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"", "SKILL.md", "evals", "evals/.gitkeep", "evals/smoke.yaml",
                                                 "fixtures", "fixtures/.gitkeep", "references",
                                                 "references/.gitkeep", "scripts", "scripts/.gitkeep",
                                                 "scripts/run.py", "skill.contract.yaml"}));
  for (const char* keep : {"scripts", "references", "evals", "fixtures"}) {
    EXPECT_EQ(testsupport::ReadFile(dir + "/" + keep + "/.gitkeep"), "") << keep;
  }
  // No file is executable and nothing is writable by others, whatever the umask.
  for (const char* f : {"SKILL.md", "skill.contract.yaml", "evals/smoke.yaml", "scripts/run.py"}) {
    auto info = base::Stat(dir + "/" + f);
    ASSERT_TRUE(info.has_value()) << f;
    EXPECT_EQ(info->perm & 0133, 0u) << f;
  }

  std::string skill = testsupport::ReadFile(dir + "/SKILL.md").value_or("");
  EXPECT_TRUE(skill.starts_with("---\nname: demo\ndescription: |\n  面向 demo 的专用 skill，")) << skill;
  EXPECT_NE(skill.find("\n---\n\n# Demo\n\n## When to Activate / 何时使用\n"), std::string::npos) << skill;
  for (const char* heading : {"## Required Inputs / 必要输入", "## Workflow / 工作流程",
                              "## Quality Gates / 质量门", "## Failure Modes / 失败模式",
                              "## References / 参考资料"}) {
    EXPECT_NE(skill.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
  }
  EXPECT_TRUE(skill.ends_with("\n") && !skill.ends_with("\n\n"));
  std::string contract = testsupport::ReadFile(dir + "/skill.contract.yaml").value_or("");
  EXPECT_TRUE(contract.starts_with("schema: tarnwick.contract/v1\nname: demo\n")) << contract;
  EXPECT_NE(contract.find("entrypoint:\n  kind: python\n  script: scripts/run.py\n"), std::string::npos);
}

TEST(Create, PathFlagPlacesTheSkillAndTitlesIt) {
  Sandbox box;
  RunResult r = box.Run({"create", "data-cleaner", "--path", "./skills/"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], "✓ Created skill scaffold: skills/data-cleaner");
  EXPECT_EQ(lines[1], "  data-cleaner/SKILL.md");
  EXPECT_EQ(lines[9], "Edit data-cleaner/SKILL.md to define your skill.");
  EXPECT_EQ(lines[10], "Run 'tarnwick validate skills/data-cleaner' to check the format.");
  std::string skill = testsupport::ReadFile(box.Work() + "/skills/data-cleaner/SKILL.md").value_or("");
  EXPECT_TRUE(skill.starts_with("---\nname: data-cleaner\n")) << skill;
  EXPECT_NE(skill.find("\n# Data Cleaner\n"), std::string::npos) << skill;

  // The shorthand, and a name in another script: its heading stays as typed.
  r = box.Run({"create", "数据清洗_v2", "-p", "skills"});
  ASSERT_EQ(r.status, 0) << r.err;
  skill = testsupport::ReadFile(box.Work() + "/skills/数据清洗_v2/SKILL.md").value_or("");
  EXPECT_TRUE(skill.starts_with("---\nname: 数据清洗_v2\n")) << skill;
  EXPECT_NE(skill.find("\n# 数据清洗_v2\n"), std::string::npos);
}

TEST(Create, PrintsInTheDisplayLanguage) {
  RunResult r = testsupport::RunTarnwick({"create", "demo"}, {.lang = "zh-CN"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], "✓ 已创建 skill 脚手架：demo");
  EXPECT_EQ(lines[9], "编辑 demo/SKILL.md 来定义你的 skill。");
  EXPECT_EQ(lines[10], "运行 'tarnwick validate demo' 检查格式。");
}

TEST(Create, VerboseLineGivesTheElapsedMilliseconds) {
  Sandbox box;
  RunResult r = box.Run({"--verbose", "create", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), 12u) << r.out;
  const std::string prefix = "Created at demo (";
  ASSERT_TRUE(lines[0].starts_with(prefix) && lines[0].ends_with("ms)")) << lines[0];
  std::string figure = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - 3);
  ASSERT_FALSE(figure.empty());
  EXPECT_EQ(figure.find_first_not_of("0123456789"), std::string::npos) << figure;
  // A duration of this run, not a clock reading.
  EXPECT_LT(std::stoll(figure), 60000) << figure;
  EXPECT_EQ(lines[1], "✓ Created skill scaffold: demo");
}

TEST(Create, RefusesAnExistingPath) {
  Sandbox box;
  ASSERT_TRUE(base::WriteFile(box.Work() + "/demo", "mine\n", 0644).has_value());
  ASSERT_EQ(symlink("/nonexistent/target", (box.Work() + "/dangling").c_str()), 0);
  for (const char* name : {"demo", "dangling"}) {
    RunResult r = box.Run({"create", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    const std::string msg = std::string("directory already exists: ") + name;
    EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\nUsage:\n  tarnwick create <name> [flags]\n")) << r.err;
    EXPECT_EQ(lastLine(r.err), msg);
  }
  EXPECT_EQ(testsupport::ReadFile(box.Work() + "/demo"), "mine\n");
  EXPECT_EQ(tree(box.Work()), (std::vector<std::string>{"", "dangling", "demo"}));
}

TEST(Create, ReportsAPathItCannotCreate) {
  Sandbox box;
  ASSERT_TRUE(base::WriteFile(box.Work() + "/file", "x", 0644).has_value());
  RunResult r = box.Run({"create", "demo", "--path", "file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: create directory: ")) << r.err;
  EXPECT_TRUE(lastLine(r.err).starts_with("create directory: ") && lastLine(r.err).ends_with("not a directory"))
      << r.err;
}

TEST(Create, RefusesUnsafeNamesBeforeWritingAnything) {
  // Names that would leave --path, or that the unquoted YAML of the scaffold
  // would not read back as the same text.
  const std::vector<std::string> names = {
      "../x", "a: b", "a/b", "..", ".", "a\\b", "", "a b", "x#y", "[x]", "a,b", "'q'",
      "true", "False", "null", "~", "123", "1.5", "0x1F", "1e3", ".inf", ".NaN", "-5",
  };
  for (const std::string& name : names) {
    Sandbox box;
    RunResult r = box.Run({"create", "--", name});
    EXPECT_EQ(r.status, 1) << "[" << name << "]";
    EXPECT_EQ(r.out, "") << name;
    EXPECT_TRUE(r.err.starts_with("Error: invalid skill name ")) << name << ": " << r.err;
    EXPECT_EQ(tree(box.Root()), (std::vector<std::string>{"", "home", "tmp", "work"})) << name;
  }
}

TEST(Create, AcceptsNamesTheYamlReadsBackAsText) {
  Sandbox box;
  for (const char* name : {"v1.2_beta", "yes", "1a", "a.b-c_d", "Überprüfung", "true-ish"}) {
    RunResult r = box.Run({"create", name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    auto v = box.Run({"validate", name});
    EXPECT_EQ(v.status, 0) << name << ": " << v.out << v.err;
    EXPECT_NE(v.out.find(std::string("  ✓ name: ") + name + "\n"), std::string::npos) << v.out;
  }
}

TEST(Create, ArgumentCountIsChecked) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"create"}, std::vector<std::string>{"create", "a", "b"}}) {
    Sandbox box;
    RunResult r = box.Run(args);
    EXPECT_EQ(r.status, 1);
    std::string msg = "accepts 1 arg(s), received " + std::to_string(args.size() - 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\n")) << r.err;
    EXPECT_EQ(lastLine(r.err), msg);
    EXPECT_EQ(tree(box.Work()), (std::vector<std::string>{""}));
  }
}

// A write that fails half-way through the scaffold (here: past a file-size
// limit, which the tool turns into a failed write rather than dying of
// SIGXFSZ) fails the command and leaves nothing of the directory it made, so
// the next create is not refused by the remains.
TEST(Create, AFailedWriteRemovesTheDirectoryItMade) {
  Sandbox box;
  RunOptions limited;
  limited.fileSizeBlocks = 1;  // 512 bytes: SKILL.md does not fit
  RunResult r = box.Run({"create", "demo"}, limited);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: write SKILL.md: write demo/SKILL.md: file too large\n")) << r.err;
  EXPECT_EQ(tree(box.Work()), (std::vector<std::string>{""}));

  RunResult again = box.Run({"create", "demo"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(base::IsRegular(box.Work() + "/demo/scripts/run.py"));
}

// The full disk of the report: a 12 KiB tmpfs, mounted in a namespace of the
// test's own, holds the first few files of the scaffold only. The failed
// create leaves the disk as empty as it found it, and so does the next one.
TEST(Create, OnAFullDiskNothingIsLeftBehind) {
  Sandbox sb;
  const char* script = R"(for run in 1 2; do
  "$2" create my-skill --path "$1" >"$3/out.$run" 2>"$3/err.$run"; echo $? >"$3/rc.$run"
  (cd "$1" && find . | sort) >"$3/tree.$run"
done
)";
  auto run = testsupport::RunOnSmallDisk(sb, "12k", script, "rc.1");
  if (!run.Unavailable.empty()) GTEST_SKIP() << run.Unavailable;
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Result.ErrorText() << testsupport::Tail(run.Result.Stderr);
  const std::string& snap = run.Records;
  for (const char* n : {"1", "2"}) {
    SCOPED_TRACE(std::string("create #") + n);
    const std::string err = testsupport::ReadFile(snap + "/err." + n).value_or("");
    EXPECT_EQ(testsupport::ReadFile(snap + "/rc." + n), "1\n") << err;
    EXPECT_EQ(testsupport::ReadFile(snap + "/out." + n), "");
    EXPECT_TRUE(err.starts_with("Error: write ")) << err;
    EXPECT_NE(err.find("no space left on device"), std::string::npos) << err;
    EXPECT_EQ(testsupport::ReadFile(snap + "/tree." + n), ".\n");
  }
}

// The stub entry point does what the smoke suite checks, run as the
// verification runner runs it (the contract's script with the suite's args).
TEST(Create, EntryPointWritesWhatTheSmokeSuiteChecks) {
  Sandbox box;
  ASSERT_EQ(box.Run({"create", "demo"}).status, 0);
  const std::string python = realPython();
  if (python.empty()) GTEST_SKIP() << "no python3";
  const std::string* py = &python;
  const std::string dir = box.Work() + "/demo";
  const std::string out = box.Tmp() + "/verify/output";
  base::Command c;
  c.Argv = {*py, dir + "/scripts/run.py", "--input-dir", dir + "/fixtures", "--output-dir", out};
  c.Dir = dir;
  c.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + box.Home()};
  base::ProcResult r = base::Run(c);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::string result = testsupport::ReadFile(out + "/result.txt").value_or("<missing>");
  EXPECT_EQ(result, "result: ok\n");
  std::string suite = testsupport::ReadFile(dir + "/evals/smoke.yaml").value_or("");
  EXPECT_NE(suite.find("    path: ${output_dir}/result.txt\n    contains:\n      - ok\n"), std::string::npos);
  EXPECT_NE(suite.find("    contains:\n      - result\n"), std::string::npos);

  // --input-dir is optional; a missing --output-dir is an error.
  c.Argv = {*py, dir + "/scripts/run.py", "--output-dir", out + "2"};
  EXPECT_EQ(base::Run(c).ExitCode, 0);
  c.Argv = {*py, dir + "/scripts/run.py"};
  EXPECT_NE(base::Run(c).ExitCode, 0);
}

}  // namespace
}  // namespace tarnwick
