// The Claude directory is the one Claude Code reads: with CLAUDE_CONFIG_DIR
// set, every command that defaults to ~/.claude uses the directory it names
// instead, and writes nothing under the home directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

std::string canonical(const std::string& p) {
  auto c = base::CanonicalPath(p);
  return c ? *c : p;
}

base::json::ordered_json readJSON(const std::string& path) {
  return base::json::Parse(testsupport::ReadFile(path).value_or("null")).value_or(nullptr);
}

// install, doctor, list --installed and uninstall, one after the other, all
// without --claude-dir: the value of CLAUDE_CONFIG_DIR as given (absolute, or
// relative to the directory the commands run in) names where they work.
TEST(ClaudeConfigDir, InstallDoctorListAndUninstallUseTheDirectoryItNames) {
  struct Case {
    const char* name;
    bool relative;
  } cases[] = {{"absolute", false}, {"relative", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::string cfg = canonical(sb.Work()) + "/claude config";
    RunOptions o;
    o.env["CLAUDE_CONFIG_DIR"] = c.relative ? "claude config" : cfg;
    // A user's own file there stays through install and uninstall.
    testsupport::WriteTree(cfg, {{"CLAUDE.md", "my notes\n"}});

    RunResult in = sb.Run({"install", "--skill-logs"}, o);
    ASSERT_EQ(in.status, 0) << in.err;
    auto manifest = readJSON(cfg + "/.tarnwick-manifest.json");
    ASSERT_TRUE(manifest["files"].is_array()) << in.out;
    const auto files = manifest["files"].get<std::vector<std::string>>();
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_TRUE(base::HasPrefix(f, cfg + "/")) << f;
    // The servers go into the directory's own .claude.json, the hooks into its
    // settings.json and call the scripts installed beside them.
    EXPECT_TRUE(readJSON(cfg + "/.claude.json")["mcpServers"].is_object());
    const std::string settings = testsupport::ReadFile(cfg + "/settings.json").value_or("");
    EXPECT_TRUE(base::Contains(settings, cfg + "/omc")) << settings;
    EXPECT_TRUE(base::Contains(settings, cfg + "/tarnwick/scripts")) << settings;
    EXPECT_EQ(testsupport::TreeEntries(sb.Home()), std::vector<std::string>{});

    // The health check finds the installation; the preflight works there too
    // (its claude check fails: there is no claude here).
    RunResult doc = sb.Run({"doctor", "--check-adversarial=false"}, o);
    EXPECT_EQ(doc.status, 0) << doc.out << doc.err;
    const size_t preflight = doc.out.find("\nGeneration preflight\n");
    ASSERT_NE(preflight, std::string::npos) << doc.out;
    const std::string health = doc.out.substr(0, preflight);
    EXPECT_TRUE(base::Contains(health, "  ✓ Manifest found (installed at ")) << health;
    EXPECT_TRUE(base::Contains(health, "  ✓ Directory exists: " + cfg + "/agents\n")) << health;
    EXPECT_FALSE(base::Contains(health, "✗")) << health;
    EXPECT_TRUE(base::Contains(doc.out, "  ✓ settings.json valid: " + cfg + "/settings.json\n")) << doc.out;
    EXPECT_TRUE(base::Contains(doc.out, "  ✓ loop state directory writable: " + cfg +
                                            "/skills/.doctor-preflight/.claude/loops\n"))
        << doc.out;
    EXPECT_EQ(testsupport::TreeEntries(sb.Home()), std::vector<std::string>{});

    RunResult list = sb.Run({"list", "--installed", "--type", "commands"}, o);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(list.out.starts_with("Scanning " + cfg + "\n")) << list.out;

    RunResult un = sb.Run({"uninstall"}, o);
    EXPECT_EQ(un.status, 0) << un.err;
    EXPECT_TRUE(base::Contains(un.out, "✓ Uninstalled " + std::to_string(files.size()) + " files\n")) << un.out;
    for (const auto& f : files) EXPECT_FALSE(base::Exists(f)) << f;
    EXPECT_FALSE(base::Exists(cfg + "/.tarnwick-manifest.json"));
    EXPECT_EQ(testsupport::ReadFile(cfg + "/CLAUDE.md"), "my notes\n");
    EXPECT_EQ(testsupport::TreeEntries(sb.Home()), std::vector<std::string>{});
  }
}

TEST(ClaudeConfigDir, EmptyIsUnset) {
  Sandbox sb;
  RunOptions o;
  o.env["CLAUDE_CONFIG_DIR"] = "";
  RunResult r = sb.Run({"install", "-c", "contexts", "-c", "mcp"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::IsRegular(sb.Home() + "/.claude/.tarnwick-manifest.json"));
  // Claude Code's default directory keeps its servers beside it.
  EXPECT_TRUE(base::IsRegular(sb.Home() + "/.claude.json"));
  EXPECT_FALSE(base::Exists(sb.Home() + "/.claude/.claude.json"));
}

// generate without --skills-dir creates the skill, and its run log, in the
// skills of the directory CLAUDE_CONFIG_DIR names.
TEST(ClaudeConfigDir, GenerateDefaultsToItsSkills) {
  Sandbox sb;
  const std::string python = testsupport::RealPython();
  ASSERT_FALSE(python.empty());
  const std::string standin = sb.Root() + "/bin/claude";
  testsupport::WriteTree(sb.Root(), {{"bin/claude", "#!/bin/sh\nexec '" + python + "' '" +
                                                        std::string(testsupport::kSourceDir) +
                                                        "/tests/standin/claude' \"$@\"\n"},
                                     {"scenario.json", R"({"rules": [], "default": {"exit": 3}})"}});
  ASSERT_EQ(::chmod(standin.c_str(), 0755), 0);
  const std::string cfg = canonical(sb.Work()) + "/cfg";
  RunOptions o;
  o.env = {{"CLAUDE_CONFIG_DIR", "cfg"}, {"STANDIN_CLAUDE_SCENARIO", sb.Root() + "/scenario.json"}};
  RunResult r = sb.Run({"generate", "demo", "--desc", "a demo", "--claude-bin", standin, "--no-brainstorm-probe",
                        "--no-real-task", "--no-superpowers", "--no-omc", "--skip-verify"},
                       o);
  EXPECT_EQ(r.status, 1) << r.err;  // the stand-in refuses the run
  EXPECT_TRUE(base::Contains(r.out, "\nSkill directory: " + cfg + "/skills/demo\n")) << r.out;
  EXPECT_TRUE(base::IsRegular(cfg + "/skills/demo/SKILL.md"));
  auto logs = base::ReadDirNames(cfg + "/skills/.tarnwick/logs/generate").value_or(std::vector<std::string>{});
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(testsupport::TreeEntries(sb.Home()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick
