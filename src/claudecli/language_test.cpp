/*
 * Checks the shape of both language blocks, the choice between them, and how a prompt is joined to
 * its block and masked. Each test pins the language or works in its own home and environment,
 * because the code under test reads these at every call. Expected prompts are built from the block
 * that LanguageInstruction returns, so only the shape test depends on its wording.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/text.h"
#include "claudecli/claudecli.h"
#include "support/env.h"

namespace tarnwick::claudecli {
namespace {

// Pins the response language through TARNWICK_LANG for one test.
class PinLang {
 public:
  // TARNWICK_LANG comes before the locale variables in the detection, so setting it alone decides
  // the language whatever LANG or LC_ALL say.
  explicit PinLang(const char* lang) {
    if (const char* old = std::getenv("TARNWICK_LANG")) saved_ = old;
    ::setenv("TARNWICK_LANG", lang, 1);
  }
  // Tells an unset variable from an empty one, so later tests see the environment as it was.
  ~PinLang() {
    if (saved_) {
      ::setenv("TARNWICK_LANG", saved_->c_str(), 1);
    } else {
      ::unsetenv("TARNWICK_LANG");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LanguageInstruction, BlocksHaveTheFixedShape) {
  struct Case {
    const char* lang;
    const char* heading;
    // The number of "- " lines, which differs between the languages.
    size_t rules;
    const char* exampleKeys;
  };
  const Case cases[] = {
      {"en", "Response language for this Claude invocation: English.", 5,
       "such as summary, next_action, findings, assumptions, open_questions, recommendations, "
       "expected, and actual"},
      {"zh-CN", "本次 Claude 调用的输出语言：简体中文。", 6,
       "summary、next_action、findings、assumptions、open_questions、recommendations、expected、"
       "actual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    PinLang pin(c.lang);
    std::string block = LanguageInstruction();
    auto lines = base::Split(block, "\n");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "<LANGUAGE_INSTRUCTION>");
    EXPECT_EQ(lines[1], c.heading);
    EXPECT_EQ(lines.back(), "</LANGUAGE_INSTRUCTION>");
    // The 3 are the two tags and the heading: 5 English rules make 8 lines, 6 Chinese rules make
    // 9. A rule added to a block needs its count raised in the table.
    EXPECT_EQ(lines.size(), c.rules + 3);
    // Runs over the rules only, from the line after the heading to the one before the closing tag.
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(base::HasPrefix(lines[i], "- ")) << lines[i];
    }
    EXPECT_NE(block.find(c.exampleKeys), std::string::npos);
    EXPECT_FALSE(base::HasSuffix(block, "\n"));
  }
}

TEST(LanguageInstruction, FollowsTheResponseLanguageAtEveryCall) {
  std::string en, zh;
  {
    // A locale name with region and encoding still counts as English through its "en_" start; "fr"
    // below is usable but not English and so gives Chinese.
    PinLang pin("en_GB.UTF-8");
    en = LanguageInstruction();
  }
  {
    PinLang pin("fr");
    zh = LanguageInstruction();
  }
  EXPECT_NE(en.find("English."), std::string::npos);
  EXPECT_NE(zh.find("简体中文"), std::string::npos);
}

// Blank prompts give the bare block. Otherwise only the outer white space goes: the blank line
// inside "a\n\nb  " stays.
TEST(WithLanguageInstruction, TrimsThePromptAndSeparatesWithOneBlankLine) {
  PinLang pin("en");
  std::string block = LanguageInstruction();
  EXPECT_EQ(WithLanguageInstruction(" \n\t\n "), block);
  EXPECT_EQ(WithLanguageInstruction(""), block);
  EXPECT_EQ(WithLanguageInstruction("\nword\n"), block + "\n\nword");
  EXPECT_EQ(WithLanguageInstruction("a\n\nb  "), block + "\n\na\n\nb");
}

// The prompt's masking hides keys only: a settings number, the model's name
// and a URL reach claude as the caller wrote them.
TEST(WithLanguageInstruction, MasksKeysAndNothingElse) {
  testsupport::ScopedTestHome home;
  // One key comes from the environment and the other from the settings file below, so the masking
  // has to draw on both sources.
  testsupport::ScopedEnv env{{"ANTHROPIC_MODEL", "sonnet"},
                             {"ANTHROPIC_BASE_URL", "https://proxy.example.test"},
                             {"ANTHROPIC_AUTH_TOKEN", "tok-prompt-secret-42"}};
  ASSERT_TRUE(base::MkdirAll(base::Join(home.Home(), ".claude"), 0755));
  ASSERT_TRUE(base::WriteFile(base::Join(home.Home(), ".claude", "settings.json"),
                              R"({"env":{"CLAUDE_CODE_MAX_OUTPUT_TOKENS":"8192","API_TIMEOUT_MS":"600000",)"
                              R"("PROXY_API_KEY":"sk-settings-key-0042"}})",
                              0600));
  const std::string block = LanguageInstruction();
  // 8192, sonnet and the URL are also configured values here, yet they have to come through
  // unchanged since they are not keys.
  const std::string goal = "Raise the buffer from 4096 to 8192 bytes for sonnet at https://proxy.example.test";
  EXPECT_EQ(WithLanguageInstruction(goal), block + "\n\n" + goal);
  // Both keys are replaced, while 600000, the value of API_TIMEOUT_MS in the same settings file,
  // stays readable.
  EXPECT_EQ(WithLanguageInstruction("keys tok-prompt-secret-42 and sk-settings-key-0042 within 600000 ms"),
            block + "\n\nkeys [redacted] and [redacted] within 600000 ms");
}

}  // namespace
}  // namespace tarnwick::claudecli
