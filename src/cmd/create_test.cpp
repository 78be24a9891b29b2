// `create` interrupted while it writes the scaffold: the directory it made
// goes, with what it had put in it; a finished create keeps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/proc.h"
#include "cmd/cmd.h"
#include "cmd/skill_commands.h"
#include "support/process_env.h"
#include "support/runner.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

// Run with this variable naming a directory, the test program is the tool
// running `create demo --path <dir>/skills`. When create has made the entry
// that kStopVar names, the tool writes its pid to <dir>/ready and waits on
// the FIFO <dir>/hold, which the test holds open, to be interrupted.
constexpr const char* kHelperVar = "TW_CMD_TEST_CREATE_DIR";
constexpr const char* kStopVar = "TW_CMD_TEST_CREATE_STOP";

// Runs as the test program starts its tests, after every static object is
// made: the command tree is whole.
class CreateHelper : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv(kHelperVar);
    if (dir == nullptr) return;
    const std::string d(dir), stop = std::getenv(kStopVar) ? std::getenv(kStopVar) : "";
    SetCreateHookForTesting([d, stop](const std::string& entry) {
      if (entry != stop) return;
      const std::string ready = d + "/ready";
      if (!base::WriteFile(ready + ".tmp", std::to_string(::getpid()), 0644) || !base::Rename(ready + ".tmp", ready)) {
        ::_exit(3);
      }
      const int fd = ::open((d + "/hold").c_str(), O_RDONLY | O_CLOEXEC);
      char c;
      while (fd >= 0 && ::read(fd, &c, 1) != 0) {
      }
      ::_exit(4);  // the test let go of the FIFO without interrupting
    });
    std::string skills = d + "/skills";
    char* argv[] = {const_cast<char*>("tarnwick"), const_cast<char*>("create"), const_cast<char*>("demo"),
                    const_cast<char*>("--path"), skills.data(), nullptr};
    ::_exit(Execute(5, argv));
  }
};
[[maybe_unused]] ::testing::Environment* const kCreateHelper =
    ::testing::AddGlobalTestEnvironment(new CreateHelper);

struct HelperRun {
  base::ProcResult result;
  bool interrupted = false;  // the helper reached the stop and was sent SIGINT
};

// Runs the helper in root, stopping it with SIGINT once create has made
// stop (never, for a stop create does not make).
HelperRun runCreate(const std::string& root, const std::string& stop) {
  const std::string hold = base::Join(root, "hold"), ready = base::Join(root, "ready");
  (void)base::Remove(ready);
  (void)base::Remove(hold);
  EXPECT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // Open for both ends: the helper's read never sees an end of file while
  // the test holds it.
  const int holdFd = ::open(hold.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(holdFd, 0);
  auto self = base::SelfExe();
  EXPECT_TRUE(self.has_value());
  base::Command helper;
  helper.Argv = {self.value_or("")};
  helper.Env = base::MergeEnv(base::Environ(), {std::string(kHelperVar) + "=" + root, std::string(kStopVar) + "=" + stop});
  helper.Ctx = base::WithTimeout(base::Context(), 60s);
  HelperRun run;
  std::thread signaller;
  const bool stops = stop != "never";
  if (stops) {
    signaller = std::thread([&] {
      if (!testsupport::WaitForFile(ready)) return;
      const int pid = std::atoi(base::ReadFile(ready).value_or("0").c_str());
      if (pid > 1 && ::kill(pid, SIGINT) == 0) run.interrupted = true;
    });
  }
  run.result = base::Run(helper);
  if (stops) signaller.join();
  ::close(holdFd);
  return run;
}

std::vector<std::string> entries(const std::string& dir) {
  return base::ReadDirNames(dir).value_or(std::vector<std::string>{"<unreadable>"});
}

TEST(CreateInterrupt, RemovesTheUnfinishedScaffoldAndKeepsAFinishedOne) {
  testsupport::ProcessSandbox box;
  const std::string root = box.Root();
  const std::string skills = base::Join(root, "skills"), dir = base::Join(skills, "demo");
  // The user's own skill beside it, which nothing may touch.
  testsupport::WriteTree(skills, {{"mine/SKILL.md", "# mine\n"}});
  const std::vector<std::string> scaffold = {"SKILL.md", "evals", "fixtures", "references", "scripts",
                                             "skill.contract.yaml"};
  struct Case {
    const char* stop;  // the entry create has just made when it is interrupted
    bool kept;
  };
  const Case cases[] = {
      {"", false},                // the directory alone
      {"scripts/", false},        // the first sub-directory
      {"SKILL.md", false},        // half the files
      {"scripts/run.py", false},  // every file, the claim not yet filled
      {"*", true},                // the scaffold whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("interrupted after '") + c.stop + "'");
    HelperRun run = runCreate(root, c.stop);
    EXPECT_TRUE(run.interrupted) << run.result.Stdout << run.result.Stderr;
    EXPECT_EQ(run.result.Signal, SIGINT) << "exit " << run.result.ExitCode << "\n"
                                         << run.result.Stdout << run.result.Stderr;
    EXPECT_EQ(base::ReadFile(base::Join(skills, "mine", "SKILL.md")).value_or(""), "# mine\n");
    if (c.kept) {
      EXPECT_EQ(entries(dir), scaffold);
      EXPECT_EQ(entries(base::Join(dir, "scripts")), (std::vector<std::string>{".gitkeep", "run.py"}));
      ASSERT_TRUE(base::RemoveAll(dir));
      continue;
    }
    EXPECT_EQ(entries(skills), std::vector<std::string>{"mine"});
    // The next create finds nothing in its way.
    HelperRun next = runCreate(root, "never");
    EXPECT_EQ(next.result.ExitCode, 0) << next.result.Stdout << next.result.Stderr;
    EXPECT_EQ(entries(dir), scaffold);
    ASSERT_TRUE(base::RemoveAll(dir));
  }
}

}  // namespace
}  // namespace tarnwick::cmd
