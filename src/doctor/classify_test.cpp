/*
 * Feeds sample error texts to ClassifyClaudeError and checks the kind it assigns, chiefly for
 * texts that match the markers of several kinds, where the order of the tests decides.
 */
#include <string>

#include <gtest/gtest.h>

#include "doctor/doctor.h"

namespace tarnwick::doctor {
namespace {

TEST(ClassifyClaudeError, MarkerOrderDecides) {
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {
      {"", "none"},
      {" \n\t", "none"},
      {"503 Service Unavailable", "transient"},
      {"context deadline exceeded: signal: killed", "transient"},
      {"Request TIMEOUT while reading JSON", "transient"},  // transient wins over config
      {"timeout, then unauthorized", "transient"},          // transient wins over auth
      {"fetch failed", "transient"},
      {"Invalid API Key · Fix external API key", "auth"},
      {"Not logged in · Please run /login", "auth"},
      {"open /x/settings.json: permission denied", "auth"},  // auth wins over config
      {"parse settings.json: unexpected end of JSON input", "config"},
      {"hook failed: $CLAUDE_PLUGIN_ROOT/x not found", "config"},
      {"exit status 1", "runtime"},
      {"find claude binary \"claude\": executable file not found in $PATH", "runtime"},
  };
  for (const auto& c : cases) {
    ErrorClassification got = ClassifyClaudeError(c.text);
    EXPECT_EQ(got.Kind, c.kind) << c.text;
    // Advice is absent exactly when there is no error. The conversion to std::string makes the
    // comparison look at the characters; two plain pointers would be compared by address.
    EXPECT_EQ(got.Suggestion.empty(), std::string(c.kind) == "none") << c.text;
  }
  EXPECT_EQ(ClassifyClaudeError("unauthorized").Suggestion,
            "检查 Claude 登录态、ANTHROPIC_API_KEY、apiKeyHelper 或 ~/.claude/settings.json 认证配置。");
  // The bare word "json" is enough for the config kind, provided no transient or authentication
  // marker occurs in the text.
  EXPECT_EQ(ClassifyClaudeError("bad json").Suggestion, "检查 ~/.claude/settings.json、hooks 和 OMC hook 路径是否有效。");
}

}  // namespace
}  // namespace tarnwick::doctor
