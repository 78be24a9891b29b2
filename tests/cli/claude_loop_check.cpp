// Checks a loop tick against the real Claude Code without network and without
// a login: the tick must end in time with a failure that shows Claude Code's
// own message, and the loop must keep its phase with the error recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/file_read.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "support/claude_code.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

// Fetches Claude Code once, then runs the same scenario twice, each time in a fresh sandbox with
// its own loop. A successful start has to come first, because the tick works on the loop it
// creates and the state file is read only after the tick. The evidence is the tick's exit code,
// its output and that state file.
TEST(ClaudeCode, LoopTickWithoutLoginFailsAndKeepsThePhase) {
  auto tmp = base::TempDir::Create("claude-loop-check-");
  ASSERT_TRUE(tmp.has_value());
  auto cc = testsupport::RealClaudeCode(tmp->Path());
  // Failure is tested before the empty binary path, so a real setup error fails the test instead
  // of being reported as a skip.
  if (!cc.Failure.empty()) FAIL() << cc.Failure;
  if (cc.Binary.empty()) GTEST_SKIP() << cc.SkipReason;
  std::cout << "Claude Code " << cc.Version << "\n";
  const std::string path = base::Getenv("PATH").value_or("/usr/bin:/bin");

  struct Case {
    const char* name;
    bool sandboxVar;
  } cases[] = {{"without IS_SANDBOX", false}, {"with IS_SANDBOX=1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Sandbox sb;
    // HOME lies inside the sandbox, so a login stored in the home directory of whoever runs the
    // test is not picked up.
    std::vector<std::string> env = {"PATH=" + path, "HOME=" + sb.Home(), "TMPDIR=" + sb.Tmp(),
                                    "TARNWICK_LANG=en", "DISABLE_AUTOUPDATER=1"};
    if (c.sandboxVar) env.push_back("IS_SANDBOX=1");
    auto start = testsupport::RunLimited(
        {testsupport::kBinary, "loop", "start", "demo", "--executor", "claude", "--claude-bin", cc.Binary},
        env, std::chrono::seconds(30), sb.Work());
    ASSERT_EQ(start.ExitCode, 0) << start.Stderr;

    auto begun = std::chrono::steady_clock::now();
    auto tick = testsupport::RunLimited(
        {"unshare", "-n", testsupport::kBinary, "loop", "tick", "demo", "--claude-bin", cc.Binary}, env,
        std::chrono::seconds(90), sb.Work());
    auto took = std::chrono::steady_clock::now() - begun;
    std::cout << "[" << c.name << "] as uid " << ::getuid() << ": exit " << tick.ExitCode << "\n--- stdout\n"
              << testsupport::Tail(tick.Stdout) << "\n--- stderr\n" << testsupport::Tail(tick.Stderr) << "\n";
    // This bound is tighter than the runner's 90 seconds: a tick that ends by itself after 70
    // seconds still fails here.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_NE(tick.ExitCode, 0);
    EXPECT_TRUE(base::Contains(tick.Stderr, "Error: ")) << tick.Stderr;

    auto state = base::ReadFile(sb.Work() + "/.claude/loops/demo/state.json");
    // The parse below dereferences the value, so a missing file must end the test here; the
    // remaining case is then not run.
    ASSERT_TRUE(state.has_value());
    auto doc = base::json::ParseObject(*state);
    ASSERT_TRUE(doc.has_value());
    // A missing key becomes an empty string and shows up as a plain mismatch. The failed tick must
    // neither advance the phase nor stop the loop.
    EXPECT_EQ(base::json::GetString(*doc, "phase").value_or(""), "intake");
    EXPECT_EQ(base::json::GetString(*doc, "status").value_or(""), "running");
    std::string lastError = base::json::GetString(*doc, "lastError").value_or("");
    EXPECT_FALSE(lastError.empty());
    std::cout << "[" << c.name << "] lastError: " << lastError << "\n";
    // Claude Code's own words reach the user: on its error stream or in the
    // recorded error.
    std::string seen = tick.Stdout + tick.Stderr + lastError;
    // Root without the variable is refused for the permissions flag, so no login message is
    // expected there. The other combinations, such as uid 1000 in either case or uid 0 with
    // IS_SANDBOX=1, must report the missing login.
    if (::getuid() == 0 && !c.sandboxVar) {
      EXPECT_TRUE(base::Contains(seen, "root") || base::Contains(seen, "dangerously-skip-permissions")) << seen;
    } else {
      EXPECT_TRUE(base::Contains(seen, "Not logged in") || base::Contains(seen, "/login")) << seen;
    }
  }
}

}  // namespace
}  // namespace tarnwick
