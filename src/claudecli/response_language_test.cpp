#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "claudecli/claudecli.h"
#include "support/scoped_env.h"

namespace tarnwick::claudecli {
namespace {

// Gives the four language variables exactly the listed values (nullopt:
// unset) for one test, restoring them afterwards.
struct LangEnv : testsupport::ScopedEnv {
  LangEnv(Value tarnwick, Value lcAll, Value lcMessages, Value lang)
      : ScopedEnv({{"TARNWICK_LANG", tarnwick}, {"LC_ALL", lcAll}, {"LC_MESSAGES", lcMessages}, {"LANG", lang}}) {}
};

TEST(DetectResponseLanguage, FirstUsableVariableDecides) {
  using O = std::optional<std::string>;
  struct Case {
    O tarnwick, lcAll, lcMessages, lang;
    std::string want;
  } cases[] = {
      {O("en"), O("zh_CN.UTF-8"), {}, {}, "en"},
      {O("zh-CN"), O("en_US.UTF-8"), {}, {}, "zh-CN"},
      {O("  "), O("auto"), O("AUTO"), O("en_GB.UTF-8"), "en"},
      {{}, O("C"), O("POSIX"), O("en"), "en"},
      {{}, O("C.UTF-8"), {}, O("en_US"), "en"},
      {{}, {}, {}, {}, "zh-CN"},
      {O("en_US.UTF-8"), {}, {}, {}, "en"},
      {O(" EN-us "), {}, {}, {}, "en"},
      {O("fr_FR"), O("en"), {}, {}, "zh-CN"},
      {O("de"), {}, {}, {}, "zh-CN"},
      {O("english"), {}, {}, {}, "zh-CN"},
      {O(".UTF-8"), O("en"), {}, {}, "zh-CN"},  // empty part before the dot is still usable
      {{}, O(""), O(""), O("en_US"), "en"},
  };
  for (const auto& c : cases) {
    LangEnv env(c.tarnwick, c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(DetectResponseLanguage(), c.want)
        << c.tarnwick.value_or("<unset>") << " | " << c.lcAll.value_or("<unset>") << " | "
        << c.lcMessages.value_or("<unset>") << " | " << c.lang.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tarnwick::claudecli
