// Checks that Claude Code's own plug-in check accepts the orchestration layer
// as `install` writes it: `claude plugin validate` finds no error in the
// marketplace manifest (which takes in the plug-in manifest it lists) nor in
// the plug-in manifest on its own. The plug-in directory's submission
// findings (a README, an icon) are not errors of the manifests and do not
// change the result.
//
// Claude Code comes from the npm registry (support/claude_code.h); the test
// is skipped, with the reason, only when the registry cannot be reached.
// `claude` itself runs without network.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "support/claude_code.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

namespace json = base::json;

// The errors of one validated file ("<path>: <message>" each).
std::vector<std::string> errorsOf(const json::ordered_json& file) {
  std::vector<std::string> out;
  if (!file.is_object() || !file.contains("errors") || !file["errors"].is_array()) return {"no error list"};
  for (const auto& e : file["errors"]) out.push_back(e.value("path", "?") + ": " + e.value("message", "?"));
  return out;
}

TEST(ClaudeCode, PluginValidateAcceptsTheInstalledOrchestrationLayer) {
  auto tmp = base::TempDir::Create("claude-plugin-check-");
  ASSERT_TRUE(tmp.has_value());
  auto cc = testsupport::RealClaudeCode(tmp->Path());
  if (!cc.Failure.empty()) FAIL() << cc.Failure;
  if (cc.Binary.empty()) GTEST_SKIP() << cc.SkipReason;
  std::cout << "Claude Code " << cc.Version << "\n";

  const std::string home = base::Join(tmp->Path(), "home");
  const std::string claudeDir = base::Join(tmp->Path(), "claude dir");
  ASSERT_TRUE(base::MkdirAll(home, 0755));
  const std::vector<std::string> env = {"PATH=" + base::Getenv("PATH").value_or("/usr/bin:/bin"), "HOME=" + home,
                                        "TMPDIR=" + tmp->Path(), "TARNWICK_LANG=en", "DISABLE_AUTOUPDATER=1"};
  auto install = testsupport::RunLimited(
      {testsupport::kBinary, "install", "--component", "omc", "--claude-dir", claudeDir}, env,
      std::chrono::seconds(60), home);
  ASSERT_EQ(install.ExitCode, 0) << install.ErrorText() << "\n" << install.Stdout << install.Stderr;
  const std::string omc = base::Join(claudeDir, "omc");
  ASSERT_TRUE(base::IsRegular(base::Join(omc, ".claude-plugin", "plugin.json")));
  ASSERT_TRUE(base::IsRegular(base::Join(omc, ".claude-plugin", "marketplace.json")));

  struct Case {
    const char* name;
    std::string target;
    const char* type;  // what the validator takes the target for
  };
  const std::vector<Case> cases = {
      {"the layer's directory", omc, "marketplace"},
      {"the plug-in manifest", base::Join(omc, ".claude-plugin", "plugin.json"), "plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::RunLimited({"unshare", "-n", cc.Binary, "plugin", "validate", "--json", c.target}, env,
                                     std::chrono::seconds(120), home);
    auto report = json::Parse(r.Stdout);
    ASSERT_TRUE(report.has_value()) << r.ErrorText() << "\n" << testsupport::Tail(r.Stdout) << r.Stderr;
    ASSERT_TRUE(report->is_object()) << r.Stdout;
    const auto& manifest = (*report)["manifest"];
    EXPECT_EQ(manifest.value("type", ""), c.type) << r.Stdout;
    EXPECT_EQ(errorsOf(manifest), std::vector<std::string>{});
    if (report->contains("contents") && (*report)["contents"].is_array()) {
      for (const auto& file : (*report)["contents"]) {
        EXPECT_EQ(errorsOf(file), std::vector<std::string>{}) << file.value("file", "?");
      }
    }
    EXPECT_EQ(report->value("success", false), true) << testsupport::Tail(r.Stdout);
    EXPECT_EQ(r.ExitCode, 0) << r.ErrorText() << "\n" << r.Stderr;
  }
}

}  // namespace
}  // namespace tarnwick
