// Documents the tool reads that are no regular files: a FIFO (which would
// block a plain open forever) or a symbolic link to /dev/zero (which never
// ends) in place of settings.json, .claude.json, the manifest, SKILL.md, a
// contract, a suite, a file a check reads or a loop's state file. Each gives
// a clear error naming the file within seconds, and nothing else is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

enum class Kind { Fifo, DevZero };

std::string kindName(Kind k) { return k == Kind::Fifo ? "FIFO" : "link to /dev/zero"; }

// Puts the special file at path (replacing whatever is there).
void plant(const std::string& path, Kind kind) {
  (void)base::RemoveAll(path);
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  if (kind == Kind::Fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  } else {
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
  }
}

// Short enough that a hang shows as a failure at once; long enough for a
// full install on a loaded machine.
RunOptions quick() {
  RunOptions o;
  o.timeout = 60s;
  return o;
}

const Kind kKinds[] = {Kind::Fifo, Kind::DevZero};

TEST(SpecialFiles, InstallReportsASpecialSettingsOrConfigFileAndStillWritesTheManifest) {
  for (Kind kind : kKinds) {
    for (const char* which : {"settings.json", ".claude.json"}) {
      Sandbox sb;
      const std::string claude = sb.Home() + "/.claude";
      // The default Claude directory keeps .claude.json beside it, in the home.
      const std::string target =
          std::string(which) == "settings.json" ? claude + "/settings.json" : sb.Home() + "/.claude.json";
      plant(target, kind);
      auto start = std::chrono::steady_clock::now();
      RunResult r = sb.Run({"install"}, quick());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << kindName(kind) << " " << which;
      // The merge that could not read its file fails the run.
      EXPECT_EQ(r.status, 1) << kindName(kind) << " " << which << ": " << r.err;
      EXPECT_NE(r.out.find("read " + target + ": not a regular file"), std::string::npos)
          << kindName(kind) << " " << which << ":\n" << r.out;
      EXPECT_TRUE(base::IsRegular(claude + "/.tarnwick-manifest.json")) << kindName(kind) << " " << which;
      // The special file is left as it was.
      auto info = base::Lstat(target);
      ASSERT_TRUE(info);
      EXPECT_FALSE(info->IsRegular()) << target;
    }
  }
}

TEST(SpecialFiles, UninstallReportsASpecialManifest) {
  for (Kind kind : kKinds) {
    Sandbox sb;
    const std::string manifest = sb.Home() + "/.claude/.tarnwick-manifest.json";
    plant(manifest, kind);
    RunResult r = sb.Run({"uninstall"}, quick());
    EXPECT_EQ(r.status, 1) << kindName(kind);
    EXPECT_NE(r.err.find("read " + manifest + ": not a regular file"), std::string::npos)
        << kindName(kind) << ":\n" << r.err;
  }
}

// A small valid skill with a shell entry point and one suite.
void writeSkill(const std::string& dir) {
  testsupport::WriteTree(dir, {
      {"SKILL.md", "---\nname: shelly\ndescription: Writes its result. Use when testing.\n---\n\n# Shelly\n\n"
                   "## When to use\n\nWhen a result is needed.\n\n## Workflow\n\n```\nsh scripts/run.sh\n```\n"},
      {"skill.contract.yaml", "schema: tarnwick.contract/v1\nname: shelly\ntask_type: transform\n"
                              "entrypoint:\n  kind: command\n  command: [sh, scripts/run.sh]\n"
                              "inputs:\n  - name: input_dir\n    type: directory\n    required: true\n"
                              "outputs:\n  - name: output_dir\n    type: directory\n    required: true\n"
                              "invariants:\n  - id: writes\n    description: It writes.\n"
                              "datasets:\n  - id: base\n    path: fixtures\n"},
      {"evals/smoke.yaml", "schema: tarnwick.eval/v1\nname: smoke\nexpected_exit_codes: [0]\n"
                           "dataset:\n  path: fixtures\ncommand:\n  args: ['${output_dir}']\n"
                           "checks:\n  - id: says-ok\n    type: file_contains\n    path: ${output_dir}/result.txt\n"
                           "    contains: [ok]\n"},
      {"scripts/run.sh", "echo ok > \"$1/result.txt\"\n"},
      {"fixtures/a.txt", "a\n"},
  });
}

TEST(SpecialFiles, SkillCommandsReportASpecialSkillDocumentContractOrSuite) {
  struct Case {
    std::string file;                   // relative to the skill
    std::vector<std::string> commands;  // each run with the skill directory
  };
  const Case cases[] = {
      {"SKILL.md", {"validate", "test"}},
      {"skill.contract.yaml", {"validate", "test", "verify"}},
      {"evals/smoke.yaml", {"validate", "test", "verify"}},
  };
  for (Kind kind : kKinds) {
    for (const auto& c : cases) {
      Sandbox sb;
      const std::string skill = sb.Work() + "/shelly";
      writeSkill(skill);
      // The skill is sound before the file is replaced.
      for (const auto& command : c.commands) {
        RunResult ok = sb.Run({command, skill}, quick());
        ASSERT_EQ(ok.status, 0) << command << ":\n" << ok.out << ok.err;
      }
      const std::string path = skill + "/" + c.file;
      plant(path, kind);
      for (const auto& command : c.commands) {
        RunResult r = sb.Run({command, skill}, quick());
        const std::string where = command + " with " + c.file + " as " + kindName(kind);
        EXPECT_FALSE(r.timedOut) << where;
        EXPECT_EQ(r.status, 1) << where << ":\n" << r.out << r.err;
        // The refusal is named, in the report or in the error; `test` reports
        // a contract or suite that does not parse with its fixed check texts.
        if (command != "test" || c.file == "SKILL.md") {
          EXPECT_NE((r.out + r.err).find("read " + path + ": not a regular file"), std::string::npos)
              << where << ":\n" << r.out << r.err;
        }
        EXPECT_EQ((r.out + r.err).find("internal error"), std::string::npos) << where << ":\n" << r.err;
      }
    }
  }
}

TEST(SpecialFiles, LoopCommandsReportASpecialStateFileAndTickPastASpecialEventLog) {
  RunOptions o = quick();
  o.env["PATH"] = "/usr/bin:/bin";  // no claude: the mock executor
  for (Kind kind : kKinds) {
    Sandbox sb;
    ASSERT_EQ(sb.Run({"loop", "start", "demo"}, o).status, 0);
    const std::string dir = sb.Work() + "/.claude/loops/demo";
    const std::string state = dir + "/state.json";
    const std::string kept = testsupport::ReadFile(state).value_or("");
    plant(state, kind);
    for (const char* command : {"status", "tick", "run", "stop", "resume"}) {
      RunResult r = sb.Run({"loop", command, "demo"}, o);
      const std::string where = std::string(command) + " with state.json as " + kindName(kind);
      EXPECT_FALSE(r.timedOut) << where;
      EXPECT_EQ(r.status, 1) << where << ":\n" << r.out << r.err;
      EXPECT_NE(r.err.find("read loop state: read " + state + ": not a regular file"), std::string::npos)
          << where << ":\n" << r.err;
    }
    ASSERT_TRUE(base::Remove(state));
    ASSERT_TRUE(base::WriteFile(state, kept, 0600));

    // The event log is written, never read: a FIFO is passed over, a link is
    // replaced by a log of our own; the tick goes on either way.
    const std::string events = dir + "/events.jsonl";
    plant(events, kind);
    RunResult tick = sb.Run({"loop", "tick", "demo"}, o);
    EXPECT_FALSE(tick.timedOut) << kindName(kind);
    EXPECT_EQ(tick.status, 0) << kindName(kind) << ":\n" << tick.err;
    EXPECT_NE(tick.out.find("  Phase: plan\n"), std::string::npos) << tick.out;
    auto info = base::Lstat(events);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->IsRegular(), kind == Kind::DevZero) << kindName(kind);
  }
}

// A FIFO in place of the kit's STATE.md: the audit takes it as unreadable
// (no last run), the cycle's status update refuses it, and no skill-loop
// command nor improve waits for a writer.
TEST(SpecialFiles, SkillLoopCommandsPassOverAFifoAsTheKitState) {
  RunOptions o = quick();
  o.env["PATH"] = "/usr/bin:/bin";
  Sandbox sb;
  const std::string skill = sb.Work() + "/shelly";
  writeSkill(skill);
  ASSERT_EQ(sb.Run({"loop", "skill", "init", skill}, o).status, 0);
  const std::string state = skill + "/STATE.md";
  plant(state, Kind::Fifo);
  const std::string nowhere = sb.Root() + "/nowhere/claude";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shows;  // in the output or the error
  };
  const Case cases[] = {
      {{"loop", "skill", "audit", skill}, 0, "  - run one cycle so STATE.md records Last run\n"},
      {{"loop", "skill", "init", skill}, 0, "  - run one cycle so STATE.md records Last run\n"},
      {{"loop", "skill", "run", skill, "--claude-bin", nowhere}, 1, "warning: read " + state + ": not a regular file\n"},
      {{"improve", skill, "--claude-bin", nowhere}, 1, "warning: read " + state + ": not a regular file\n"},
  };
  for (const Case& c : cases) {
    const std::string where = c.args[0] + " " + c.args[1] + " " + c.args[2];
    RunResult r = sb.Run(c.args, o);
    EXPECT_FALSE(r.timedOut) << where;
    EXPECT_EQ(r.status, c.status) << where << ":\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << where << ":\n" << r.out << r.err;
    auto info = base::Lstat(state);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, base::FileType::Other) << where;
  }
}

TEST(SpecialFiles, VerifyFailsACheckWhoseFileTheCommandLeftAsAFifo) {
  Sandbox sb;
  const std::string skill = sb.Work() + "/shelly";
  writeSkill(skill);
  testsupport::WriteTree(skill, {{"scripts/run.sh", "mkfifo \"$1/result.txt\"\n"}});
  RunResult r = sb.Run({"verify", skill}, quick());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("  ✗ says-ok — read "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/output/result.txt: not a regular file\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarnwick
