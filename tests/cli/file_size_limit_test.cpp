// Under a file-size limit (`ulimit -f`) a write that does not fit fails with
// "file too large" like any failed write: the command reports it, naming the
// file, and exits 1 instead of dying of SIGXFSZ half-way through. The
// programs the tool starts still get the signal's default action.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

TEST(FileSizeLimit, AnInstallThatDoesNotFitFailsNamingTheFile) {
  Sandbox sb;
  const std::string claude = sb.Tmp() + "/claude";
  RunOptions limited;
  limited.fileSizeBlocks = 1;  // 512 bytes
  RunResult r = sb.Run({"install", "--claude-dir", claude, "-c", "agents"}, limited);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(base::HasPrefix(r.err, "Error: install failed: ")) << r.err;
  EXPECT_TRUE(base::Contains(r.out + r.err, claude + "/")) << r.out << r.err;
  EXPECT_TRUE(base::Contains(r.out + r.err, "file too large")) << r.out << r.err;
}

// The SigIgn mask of a claude the tool runs (here through doctor, which runs
// it for its probes): the tool ignores SIGXFSZ and SIGPIPE, its child must
// not inherit that.
TEST(FileSizeLimit, AChildOfTheToolGetsTheDefaultActionBack) {
  Sandbox sb;
  const std::string masks = sb.Root() + "/masks";
  const std::string claude = sb.Root() + "/bin/claude";
  testsupport::WriteTree(sb.Root(), {{"bin/claude", "#!/bin/sh\n"
                                                    "grep '^SigIgn:' /proc/self/status >>'" +
                                                        masks +
                                                        "'\n"
                                                        "case \"$1\" in --version) echo '2.1.0 (Claude Code)';; "
                                                        "*) echo OK;; esac\n"}});
  ASSERT_EQ(::chmod(claude.c_str(), 0755), 0);
  RunResult r = sb.Run({"doctor", "--claude-bin", claude});
  EXPECT_EQ(r.signal, 0) << r.out << r.err;
  const std::vector<std::string> lines = testsupport::Lines(testsupport::ReadFile(masks).value_or(""));
  ASSERT_FALSE(lines.empty()) << "doctor ran no claude: " << r.out << r.err;
  for (const std::string& line : lines) {
    ASSERT_TRUE(base::HasPrefix(line, "SigIgn:\t")) << line;
    const uint64_t ignored = std::stoull(line.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (uint64_t{1} << (SIGXFSZ - 1)), 0u) << line;
    EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << line;
  }
}

}  // namespace
}  // namespace tarnwick
