// What `verify` leaves behind: nothing. Not the entry point when the tool is
// interrupted, not a process the entry point started, not the workspace.
// The entry points here are shell scripts that hand their process ids over
// through files (written complete, by rename).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/runner.h"
#include "support/standin.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// A skill whose entry point is `sh scripts/run.sh <output dir> <handshake>`
// and whose one suite checks ${output_dir}/result.txt with checksYaml.
std::string writeShellSkill(const Sandbox& sb, const std::string& script, const std::string& handshake,
                            const std::string& checksYaml =
                                "  - id: says-ok\n    type: file_contains\n    path: ${output_dir}/result.txt\n"
                                "    contains: [ok]\n") {
  const std::string skill = sb.Work() + "/shelly";
  testsupport::WriteTree(skill, {
      {"SKILL.md", "---\nname: shelly\ndescription: A shell entry point.\n---\n\n# Shelly\n"},
      {"skill.contract.yaml", "schema: tarnwick.contract/v1\nname: shelly\ntask_type: transform\n"
                              "entrypoint:\n  kind: command\n  command: [sh, scripts/run.sh]\n"
                              "inputs:\n  - name: input_dir\n    type: directory\n    required: true\n"
                              "outputs:\n  - name: output_dir\n    type: directory\n    required: true\n"},
      {"evals/smoke.yaml", "schema: tarnwick.eval/v1\nname: smoke\nexpected_exit_codes: [0]\n"
                           "dataset:\n  path: fixtures\ncommand:\n  args: ['${output_dir}', '" + handshake + "']\n"
                           "checks:\n" + checksYaml},
      {"scripts/run.sh", script},
      {"fixtures/a.txt", "a\n"},
  });
  return skill;
}

// Writes "$1" complete under the name "$2" (the handshake).
const std::string kHandOver = "hand() { echo \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; }\n";

std::string waitForFile(const std::string& path, std::chrono::seconds timeout = 30s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto text = base::ReadFile(path);
    if (text && !text->empty()) return std::string(base::TrimSpace(*text));
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// Gone, or a zombie nobody reaps (an orphan in a container whose first
// process does not reap): either way it no longer runs.
bool gone(pid_t pid) {
  if (!base::IsProcessAlive(pid)) return true;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

bool becomesGone(pid_t pid, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Leftovers of a failing test must not outlive it.
struct KillOnExit {
  std::vector<pid_t> pids;
  ~KillOnExit() {
    for (pid_t p : pids) {
      if (p > 1 && !gone(p)) ::kill(p, SIGKILL);
    }
  }
};

std::vector<std::string> workspacesIn(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return {"<unreadable>"};
  for (const auto& n : *names) {
    if (base::HasPrefix(n, "tarnwick-verify-")) out.push_back(n);
  }
  return out;
}

// Runs verify on skill in the sandbox and, once signalled() has seen the entry
// point get far enough and returned the tool's pid (0: it never did), sends
// the tool sig.
base::ProcResult verifyInterrupted(const Sandbox& sb, const std::string& skill, int sig,
                                   const std::function<pid_t()>& signalled) {
  base::Command cmd;
  cmd.Argv = {testsupport::kBinary, "verify", skill};
  cmd.Dir = sb.Work();
  cmd.Env = sb.Environment({});
  cmd.Stdin = base::StdinSource::Bytes("");
  cmd.Ctx = base::WithTimeout(base::Context::Background(), 60s);
  std::thread signaller([&] {
    if (pid_t tool = signalled(); tool > 0) ::kill(tool, sig);
  });
  base::ProcResult r = base::Run(cmd);
  signaller.join();
  return r;
}

TEST(VerifyProcesses, AnInterruptLeavesNoEntryPointAndNoWorkspace) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Sandbox sb;
    KillOnExit cleanup;
    const std::string handshake = sb.Root() + "/pids";
    // "<entry point> <tool>": the entry point's parent is the tool itself.
    const std::string skill =
        writeShellSkill(sb, kHandOver + "hand \"$$ $PPID\" \"$2\"\nexec sleep 600\n", handshake);

    std::string pids;
    base::ProcResult r = verifyInterrupted(sb, skill, sig, [&]() -> pid_t {
      pids = waitForFile(handshake);
      size_t space = pids.find(' ');
      return space == std::string::npos ? 0 : std::stoi(pids.substr(space + 1));
    });
    ASSERT_NE(pids.find(' '), std::string::npos) << "the entry point did not start: " << r.Stderr;
    const pid_t entry = std::stoi(pids.substr(0, pids.find(' ')));
    cleanup.pids.push_back(entry);

    EXPECT_FALSE(r.TimedOut) << sig;
    EXPECT_EQ(r.Signal, sig) << r.ErrorText() << "\n" << r.Stderr;
    EXPECT_TRUE(becomesGone(entry, 5s)) << "entry point " << entry << " outlived the signal " << sig;
    EXPECT_EQ(workspacesIn(sb.Tmp()), std::vector<std::string>{}) << "signal " << sig;
  }
}

TEST(VerifyProcesses, NothingTheEntryPointStartedOutlivesVerify) {
  struct Case {
    std::string name;
    std::string background;  // started with & by the entry point, its pid handed over
  };
  const Case cases[] = {
      {"a sleeper holding stdout", "sleep 600"},
      {"a detached sleeper", "sleep 600 >/dev/null 2>&1"},
      // Would keep filling the workspace while it is removed.
      {"a writer into the workspace",
       "sh -c 'i=0; while :; do i=$((i+1)); echo x > \"$0/w$i\" || exit 0; done' \"$1\" >/dev/null 2>&1"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    KillOnExit cleanup;
    const std::string handshake = sb.Root() + "/pid";
    const std::string skill = writeShellSkill(
        sb, kHandOver + c.background + " &\nhand \"$!\" \"$2\"\necho ok > \"$1/result.txt\"\n", handshake);
    RunResult r = sb.Run({"verify", skill});
    const std::string pid = waitForFile(handshake, 5s);
    ASSERT_FALSE(pid.empty()) << c.name << ": " << r.err;
    cleanup.pids.push_back(std::stoi(pid));
    EXPECT_EQ(r.status, 0) << c.name << ":\n" << r.out << r.err;
    // Killed before verify returned: on a loaded machine dying may take a
    // moment, but nothing like the 600 s the process would otherwise run.
    EXPECT_TRUE(becomesGone(std::stoi(pid), 3s)) << c.name << ": " << pid << " outlived verify";
    EXPECT_EQ(workspacesIn(sb.Tmp()), std::vector<std::string>{}) << c.name;
  }
}

// Started by the entry point: a sleeper in a new session and one left behind
// by a double fork. Hands "<session pid> <orphan pid>" over through argv[1],
// then, with argv[2] "stay", waits to be killed.
const char* kLeaverScript = R"PY(import os
import subprocess
import sys
import time


def sleeper():
    return subprocess.Popen(["sleep", "304"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


session = sleeper()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(w, str(sleeper().pid).encode())
    os._exit(0)
os.close(w)
orphan = os.read(r, 64).decode()
os.waitpid(pid, 0)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("%d %s" % (session.pid, orphan))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
if sys.argv[2] == "stay":
    time.sleep(600)
)PY";

// A skill whose entry point runs kLeaverScript; the tool's pid is handed over
// through "<handshake>.tool".
std::string writeLeavingSkill(const Sandbox& sb, const std::string& handshake, const std::string& then) {
  const std::string skill = writeShellSkill(
      sb, kHandOver + "hand \"$PPID\" \"$2.tool\"\n\"" + testsupport::RealPython() + "\" \"$(dirname \"$0\")/leave.py\" \"$2\" " +
              then + " || exit 9\necho ok > \"$1/result.txt\"\n",
      handshake);
  testsupport::WriteTree(skill, {{"scripts/leave.py", kLeaverScript}});
  return skill;
}

std::vector<pid_t> pidsIn(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& word : base::Fields(text)) out.push_back(std::stoi(word));
  return out;
}

// A sleeper in a new session and the orphan of a double fork, whether verify
// passes or is interrupted with Ctrl-C.
TEST(VerifyProcesses, NothingThatLeftTheEntryPointsGroupOutlivesVerify) {
  testsupport::AdoptOrphans();
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "passing");
    Sandbox sb;
    KillOnExit cleanup;
    const std::string handshake = sb.Root() + "/left";
    // Interrupted, the entry point is still running: the session sleeper is
    // still its child, the orphan already the tool's.
    const std::string skill = writeLeavingSkill(sb, handshake, interrupted ? "stay" : "go");
    std::vector<pid_t> left;
    base::ProcResult r = verifyInterrupted(sb, skill, SIGINT, [&]() -> pid_t {
      if (!interrupted) return 0;
      left = pidsIn(waitForFile(handshake));
      const std::string tool = waitForFile(handshake + ".tool");
      return left.size() == 2 && !tool.empty() ? std::stoi(tool) : 0;
    });
    left = pidsIn(waitForFile(handshake, 5s));
    ASSERT_EQ(left.size(), 2u) << r.Stderr;
    cleanup.pids = left;
    if (interrupted) {
      EXPECT_EQ(r.Signal, SIGINT) << r.ErrorText() << "\n" << r.Stderr;
      EXPECT_TRUE(becomesGone(left[0], 5s)) << "the sleeper in a new session outlived the interrupt";
      EXPECT_TRUE(becomesGone(left[1], 5s)) << "the orphan of a double fork outlived the interrupt";
    } else {
      EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
      // Killed and reaped before verify returned: a zombie it left would now
      // be this test's.
      EXPECT_TRUE(testsupport::ProcessReaped(left[0])) << "the sleeper in a new session outlived verify";
      EXPECT_TRUE(testsupport::ProcessReaped(left[1])) << "the orphan of a double fork outlived verify";
    }
    EXPECT_EQ(workspacesIn(sb.Tmp()), std::vector<std::string>{});
  }
}

TEST(VerifyReport, ExpectedValueWithoutAJsonFormStillGivesAReport) {
  Sandbox sb;
  // NaN has no JSON form, and the text holds a byte that is no UTF-8.
  const std::string skill = writeShellSkill(sb, "echo '{\"v\": [1]}' > \"$1/result.txt\"\n", sb.Root() + "/unused",
                                            "  - id: equal\n    type: json_equals\n    path: ${output_dir}/result.txt\n"
                                            "    pointer: /v\n    equals: [.nan, \"a\xff" "b\"]\n");
  RunResult r = sb.Run({"verify", skill});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("  ✗ equal — value mismatch at /v: got [1], want [NaN,\"a\\ufffdb\"]\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nverification failed\n")) << r.err;
}

}  // namespace
}  // namespace tarnwick
