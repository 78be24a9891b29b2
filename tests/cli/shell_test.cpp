// The entry point as users and the tool's own child copies see it: version
// forms, the language pre-scan and sources, help in both languages, and the
// failure shapes of the command parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/runner.h"

namespace tarnwick {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::RunTarnwick;
using testsupport::Sandbox;

// The macro sits between two literals, so it has to expand to a string literal itself; the three
// are joined before the program runs. Tests compare stdout with the whole line, final line feed
// included.
const std::string kVersionLine = "tarnwick version " TARNWICK_VERSION_TEXT "\n";
// The usage of --lang, shown in every help and usage text.
const std::string kEnglishMark = "display language: auto, en, zh-CN";
// Neither mark is contained in the other, although both list the same three values, so a search
// for one cannot hit the other's text.
const std::string kChineseMark = "显示语言：auto、en、zh-CN";

// Puts a space before a word only once s holds something, so an empty list gives "". The result
// serves only as a label in failure messages.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The language the root help came out in: "en", "zh-CN" or "?".
std::string helpLanguage(const RunResult& r) {
  // Both marks are searched, so a help text that mixes the languages gives "?" just as an empty
  // stdout does, and fails against either expected name.
  bool en = r.out.find(kEnglishMark) != std::string::npos;
  bool zh = r.out.find(kChineseMark) != std::string::npos;
  if (en && !zh) return "en";
  if (zh && !en) return "zh-CN";
  return "?";
}

// The first element names its type so that the whole list becomes a list of vectors; the bare
// braces after it then convert. The last two rows show that a language or verbose flag beside the
// version form leaves the line as it is.
TEST(Version, AllFormsPrintTheVersionLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"}, {"-V"}, {"--version"}, {"version"},
                                        {"-V", "--lang", "zh-CN"}, {"version", "-v"}}) {
    RunResult r = RunTarnwick(args);
    EXPECT_EQ(r.status, 0) << join(args) << r.err;
    EXPECT_EQ(r.out, kVersionLine) << join(args);
    EXPECT_EQ(r.err, "") << join(args);
  }
}

TEST(Version, OnlyAFirstArgumentIsRewritten) {
  // Elsewhere "-version" is a group of shorthands: -v, then the unknown -e.
  RunResult r = RunTarnwick({"--lang", "en", "-version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message quotes what was left of the group once -v had been taken, hence "-ersion" and not
  // "-version". Only the start is compared; the flag list that follows is pinned by other tests.
  EXPECT_TRUE(r.err.starts_with("Error: unknown shorthand flag: 'e' in -ersion\nUsage:\n  tarnwick [flags]\n"))
      << r.err;
}

TEST(Version, ExtraWordIsAnUnknownCommandWithUsage) {
  RunResult r = RunTarnwick({"version", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string msg = "unknown command \"extra\" for \"tarnwick version\"";
  // The message stands twice, after "Error: " and again alone as the last line, with the usage
  // between them. The global flags listed here do not include -V, which belongs to the root
  // command alone.
  EXPECT_EQ(r.err,
            "Error: " + msg +
                "\n"
                "Usage:\n"
                "  tarnwick version [flags]\n"
                "\n"
                "Flags:\n"
                "  -h, --help   help for version\n"
                "\n"
                "Global Flags:\n"
                "      --lang string   display language: auto, en, zh-CN\n"
                "  -v, --verbose       verbose output\n"
                "\n" +
                msg + "\n");
}

// This run names no language and expects English, while a run with no language source at all comes
// out in Chinese (see SourcesInOrder). The default RunOptions must therefore select English, and
// the other tests that pass no options rely on that too.
TEST(Root, BarePrintsHelpWithStatusZero) {
  RunResult r = RunTarnwick({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The text is compared whole, so a new command, a reworded summary or a changed column width has
  // to be entered here as well.
  EXPECT_EQ(r.out,
            "tarnwick bundles hollowreed (HRD) — 25 agents, 108 skills,\n"
            "57 commands, 50 rules, hooks, MCP configs, and contexts — and installs\n"
            "them into your Claude Code directory (~/.claude/).\n"
            "\n"
            "Quick start:\n"
            "  tarnwick install          # install all HRD components\n"
            "  tarnwick list             # browse embedded components\n"
            "  tarnwick info planner     # view a specific component\n"
            "  tarnwick doctor           # check installation health\n"
            "\n"
            "Usage:\n"
            "  tarnwick [flags]\n"
            "  tarnwick [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  create      Create a new skill scaffold\n"
            "  doctor      Check HRD installation health\n"
            "  eval        Evaluate harness candidates (Loftmere backend)\n"
            "  generate    Generate a complete skill using Claude CLI\n"
            "  help        Help about any command\n"
            "  improve     Improve an existing skill from execution logs\n"
            "  info        Show details about an embedded HRD component\n"
            "  install     Install HRD + OMC components into ~/.claude/\n"
            "  list        List embedded or installed HRD components\n"
            "  loop        Manage a persistent autonomous loop state\n"
            "  test        Test a skill by simulating trigger conditions\n"
            "  uninstall   Remove installed HRD components from ~/.claude/\n"
            "  validate    Validate a SKILL.md or agent markdown file\n"
            "  verify      Run a skill's machine-readable eval suite\n"
            "  version     Show the tarnwick version\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for tarnwick\n"
            "      --lang string   display language: auto, en, zh-CN\n"
            "  -v, --verbose       verbose output\n"
            "  -V, --version       print version\n"
            "\n"
            "Use \"tarnwick [command] --help\" for more information about a command.\n");
  // -h, --help and "help" print the same text.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"help"}}) {
    // Compared with the bare run's output instead of a second copy of the text, so the literal
    // above stays the only one to maintain.
    RunResult h = RunTarnwick(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out) << join(args);
  }
}

// The two languages ask in different ways, "help version" and "version --help", so both routes are
// held to an exact text.
TEST(Help, BothLanguages) {
  RunResult en = RunTarnwick({"help", "version"}, {.lang = "en"});
  EXPECT_EQ(en.status, 0);
  EXPECT_EQ(en.out,
            "Show the tarnwick version\n"
            "\n"
            "Usage:\n"
            "  tarnwick version [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for version\n"
            "\n"
            "Global Flags:\n"
            "      --lang string   display language: auto, en, zh-CN\n"
            "  -v, --verbose       verbose output\n");
  RunResult zh = RunTarnwick({"version", "--help"}, {.lang = "zh-CN"});
  EXPECT_EQ(zh.status, 0);
  // Only the command's summary and the two global flag texts are translated. The headings and
  // "help for version" stay English in the Chinese output.
  EXPECT_EQ(zh.out,
            "显示 tarnwick 版本\n"
            "\n"
            "Usage:\n"
            "  tarnwick version [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for version\n"
            "\n"
            "Global Flags:\n"
            "      --lang string   显示语言：auto、en、zh-CN\n"
            "  -v, --verbose       输出详细信息\n");
  RunResult root = RunTarnwick({"--help"}, {.lang = "zh-CN"});
  // The root text is sampled in three places: the long description, a command summary and a flag
  // usage.
  EXPECT_TRUE(root.out.starts_with("tarnwick 打包了 hollowreed (HRD)")) << root.out;
  EXPECT_NE(root.out.find("  version     显示 tarnwick 版本\n"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("  -V, --version       打印版本\n"), std::string::npos) << root.out;
}

// The names a help text lists under "Available Commands:".
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> names;
  size_t at = help.find("\nAvailable Commands:\n");
  if (at == std::string::npos) return names;
  // The match starts at the line feed before the heading, so searching from at + 1 finds the one
  // that ends the heading; one further is the first entry.
  at = help.find('\n', at + 1) + 1;
  // An entry is a line indented by two spaces. The empty line after the list fails this test and
  // ends the loop, so the indented flag lines further down are not taken for commands.
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    // The name runs from the indent to the next space. For "  create      Create a new skill
    // scaffold" with at = 0, end is 8 and the name is the 6 characters from position 2.
    size_t end = help.find(' ', at + 2);
    names.push_back(help.substr(at + 2, end - at - 2));
    at = help.find('\n', at);
    // A help text cut off without a final line feed ends here; without this check, ++at would wrap
    // npos round to 0 and the loop would go on from the start of the text.
    if (at == std::string::npos) break;
    ++at;
  }
  return names;
}

// A command line that names a family is parsed in a tree holding that family
// alone, while "help <path>" sees the whole tree: every command's own help
// must be the same text, flags, global flags and translations included.
TEST(Help, EveryCommandsOwnHelpIsTheHelpCommandsText) {
  Sandbox sb;
  for (const std::string lang : {"en", "zh-CN"}) {
    // The paths still to visit, starting with the empty one, which stands for the root. Each
    // visited help text supplies the names of its children, so no command list has to be kept in
    // this test.
    std::vector<std::vector<std::string>> todo = {{}};
    size_t checked = 0;
    while (!todo.empty()) {
      const std::vector<std::string> path = todo.back();
      todo.pop_back();
      std::vector<std::string> viaHelp = {"help"};
      viaHelp.insert(viaHelp.end(), path.begin(), path.end());
      RunResult whole = sb.Run(viaHelp, {.lang = lang});
      ASSERT_EQ(whole.status, 0) << join(viaHelp) << whole.err;
      // The root is only read for its list of commands and is not counted; its own --help is
      // compared in BarePrintsHelpWithStatusZero.
      if (!path.empty()) {
        std::vector<std::string> own = path;
        own.push_back("--help");
        RunResult r = sb.Run(own, {.lang = lang});
        EXPECT_EQ(r.status, 0) << join(own) << r.err;
        EXPECT_EQ(r.out, whole.out) << lang << ": " << join(own);
        ++checked;
      }
      for (const std::string& name : listedCommands(whole.out)) {
        // "help" is passed over at every level, "completion" only directly below the root. Neither
        // is descended into.
        if (name == "help" || (path.empty() && name == "completion")) continue;
        std::vector<std::string> next = path;
        next.push_back(name);
        todo.push_back(next);
      }
    }
    // The fourteen families and their sub-commands were all reached.
    EXPECT_GE(checked, 28u) << lang;
  }
}

TEST(Language, PreScan) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> envLang;  // TARNWICK_LANG
    std::string want;
  };
  // Where the flag should win, the environment asks for the other language or, in the first row,
  // is unset, which alone would give Chinese. A flag that was ignored would thus show. The first
  // two rows prove that the first --lang counts and not the last. "zh" is accepted for zh-CN, and
  // a language without a translation, "de", gives English instead of moving on to the environment.
  const Case cases[] = {
      {{"--lang", "en", "--lang", "zh-CN", "--help"}, std::nullopt, "en"},
      {{"--lang", "zh-CN", "--lang", "en", "--help"}, "en", "zh-CN"},
      {{"--lang=en", "--help"}, "zh-CN", "en"},
      {{"--help", "--lang", "en"}, "zh-CN", "en"},
      // The scan stops at "--": the words after it are the help topic.
      {{"help", "--", "--lang", "en"}, "zh-CN", "zh-CN"},
      // "--lang=" alone is passed over: the other sources decide.
      {{"--lang=", "--help"}, "en", "en"},
      {{"--lang=", "--help"}, "zh-CN", "zh-CN"},
      {{"--lang=", "--lang", "en", "--help"}, "zh-CN", "en"},
      {{"--lang", "zh", "--help"}, "en", "zh-CN"},
      {{"--lang", "de", "--help"}, "zh-CN", "en"},
  };
  for (const Case& c : cases) {
    // A nullopt leaves TARNWICK_LANG out of the child's environment altogether.
    RunResult r = RunTarnwick(c.args, {.lang = c.envLang});
    // The status is 0 for the empty and the unknown language too: neither is an error.
    EXPECT_EQ(r.status, 0) << join(c.args) << "\n" << r.err;
    EXPECT_EQ(helpLanguage(r), c.want) << join(c.args);
  }
  // A last "--lang" has no value: the pre-scan passes it over and the parser
  // reports the missing value.
  RunResult last = RunTarnwick({"--help", "--lang"}, {.lang = "en"});
  // The earlier --help does not save the run: the missing value is reported before any help is
  // printed.
  EXPECT_EQ(last.status, 1);
  EXPECT_TRUE(last.err.starts_with("Error: flag needs an argument: --lang\n")) << last.err;
}

TEST(Language, SourcesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> tarnwickLang;
    std::optional<std::string> config;  // content of ~/.tarnwick/config.json
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The order is --lang, TARNWICK_LANG, the config file, LC_ALL, LC_MESSAGES, LANG and at last
  // zh-CN. A value that is passed over differs from one that is merely foreign: LANG=C.UTF-8 falls
  // through to zh-CN, while fr_FR.UTF-8 settles on English. "auto" also differs from an unusable
  // value: TARNWICK_LANG=auto skips the config's "en" and takes Chinese from LANG, while
  // TARNWICK_LANG=C moves on to the config and gives English.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, std::nullopt, {}, "zh-CN"},
      {"flag over TARNWICK_LANG", {"--lang", "en"}, "zh-CN", R"({"language":"zh-CN"})", {{"LANG", "zh_CN.UTF-8"}}, "en"},
      {"TARNWICK_LANG over config", {}, "en", R"({"language":"zh-CN"})", {}, "en"},
      {"config over LC_ALL", {}, std::nullopt, R"({"language":"en"})", {{"LC_ALL", "zh_CN.UTF-8"}}, "en"},
      {"config key case", {}, std::nullopt, R"({"Language":"zh"})", {{"LANG", "en_US.UTF-8"}}, "zh-CN"},
      {"bad config passed over", {}, std::nullopt, R"({"language":"en")", {{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {"config not a string", {}, std::nullopt, R"({"language":1})", {{"LANG", "en_GB"}}, "en"},
      {"LC_ALL over LC_MESSAGES", {}, std::nullopt, std::nullopt,
       {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN"}}, "en"},
      {"LC_MESSAGES over LANG", {}, std::nullopt, std::nullopt,
       {{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-CN"},
      {"LANG english", {}, std::nullopt, std::nullopt, {{"LANG", "en_US.UTF-8"}}, "en"},
      {"LANG other is english", {}, std::nullopt, std::nullopt, {{"LANG", "fr_FR.UTF-8"}}, "en"},
      {"C.UTF-8 passed over", {}, std::nullopt, std::nullopt, {{"LANG", "C.UTF-8"}}, "zh-CN"},
      {"C passed over", {}, std::nullopt, std::nullopt, {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, "en"},
      {"POSIX passed over", {}, std::nullopt, std::nullopt, {{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "en"}}, "en"},
      {"flag auto", {"--lang", "auto"}, "zh-CN", R"({"language":"zh-CN"})", {{"LANG", "en_US.UTF-8"}}, "en"},
      {"TARNWICK_LANG auto skips config", {}, "auto", R"({"language":"en"})", {{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {"TARNWICK_LANG unusable passes on", {}, "C", R"({"language":"en"})", {}, "en"},
  };
  for (const Case& c : cases) {
    // A new home for each case, so that a config file written for one cannot decide the next.
    Sandbox box;
    // No file at all is a case of its own, apart from a file with unusable content.
    if (c.config) testsupport::WriteTree(box.Home(), {{".tarnwick/config.json", *c.config}});
    std::vector<std::string> args = c.args;
    // Appended last, so that it cannot come between --lang and its value.
    args.push_back("--help");
    RunResult r = box.Run(args, {.lang = c.tarnwickLang, .env = c.env});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(helpLanguage(r), c.want) << c.name;
  }
}

TEST(Root, UnknownCommandSuggestsWithoutUsage) {
  // The message is the same English text in both languages.
  for (const char* lang : {"en", "zh-CN"}) {
    RunResult r = RunTarnwick({"versoin"}, {.lang = lang});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string msg = "unknown command \"versoin\" for \"tarnwick\"\n\nDid you mean this?\n\tversion\n";
    // Here msg ends with a line feed of its own, so the "\n" after it makes an empty line. In the
    // runs below msg has none, and the same "\n" merely ends the line.
    EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'tarnwick --help' for usage.\n" + msg + "\n") << lang;
  }
  // Words after "--" name no command either.
  for (std::vector<std::string> args : {std::vector<std::string>{"--verbose", "frobnicate", "x"},
                                        {"--", "frobnicate"},
                                        {"-v", "--", "frobnicate", "--lang", "en"}}) {
    RunResult none = RunTarnwick(args);
    EXPECT_EQ(none.status, 1) << join(args);
    EXPECT_EQ(none.out, "") << join(args);
    const std::string msg = "unknown command \"frobnicate\" for \"tarnwick\"";
    // No command name is close enough to suggest, so that block is absent. Only the first word is
    // named: "x" and the "--lang en" after "--" do not appear in the message.
    EXPECT_EQ(none.err, "Error: " + msg + "\nRun 'tarnwick --help' for usage.\n" + msg + "\n") << join(args);
  }
}

TEST(Root, FlagErrorsEndWithTheBareMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "--version" is known to the root only, so after a subcommand it is an unknown flag like any
  // other.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"version", "--version"}, "unknown flag: --version"},
      {{"--verbose=maybe"}, "invalid argument \"maybe\" for \"-v, --verbose\" flag: parsing \"maybe\": invalid syntax"},
  };
  for (const Case& c : cases) {
    RunResult r = RunTarnwick(c.args);
    EXPECT_EQ(r.status, 1) << join(c.args);
    EXPECT_EQ(r.out, "");
    auto lines = testsupport::Lines(r.err);
    // Stops here on a short stderr, because front(), back() and lines[1] below need the lines to
    // exist.
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines.front(), "Error: " + c.message);
    EXPECT_EQ(lines[1], "Usage:");
    // The message is repeated without "Error: ", so the last line of stderr alone gives the
    // reason.
    EXPECT_EQ(lines.back(), c.message);
  }
}

TEST(Completion, ScriptsComeFromTheTree) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    RunResult r = RunTarnwick({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell << r.err;
    // The scripts differ by shell, so only one command name and one flag name are looked for in
    // each.
    EXPECT_NE(r.out.find("version"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("verbose"), std::string::npos) << shell;
  }
  // A word that names no shell: the group prints its help.
  RunResult bad = RunTarnwick({"completion", "tcsh"});
  // Unlike an unknown command at the root, the unknown word here is no failure: the status is 0.
  EXPECT_EQ(bad.status, 0);
  EXPECT_NE(bad.out.find("Available Commands:\n  bash"), std::string::npos) << bad.out;
}

// Tests the helper itself: Environment returns the NAME=value entries without starting the tool.
TEST(Runner, TheEnvironmentIsPinned) {
  Sandbox box;
  auto env = box.Environment({.lang = "zh-CN", .env = {{"LANG", "en_US.UTF-8"}}});
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("HOME=" + box.Home()));
  EXPECT_TRUE(has("TMPDIR=" + box.Tmp()));
  EXPECT_TRUE(has("TARNWICK_LANG=zh-CN"));
  EXPECT_TRUE(has("LANG=en_US.UTF-8"));
  // These two outrank LANG. If they leaked in from the machine that runs the tests, the language
  // cases would depend on its locale.
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("LC_ALL=") || e.starts_with("LC_MESSAGES=")) << e;
  }
  // The cases with no TARNWICK_LANG depend on this: nullopt must remove the entry, not fall back
  // to a default.
  auto unset = box.Environment({.lang = std::nullopt});
  for (const auto& e : unset) EXPECT_FALSE(e.starts_with("TARNWICK_LANG=")) << e;
}

}  // namespace
}  // namespace tarnwick
