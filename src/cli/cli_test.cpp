/*
 * Runs the command parser on a small made-up command tree and checks three things: what the
 * handler saw, what Execute returned, and what text reached the output and error writers. Fixture
 * builds the tree, and its shared handler copies the command path, the positional words and the
 * rendered flags into a Record. The table tests build a new Fixture for each case, because flag
 * values, the record and the captured text all live in it. Help is compared as whole text, and the
 * bash completion script is run in a real bash.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/duration.h"
#include "base/text.h"
#include "base/writer.h"
#include "cli/cli.h"
#include "support/env.h"

namespace tarnwick::cli {
namespace {

// What the last handler saw.
struct Record {
  // Stays false when parsing fails, help is printed, or a handler other than the recording one
  // runs.
  bool ran = false;
  std::string path;
  Args args;
  std::map<std::string, std::string> flags;  // every visible flag, rendered
};

// Turns a flag's typed value into text, so that one string map can hold flags of every type.
std::string render(const Flag& f) {
  switch (f.Type()) {
    case FlagType::Bool: return f.BoolValue() ? "true" : "false";
    case FlagType::String: return f.StringValue();
    case FlagType::Int:
    // Both integer types are stored as int64_t and share a getter, which is why they share a case
    // here.
    case FlagType::Int64: return std::to_string(f.IntValue());
    case FlagType::Duration: return base::FormatDuration(f.DurationValue());
    case FlagType::StringArray: {
      std::string out = "[";
      // The separator is a bar, so that a comma inside a value stays visible: the values "a,b",
      // "c" and "d,e" give [a,b|c|d,e], which proves that nothing was split at commas. No values
      // give [].
      for (size_t i = 0; i < f.StringsValue().size(); ++i) out += (i ? "|" : "") + f.StringsValue()[i];
      return out + "]";
    }
  }
  // The switch returns for each enumerator, so this is only reached by a value outside the enum.
  return "";
}

// A small tree with every flag kind and every argument rule.
struct Fixture {
  std::unique_ptr<Command> root;
  // The fixture and the command tree share ownership of both buffers, so a test can read them
  // after Execute has returned.
  std::shared_ptr<base::BufferWriter> out = std::make_shared<base::BufferWriter>();
  std::shared_ptr<base::BufferWriter> err = std::make_shared<base::BufferWriter>();
  Record rec;

  Fixture() {
    // The lambda holds the address of this Fixture, and each command given it keeps a copy. A
    // Fixture must therefore stay where it was built: after a move the handlers would still write
    // to the old object.
    auto record = [this](Command& cmd, const Args& args) -> base::Status {
      rec.ran = true;
      rec.path = cmd.CommandPath();
      rec.args = args;
      // Flags are rendered while the handler runs, so the record shows what a handler would see,
      // including persistent flags inherited from ancestors.
      for (Flag* f : cmd.VisibleFlags()) rec.flags[f->Name()] = render(*f);
      return {};
    };
    // The root has a handler but no argument rule. That gives it the "app [flags]" usage line,
    // while stray words are still refused as unknown commands.
    root = std::make_unique<Command>(CommandSpec{.Use = "app", .Short = "The app", .RunE = record});
    // Writers are set on the root alone. Output of the sub-commands lands in the same buffers
    // because they inherit them.
    root->SetOut(out);
    root->SetErr(err);
    root->PersistentFlags().Bool("verbose", false, "verbose").Short('v');
    root->PersistentFlags().String("lang", "", "language");

    // The reference stays valid while further commands are added, because the parent holds its
    // children through unique_ptr and growing the vector does not move them.
    Command& build = root->AddCommand({.Use = "build <target>",
                                       .Short = "Build a target",
                                       .Example = "  app build x",
                                       .Args = ExactArgs(1),
                                       .RunE = record});
    build.Flags().String("out", "", "output directory").Short('o');
    // The default is not zero, so help must print "(default 4)"; size below defaults to 0 and gets
    // no such note.
    build.Flags().Int("jobs", 4, "parallel jobs").Short('j');
    build.Flags().Int64("size", 0, "size");
    build.Flags().Duration("timeout", 30 * base::kSecond, "time limit");
    build.Flags().StringArray("tag", "tag (repeatable)").Short('t');
    build.Flags().Bool("color", true, "colourise");
    build.Flags().Bool("quiet", false, "quiet").Short('q');

    Command& deploy = root->AddCommand({.Use = "deploy", .Short = "Deploy", .RunE = record});
    // Declared before env, yet the error for missing flags names "env" first, so the table also
    // pins the sorted order of that message.
    deploy.Flags().String("region", "", "region").Required();
    deploy.Flags().String("env", "", "environment").Required();

    Command& group = root->AddCommand({.Use = "group", .Short = "A group without handler"});
    // Persistent, so that leaf accepts it too, whether it is written before or after the word
    // "leaf".
    group.PersistentFlags().String("state-dir", "", "state directory");
    group.AddCommand({.Use = "leaf [words]", .Short = "A leaf", .Args = AnyArgs(), .RunE = record});

    // Has no argument rule, so extra words reach the handler. The ver command below declares
    // NoArgs, and the same words are an error there.
    root->AddCommand({.Use = "ignore", .Short = "Takes and ignores words", .RunE = record});
    root->AddCommand({.Use = "ver", .Short = "No arguments", .Args = NoArgs(), .RunE = record});
    // Uses Run because RunE can only report success or an error, not a status of its own.
    root->AddCommand({.Use = "code",
                      .Short = "Ends with its own status",
                      .Run = [](Command&, const Args&) -> base::Result<int> { return 2; }});
    root->AddCommand({.Use = "fail", .Short = "Fails", .RunE = [](Command&, const Args&) -> base::Status {
                        return base::Fail("boom");
                      }});
    // A hidden command still runs when typed, but help, suggestions and completion must leave it
    // out.
    root->AddCommand({.Use = "secret", .Short = "Hidden", .RunE = record, .Hidden = true});
  }

  // The buffers are not cleared between calls, so a test that runs twice on one fixture has to
  // clear them itself.
  base::Result<int> run(std::vector<std::string> args) { return root->Execute(args); }
};

struct FlagCase {
  std::vector<std::string> args;
  std::string path;
  Args positional;
  std::map<std::string, std::string> want;  // flags to check
};

TEST(Parse, FlagForms) {
  // The less obvious rows: in "-vj8", v is a switch and j takes the rest, 8. "--out --weird"
  // stores "--weird", since a flag that needs a value takes the next word whatever it looks like.
  // In "--lang build ignore" the word build is the value of --lang, so ignore is the command.
  // "--out d build x" works although the root has no --out: an unknown flag is assumed to take a
  // value, so d is skipped and build is found. A lone "-" is a positional word, and a repeated
  // plain flag keeps its last value.
  const FlagCase cases[] = {
      {{"build", "x", "--out=dir"}, "app build", {"x"}, {{"out", "dir"}}},
      {{"build", "--out", "dir", "x"}, "app build", {"x"}, {{"out", "dir"}}},
      {{"build", "x", "-o", "dir"}, "app build", {"x"}, {{"out", "dir"}}},
      {{"build", "x", "-odir"}, "app build", {"x"}, {{"out", "dir"}}},
      {{"build", "x", "-o=dir"}, "app build", {"x"}, {{"out", "dir"}}},
      {{"build", "x", "--out="}, "app build", {"x"}, {{"out", ""}}},
      {{"build", "x", "--out", "--weird"}, "app build", {"x"}, {{"out", "--weird"}}},
      {{"build", "-vq", "x"}, "app build", {"x"}, {{"verbose", "true"}, {"quiet", "true"}}},
      {{"build", "x", "-vj8"}, "app build", {"x"}, {{"verbose", "true"}, {"jobs", "8"}}},
      {{"build", "x", "-qj", "5"}, "app build", {"x"}, {{"quiet", "true"}, {"jobs", "5"}}},
      {{"build", "x"}, "app build", {"x"}, {{"color", "true"}, {"jobs", "4"}, {"timeout", "30s"}, {"tag", "[]"}}},
      {{"build", "x", "--color=false"}, "app build", {"x"}, {{"color", "false"}}},
      {{"build", "x", "--color=0", "--quiet=true"}, "app build", {"x"}, {{"color", "false"}, {"quiet", "true"}}},
      {{"build", "x", "-v=false"}, "app build", {"x"}, {{"verbose", "false"}}},
      {{"build", "x", "--tag", "a,b", "-t", "c", "--tag=d,e"}, "app build", {"x"}, {{"tag", "[a,b|c|d,e]"}}},
      {{"-v", "build", "x"}, "app build", {"x"}, {{"verbose", "true"}}},
      {{"--lang", "en", "build", "x"}, "app build", {"x"}, {{"lang", "en"}}},
      {{"--lang", "build", "ignore"}, "app ignore", {}, {{"lang", "build"}}},
      {{"build", "x", "--lang=zh", "--verbose"}, "app build", {"x"}, {{"lang", "zh"}, {"verbose", "true"}}},
      {{"--out", "d", "build", "x"}, "app build", {"x"}, {{"out", "d"}}},
      {{"group", "leaf", "x", "--", "-v", "y"}, "app group leaf", {"x", "-v", "y"}, {{"verbose", "false"}}},
      {{"build", "--", "build"}, "app build", {"build"}, {}},
      {{"build", "-", }, "app build", {"-"}, {}},
      {{"build", "x", "--jobs", "-3"}, "app build", {"x"}, {{"jobs", "-3"}}},
      {{"build", "x", "--timeout", "1m30s"}, "app build", {"x"}, {{"timeout", "1m30s"}}},
      {{"build", "x", "--size", "0x10"}, "app build", {"x"}, {{"size", "16"}}},
      {{"build", "x", "--size=9223372036854775807"}, "app build", {"x"}, {{"size", "9223372036854775807"}}},
      {{"build", "x", "--verbose=false", "-v"}, "app build", {"x"}, {{"verbose", "true"}}},
      {{"build", "x", "--out", "a", "--out", "b"}, "app build", {"x"}, {{"out", "b"}}},
      {{"group", "leaf", "--state-dir", "s", "a", "b"}, "app group leaf", {"a", "b"}, {{"state-dir", "s"}}},
      {{"group", "--state-dir", "s", "leaf"}, "app group leaf", {}, {{"state-dir", "s"}}},
      {{"-v", "group", "-v", "leaf", "w"}, "app group leaf", {"w"}, {{"verbose", "true"}}},
      {{"ignore", "a", "b"}, "app ignore", {"a", "b"}, {}},
      {{"secret"}, "app secret", {}, {}},
  };
  for (const FlagCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    Fixture fx;
    auto r = fx.run(c.args);
    // An assertion that stops the test, since the result is dereferenced next and holds no status
    // after an error.
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().Message() << "\n" << fx.err->str();
    EXPECT_EQ(*r, 0) << label;
    ASSERT_TRUE(fx.rec.ran) << label;
    EXPECT_EQ(fx.rec.path, c.path) << label;
    EXPECT_EQ(fx.rec.args, c.positional) << label;
    for (const auto& [name, value] : c.want) {
      // Checked before the lookup below, because operator[] would insert an empty string, and a
      // flag that is not visible would then pass where "" is expected, as in the "--out=" row.
      ASSERT_TRUE(fx.rec.flags.count(name)) << label << ": flag " << name << " not visible";
      EXPECT_EQ(fx.rec.flags[name], value) << label << ": flag " << name;
    }
    EXPECT_EQ(fx.err->str(), "") << label;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
  std::string usageOf;  // command path whose usage follows; empty: none
};

TEST(Parse, ErrorsPrintMessageThenUsage) {
  // In a group of short flags the message shows what is left from the failing letter on: "-vzq"
  // accepts v and then reports 'z' in -zq, and "-qo" reports 'o' in -o. The long number for --size
  // exceeds the int64 maximum 9223372036854775807, so it is out of range rather than bad syntax.
  // For "ver extra more" only the first extra word is named.
  const ErrorCase cases[] = {
      {{"build", "x", "--out"}, "flag needs an argument: --out", "build"},
      {{"build", "x", "-o"}, "flag needs an argument: 'o' in -o", "build"},
      {{"build", "x", "-qo"}, "flag needs an argument: 'o' in -o", "build"},
      {{"build", "x", "--nope"}, "unknown flag: --nope", "build"},
      {{"build", "x", "--nope=1"}, "unknown flag: --nope", "build"},
      {{"build", "x", "-z"}, "unknown shorthand flag: 'z' in -z", "build"},
      {{"build", "x", "-vzq"}, "unknown shorthand flag: 'z' in -zq", "build"},
      {{"build", "x", "---x"}, "bad flag syntax: ---x", "build"},
      {{"build", "x", "--jobs", "abc"},
       "invalid argument \"abc\" for \"-j, --jobs\" flag: parsing \"abc\": invalid syntax", "build"},
      {{"build", "x", "--size", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--size\" flag: parsing \"99999999999999999999\": value out "
       "of range",
       "build"},
      {{"build", "x", "--timeout", "3d"},
       "invalid argument \"3d\" for \"--timeout\" flag: unknown unit \"d\" in duration \"3d\"", "build"},
      {{"build", "x", "--color=maybe"},
       "invalid argument \"maybe\" for \"--color\" flag: parsing \"maybe\": invalid syntax", "build"},
      {{"build"}, "accepts 1 arg(s), received 0", "build"},
      {{"build", "a", "b"}, "accepts 1 arg(s), received 2", "build"},
      {{"deploy"}, "required flag(s) \"env\", \"region\" not set", "deploy"},
      {{"deploy", "--env", "prod"}, "required flag(s) \"region\" not set", "deploy"},
      {{"ver", "extra", "more"}, "unknown command \"extra\" for \"app ver\"", "ver"},
      {{"fail"}, "boom", "fail"},
      {{"group", "leaf", "--version"}, "unknown flag: --version", "group leaf"},
  };
  for (const ErrorCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    Fixture fx;
    auto r = fx.run(c.args);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().Message(), c.message) << label;
    Command* at = fx.root.get();
    // Walks down from the root one word at a time: "group leaf" finds group, then leaf below it.
    for (const std::string& w : base::Split(c.usageOf, " ")) at = at->Find(w);
    ASSERT_NE(at, nullptr) << label;
    // The expected usage is taken from the same tree after the run, when Execute has already added
    // the help flags; a tree that never ran would lack them.
    EXPECT_EQ(fx.err->str(), "Error: " + c.message + "\n" + at->UsageText() + "\n") << label;
    EXPECT_EQ(fx.out->str(), "") << label;
    // In the other rows the error arises before any handler is called, so the record must be
    // untouched. The error of fail comes from its handler.
    if (c.args[0] != "fail") {
      EXPECT_FALSE(fx.rec.ran) << label;
    }
  }
}

// A handler's error may quote claude's output: the key values in it are
// masked where it is shown.
TEST(Parse, AnErrorShownHoldsNoKeyValue) {
  testsupport::ScopedTestHome home;
  // The same text is the variable's value here and part of the handler's error below, so the
  // expected output can show that value replaced while the words around it stay.
  testsupport::ScopedEnv env("ANTHROPIC_AUTH_TOKEN", "tok-0123456789");
  Fixture fx;
  Command& leak = fx.root->AddCommand({.Use = "leak", .Short = "Fails", .RunE = [](Command&, const Args&) {
    // The lambda declares no return type, so the explicit base::Status fixes what it returns.
    return base::Status(base::Fail("claude said: bad token tok-0123456789"));
  }});
  auto r = fx.run({"leak"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fx.err->str(), "Error: claude said: bad token [redacted]\n" + leak.UsageText() + "\n");
}

TEST(Parse, UnknownCommandSuggestsAndShowsNoUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "biuld" and "buidl" are each two edits away from build, and "GROU" matches group because case
  // is ignored. "c" is three edits from code and nine from completion, so those two are offered
  // for their common beginning, not their distance. "hlp" and "secre" are one edit from help and
  // secret, yet nothing may be suggested.
  const Case cases[] = {
      {{"biuld"}, "unknown command \"biuld\" for \"app\"\n\nDid you mean this?\n\tbuild\n"},
      {{"GROU"}, "unknown command \"GROU\" for \"app\"\n\nDid you mean this?\n\tgroup\n"},
      {{"c"}, "unknown command \"c\" for \"app\"\n\nDid you mean this?\n\tcode\n\tcompletion\n"},
      {{"zzzzzz"}, "unknown command \"zzzzzz\" for \"app\""},
      {{"--lang", "en", "xyzzy", "build"}, "unknown command \"xyzzy\" for \"app\""},
      // Words after "--" are the root's too, and it takes none.
      {{"--", "x"}, "unknown command \"x\" for \"app\""},
      {{"-v", "--", "buidl"}, "unknown command \"buidl\" for \"app\"\n\nDid you mean this?\n\tbuild\n"},
      // "help" itself is never suggested; hidden commands neither.
      {{"hlp"}, "unknown command \"hlp\" for \"app\""},
      {{"secre"}, "unknown command \"secre\" for \"app\""},
  };
  for (const Case& c : cases) {
    Fixture fx;
    auto r = fx.run(c.args);
    ASSERT_FALSE(r.has_value()) << c.args[0];
    EXPECT_EQ(r.error().Message(), c.message);
    // A message with suggestions already ends in a newline, so a blank line separates it from the
    // hint; without suggestions the hint follows directly.
    EXPECT_EQ(fx.err->str(), "Error: " + c.message + "\nRun 'app --help' for usage.\n");
    // The root's own handler records too, so this also shows that an unknown word does not fall
    // through to the root.
    EXPECT_FALSE(fx.rec.ran);
  }
}

TEST(Parse, HandlerStatusAndHelpPaths) {
  {
    Fixture fx;
    auto r = fx.run({"code"});
    ASSERT_TRUE(r.has_value());
    // A non-zero status travels as a successful result, not as an error.
    EXPECT_EQ(*r, 2);
  }
  // A command without handler prints its help, also with extra words.
  for (std::vector<std::string> args : {std::vector<std::string>{"group"}, {"group", "whatever", "-v"}}) {
    Fixture fx;
    auto r = fx.run(args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0);
    EXPECT_FALSE(fx.rec.ran);
    // Execute has added the default flags by now, so HelpText called here matches what was printed
    // during the run.
    EXPECT_EQ(fx.out->str(), fx.root->Find("group")->HelpText());
    EXPECT_EQ(fx.err->str(), "");
  }
  // -h, --help and the help command agree, and win over a missing argument.
  std::string want;
  for (std::vector<std::string> args : {std::vector<std::string>{"build", "--help"},
                                        {"build", "-h"},
                                        {"-h", "build"},
                                        {"help", "build"},
                                        {"build", "-vh"}}) {
    Fixture fx;
    auto r = fx.run(args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0);
    // build requires one argument and gets none in these rows, so help has to be handled before
    // the argument rule is checked.
    EXPECT_FALSE(fx.rec.ran);
    // The first row's output becomes the reference that the later spellings are compared with.
    if (want.empty()) want = fx.out->str();
    EXPECT_EQ(fx.out->str(), want) << args[0] << " " << args[1];
  }
  {
    Fixture fx;
    auto r = fx.run({"help", "nope"});
    ASSERT_TRUE(r.has_value());
    // An unknown topic is not an error: the notice and the root's usage go to the output writer.
    EXPECT_EQ(fx.out->str(), "Unknown help topic [`nope`]\n" + fx.root->UsageText());
  }
  {
    Fixture fx;
    ASSERT_TRUE(fx.run({"help", "group", "leaf"}).has_value());
    EXPECT_EQ(fx.out->str(), fx.root->Find("group")->Find("leaf")->HelpText());
  }
}

TEST(Getters, ReadTheFlagAsParsedAndAbortOnAnUnknownOrMistypedName) {
  Fixture f;
  // Parsed values remain in the tree after Execute returns, so the getters can be tried outside a
  // handler.
  ASSERT_TRUE(f.run({"build", "x", "-j", "8", "--size=9", "--timeout", "2s", "-t", "a", "-t", "b", "-v"}));
  Command& build = *f.root->Find("build");
  EXPECT_EQ(build.GetInt("jobs"), 8);
  EXPECT_EQ(build.GetInt("size"), 9);  // int64 reads through GetInt too
  EXPECT_EQ(build.GetDuration("timeout"), 2 * base::kSecond);
  EXPECT_EQ(build.GetStrings("tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(build.GetBool("verbose"));  // the root's persistent flag
  EXPECT_TRUE(build.Changed("jobs"));
  EXPECT_FALSE(build.Changed("out"));

  // In this style the child process re-executes the test binary and runs this test up to the death
  // statement, instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is a pattern searched for in the child's error output, so the shorter ones
  // below match a part of the message.
  EXPECT_DEATH(build.GetBool("dry-rnu"), "internal error: app build: flag \"dry-rnu\" is not defined");
  EXPECT_DEATH(build.GetString("jobs"), "internal error: app build: flag \"jobs\" is a int flag, read as string");
  EXPECT_DEATH(build.GetBool("out"), "flag \"out\" is a string flag, read as bool");
  EXPECT_DEATH(build.GetString("quiet"), "flag \"quiet\" is a bool flag, read as string");
  // Changed has no type to compare, but an unknown name aborts here as well.
  EXPECT_DEATH(build.Changed("nope"), "flag \"nope\" is not defined");
  // Another command's local flag is not visible here.
  EXPECT_DEATH(f.root->Find("deploy")->GetString("out"), "app deploy: flag \"out\" is not defined");
}

TEST(Help, LayoutOfACommand) {
  Fixture fx;
  // Nothing is executed in this test, so the help flags must be added by hand; otherwise the "-h,
  // --help" line would be missing.
  fx.root->InitDefaults();
  // Flags are sorted by name, not by declaration, and each section aligns its own column: the
  // local one is as wide as "--timeout duration", the global one only as wide as "--lang string".
  // Defaults equal to the type's zero value are not shown.
  EXPECT_EQ(fx.root->Find("build")->HelpText(),
            "Build a target\n"
            "\n"
            "Usage:\n"
            "  app build <target> [flags]\n"
            "\n"
            "Examples:\n"
            "  app build x\n"
            "\n"
            "Flags:\n"
            "      --color              colourise (default true)\n"
            "  -h, --help               help for build\n"
            "  -j, --jobs int           parallel jobs (default 4)\n"
            "  -o, --out string         output directory\n"
            "  -q, --quiet              quiet\n"
            "      --size int64         size\n"
            "  -t, --tag stringArray    tag (repeatable)\n"
            "      --timeout duration   time limit (default 30s)\n"
            "\n"
            "Global Flags:\n"
            "      --lang string   language\n"
            "  -v, --verbose       verbose\n");
}

TEST(Help, LayoutOfTheRoot) {
  Fixture fx;
  auto r = fx.run({"--help"});
  ASSERT_TRUE(r.has_value());
  // The root's persistent flags appear under "Flags" here and under "Global Flags" for its
  // sub-commands. The secret command is absent, while completion and help were added by Execute.
  EXPECT_EQ(fx.out->str(),
            "The app\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  build       Build a target\n"
            "  code        Ends with its own status\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  deploy      Deploy\n"
            "  fail        Fails\n"
            "  group       A group without handler\n"
            "  help        Help about any command\n"
            "  ignore      Takes and ignores words\n"
            "  ver         No arguments\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for app\n"
            "      --lang string   language\n"
            "  -v, --verbose       verbose\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

TEST(Help, GroupUsageListsSubCommandsOnly) {
  Fixture fx;
  fx.root->InitDefaults();
  // Without a handler there is no "app group [flags]" line. The flag --state-dir is listed as
  // group's own because it is declared there, even though it is persistent.
  EXPECT_EQ(fx.root->Find("group")->UsageText(),
            "Usage:\n"
            "  app group [command]\n"
            "\n"
            "Available Commands:\n"
            "  leaf        A leaf\n"
            "\n"
            "Flags:\n"
            "  -h, --help               help for group\n"
            "      --state-dir string   state directory\n"
            "\n"
            "Global Flags:\n"
            "      --lang string   language\n"
            "  -v, --verbose       verbose\n"
            "\n"
            "Use \"app group [command] --help\" for more information about a command.\n");
}

// Runs the bash script with the given words typed (the last one being
// completed) and returns the offered completions, one per line.
std::string bashComplete(const std::string& script, const std::vector<std::string>& words) {
  // Must be a writable array, since mkstemp replaces the X characters in place with the name it
  // chose.
  char path[] = "/tmp/cli-completion-XXXXXX";
  int fd = mkstemp(path);
  // The EXPECT form is needed because the ASSERT macros return without a value, which a function
  // returning a string cannot do.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  // The whole command sits in single quotes and each word in double quotes, so words must hold no
  // quotes or characters the shell expands. The double quotes keep an empty last word as an
  // element: "app", "group", "" gives three words and COMP_CWORD=2.
  std::string cmd = "bash -c 'source " + std::string(path) + "; COMP_WORDS=(";
  for (const auto& w : words) cmd += "\"" + w + "\" ";
  // Calls the completion function directly, as bash would on Tab. With 2>&1 a shell error ends up
  // in the returned text and fails the comparison. When nothing is offered, printf still prints
  // one newline.
  cmd += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _app; printf \"%s\\n\" \"${COMPREPLY[@]}\"' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for bash to end, so the script is deleted only once it can no longer be needed.
  pclose(p);
  unlink(path);
  return out;
}

TEST(Completion, BashOffersCommandsAndFlagsOfThePath) {
  Fixture fx;
  auto r = fx.run({"completion", "bash"});
  ASSERT_TRUE(r.has_value());
  std::string script = fx.out->str();
  EXPECT_EQ(bashComplete(script, {"app", "gr"}), "group\n");
  EXPECT_EQ(bashComplete(script, {"app", "group", ""}), "leaf\n");
  // The value "en" must be skipped when the script works out which command the words lead to.
  EXPECT_EQ(bashComplete(script, {"app", "--lang", "en", "group", "l"}), "leaf\n");
  EXPECT_EQ(bashComplete(script, {"app", "build", "--t"}), "--tag\n--timeout\n");
  // The flag is declared on group, so this checks that inherited flags are offered for leaf.
  EXPECT_EQ(bashComplete(script, {"app", "group", "leaf", "--st"}), "--state-dir\n");
  EXPECT_EQ(bashComplete(script, {"app", "completion", ""}), "bash\nfish\nzsh\n");
  // Hidden commands are not offered.
  EXPECT_EQ(bashComplete(script, {"app", "se"}), "\n");
}

TEST(Completion, ZshAndFishNameEveryPathAndFlag) {
  Fixture fx;
  ASSERT_TRUE(fx.run({"completion", "zsh"}).has_value());
  std::string zsh = fx.out->str();
  // The second run writes to the same buffer, so without this the fish text would follow the zsh
  // text.
  fx.out->clear();
  ASSERT_TRUE(fx.run({"completion", "fish"}).has_value());
  std::string fish = fx.out->str();
  EXPECT_TRUE(zsh.starts_with("#compdef app\n"));
  for (const char* want : {"'app group leaf'", "'--state-dir:state directory'", "'-o:output directory'",
                           "'build:Build a target'"}) {
    EXPECT_NE(zsh.find(want), std::string::npos) << want;
  }
  // The condition is itself quoted inside single quotes, hence the '\'' around the path. A flag
  // that takes a value carries -r, as timeout does; the switch verbose does not.
  for (const char* want : {"complete -c app -n '__app_at '\\''app group'\\''' -a 'leaf' -d 'A leaf'",
                           "-l 'timeout' -r -d 'time limit'", "-s 'v' -d 'verbose'"}) {
    EXPECT_NE(fish.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(zsh.find("secret"), std::string::npos);
}

TEST(Completion, RejectsArguments) {
  Fixture fx;
  auto r = fx.run({"completion", "bash", "extra"});
  ASSERT_FALSE(r.has_value());
  // The message gives the full path, which shows that bash is a sub-command of completion that
  // takes no words.
  EXPECT_EQ(r.error().Message(), "unknown command \"extra\" for \"app completion bash\"");
}

TEST(EditDistance, IgnoresCase) {
  // Swapped neighbours count as two edits, not one. The last pair takes three: k to s, e to i, and
  // an added g.
  EXPECT_EQ(Command::EditDistance("build", "biuld"), 2);
  EXPECT_EQ(Command::EditDistance("LIST", "list"), 0);
  EXPECT_EQ(Command::EditDistance("", "abc"), 3);
  EXPECT_EQ(Command::EditDistance("kitten", "sitting"), 3);
}

}  // namespace
}  // namespace tarnwick::cli
