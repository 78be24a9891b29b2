#include "base/redact.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/paths.h"
#include "support/env.h"

namespace tarnwick::base {
namespace {

// Sets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProviderEnvNames, TwentyFiveDistinctNames) {
  auto names = ProviderEnvNames();
  EXPECT_EQ(names.size(), 25u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST(Redactor, MasksEveryProviderAndAnthropicVariable) {
  EnvGuard env;
  std::vector<std::string> markers;
  for (const auto& name : ProviderEnvNames()) {
    markers.push_back("marker-" + name + "-value");
    env.Set(name, "  " + markers.back() + "\n");  // surrounding blanks are not part of the secret
  }
  env.Set("ANTHROPIC_CUSTOM_HEADERS", "x-secret-header: abc");
  markers.push_back("x-secret-header: abc");
  env.Set("TW_REDACT_UNRELATED", "plain-visible-value");

  Redactor r = Redactor::FromEnvironment();
  std::string text = "start";
  for (const auto& m : markers) text += " <" + m + ">";
  text += " plain-visible-value";
  std::string out = r.Redact(text);
  for (const auto& m : markers) EXPECT_EQ(out.find(m), std::string::npos) << m;
  EXPECT_NE(out.find("plain-visible-value"), std::string::npos);
  EXPECT_EQ(out.find("<[redacted]>"), 6u) << out;
}

TEST(Redactor, LongerValueWinsAndShortValuesStay) {
  Redactor r;
  r.Add("sk-abc");
  r.Add("sk-abcdef");
  r.Add("sk-abc");  // duplicate
  r.Add("1");       // too short to be a secret
  r.Add("   ");
  r.Add("TRUE");    // a switch value, never a secret
  EXPECT_EQ(r.Values(), (std::vector<std::string>{"sk-abcdef", "sk-abc"}));
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"key=sk-abcdef!", "key=[redacted]!"},
      {"sk-abc sk-abcdef sk-ab", "[redacted] [redacted] sk-ab"},
      {"sk-abcsk-abc", "[redacted][redacted]"},
      {"exit status 1", "exit status 1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
}

TEST(Redactor, SettingsEnvValues) {
  auto tmp = TempDir::Create("redact-test-");
  ASSERT_TRUE(tmp.has_value());
  const std::string path = Join(tmp->Path(), "settings.json");
  ASSERT_TRUE(WriteFile(path,
                        R"({"model":"visible-model","Env":{"MY_TOKEN":"tok-secret-1","TIMEOUT":600000,)"
                        R"("FLAG":true,"NESTED":{"a":"nested-visible"}}})",
                        0600));
  Redactor r;
  r.AddSettingsFile(path);
  r.AddSettingsFile(Join(tmp->Path(), "missing.json"));  // adds nothing, no failure
  EXPECT_EQ(r.Redact("tok-secret-1 600000 true nested-visible visible-model"),
            "[redacted] [redacted] true nested-visible visible-model");

  ASSERT_TRUE(WriteFile(path, "{not json", 0600));
  Redactor broken;
  broken.AddSettingsFile(path);
  EXPECT_TRUE(broken.Values().empty());
}

TEST(Redactor, StandardKnowsTheEnvironmentAndTheHomeSettings) {
  testsupport::ScopedTestHome home;
  EnvGuard env;
  env.Set("ANTHROPIC_API_KEY", "sk-ant-from-environment");
  ASSERT_TRUE(MkdirAll(Join(home.Home(), ".claude"), 0755));
  ASSERT_TRUE(WriteFile(Join(home.Home(), ".claude", "settings.json"),
                        R"({"env":{"PROXY_TOKEN":"tok-from-settings"}})", 0600));
  EXPECT_EQ(Redactor::Standard().Redact("a sk-ant-from-environment b tok-from-settings c"),
            "a [redacted] b [redacted] c");

  // Built anew at each call: a changed file is seen at once.
  ASSERT_TRUE(WriteFile(Join(home.Home(), ".claude", "settings.json"), R"({"env":{}})", 0600));
  EXPECT_EQ(Redactor::Standard().Redact("tok-from-settings"), "tok-from-settings");
}

TEST(Redactor, ACutTextLosesAStartedValueToo) {
  Redactor r;
  r.Add("sk-ant-0123456789");
  struct Case {
    const char* in;
    const char* cut;    // RedactCut
    const char* whole;  // Redact
  } cases[] = {
      {"key sk-ant-0123", "key [redacted]", "key sk-ant-0123"},
      {"key sk-a", "key [redacted]", "key sk-a"},
      // Fewer than kMinLength bytes of it: nothing to tell it from text.
      {"key sk-", "key sk-", "key sk-"},
      {"key sk-ant-0123456789", "key [redacted]", "key [redacted]"},
      {"sk-ant-0123456789 sk-ant-01", "[redacted] [redacted]", "[redacted] sk-ant-01"},
      {"key sk-ant-X", "key sk-ant-X", "key sk-ant-X"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.RedactCut(c.in), c.cut) << c.in;
    EXPECT_EQ(r.Redact(c.in), c.whole) << c.in;
  }
}

TEST(Redactor, ErrorsAndJSONStrings) {
  Redactor r;
  r.Add("tok-secret-9");
  const Error sentinel = Error::Sentinel("deadline");
  Error err = sentinel.Wrap("claude said tok-secret-9");
  Error masked = r.RedactError(err);
  EXPECT_EQ(masked.Message(), "claude said [redacted]: deadline");
  EXPECT_TRUE(Is(masked, sentinel));
  Error plain("nothing to hide");
  EXPECT_EQ(r.RedactError(plain).Cause(), nullptr);

  json::ordered_json doc = {{"tok-secret-9", "x tok-secret-9"},
                            {"list", {"tok-secret-9", 7, true}},
                            {"nested", {{"a", {{"b", "tok-secret-9!"}}}}}};
  EXPECT_EQ(r.RedactStrings(doc).dump(),
            R"({"tok-secret-9":"x [redacted]","list":["[redacted]",7,true],"nested":{"a":{"b":"[redacted]!"}}})");
}

}  // namespace
}  // namespace tarnwick::base
