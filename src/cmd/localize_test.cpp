/*
 * Checks start-up localisation from three sides: the argument scan as a plain function, the
 * language export through a real child process, and the rule tables against the catalogue. The
 * command tree and the current language are shared by the whole process, so texts set by one test
 * remain for the next. Expectations are therefore compared with tr, or follow a fresh initLocale,
 * and do not assume a starting language.
 */
#include "cmd/localize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/proc.h"
#include "base/tempdir.h"
#include "cmd/cmd.h"
#include "i18n/i18n.h"
#include "support/scoped_env.h"

namespace tarnwick::cmd {
namespace {

TEST(LangPreScan, FirstMatchBeforeDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An empty want means that no language was found. The rows also pin that case matters, that
  // "--language" is another option, and that an empty "--lang=" does not end the scan.
  const Case cases[] = {
      {{}, ""},
      {{"--lang", "en"}, "en"},
      {{"list", "--lang", "en", "--lang", "zh-CN"}, "en"},
      {{"--lang=zh-CN", "--lang", "en"}, "zh-CN"},
      {{"--lang"}, ""},
      {{"--lang="}, ""},
      {{"--lang=", "--lang", "zh"}, "zh"},
      {{"--lang", "--", "x"}, "--"},  // the value is whatever follows
      {{"--", "--lang", "en"}, ""},
      {{"x", "--", "--lang=en"}, ""},
      {{"--lang=en=x"}, "en=x"},
      {{"--language=en"}, ""},
      {{"-lang", "en"}, ""},
      {{"--LANG", "en"}, ""},
  };
  for (const Case& c : cases) {
    // The joined arguments label a failure, since the rows have no names.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(scanLangFlag(c.args), c.want) << label;
  }
}

// Runs the built binary without --lang, so the language of its help has to come from the
// environment. The empty input keeps it from waiting on a terminal.
std::string runChildHelp() {
  base::Command c;
  c.Argv = {TARNWICK_BIN, "--help"};
  c.Stdin = base::StdinSource::Bytes("");
  base::ProcResult r = base::Run(c);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  return r.Stdout;
}

// The resolved language is exported, so a child copy of the tool speaks it
// even where its own locale would say otherwise.
TEST(InitLocale, ExportsTheLanguageToChildren) {
  auto home = base::TempDir::Create("cmd-i18n-");
  ASSERT_TRUE(home.has_value());
  // The variables that could outrank LANG are cleared, so the first resolution depends on LANG
  // alone.
  testsupport::ScopedEnv env({{"HOME", home->Path()}, {"TARNWICK_LANG", std::nullopt}, {"LC_ALL", std::nullopt},
                              {"LC_MESSAGES", std::nullopt}, {"LANG", "en_US.UTF-8"}});

  initLocale({"version"});
  ASSERT_NE(std::getenv("TARNWICK_LANG"), nullptr);
  EXPECT_STREQ(std::getenv("TARNWICK_LANG"), "en");
  EXPECT_EQ(RootCommand().ShortHelp(), "CLI for managing hollowreed (HRD) components");
  // LANG now says Chinese while TARNWICK_LANG says "en"; English help from the child shows that
  // the exported value wins.
  env.Set("LANG", "zh_CN.UTF-8");
  EXPECT_NE(runChildHelp().find("Quick start:"), std::string::npos);

  // The second call has to overwrite both the exported variable and the texts already in the tree.
  initLocale({"--lang", "zh-CN"});
  EXPECT_STREQ(std::getenv("TARNWICK_LANG"), "zh-CN");
  EXPECT_EQ(RootCommand().ShortHelp(), "管理 hollowreed (HRD) 组件的命令行工具");
  EXPECT_EQ(RootCommand().Find("version")->ShortHelp(), "显示 tarnwick 版本");
  env.Set("LANG", "en_US.UTF-8");
  EXPECT_NE(runChildHelp().find("快速开始："), std::string::npos);
}

TEST(SetFlagUsage, LocalThenPersistentAndMissingIsANoOp) {
  // A throwaway command with one flag in each set, so both lookups are exercised without changing
  // the real tree.
  cli::Command c({.Use = "x"});
  c.Flags().String("path", "", "old");
  c.PersistentFlags().String("state-dir", "", "old");
  setFlagUsage(c, "path", "create.flag.path");
  setFlagUsage(c, "state-dir", "loop.flag.state_dir");
  // An unknown flag must neither crash nor be created, which the null lookup below confirms.
  setFlagUsage(c, "nope", "create.flag.path");
  EXPECT_EQ(c.Flags().Lookup("path")->Usage(), tr("create.flag.path"));
  EXPECT_EQ(c.PersistentFlags().Lookup("state-dir")->Usage(), tr("loop.flag.state_dir"));
  EXPECT_EQ(c.Flags().Lookup("nope"), nullptr);
  EXPECT_EQ(commandByName(RootCommand(), "version"), RootCommand().Find("version"));
  // A prefix of a real name must not match.
  EXPECT_EQ(commandByName(RootCommand(), "versio"), nullptr);
}

// The rules name existing keys only, and every help and flag key of the
// catalogue is put into the tree by some rule.
TEST(TranslationRules, CoverEveryHelpKeyOfTheCatalogue) {
  std::set<std::string> used;
  for (std::span<const HelpTexts> rules : {translationRules(), evalTranslationRules()}) {
    for (const HelpTexts& r : rules) {
      for (std::string_view k : {r.shortKey, r.longKey}) {
        if (k.empty()) continue;
        EXPECT_TRUE(i18n::Has(k)) << k;
        used.insert(std::string(k));
      }
      // Uses the same flagKeys as the code that applies the rules, so the keys checked are the
      // keys really looked up.
      for (const auto& [flag, key] : flagKeys(r)) {
        EXPECT_TRUE(i18n::Has(key)) << flag << ": " << key;
        used.insert(key);
      }
    }
  }
  std::set<std::string> help;
  for (const i18n::Entry& e : i18n::Catalogue()) {
    std::string key(e.key);
    // Help keys are recognised by their shape, so "loop.error.interval_ms" is not counted.
    if (key.ends_with(".short") || key.ends_with(".long") || key.find(".flag.") != std::string::npos) {
      help.insert(key);
    }
  }
  // Equality checks both directions: a help key without a rule fails, and so does a rule key
  // outside these shapes. Keys used by several rules count once, as both sides are sets.
  EXPECT_EQ(used, help);
}

}  // namespace
}  // namespace tarnwick::cmd
