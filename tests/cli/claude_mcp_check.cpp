// Checks against the real Claude Code that the MCP merge writes its servers
// where Claude Code reads them: `claude mcp list` must list servers merged
// for the default Claude directory and for one named by CLAUDE_CONFIG_DIR.
//
// Claude Code comes from the npm registry (support/claude_code.h); the test
// is skipped, with the reason, only when the registry cannot be reached.
// `claude` itself runs without network.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/dirs.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "embed/embed.h"
#include "installer/installer.h"
#include "support/claude_code.h"
#include "support/scoped_env.h"

namespace tarnwick {
namespace {

// Servers whose commands exist on every machine and start nothing.
const char* kServers = R"({"mcpServers": {
  "tw-stub-one": {"command": "/bin/true", "args": [], "description": "stub"},
  "tw-stub-two": {"command": "/bin/true", "args": ["x"], "description": "stub"}}})";

TEST(ClaudeCode, ListsTheMergedServers) {
  auto tmp = base::TempDir::Create("claude-mcp-check-");
  ASSERT_TRUE(tmp.has_value());
  auto cc = testsupport::RealClaudeCode(tmp->Path());
  if (!cc.Failure.empty()) FAIL() << cc.Failure;
  if (cc.Binary.empty()) GTEST_SKIP() << cc.SkipReason;
  const std::string& claude = cc.Binary;
  const std::string path = base::Getenv("PATH").value_or("/usr/bin:/bin");
  std::cout << "Claude Code " << cc.Version << "\n";

  embed::MemTree tree(std::map<std::string, std::string>{{"mcp-configs/mcp-servers.json", kServers}});
  struct Case {
    const char* name;
    bool configDir;  // name the Claude directory with CLAUDE_CONFIG_DIR
  } cases[] = {{"default ~/.claude", false}, {"CLAUDE_CONFIG_DIR", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = base::Join(tmp->Path(), c.configDir ? "home-cfg" : "home-default");
    const std::string dir = c.configDir ? base::Join(tmp->Path(), "config dir") : base::Join(home, ".claude");
    ASSERT_TRUE(base::MkdirAll(home, 0755).has_value());
    testsupport::ScopedEnv scoped({{"HOME", home},
                                   {"CLAUDE_CONFIG_DIR", c.configDir ? testsupport::ScopedEnv::Value(dir) : std::nullopt}});

    installer::InstallOptions o;
    o.Components = {"mcp"};
    o.ClaudeDir = c.configDir ? dir : "";
    auto result = installer::Install(o, tree, base::Discard());
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    ASSERT_EQ(result->Errors, std::vector<std::string>{});

    std::vector<std::string> env = {"PATH=" + path, "HOME=" + home, "DISABLE_AUTOUPDATER=1"};
    if (c.configDir) env.push_back("CLAUDE_CONFIG_DIR=" + dir);
    auto r = testsupport::RunLimited({"unshare", "-n", claude, "mcp", "list"}, env, std::chrono::seconds(120), home);
    EXPECT_EQ(r.ExitCode, 0) << r.ErrorText() << "\n" << r.Stderr;
    EXPECT_TRUE(base::Contains(r.Stdout, "tw-stub-one:")) << r.Stdout << r.Stderr;
    EXPECT_TRUE(base::Contains(r.Stdout, "tw-stub-two:")) << r.Stdout << r.Stderr;
  }
}

}  // namespace
}  // namespace tarnwick
