// doctor against the real Claude Code, which is not logged in here and runs
// without network (inside `unshare -n`, like the tool that starts it): the
// version check passes, and the connectivity probe fails with a
// classification that fits what Claude Code actually says.
//
// Claude Code comes from the npm registry (support/claude_code.h); the test
// is skipped, with the reason, only when the registry cannot be reached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "support/claude_code.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

// The lines of the check named name: its own line and the indented lines
// below it.
std::string checkBlock(const std::string& out, const std::string& name) {
  std::string block;
  bool in = false;
  for (const auto& line : testsupport::Lines(out)) {
    if (base::HasPrefix(line, "  ✓ " + name + ":") || base::HasPrefix(line, "  ✗ " + name + ":")) {
      in = true;
    } else if (in && (base::HasPrefix(line, "  ✓ ") || base::HasPrefix(line, "  ✗ ") || line.empty())) {
      break;
    }
    if (in) block += line + "\n";
  }
  return block;
}

TEST(ClaudeCode, DoctorClassifiesTheRealFailure) {
  auto tmp = base::TempDir::Create("claude-doctor-check-");
  ASSERT_TRUE(tmp.has_value());
  auto cc = testsupport::RealClaudeCode(tmp->Path());
  if (!cc.Failure.empty()) FAIL() << cc.Failure;
  if (cc.Binary.empty()) GTEST_SKIP() << cc.SkipReason;
  std::cout << "Claude Code " << cc.Version << "\n";

  const std::string home = base::Join(tmp->Path(), "home");
  const std::string tmpdir = base::Join(tmp->Path(), "tmp");
  ASSERT_TRUE(base::MkdirAll(home, 0755));
  ASSERT_TRUE(base::MkdirAll(tmpdir, 0755));
  std::vector<std::string> env = {"PATH=" + base::Getenv("PATH").value_or("/usr/bin:/bin"), "HOME=" + home,
                                  "TMPDIR=" + tmpdir, "TARNWICK_LANG=en", "DISABLE_AUTOUPDATER=1"};
  // As root, Claude Code refuses --dangerously-skip-permissions outside a sandbox.
  if (::geteuid() == 0) env.push_back("IS_SANDBOX=1");

  auto r = testsupport::RunLimited({"unshare", "-n", testsupport::kBinary, "doctor", "--check-claude",
                                    "--preflight-generate=false", "--check-adversarial=false", "--claude-bin",
                                    cc.Binary, "--timeout", "90"},
                                   env, std::chrono::seconds(200), home);
  std::cout << r.Stdout;
  ASSERT_EQ(r.ExitCode, 0) << r.ErrorText() << "\n" << r.Stderr;
  EXPECT_TRUE(base::Contains(r.Stdout, "  ✓ claude --version: " + cc.Version)) << r.Stdout;

  const std::string conn = checkBlock(r.Stdout, "claude -p connectivity");
  ASSERT_TRUE(base::HasPrefix(conn, "  ✗ claude -p connectivity: ")) << r.Stdout;
  const std::string lower = base::ToLowerASCII(conn);
  if (base::Contains(lower, "not logged in") || base::Contains(lower, "/login")) {
    EXPECT_TRUE(base::Contains(conn, "    classification: auth\n")) << conn;
  } else {
    ADD_FAILURE() << "Claude Code failed in a way this check does not know:\n" << conn;
  }
}

}  // namespace
}  // namespace tarnwick
