// Install and uninstall over settings files the merges cannot use as they
// are: members they cannot combine, text that does not parse, and links
// into the user's dotfiles.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "installer/internal.h"
#include "installer/test_support.h"
#include "support/runner.h"
#include "support/tree_snapshot.h"

namespace tarnwick::installer {
namespace {

using testing::FixtureFiles;

class SettingsCases : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    tree = std::make_unique<embed::MemTree>(FixtureFiles());
    // The skill-log step warns without node; no case here is about that.
    vars.Set("PATH", "/usr/bin:/bin");
  }
  Result Installed(const InstallOptions& o) {
    auto r = Install(o, *tree, base::Discard());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : Result{};
  }
  Result Uninstalled(const std::string& dir) {
    auto r = Uninstall(dir, false);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : Result{};
  }
  static bool Lists(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::unique_ptr<embed::MemTree> tree;
};

// A member the merge would have to replace: install (a dry run too) fails
// naming the file and the member, the file keeps its bytes, nothing is
// recorded as merged into it, and uninstall then leaves it as it is.
TEST_F(SettingsCases, AnInstallOverAMemberItCannotCombineFailsAndKeepsTheFile) {
  const std::string settings = base::Join(claude, "settings.json");
  const std::string config = base::Join(home, ".claude.json");
  struct Case {
    bool inConfig;  // .claude.json, else settings.json
    const char* content;
    const char* error;  // the run's error line after "<step>: <path>: "
  } cases[] = {
      {false, R"({"hooks": 5})", R"(member "hooks" is a number, not an object: not merged)"},
      {false, R"({"hooks": {"Stop": "my-stop.sh"}})", R"(member "hooks.Stop" is a string, not a list: not merged)"},
      {false, R"({"hooks": {"SessionStart": {"command": "my-start.sh"}}})",
       R"(member "hooks.SessionStart" is an object, not a list: not merged)"},
      {true, R"({"mcpServers": "x"})", R"(member "mcpServers" is a string, not an object: not merged)"},
      {true, R"({"numStartups": 2, "mcpServers": []})", R"(member "mcpServers" is a list, not an object: not merged)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(base::RemoveAll(claude).has_value());
    (void)base::Remove(config);
    const std::string& path = c.inConfig ? config : settings;
    Write(path, c.content);
    const std::string line = base::Sprintf("%s: %s: %s", c.inConfig ? "mcp" : "omc hooks", path, c.error);

    for (bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "run");
      InstallOptions o;
      o.OMC = true;
      o.DryRun = dry;
      Result r = Installed(o);
      EXPECT_TRUE(r.Failure.has_value());
      EXPECT_TRUE(Lists(r.Errors, line)) << ::testing::PrintToString(r.Errors);
      EXPECT_EQ(Read(path), c.content);
    }
    Manifest m = Recorded();
    EXPECT_EQ(m.OMCMergedHooks, c.inConfig);
    EXPECT_EQ(m.MergedMCP, !c.inConfig);
    EXPECT_EQ(m.HookGroups.empty(), !c.inConfig);

    Result u = Uninstalled(claude);
    EXPECT_FALSE(u.Failure.has_value()) << u.Failure->Message();
    EXPECT_EQ(Read(path), c.content);
    EXPECT_FALSE(base::Exists(base::Join(claude, "omc")));
  }
}

// settings.json does not parse. With no merge of the tool's on record, the
// file runs no hook of the tool's (Claude Code cannot read it either), so
// uninstall removes everything and leaves the file as it is; the next
// uninstall finds nothing. With a merge on record, the scripts its groups
// may run stay until the file can be rewritten.
TEST_F(SettingsCases, AnUnparsableSettingsFileStopsUninstallOnlyWhenAMergeIntoItIsOnRecord) {
  const char* broken[] = {
      "{\"model\": \"opus\" // mine\n}",
      "\xEF\xBB\xBF{\"model\": \"opus\"}",
      "[\"model\", \"opus\"]",
      "{\"model\": \"opus\",}",
  };
  enum Flow {
    OverBroken,   // install with OMC and the skill log over the broken file: its merges fail
    AgentsThen,   // install the agents only, then the file breaks
    MergedThen,   // install with OMC (its groups merged), then the file breaks
    // The same under the record an earlier release wrote, which names the
    // merges by their flags alone (no groups, no directories).
    OlderMergedThen,
  };
  int n = 0;
  for (const char* text : broken) {
    for (Flow flow : {OverBroken, AgentsThen, MergedThen, OlderMergedThen}) {
      SCOPED_TRACE(base::Sprintf("%q, flow %d", text, static_cast<int>(flow)));
      const std::string dir = base::Join(home, base::Sprintf("c%d", n++));
      const std::string settings = base::Join(dir, "settings.json");
      InstallOptions o;
      o.ClaudeDir = dir;
      if (flow == AgentsThen) o.Components = {"agents"};
      else o.OMC = true;
      o.SkillLogs = flow == OverBroken;
      Write(settings, flow == OverBroken ? text : R"({"model": "opus"})");
      Result r = Installed(o);
      ASSERT_TRUE(base::Exists(base::Join(dir, kManifestName)));
      EXPECT_EQ(r.Failure.has_value(), flow == OverBroken);
      if (flow == OlderMergedThen) {
        auto earlier = ReadManifest(dir);
        ASSERT_TRUE(earlier.has_value());
        std::string files;
        for (const auto& f : earlier->Files) files += (files.empty() ? "\"" : ", \"") + f + "\"";
        Write(base::Join(dir, kManifestName),
              "{\"installedAt\": \"x\", \"version\": \"hrd-embedded\", \"files\": [" + files +
                  "], \"mergedHooks\": false, \"mergedMCP\": true, \"omcInstalled\": true, \"omcMergedHooks\": true}");
      }
      if (flow != OverBroken) Write(settings, text);
      const std::string script = base::Join(dir, "omc/scripts/run.cjs");

      Result u = Uninstalled(dir);
      EXPECT_EQ(Read(settings), text);
      if (flow == MergedThen || flow == OlderMergedThen) {
        ASSERT_TRUE(u.Failure.has_value());
        EXPECT_TRUE(base::HasPrefix(u.Failure->Message(),
                                    "settings.json cannot be rewritten, so the scripts its hooks run were kept: "))
            << u.Failure->Message();
        EXPECT_TRUE(base::Exists(script));
        if (flow == MergedThen) {
          EXPECT_FALSE(base::Exists(base::Join(dir, "agents/planner.md")));
        }
        continue;
      }
      EXPECT_FALSE(u.Failure.has_value()) << u.Failure->Message();
      EXPECT_EQ(u.Errors, std::vector<std::string>{});
      EXPECT_TRUE(Lists(u.Installed, "removed: " + base::Join(dir, "agents/planner.md")));
      EXPECT_EQ(Lists(u.Installed, "removed: " + script), flow == OverBroken);
      // MCP servers stay, as uninstall leaves them.
      std::vector<std::string> left = Names(dir);
      std::erase(left, ".claude.json");
      EXPECT_EQ(left, std::vector<std::string>{"settings.json"});

      auto again = Uninstall(dir, false);
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(base::HasPrefix(again.error().Message(), "no manifest found")) << again.error().Message();
      EXPECT_EQ(Read(settings), text);
    }
  }
}

// A killed rewrite of a linked settings.json (or .claude.json) leaves its
// temporary file where the link leads, named after the target there. The
// next install or uninstall removes those of writers that are gone, and
// nothing else in the user's directory.
TEST_F(SettingsCases, StaleTempFilesBesideALinkedSettingsFilesTargetAreSwept) {
  const std::string dots = base::Join(home, "dots/cfg");
  Write(base::Join(dots, "claude-settings.json"), R"({"model": "opus"})");
  Write(base::Join(dots, "claude.json"), R"({"numStartups": 1})");
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  // Relative links, as dotfile managers make them; the second goes through
  // a linked directory and then "..", which leads elsewhere than the same
  // text cleaned.
  ASSERT_EQ(::symlink("../dots/cfg/claude-settings.json", base::Join(claude, "settings.json").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(base::Join(home, "dots/sub"), 0755).has_value());
  ASSERT_EQ(::symlink("dots/sub", base::Join(home, "dotlink").c_str()), 0);
  ASSERT_EQ(::symlink("dotlink/../cfg/claude.json", base::Join(home, ".claude.json").c_str()), 0);

  const std::string dead = std::to_string(testsupport::DeadPid());
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      base::Join(dots, "claude-settings.json.tmp-" + dead + "-abcdef012345"),
      base::Join(dots, "claude.json.tmp-" + dead + "-0123456789ab"),
  };
  const std::vector<std::string> kept = {
      // Another name's temporary file: not a write of the linked file.
      base::Join(dots, "settings.json.tmp-" + dead + "-abcdef012345"),
      base::Join(dots, ".claude.json.tmp-" + dead + "-abcdef012345"),
      // A rewrite still going (this process stands for its writer).
      base::Join(dots, "claude-settings.json.tmp-" + live + "-abcdef012345"),
      base::Join(dots, "claude-settings.json.tmp-notapid"),
      base::Join(dots, "claude-settings.json.bak"),
  };
  auto plant = [&] {
    for (const auto& p : stale) Write(p, "{");
    for (const auto& p : kept) Write(p, "{\"mine\": true}");
  };
  auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    for (const auto& p : stale) EXPECT_FALSE(base::Exists(p)) << p;
    for (const auto& p : kept) EXPECT_EQ(Read(p), "{\"mine\": true}") << p;
  };

  plant();
  InstallOptions o;
  o.DryRun = true;
  Installed(o);  // a dry run removes nothing
  for (const auto& p : stale) EXPECT_TRUE(base::Exists(p)) << p;
  o.DryRun = false;
  Result r = Installed(o);
  EXPECT_FALSE(r.Failure.has_value()) << r.Failure->Message();
  check("install");
  // The servers went where the link leads, and the link stays.
  EXPECT_TRUE(base::IsSymlink(base::Join(home, ".claude.json")));
  EXPECT_EQ(ReadJSON(base::Join(dots, "claude.json"))["mcpServers"].size(), 3u);

  plant();
  Result u = Uninstalled(claude);
  EXPECT_FALSE(u.Failure.has_value()) << u.Failure->Message();
  check("uninstall");
}

// settings.json is the user's link into their dotfiles, re-pointed between
// install and uninstall: the groups the merges added come out of the file
// they landed in and of the one the name leads to now, so that neither is
// left calling a script uninstall removed.
TEST_F(SettingsCases, ARepointedSettingsLinkKeepsNoGroupOfTheToolsInEitherFile) {
  struct Case {
    const char* name;
    bool copied;  // the new target is a copy of the first (groups and all), else the user's own
  };
  for (const Case c : {Case{"re-pointed to a copy", true}, Case{"re-pointed to another file of theirs", false}}) {
    SCOPED_TRACE(c.name);
    const std::string dot = base::Join(home, "dotfiles");
    const std::string first = base::Join(dot, "settings-a.json"), second = base::Join(dot, "settings-b.json");
    const std::string link = base::Join(claude, "settings.json");
    Write(first, R"({"model": "opus"})");
    ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
    ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
    InstallOptions o;
    o.OMC = true;
    auto in = Installed(o);
    ASSERT_FALSE(in.Failure.has_value()) << in.Failure->Message();
    ASSERT_TRUE(base::Contains(Read(first), "run.cjs")) << Read(first);
    Write(second, c.copied ? Read(first) : std::string(R"({"model": "sonnet"})"));
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(second.c_str(), link.c_str()), 0);
    auto out = Uninstalled(claude);
    EXPECT_FALSE(out.Failure.has_value()) << out.Failure->Message();
    for (const auto& f : {first, second}) {
      EXPECT_FALSE(base::Contains(Read(f), "run.cjs")) << f << ": " << Read(f);
      EXPECT_EQ(testsupport::HookScriptsMissing(f, claude), std::vector<std::string>{}) << f;
    }
    EXPECT_TRUE(base::Contains(Read(first), "opus"));
    EXPECT_TRUE(base::IsSymlink(link));
    EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
    for (const auto& n : Names(home)) ASSERT_TRUE(base::RemoveAll(base::Join(home, n)).has_value());
  }
}

}  // namespace
}  // namespace tarnwick::installer
