#include "base/redact.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_write.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/text.h"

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

TEST(Redactor, SecretNames) {
  for (const char* name : {"SERVICE_API_KEY", "SERVICE_AUTH_TOKEN", "GITHUB_TOKEN", "CLIENT_SECRET",
                           "DB_PASSWORD", "other_api_key", "PROXY_AUTH_TOKEN"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"SERVICE_MODEL", "SERVICE_BASE_URL", "MAX_OUTPUT_TOKENS", "TOKEN",
                           "API_KEY", "SECRET_HOLDER", "SERVICE_CUSTOM_HEADERS", "PASSWORD_FILE", ""}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

TEST(Redactor, MasksTheSecretsOfTheEnvironmentOnly) {
  EnvGuard env;
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  } cases[] = {
      {"TW_REDACT_TEST_API_KEY", "  sk-ant-marker-0001\n", true},  // surrounding blanks are not part of it
      {"TW_REDACT_TEST_AUTH_TOKEN", "marker-token-0002", true},
      {"TW_REDACT_TEST_TOKEN", "marker-token-0003", true},
      {"TW_REDACT_TEST_SECRET", "marker-secret-04", true},
      {"TW_REDACT_TEST_PASSWORD", "hunter2-is-long", true},
      {"TW_REDACT_TEST_SHORT_API_KEY", "sk-short", true},  // exactly eight characters
      {"TW_REDACT_TEST_SHORTER_API_KEY", "sk-shrt", false},  // seven: too short to be a key
      {"TW_REDACT_TEST_MODEL", "sonnet", false},
      {"TW_REDACT_TEST_LONG_MODEL", "glm-4.5-air-long-name", false},
      {"TW_REDACT_TEST_BASE_URL", "https://proxy.example.test/v1", false},
      {"TW_REDACT_TEST_MAX_OUTPUT_TOKENS", "81920000", false},
      {"TW_REDACT_UNRELATED", "plain-visible-value", false},
  };
  std::string text = "start";
  for (const auto& c : cases) {
    env.Set(c.name, c.value);
    text.append(" <").append(TrimSpace(c.value)).append(">");
  }
  const std::string out = Redactor::FromEnvironment().Redact(text);
  for (const auto& c : cases) {
    std::string shown = "<";
    shown.append(TrimSpace(c.value)).append(">");
    EXPECT_EQ(out.find(shown) == std::string::npos, c.secret) << c.name << ": " << out;
  }
  EXPECT_EQ(out.find("<[redacted]>"), 6u) << out;
}

TEST(Redactor, LongerValueWinsAndShortValuesStay) {
  Redactor r;
  r.Add("sk-abc-12");
  r.Add("sk-abc-12345");
  r.Add("sk-abc-12");  // duplicate
  r.Add("1234567");    // too short to be a secret
  r.Add("   ");
  EXPECT_EQ(r.Values(), (std::vector<std::string>{"sk-abc-12345", "sk-abc-12"}));
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"key=sk-abc-12345!", "key=[redacted]!"},
      {"sk-abc-12 sk-abc-12345 sk-abc-1", "[redacted] [redacted] sk-abc-1"},
      {"sk-abc-12sk-abc-12", "[redacted][redacted]"},
      {"exit status 1234567", "exit status 1234567"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
    std::string text = c.in;
    r.RedactInPlace(text);
    EXPECT_EQ(text, c.want) << c.in;
  }
}

TEST(Redactor, SettingsEnvSecrets) {
  auto tmp = TempDir::Create("redact-test-");
  ASSERT_TRUE(tmp.has_value());
  const std::string path = Join(tmp->Path(), "settings.json");
  ASSERT_TRUE(WriteFile(path,
                        R"({"model":"visible-model","Env":{"MY_TOKEN":"tok-secret-1","TIMEOUT":600000,)"
                        R"("MAX_OUTPUT_TOKENS":"8192","SERVICE_MODEL":"claude-visible-model",)"
                        R"("SERVICE_BASE_URL":"https://visible.example.test","NUM_TOKEN":12345678901,)"
                        R"("FLAG":true,"NESTED":{"a":"nested-visible"}}})",
                        0600));
  Redactor r;
  r.AddSettingsFile(path);
  r.AddSettingsFile(Join(tmp->Path(), "missing.json"));  // adds nothing, no failure
  EXPECT_EQ(r.Values(), std::vector<std::string>{"tok-secret-1"});
  EXPECT_EQ(r.Redact("tok-secret-1 600000 8192 true nested-visible claude-visible-model https://visible.example.test"),
            "[redacted] 600000 8192 true nested-visible claude-visible-model https://visible.example.test");

  ASSERT_TRUE(WriteFile(path, "{not json", 0600));
  Redactor broken;
  broken.AddSettingsFile(path);
  EXPECT_TRUE(broken.Values().empty());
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
      // Fewer than kMinCutTail bytes of it: nothing to tell it from text.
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

// A harness or a model may return a key as a member name: names are masked
// like values, at any depth, members keep their places, and names that
// become equal keep the first member's value.
TEST(Redactor, JSONMemberNamesAreMaskedLikeValues) {
  Redactor r;
  r.Add("tok-secret-9");
  r.Add("key-other-77");
  struct Case {
    const char* in;
    const char* out;
    bool renamed;
  };
  const Case cases[] = {
      {R"({"a":"tok-secret-9","b":[1,"x"]})", R"({"a":"[redacted]","b":[1,"x"]})", false},
      {R"({"z":1,"tok-secret-9":2,"a":3})", R"({"z":1,"[redacted]":2,"a":3})", true},
      {R"({"x-tok-secret-9-y":{"tok-secret-9":"tok-secret-9"}})", R"({"x-[redacted]-y":{"[redacted]":"[redacted]"}})",
       true},
      {R"([{"k":[{"tok-secret-9":true}]}])", R"([{"k":[{"[redacted]":true}]}])", true},
      {R"({"tok-secret-9":1,"key-other-77":2,"[redacted]":3,"c":4})", R"({"[redacted]":1,"c":4})", true},
      {R"("tok-secret-9")", R"("[redacted]")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    json::ordered_json v = json::ordered_json::parse(c.in);
    EXPECT_EQ(r.RedactJSON(v).dump(), c.out);
    EXPECT_EQ(r.RedactJSONInPlace(v), c.renamed);
    EXPECT_EQ(v.dump(), c.out);
  }
  // A map keyed in byte order keeps the first name in that order.
  const json::sorted_json sorted = json::sorted_json::parse(R"({"tok-secret-9":1,"key-other-77":2})");
  EXPECT_EQ(r.RedactJSON(sorted).dump(), R"({"[redacted]":2})");
  // Nothing collected: nothing changes.
  json::ordered_json v = json::ordered_json::parse(R"({"tok-secret-9":1})");
  EXPECT_FALSE(Redactor().RedactJSONInPlace(v));
  EXPECT_EQ(v.dump(), R"({"tok-secret-9":1})");
}

// Cutting a text at SafeCut and masking both sides alone hides every value,
// also one that spans the first choice or that the text only begins.
TEST(Redactor, SafeCutSplitsNoValue) {
  Redactor r;
  r.Add("0123456789");  // 10 bytes, the longest
  r.Add("abcdefgh");    // 8 bytes
  struct Case {
    std::string text;
    size_t cut;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"short", 0},
      {"xxxxxxxxxxxxxxxxxxxx", 11},          // 20 bytes: a value begun at 11 could go on
      {"xxxxxxxxx0123456789x", 9},           // the longest value spans 11: cut before it
      {"xxxxxxabcdefghxxxxxx", 6},           // so does the shorter one
      {"xxxxxxxxxxxxxxxxxxx0123456789", 19},  // a whole value at the end stays after the cut
      {"xxx0123456789abcdefghxx", 13},       // 23 bytes: the cut (14) inside abcdefgh moves to its start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t cut = r.SafeCut(c.text);
    EXPECT_EQ(cut, c.cut);
    if (cut == 0) continue;
    const std::string joined = r.Redact(std::string_view(c.text).substr(0, cut)) + "|" +
                               r.Redact(std::string_view(c.text).substr(cut));
    EXPECT_EQ(joined.find("0123456789"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("abcdefgh"), std::string::npos) << joined;
  }
  EXPECT_EQ(Redactor().SafeCut("anything"), 8u);
  // Values overlapping one another back to the start leave no place.
  Redactor periodic;
  periodic.Add("aaaaaaaa");
  EXPECT_EQ(periodic.SafeCut(std::string(40, 'a')), 0u);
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
