/*
 * Checks which authentication arguments a claude run gets for a given settings file and process
 * environment. A table of cases writes a settings text into a fresh temporary directory, sets the
 * process keys and compares the whole argument list. The later tests cover the empty path and the
 * lookup of the default settings file through HOME and CLAUDE_CONFIG_DIR. The process environment
 * is state shared by all of them, so the key variables are set through a scope object that puts
 * the old values back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/tempdir.h"
#include "claudecli/claudecli.h"
#include "support/scoped_env.h"

namespace tarnwick::claudecli {
namespace {

// Sets the two process key variables for one case and restores them after.
class KeyEnv {
 public:
  // An absent value unsets the variable instead of leaving it alone, so a key exported in the
  // shell that runs the tests cannot change a result.
  KeyEnv(std::optional<std::string> apiKey, std::optional<std::string> authToken) {
    set("ANTHROPIC_API_KEY", apiKey, 0);
    set("ANTHROPIC_AUTH_TOKEN", authToken, 1);
  }
  ~KeyEnv() {
    restore("ANTHROPIC_API_KEY", 0);
    restore("ANTHROPIC_AUTH_TOKEN", 1);
  }

 private:
  void set(const char* name, const std::optional<std::string>& v, int i) {
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may not stay valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) saved_[i] = old;
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  void restore(const char* name, int i) {
    if (saved_[i]) {
      ::setenv(name, saved_[i]->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Slot 0 belongs to the API key and slot 1 to the auth token, in the constructor and the
  // destructor alike; nullopt means the variable was not set.
  std::optional<std::string> saved_[2];
};

struct AuthCase {
  const char* name;
  std::optional<std::string> settings;  // nullopt: no file
  std::optional<std::string> processKey;
  std::vector<std::string> want;  // "P" stands for the settings path
};

TEST(NonInteractiveAuthArgs, DecidesFromSettingsAndProcessKey) {
  // With a process key, {"model":"opus"} is worth passing on and gives --bare plus --settings,
  // while {"permissions":{}} gives --bare alone. An env that is not an object rejects the whole
  // file, so the apiKeyHelper beside it does not count either.
  const std::vector<AuthCase> cases = {
      {"nothing anywhere", std::nullopt, std::nullopt, {}},
      {"model and base URL but no key", R"({"model":"m","env":{"ANTHROPIC_BASE_URL":"u"}})",
       std::nullopt, {}},
      {"blank process key", std::nullopt, "   ", {}},
      {"key in settings env", R"({"env":{"ANTHROPIC_API_KEY":"k"}})", std::nullopt,
       {"--bare", "--settings", "P"}},
      {"key name matched without letter case", R"({"ENV":{"anthropic_auth_token":"t"}})",
       std::nullopt, {"--bare", "--settings", "P"}},
      {"process key, no settings file", std::nullopt, "k", {"--bare"}},
      {"process key and settings with model only", R"({"model":"opus"})", "k",
       {"--bare", "--settings", "P"}},
      {"process key and settings with permissions only", R"({"permissions":{}})", "k", {"--bare"}},
      {"apiKeyHelper only", R"({"apiKeyHelper":"/bin/helper"})", std::nullopt,
       {"--bare", "--settings", "P"}},
      {"blank apiKeyHelper", R"({"apiKeyHelper":"  "})", std::nullopt, {}},
      {"invalid JSON with a process key", R"({"env":)", "k", {"--bare"}},
      {"env not an object, process key", R"({"env":[1],"model":"m"})", "k", {"--bare"}},
      {"env not an object, no process key", R"({"env":"x","apiKeyHelper":"h"})", std::nullopt, {}},
      {"number 0 counts as configured", R"({"env":{"ANTHROPIC_AUTH_TOKEN":0}})", std::nullopt,
       {"--bare", "--settings", "P"}},
      {"null is not configured", R"({"env":{"ANTHROPIC_AUTH_TOKEN":null}})", std::nullopt, {}},
      {"blank key values in env", R"({"env":{"ANTHROPIC_API_KEY":" ","ANTHROPIC_AUTH_TOKEN":""}})",
       std::nullopt, {}},
      {"process key and useful env entry", R"({"env":{"API_TIMEOUT_MS":"1000"}})", "k",
       {"--bare", "--settings", "P"}},
      {"not an object at all", R"([1,2])", "k", {"--bare"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = base::TempDir::Create("auth-test-");
    ASSERT_TRUE(dir);
    std::string path = dir->Path() + "/settings.json";
    // Without a settings text the path still goes to the call but names a file that does not
    // exist.
    if (c.settings) {
      ASSERT_TRUE(base::WriteFile(path, *c.settings, 0600));
    }
    // Declared inside the loop, so each case starts from the restored environment. The auth token
    // stays unset, which leaves the case's processKey as the only process key.
    KeyEnv env(c.processKey, std::nullopt);
    std::vector<std::string> want;
    // The path differs for each case, so the table holds "P" and the real path is filled in here.
    for (const auto& w : c.want) want.push_back(w == "P" ? path : w);
    EXPECT_EQ(NonInteractiveAuthArgsForSettings(path), want);
  }
}

// The token alone counts as a process key and gives --bare; an empty path never adds --settings.
TEST(NonInteractiveAuthArgs, EmptyPathReadsAsAbsent) {
  KeyEnv env(std::nullopt, "token");
  EXPECT_EQ(NonInteractiveAuthArgsForSettings(""), std::vector<std::string>{"--bare"});
}

TEST(NonInteractiveAuthArgs, ReadsSettingsUnderHome) {
  // CLAUDE_CONFIG_DIR is cleared so that the settings are looked up under HOME.
  testsupport::ScopedEnv noConfigDir("CLAUDE_CONFIG_DIR", std::nullopt);
  auto home = base::TempDir::Create("auth-home-");
  ASSERT_TRUE(home);
  ASSERT_TRUE(base::MkdirAll(home->Path() + "/.claude", 0700));
  std::string path = home->Path() + "/.claude/settings.json";
  ASSERT_TRUE(base::WriteFile(path, R"({"env":{"ANTHROPIC_API_KEY":"k"}})", 0600));
  std::optional<std::string> oldHome;
  if (const char* h = std::getenv("HOME")) oldHome = h;
  ::setenv("HOME", home->Path().c_str(), 1);
  KeyEnv env(std::nullopt, std::nullopt);
  auto args = NonInteractiveAuthArgs();
  ::setenv("HOME", "", 1);
  // With an empty HOME and no process key there is no key to find, so the result is the empty list
  // and not an error.
  auto unknownHome = NonInteractiveAuthArgs();
  if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
  EXPECT_EQ(args, (std::vector<std::string>{"--bare", "--settings", path}));
  EXPECT_TRUE(unknownHome.empty());
}

TEST(NonInteractiveAuthArgs, ReadsTheSettingsOfTheDirectoryClaudeConfigDirNames) {
  auto dir = base::TempDir::Create("auth-config-");
  ASSERT_TRUE(dir);
  std::string path = dir->Path() + "/settings.json";
  ASSERT_TRUE(base::WriteFile(path, R"({"env":{"ANTHROPIC_API_KEY":"k"}})", 0600));
  KeyEnv env(std::nullopt, std::nullopt);
  // HOME points to a directory that was never created, so the expected path can only come from
  // CLAUDE_CONFIG_DIR.
  testsupport::ScopedEnv vars({{"HOME", dir->Path() + "/no-home"}, {"CLAUDE_CONFIG_DIR", dir->Path()}});
  EXPECT_EQ(NonInteractiveAuthArgs(), (std::vector<std::string>{"--bare", "--settings", path}));
}

}  // namespace
}  // namespace tarnwick::claudecli
