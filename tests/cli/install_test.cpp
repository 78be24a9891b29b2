// `install` as users run it, against the embedded content whatever it holds:
// the files written equal the embedded trees, the manifest lists exactly
// them, the merges land in the files Claude Code reads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using base::json::ordered_json;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

const std::string kAssets = std::string(testsupport::kSourceDir) + "/assets";

// The embedded files of one root (assets/<root>) as they land under target,
// in walk order: (destination, source).
std::vector<std::pair<std::string, std::string>> landing(const std::string& root, const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string src = kAssets + "/" + root;
  if (!base::IsDir(src)) return out;
  auto st = base::Walk(src, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    if (type == base::FileType::Regular) out.emplace_back(target + path.substr(src.size()), path);
    return base::WalkAction::Continue;
  });
  EXPECT_TRUE(st.has_value());
  return out;
}

// Every file and directory below dir, relative to it.
std::vector<std::string> everything(const std::string& dir) {
  std::vector<std::string> out;
  (void)base::Walk(dir, [&](const std::string& path, base::FileType) -> base::Result<base::WalkAction> {
    if (path != dir) out.push_back(path.substr(dir.size() + 1));
    return base::WalkAction::Continue;
  });
  return out;
}

ordered_json readJSON(const std::string& path) {
  auto text = testsupport::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  auto v = base::json::Parse(text.value_or("null"));
  EXPECT_TRUE(v.has_value()) << path;
  return v ? *v : ordered_json();
}

bool allRootsEmbedded() {
  for (const char* r : {"agents", "skills", "commands", "rules", "contexts", "superpowers", "superpowers-agents", "omc",
                        "mcp-configs"}) {
    if (!base::IsDir(kAssets + "/" + r)) return false;
  }
  return true;
}

TEST(Install, IntoAnEmptyHomeWritesTheTreesTheManifestAndTheMerges) {
  Sandbox sb;
  RunResult r = sb.Run({"install", "--skill-logs"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string claude = sb.Home() + "/.claude";

  std::vector<std::pair<std::string, std::string>> want;
  for (auto [root, target] : std::vector<std::pair<std::string, std::string>>{
           {"agents", "agents"}, {"skills", "skills"}, {"commands", "commands"}, {"rules", "rules"},
           {"contexts", "contexts"}, {"superpowers", "skills/superpowers"},
           {"superpowers-agents", "agents/superpowers"}, {"omc", "omc"}, {"skill-logs", "tarnwick"}}) {
    auto l = landing(root, claude + "/" + target);
    want.insert(want.end(), l.begin(), l.end());
  }
  ASSERT_FALSE(want.empty());
  std::vector<std::string> wantPaths;
  for (const auto& [dest, src] : want) {
    EXPECT_EQ(testsupport::ReadFile(dest), testsupport::ReadFile(src)) << dest;
    wantPaths.push_back(dest);
  }
  auto manifest = readJSON(claude + "/.tarnwick-manifest.json");
  ASSERT_TRUE(manifest["files"].is_array());
  EXPECT_EQ(manifest["files"].get<std::vector<std::string>>(), wantPaths);
  EXPECT_EQ(manifest["version"], "hrd-embedded");
  EXPECT_EQ(manifest["mergedHooks"], true);
  EXPECT_EQ(manifest["mergedMCP"], true);
  EXPECT_EQ(manifest["skillLogs"], true);
  EXPECT_EQ(manifest["meta"]["source"], "hollowreed");
  EXPECT_EQ(base::Lstat(claude + "/tarnwick/scripts/session-log.mjs")->perm & 0777, 0755u);

  // Servers go to the file Claude Code reads for ~/.claude: ~/.claude.json.
  auto embedded = readJSON(kAssets + "/mcp-configs/mcp-servers.json");
  auto config = readJSON(sb.Home() + "/.claude.json");
  for (auto it = embedded["mcpServers"].begin(); it != embedded["mcpServers"].end(); ++it) {
    EXPECT_TRUE(config["mcpServers"].contains(it.key())) << it.key();
  }
  EXPECT_FALSE(base::Exists(claude + "/.claude.json"));
  EXPECT_EQ(base::Lstat(sb.Home() + "/.claude.json")->perm & 0777, 0600u);
  auto settings = readJSON(claude + "/settings.json");
  EXPECT_EQ(base::Lstat(claude + "/settings.json")->perm & 0777, 0600u);
  ASSERT_TRUE(settings["hooks"]["SessionEnd"].is_array());
  std::string all = settings.dump();
  EXPECT_TRUE(base::Contains(all, "session-log.mjs"));
  if (base::IsDir(kAssets + "/omc")) {
    EXPECT_EQ(manifest["omcMergedHooks"], true);
  }

  // The count covers the files and the merge notes.
  size_t notes = 2 + 1 + (manifest.value("omcMergedHooks", false) ? 1 : 0);
  EXPECT_TRUE(base::Contains(r.out, "\n✓ Installed " + std::to_string(wantPaths.size() + notes) + " files\n"))
      << r.out;
  EXPECT_TRUE(r.out.starts_with("Installing all HRD components...\n"));
  EXPECT_TRUE(r.out.ends_with("\nRun 'tarnwick doctor' to verify the installation.\n"));
  if (allRootsEmbedded()) {
    EXPECT_FALSE(base::Contains(r.out, "Warnings/Errors")) << r.out;
  }

  // A second run gives the same merged files.
  std::string settings1 = *testsupport::ReadFile(claude + "/settings.json");
  std::string config1 = *testsupport::ReadFile(sb.Home() + "/.claude.json");
  ASSERT_EQ(sb.Run({"install", "--skill-logs"}).status, 0);
  EXPECT_EQ(testsupport::ReadFile(claude + "/settings.json"), settings1);
  EXPECT_EQ(testsupport::ReadFile(sb.Home() + "/.claude.json"), config1);
}

TEST(Install, DryRunWritesNothing) {
  Sandbox sb;
  RunResult r = sb.Run({"install", "--dry-run", "--skill-logs", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(everything(sb.Home()), std::vector<std::string>{});
  EXPECT_TRUE(r.out.starts_with("Dry run — no files will be written\n\nInstalling all HRD components...\n")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "  [dry-run] would write " + sb.Home() + "/.claude/commands/"));
  EXPECT_TRUE(base::Contains(r.out, "  [dry-run] would merge skill log hook into " + sb.Home() + "/.claude/settings.json\n"));
  EXPECT_FALSE(base::Contains(r.out, "tarnwick doctor"));
}

TEST(Install, UnknownComponentIsRefused) {
  Sandbox sb;
  RunResult r = sb.Run({"install", "-c", "agnets"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string msg =
      "install failed: unknown component \"agnets\" (valid components: agents, skills, commands, rules, contexts, "
      "hooks, mcp, superpowers, omc, skill-logs)";
  EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\nUsage:\n  tarnwick install [flags]\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + msg + "\n")) << r.err;
  EXPECT_EQ(everything(sb.Home()), std::vector<std::string>{});
}

TEST(Install, ComponentsAndClaudeDirFlags) {
  Sandbox sb;
  const std::string dir = sb.Root() + "/other claude";
  RunResult r = sb.Run({"install", "-c", "COMMANDS", "--component", "mcp", "--claude-dir", dir, "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Installing components: COMMANDS, mcp\n")) << r.out;
  auto l = landing("commands", dir + "/commands");
  for (const auto& [dest, src] : l) EXPECT_EQ(testsupport::ReadFile(dest), testsupport::ReadFile(src)) << dest;
  // Verbose: each file as written and each entry of the result.
  if (!l.empty()) {
    EXPECT_TRUE(base::Contains(r.out, "  wrote " + l[0].first + "\n"));
    EXPECT_TRUE(base::Contains(r.out, "\n  " + l[0].first + "\n"));
  }
  EXPECT_TRUE(base::Contains(r.out, "  " + dir + "/.claude.json (mcp merged)\n")) << r.out;
  // Not the default directory: its servers live beside it.
  EXPECT_TRUE(base::Exists(dir + "/.claude.json"));
  EXPECT_FALSE(base::Exists(sb.Home() + "/.claude.json"));
  EXPECT_FALSE(base::Exists(dir + "/agents"));
  EXPECT_FALSE(base::Exists(dir + "/omc"));
}

TEST(Install, ClaudeConfigDirNamesTheServersFile) {
  Sandbox sb;
  const std::string dir = sb.Root() + "/cfg";
  RunOptions o;
  o.env["CLAUDE_CONFIG_DIR"] = dir;
  RunResult r = sb.Run({"install", "-c", "mcp", "--claude-dir", dir}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readJSON(dir + "/.claude.json")["mcpServers"].is_object());
  auto m = readJSON(dir + "/.tarnwick-manifest.json");
  EXPECT_TRUE(m["files"].is_null());
  EXPECT_EQ(m["mergedMCP"], true);
  EXPECT_EQ(m["mergedHooks"], false);
  EXPECT_TRUE(base::Contains(r.out, "\n✓ Installed 1 files\n")) << r.out;
}

TEST(Install, ChineseTexts) {
  Sandbox sb;
  RunOptions o;
  o.lang = "zh-CN";
  RunResult r = sb.Run({"install", "-c", "contexts", "--dry-run"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(base::Contains(r.out, "Dry run")) << r.out;
  EXPECT_FALSE(base::Contains(r.out, "Installing")) << r.out;
}

}  // namespace
}  // namespace tarnwick
