/*
 * Tests the language resolution with injected sources, so the outcome doesn't depend on the
 * machine's own locale settings. A table of cases drives resolveWith through the order of the
 * sources, and further tables cover normalize and the decoding of configuration text. Only the
 * last test touches the disk, in a temporary home directory of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "i18n/locale.h"

namespace tarnwick::i18n {
namespace {

struct Case {
  const char* name;
  std::string flag;
  // The transparent comparator lets the lookup below search with a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> env;
  std::string config;
  std::string want;
};

TEST(Resolve, SourcesInOrder) {
  // Each row gives the name, flag, environment, configured language and expected result. Most rows
  // set a later source to the opposite language, so a wrong order changes the answer. In "POSIX
  // passed over", LC_ALL and LC_MESSAGES are both unusable and LANG "en_GB" decides; in "LANG fr
  // gives en", an unsupported language still counts as usable.
  const Case cases[] = {
      {"nothing set", "", {}, "", "zh-CN"},
      {"flag wins over everything", "en", {{"TARNWICK_LANG", "zh-CN"}, {"LANG", "zh_CN.UTF-8"}}, "zh", "en"},
      {"TARNWICK_LANG before config", "", {{"TARNWICK_LANG", "en"}}, "zh-CN", "en"},
      {"config before LC_ALL", "", {{"LC_ALL", "zh_CN.UTF-8"}}, "en", "en"},
      {"config beats LANG", "", {{"LANG", "zh_CN.UTF-8"}}, "en", "en"},
      {"LC_ALL before LC_MESSAGES", "", {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN"}}, "", "en"},
      {"LC_MESSAGES before LANG", "", {{"LC_MESSAGES", "zh_CN"}, {"LANG", "en_US.UTF-8"}}, "", "zh-CN"},
      {"LANG zh", "", {{"LANG", "zh_CN.UTF-8"}}, "", "zh-CN"},
      {"LANG en", "", {{"LANG", "en_US.UTF-8"}}, "", "en"},
      {"LANG fr gives en", "", {{"LANG", "fr_FR.UTF-8"}}, "", "en"},
      {"C passed over", "", {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "", "zh-CN"},
      {"POSIX passed over", "", {{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANG", "en_GB"}}, "", "en"},
      {"C.UTF-8 alone gives default", "", {{"LANG", "C.UTF-8"}}, "", "zh-CN"},
      {"flag auto consults system only", "auto", {{"TARNWICK_LANG", "zh-CN"}, {"LANG", "en_US.UTF-8"}}, "zh-CN", "en"},
      {"flag AUTO with blanks", " AUTO ", {{"LANG", "en_US.UTF-8"}}, "zh", "en"},
      {"flag auto, nothing usable", "auto", {{"TARNWICK_LANG", "en"}}, "en", "zh-CN"},
      {"TARNWICK_LANG auto skips config", "", {{"TARNWICK_LANG", "auto"}, {"LANG", "zh_CN"}}, "en", "zh-CN"},
      {"config auto", "", {{"LC_MESSAGES", "en"}}, "Auto", "en"},
      {"flag ZH", "ZH", {}, "", "zh-CN"},
      {"flag de", "de", {}, "", "en"},
      {"empty flag passes on", "", {{"TARNWICK_LANG", "en"}}, "", "en"},
      {"blank flag passes on", "  ", {{"TARNWICK_LANG", "en"}}, "", "en"},
      // LC_ALL=AUTO reads as auto; normalize of AUTO itself then gives en.
      {"LC_ALL AUTO", "", {{"LC_ALL", "AUTO"}}, "", "en"},
      {"zh-TW is Chinese", "zh-TW", {}, "", "zh-CN"},
      {"english prefix", "en-US", {}, "", "en"},
      {"enx is not english but usable", "enx", {}, "", "en"},
  };
  for (const Case& c : cases) {
    int configReads = 0;
    // Returns an empty string for an unset variable, as EnvLookup requires.
    auto env = [&](std::string_view name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto config = [&] {
      ++configReads;
      return c.config;
    };
    EXPECT_EQ(resolveWith(c.flag, env, config), c.want) << c.name;
    // The reader runs once even when the flag already decides, because all candidates are
    // collected first. A flag of "auto" returns earlier, so those rows are left out of the check.
    if (!isAuto(c.flag)) {
      EXPECT_EQ(configReads, 1) << c.name << ": the config file is always read";
    }
  }
}

TEST(Normalize, Values) {
  // A null expectation means that no language results and the search would go on. "AUTO" gives
  // "en" because only the lower-case word is unusable here, and ".UTF-8" does too, since nothing
  // is left before the dot and an empty name is neither "c" nor "posix".
  const std::pair<const char*, const char*> cases[] = {
      {"", nullptr},          {"  ", nullptr},       {"auto", nullptr},     {"AUTO", "en"},
      {"c", nullptr},         {"C", nullptr},        {"POSIX", nullptr},    {"C.UTF-8", nullptr},
      {"en", "en"},           {"EN_us", "en"},       {"en_US.UTF-8", "en"}, {"zh", "zh-CN"},
      {"zh_CN.GB2312", "zh-CN"}, {"zh-Hant", "zh-CN"}, {"zhx", "en"},     {"ja_JP", "en"},
      {".UTF-8", "en"},       {" zh_CN ", "zh-CN"},
  };
  for (auto [in, want] : cases) {
    auto got = normalize(in);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << in;
    } else {
      ASSERT_TRUE(got.has_value()) << in;
      EXPECT_EQ(*got, want) << in;
    }
  }
}

TEST(ConfigLanguage, DecodesOnlyAStringMember) {
  // An empty expectation covers both a member that is an empty string and text that can't be used:
  // a wrong type, an array at the top, trailing text or an unclosed object.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"language":"en"})", "en"},
      {R"({"Language":"zh-CN"})", "zh-CN"},
      {R"({"LANGUAGE":"x","language":"en"})", "en"},  // exact match wins
      {R"(  {"language":"en", "other": [1,2]}  )", "en"},
      {R"({"language":""})", ""},
      {R"({"language":5})", ""},
      {R"({"language":null})", ""},
      {R"(["en"])", ""},
      {R"({"language":"en"} trailing)", ""},
      {R"({"language":"en")", ""},
      {"", ""},
  };
  for (auto [text, want] : cases) EXPECT_EQ(languageFromConfigText(text), want) << text;
}

TEST(ConfigLanguage, ReadsTheFileUnderHome) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "i18n-home-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and tmpl holds the real path afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path home = tmpl;
  EXPECT_EQ(configLanguage(home.string()), "");  // no file
  std::error_code ec;
  // The overload with an error code reports through ec and doesn't throw, so the assertion below
  // can fail the test in the normal way.
  std::filesystem::create_directories(home / ".tarnwick", ec);
  ASSERT_FALSE(ec);
  // The stream is a temporary and closes at the end of this statement, so the text is in the file
  // before the next line reads it.
  std::ofstream(home / ".tarnwick" / "config.json") << R"({"language": "en"})";
  EXPECT_EQ(configLanguage(home.string()), "en");
  // An empty home gives an empty result although a valid file exists under the temporary one.
  EXPECT_EQ(configLanguage(""), "");
  // The error code is not checked again, so a failed clean-up does not fail the test.
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace tarnwick::i18n
