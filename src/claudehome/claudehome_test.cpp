#include "claudehome/claudehome.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/tempdir.h"
#include "support/env.h"
#include "support/scoped_env.h"

namespace tarnwick::claudehome {
namespace {

// Runs in dir and comes back to the directory it started in.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    auto wd = base::Getwd();
    EXPECT_TRUE(wd.has_value());
    if (wd) before_ = *wd;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedChdir() { EXPECT_EQ(::chdir(before_.c_str()), 0) << before_; }

 private:
  std::string before_;
};

TEST(ClaudeHome, ClaudeDirIsTheOneClaudeCodeReads) {
  auto t = base::TempDir::Create("tw-claude-dir-");
  ASSERT_TRUE(t.has_value());
  auto canonical = base::CanonicalPath(t->Path());
  ASSERT_TRUE(canonical.has_value());
  const std::string root = *canonical;
  ScopedChdir in(root);
  struct Case {
    const char* given;
    std::optional<std::string> home;       // nullopt: unset
    std::optional<std::string> configDir;  // nullopt: unset
    std::string want;
    bool configDirSet;
  } cases[] = {
      {"", "/home/u", std::nullopt, "/home/u/.claude", false},
      {"", "/home/u", "", "/home/u/.claude", false},
      {"", "/home/u", "/srv/claude cfg", "/srv/claude cfg", true},
      {"", "/home/u", "/srv/cfg/", "/srv/cfg", true},
      // A relative value is pinned to the directory it was given in.
      {"", "/home/u", "cfg/../rel", root + "/rel", true},
      {"", std::nullopt, "/srv/cfg", "/srv/cfg", true},
      {"", std::nullopt, std::nullopt, "", false},
      {"", "", "", "", false},
      // A directory given on the command line wins, as given.
      {"flag dir", "/home/u", "/srv/cfg", "flag dir", true},
      {"/given", std::nullopt, std::nullopt, "/given", false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env({{"HOME", c.home}, {"CLAUDE_CONFIG_DIR", c.configDir}});
    EXPECT_EQ(ClaudeDir(c.given), c.want) << c.given << " " << c.home.value_or("(unset)") << " "
                                          << c.configDir.value_or("(unset)");
    EXPECT_EQ(ClaudeConfigDirSet(), c.configDirSet) << c.configDir.value_or("(unset)");
  }
}

// The provider variables that hold keys or tokens are secrets to the
// redactor; their base URLs and models are not, and stay readable.
TEST(ClaudeHome, ProviderVariablesAreDistinctAndOnlyTheirKeysAreSecrets) {
  auto names = ProviderEnvNames();
  EXPECT_EQ(names.size(), 25u);
  std::vector<std::string> secrets;
  for (const auto& name : names) {
    if (base::IsSecretName(name)) secrets.push_back(name);
  }
  EXPECT_EQ(secrets, (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "DEEPSEEK_API_KEY",
                                               "DEEPSEEK_AUTH_TOKEN", "GLM_API_KEY", "GLM_AUTH_TOKEN",
                                               "BIGMODEL_API_KEY", "ZHIPUAI_API_KEY", "ZHIPU_API_KEY"}));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // Other variables claude reads that hold no credential.
  for (const char* name : {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CONFIG_DIR"}) {
    EXPECT_FALSE(base::IsSecretName(name)) << name;
  }
}

TEST(ClaudeHome, TheRunLockLiesInTheToolsOwnDirectory) {
  EXPECT_EQ(ToolDir("/home/u/.claude"), "/home/u/.claude/tarnwick");
  EXPECT_EQ(InstallLockPath("/home/u/.claude/"), "/home/u/.claude/tarnwick/install.lock");
  EXPECT_EQ(InstallLockPath("rel"), "rel/tarnwick/install.lock");
}

TEST(ClaudeHome, MCPFileFollowsWhereClaudeCodeReadsIt) {
  testsupport::ScopedTestHome t;
  const std::string home = t.Home(), claude = base::Join(home, ".claude"), other = base::Join(home, "cfg");
  struct Case {
    std::optional<std::string> configDir;  // CLAUDE_CONFIG_DIR, nullopt: unset
    std::string dir;
    std::string want;
  } cases[] = {
      {std::nullopt, claude, base::Join(home, ".claude.json")},
      {std::nullopt, other, base::Join(other, ".claude.json")},
      {"", claude, base::Join(home, ".claude.json")},
      {other, other, base::Join(other, ".claude.json")},
      {claude, claude, base::Join(claude, ".claude.json")},
      // With the variable naming another directory, Claude Code reads neither
      // <home>/.claude nor <home>/.claude.json: the directory keeps its own.
      {other, claude, base::Join(claude, ".claude.json")},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv vars("CLAUDE_CONFIG_DIR", c.configDir);
    EXPECT_EQ(MCPConfigPath(c.dir), c.want) << c.configDir.value_or("(unset)") << " " << c.dir;
  }
}

TEST(ClaudeHome, StandardRedactorKnowsTheEnvironmentAndEverySettingsFileClaudeMayRead) {
  testsupport::ScopedTestHome home;
  testsupport::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-from-environment");
  // One secret in each place: ~/.claude, a directory given with --claude-dir,
  // and one named by CLAUDE_CONFIG_DIR.
  const std::string dotClaude = base::Join(home.Home(), ".claude");
  const std::string other = base::Join(home.Home(), "other-claude");
  const std::string configured = base::Join(home.Root(), "config dir");
  for (const auto& [dir, entry] : {std::pair{dotClaude, R"("PROXY_TOKEN":"tok-from-home-dir")"},
                                   std::pair{other, R"("OTHER_AUTH_TOKEN":"tok-from-other-dir")"},
                                   std::pair{configured, R"("CFG_API_KEY":"tok-from-config-dir")"}}) {
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    ASSERT_TRUE(base::WriteFile(base::Join(dir, "settings.json"), std::string(R"({"env":{)") + entry + "}}", 0600));
  }
  const std::string text = "a sk-ant-from-environment b tok-from-home-dir c tok-from-other-dir d tok-from-config-dir";
  auto shown = [&](bool home, bool other, bool config) {
    return std::string("a [redacted] b ") + (home ? "[redacted]" : "tok-from-home-dir") + " c " +
           (other ? "[redacted]" : "tok-from-other-dir") + " d " + (config ? "[redacted]" : "tok-from-config-dir");
  };

  {
    ScopedChdir in(home.Root());
    struct Case {
      std::optional<std::string> configDir;  // CLAUDE_CONFIG_DIR; nullopt: unset
      std::string inUse;                     // --claude-dir; "" when none
      bool home, other, config;              // whose secrets are masked
    } cases[] = {
        {std::nullopt, "", true, false, false},
        {"", "", true, false, false},
        // claude reads its own settings beside the ones it is handed.
        {std::nullopt, other, true, true, false},
        {std::nullopt, dotClaude, true, false, false},
        {configured, "", false, false, true},
        {"config dir", "", false, false, true},  // relative to the current directory
        {configured, other, false, true, true},
        {configured, configured, false, false, true},
    };
    for (const auto& c : cases) {
      testsupport::ScopedEnv vars("CLAUDE_CONFIG_DIR", c.configDir);
      const std::string what = c.configDir.value_or("(unset)") + " / " + c.inUse;
      EXPECT_EQ(StandardRedactor(c.inUse).Redact(text), shown(c.home, c.other, c.config)) << what;
      // A command given a Claude directory makes it the one StandardRedactor() reads.
      SetClaudeDirInUse(c.inUse);
      EXPECT_EQ(StandardRedactor().Redact(text), shown(c.home, c.other, c.config)) << what;
      SetClaudeDirInUse("");
    }
  }

  // Built anew at each call: a changed file is seen at once.
  ASSERT_TRUE(base::WriteFile(base::Join(dotClaude, "settings.json"), R"({"env":{}})", 0600));
  EXPECT_EQ(StandardRedactor().Redact("tok-from-home-dir"), "tok-from-home-dir");
}

// claude reads <dir>/.claude/settings.json and settings.local.json of the
// directory it runs in; once the tool is to run it there, the secrets of both
// are masked, and only the env secrets of those two files.
TEST(ClaudeHome, TheProjectSettingsOfEachWorkDirAreMaskedFromThenOn) {
  testsupport::ScopedTestHome home;
  auto root = base::CanonicalPath(home.Root());  // as the current directory names it
  ASSERT_TRUE(root.has_value());
  const std::string project = base::Join(*root, "project"), skill = base::Join(*root, "skill dir");
  for (const auto& [file, entry] :
       {std::pair{base::Join(project, ".claude/settings.json"), R"("PROJECT_TOKEN":"tok-project-shared")"},
        std::pair{base::Join(project, ".claude/settings.local.json"), R"("LOCAL_API_KEY":"tok-project-local")"},
        std::pair{base::Join(project, "settings.json"), R"("STRAY_TOKEN":"tok-not-read-by-claude")"},
        std::pair{base::Join(skill, ".claude/settings.local.json"), R"("SKILL_SECRET":"tok-skill-local")"}}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(file), 0755));
    ASSERT_TRUE(base::WriteFile(file, std::string(R"({"model":"visible-model","env":{)") + entry + "}}", 0600));
  }
  EXPECT_EQ(ProjectSettingsFiles(project), (std::vector<std::string>{base::Join(project, ".claude/settings.json"),
                                                                     base::Join(project, ".claude/settings.local.json")}));
  const std::string text = "tok-project-shared tok-project-local tok-skill-local tok-not-read-by-claude visible-model";
  EXPECT_EQ(StandardRedactor().Redact(text), text);  // no directory yet

  {
    // A relative directory (the empty one included) is taken from the current one.
    ScopedChdir in(*root);
    AddWorkDir("project");
  }
  EXPECT_EQ(StandardRedactor().Redact(text), "[redacted] [redacted] tok-skill-local tok-not-read-by-claude visible-model");
  {
    ScopedChdir in(skill);
    AddWorkDir("");
  }
  AddWorkDir(project);  // kept once
  EXPECT_EQ(StandardRedactor().Redact(text), "[redacted] [redacted] [redacted] tok-not-read-by-claude visible-model");
  const auto dirs = WorkDirs();
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), project), 1) << dirs.size();
}

}  // namespace
}  // namespace tarnwick::claudehome
