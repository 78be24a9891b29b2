// A failed write to standard output fails the command, whichever command it
// is: output nobody received is no success.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "registry/registry.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// Runs a table of command lines twice, each time in a fresh Sandbox: once with stdout captured,
// where status 0 is required, and once with stdout sent to /dev/full, where status 1 and a write
// error on stderr are expected. The first run shows that the second fails because of its output
// alone. Both repeat the row's setup commands, so neither sees what the other left behind.
TEST(Stdout, AFailedWriteFailsEveryCommand) {
  auto reg = registry::Load();
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_FALSE(reg->Agents.empty());
  // The info row needs an agent that exists, so its name comes from the registry; front() is
  // defined only because the check above rules out an empty list.
  const std::string agent = reg->Agents.front().Name;
  const std::string python = testsupport::RealPython();

  struct Case {
    std::vector<std::string> args;
    // Run first in the same sandbox, with stdout captured.
    std::vector<std::vector<std::string>> before{};
    bool needsPython = false;
  };
  const std::vector<Case> cases = {
      {{"create", "x"}},
      {{"version"}},
      {{"--version"}},
      {{"--help"}},
      {{"help", "list"}},
      {{"list"}},
      {{"list", "--installed"}},
      {{"info", agent}},
      {{"install", "-c", "rules"}},
      {{"uninstall"}, {{"install", "-c", "rules"}}},
      {{"validate", "demo"}, {{"create", "demo"}}},
      {{"test", "demo"}, {{"create", "demo"}}},
      {{"verify", "demo"}, {{"create", "demo"}}, true},
      {{"completion", "bash"}},
  };
  for (const auto& c : cases) {
    const std::string line = base::Join(c.args, std::string_view(" "));
    // A missing python3 fails the test for the rows that need it instead of skipping them
    // silently, and the remaining rows still run.
    if (c.needsPython && python.empty()) {
      ADD_FAILURE() << line << ": no python3 to run the scaffold's entry point";
      continue;
    }
    RunOptions o;
    if (!python.empty()) o.env["TARNWICK_PYTHON"] = python;
    // The same command succeeds when its output can be written.
    {
      Sandbox sb;
      for (const auto& b : c.before) ASSERT_EQ(sb.Run(b, o).status, 0) << base::Join(b, std::string_view(" "));
      RunResult ok = sb.Run(c.args, o);
      ASSERT_EQ(ok.status, 0) << line << ":\n" << ok.err;
    }
    Sandbox sb;
    for (const auto& b : c.before) ASSERT_EQ(sb.Run(b, o).status, 0) << base::Join(b, std::string_view(" "));
    RunOptions full = o;
    // On Linux /dev/full opens normally but refuses writes with ENOSPC. Only the command under
    // test gets it: the setup commands above run with o.
    full.stdoutPath = "/dev/full";
    RunResult r = sb.Run(c.args, full);
    EXPECT_EQ(r.status, 1) << line << ":\n" << r.err;
    EXPECT_TRUE(base::Contains(r.err, "Error: write /dev/stdout: no space left on device\n")) << line << ":\n"
                                                                                               << r.err;
  }
}

}  // namespace
}  // namespace tarnwick
