// Checks against the real Claude Code that the evaluator's print run is a
// form it accepts: "-p", "--dangerously-skip-permissions", "--tools" and an
// empty list, the prompt on standard input. Without a login the program gets
// past its option parsing to the login check, so the call fails with
// "Not logged in" and never with an option error.
//
// Claude Code comes from the npm registry (support/claude_code.h); the test
// is skipped, with the reason, only when the registry cannot be reached.
// `claude` itself runs without network.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/text.h"
#include "evaluator/internal.h"
#include "support/claude_code.h"
#include "support/env.h"

namespace tarnwick {
namespace {

TEST(ClaudeCode, AcceptsTheEvaluatorsPrintRun) {
  testsupport::ScopedTestHome env("en");
  auto cc = testsupport::RealClaudeCode(env.Root());
  if (!cc.Failure.empty()) FAIL() << cc.Failure;
  if (cc.Binary.empty()) GTEST_SKIP() << cc.SkipReason;
  std::cout << "Claude Code " << cc.Version << "\n";

  // As root Claude Code refuses --dangerously-skip-permissions outside a sandbox.
  testsupport::ScopedEnv sandbox("IS_SANDBOX", "1");
  testsupport::ScopedEnv noUpdate("DISABLE_AUTOUPDATER", "1");
  testsupport::ScopedEnv noKey("ANTHROPIC_API_KEY", std::nullopt);
  testsupport::ScopedEnv noToken("ANTHROPIC_AUTH_TOKEN", std::nullopt);
  testsupport::ScopedEnv noConfig("CLAUDE_CONFIG_DIR", std::nullopt);
  const std::string launcher = base::Join(env.Root(), "claude-offline");
  ASSERT_TRUE(base::WriteFile(launcher, "#!/bin/sh\nexec unshare -n '" + cc.Binary + "' \"$@\"\n", 0755));
  const std::string skill = base::Join(env.Root(), "demo");
  ASSERT_TRUE(base::MkdirAll(skill, 0755));

  auto echo = std::make_shared<base::BufferWriter>();
  evaluator::cliInvoker inv(launcher, echo);
  auto answer = inv.Invoke(base::Context(), evaluator::ClaudeRequest{"Reply with OK.", skill, base::Seconds(120)});
  const std::string response =
      base::ReadFile(base::Join(skill, ".adversarial/response.txt")).value_or("<no response file>");
  const std::string seen = (answer ? *answer : answer.error().Message()) + "\n" + response + "\n" + echo->str();
  ASSERT_FALSE(answer) << "a run without a login cannot succeed: " << seen;
  EXPECT_TRUE(base::Contains(seen, "Not logged in")) << seen;
  EXPECT_EQ(answer.error().Message().rfind("claude invocation failed: exit status 1", 0), 0u) << seen;
  EXPECT_FALSE(base::Contains(base::ToLowerASCII(seen), "unknown option")) << seen;
  EXPECT_TRUE(base::Contains(echo->str(), "[evaluator]")) << seen;
}

}  // namespace
}  // namespace tarnwick
