/*
 * Tests the merges that add hook groups and MCP servers to a user's settings.json and
 * .claude.json, checking that the user's own values survive and that repeating a merge changes
 * nothing. Small helpers give a merge its own Merges object, let the merge fill it, and write the
 * result out unless the merge failed or the run is dry. The fixture supplies the embedded tree,
 * output buffer and options the merges work from; a test typically seeds files, merges, and reads
 * the files back. Tests without the fixture check the parts the merges rest on: command
 * fingerprints, deduplication and quoting.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/proc.h"
#include "base/text.h"
#include "installer/test_support.h"
#include "installer/internal.h"

namespace tarnwick::installer {
namespace {

using base::json::ordered_json;
using testing::FixtureFiles;

// Values compared regardless of member order (the files are written sorted).
base::json::sorted_json Sorted(const ordered_json& v) { return base::json::sorted_json::parse(v.dump()); }

// Each merge on its own, written at once: as a run that makes only that
// merge writes it (a dry run writes nothing).
base::Status written(Merges& into, const InstallOptions& o, base::Status merged) {
  // A refused merge returns its own error before Write is reached, so nothing it left in the
  // Merges object gets to disk. A dry run returns the merge's success the same way.
  if (!merged || o.DryRun) return merged;
  // Write gives a status for each path; the first failed one becomes the result of the whole
  // helper.
  for (auto& [path, st] : into.Write()) {
    if (!st) return st;
  }
  return {};
}
// The merge runs while the arguments of written are evaluated, so m is already filled when written
// looks at it. m is passed by reference in both places, which makes the order of the arguments
// irrelevant.
base::Status MCP(const std::string& dir, const InstallOptions& o, const Env& e) {
  Merges m(diskOf(e));
  return written(m, o, mergeMCP(dir, o, e, m));
}
base::Status OMCHooks(const std::string& dir, const std::string& omcDir, const InstallOptions& o, const Env& e) {
  Merges m(diskOf(e));
  return written(m, o, mergeOMCHooks(dir, omcDir, o, e, m));
}
base::Status SkillLogHooks(const std::string& dir, const InstallOptions& o, const Env& e) {
  Merges m(diskOf(e));
  return written(m, o, mergeSkillLogHooks(dir, o, e, m));
}

// Starts each test with a fresh home, tree, output buffer and options. googletest builds a new
// fixture object per test, so a test may set opts.DryRun without affecting the next one.
class MergeTest : public testing::HomeTest {
 protected:
  // The base SetUp runs first, before this fixture builds its own state on top of it.
  void SetUp() override {
    HomeTest::SetUp();
    tree = std::make_unique<embed::MemTree>(FixtureFiles());
    out = std::make_shared<base::BufferWriter>();
    // Env gets a bare pointer to the tree, which the fixture keeps owning, and a share of the
    // output buffer, so a test can read through out what the merges printed.
    env = Env{tree.get(), out};
  }
  // Runs the three merges that write files.
  void MergeAll(const std::string& dir) {
    // A fatal assertion in a helper returns from the helper only: the later merges are skipped,
    // but the test that called MergeAll carries on.
    ASSERT_TRUE(MCP(dir, opts, env).has_value());
    ASSERT_TRUE(OMCHooks(dir, base::Join(dir, "omc"), opts, env).has_value());
    ASSERT_TRUE(SkillLogHooks(dir, opts, env).has_value());
  }

  // Declared before env, which points into it: members are destroyed in reverse order, so the tree
  // outlives the pointer.
  std::unique_ptr<embed::MemTree> tree;
  std::shared_ptr<base::BufferWriter> out;
  Env env;
  InstallOptions opts;
};

// Values a careless rewrite would damage: a fraction, an integer above the signed 64-bit range
// (about 9.22e18) that still fits unsigned, an unknown member "x-user" inside a group, and a list
// entry that is no group at all. SessionEnd is an event a merge also adds to; PreToolUse is one it
// leaves alone.
const char* kUserSettings = R"({
  "model": "opus",
  "env": {"API_TIMEOUT": "60", "ratio": 1.50, "big": 12345678901234567890},
  "permissions": {"allow": ["Read", "Edit"], "deny": []},
  "hooks": {
    "SessionEnd": [
      {"matcher": "*", "hooks": [{"type": "command", "command": "my-own-hook", "timeout": 9}], "x-user": true}
    ],
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "guard.sh"}]},
      "not a group"
    ]
  }
})";

// "github" is also the name of an embedded server, so the merge must keep the user's "my-gh"
// entry; "mine" is known to the user alone.
const char* kUserClaudeJSON = R"({
  "numStartups": 42,
  "projects": {"/p": {"allowedTools": []}},
  "mcpServers": {"github": {"command": "my-gh", "env": {"TOKEN": "t"}}, "mine": {"command": "x"}}
})";

// The first merge may lay the files out anew, so its output, not the seeded text, is the baseline
// for the byte comparison. The seeded values are compared separately, by meaning.
TEST_F(MergeTest, TwiceGivesByteIdenticalFilesAndKeepsEveryUserValue) {
  Write(base::Join(claude, "settings.json"), kUserSettings);
  Write(base::Join(home, ".claude.json"), kUserClaudeJSON);
  MergeAll(claude);
  std::string settings1 = Read(base::Join(claude, "settings.json"));
  std::string config1 = Read(base::Join(home, ".claude.json"));
  MergeAll(claude);
  EXPECT_EQ(Read(base::Join(claude, "settings.json")), settings1);
  EXPECT_EQ(Read(base::Join(home, ".claude.json")), config1);
  EXPECT_FALSE(base::Exists(base::Join(claude, ".claude.json")));  // not where Claude Code reads it

  // Sorted keys, two-space indentation, HTML characters escaped, no final newline.
  EXPECT_NE(config1.back(), '\n');
  EXPECT_TRUE(base::Contains(config1, "memory \\u003c\\u0026\\u003e"));
  // The seeded text has numStartups first, so this order can only come from the writer sorting the
  // keys.
  EXPECT_LT(config1.find("\"mcpServers\""), config1.find("\"numStartups\""));

  auto user = *base::json::Parse(kUserSettings);
  auto settings = ReadJSON(base::Join(claude, "settings.json"));
  for (const char* key : {"model", "env", "permissions"}) EXPECT_EQ(Sorted(settings[key]), Sorted(user[key])) << key;
  // The user's groups come first and unchanged, including a non-group entry.
  auto& end = settings["hooks"]["SessionEnd"];
  // One group of the user's plus one added, after two full runs. A third would mean that the
  // second run failed to recognise the first run's group.
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(Sorted(end[0]), Sorted(user["hooks"]["SessionEnd"][0]));
  EXPECT_EQ(end[1]["hooks"][0]["command"], sessionLogCommand(claude));
  EXPECT_EQ(end[1]["hooks"][0]["timeout"], 120);
  EXPECT_EQ(end[1]["matcher"], "*");
  EXPECT_EQ(Sorted(settings["hooks"]["PreToolUse"]), Sorted(user["hooks"]["PreToolUse"]));
  // The user had no entry for either event, so each list was created by the merge and holds its
  // single group even after the second run.
  ASSERT_EQ(settings["hooks"]["SessionStart"].size(), 1u);
  ASSERT_EQ(settings["hooks"]["Stop"].size(), 1u);

  auto config = ReadJSON(base::Join(home, ".claude.json"));
  auto userConfig = *base::json::Parse(kUserClaudeJSON);
  EXPECT_EQ(config["numStartups"], 42);
  EXPECT_EQ(Sorted(config["projects"]), Sorted(userConfig["projects"]));
  EXPECT_EQ(Sorted(config["mcpServers"]["github"]), Sorted(userConfig["mcpServers"]["github"]));
  EXPECT_EQ(Sorted(config["mcpServers"]["mine"]), Sorted(userConfig["mcpServers"]["mine"]));
  EXPECT_EQ(config["mcpServers"]["memory"]["args"][1], "mem");
  EXPECT_EQ(config["mcpServers"]["remote"]["type"], "http");
  // Two servers of the user's and three embedded ones, with "github" on both sides: 2 + 3 - 1 = 4.
  EXPECT_EQ(config["mcpServers"].size(), 4u);
}

// Only the directory is inside the single quotes; the script path follows directly, and the shell
// joins both into one word, as in '/h/omc'/scripts/run.cjs. Building q by hand like this works as
// long as the directory has no single quote of its own.
TEST_F(MergeTest, OMCCommandsNameTheQuotedDirectory) {
  MergeAll(claude);
  auto settings = ReadJSON(base::Join(claude, "settings.json"));
  std::string q = "'" + base::Join(claude, "omc") + "'";
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            "node " + q + "/scripts/run.cjs " + q + "/scripts/start.mjs");
  EXPECT_EQ(settings["hooks"]["Stop"][0]["hooks"][0]["command"],
            "node " + q + "/scripts/run.cjs " + q + "/scripts/stop.mjs");
}

TEST_F(MergeTest, SameCommandsUnderAnotherMatcherPreventADuplicate) {
  std::string q = "'" + base::Join(claude, "omc") + "'";
  // array() is spelled out because a braced list made up of string-led pairs would otherwise
  // become an object, and hooks must be lists here.
  ordered_json settings = {
      {"hooks",
       {{"SessionStart",
         ordered_json::array({{{"matcher", "something-else"},
                               {"hooks", ordered_json::array({{{"type", "command"},
                                                               {"command", "node " + q + "/scripts/run.cjs " + q +
                                                                               "/scripts/start.mjs"}}})}}})}}}};
  Write(base::Join(claude, "settings.json"), settings.dump());
  ASSERT_TRUE(OMCHooks(claude, base::Join(claude, "omc"), opts, env).has_value());
  auto merged = ReadJSON(base::Join(claude, "settings.json"));
  // The group's commands equal the incoming ones, so it counts as present although its matcher
  // differs, and that matcher is kept. Stop had no such group and still gets its own.
  ASSERT_EQ(merged["hooks"]["SessionStart"].size(), 1u);
  EXPECT_EQ(merged["hooks"]["SessionStart"][0]["matcher"], "something-else");
  EXPECT_EQ(merged["hooks"]["Stop"].size(), 1u);
}

TEST_F(MergeTest, AnotherClaudeDirectoryGetsGroupsWithItsOwnPaths) {
  std::string other = base::Join(home, "other");
  MergeAll(claude);
  MergeAll(other);
  auto a = ReadJSON(base::Join(claude, "settings.json"));
  auto b = ReadJSON(base::Join(other, "settings.json"));
  EXPECT_EQ(b["hooks"]["SessionEnd"][0]["hooks"][0]["command"], sessionLogCommand(other));
  // The commands carry the directory's path, so groups of two directories never look like
  // duplicates of each other.
  EXPECT_NE(a["hooks"]["SessionStart"], b["hooks"]["SessionStart"]);
  // For a directory other than the default one, .claude.json lies inside it; for the default one
  // it lies beside it, in the home directory.
  EXPECT_TRUE(base::Exists(base::Join(other, ".claude.json")));
}

// A fingerprint is the string commands of a group joined by "||". Entries without a string command
// are skipped, so the list of "str", a numeric command, a bare type and "z" gives just "z".
// Anything without a list of hooks gives the empty string, and swapping two commands gives a
// different fingerprint.
TEST(Fingerprint, CommandsInOrderJoinedMatcherIgnored) {
  struct Case {
    const char* group;
    const char* want;
  } cases[] = {
      {R"({"matcher":"a","hooks":[{"command":"x"},{"command":"y"}]})", "x||y"},
      {R"({"matcher":"b","hooks":[{"command":"x"},{"command":"y"}]})", "x||y"},
      {R"({"hooks":[{"command":"y"},{"command":"x"}]})", "y||x"},
      {R"({"hooks":["str",{"command":1},{"type":"command"},{"command":"z"}]})", "z"},
      {R"({"hooks":[]})", ""},
      {R"({"hooks":{"command":"x"}})", ""},
      {R"({"matcher":"*"})", ""},
      {R"("group")", ""},
      {R"([{"command":"x"}])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hookEntryFingerprint(*base::json::Parse(c.group)), c.want) << c.group;
  }
}

TEST(Deduplicate, ExistingKeptIncomingAddedOnce) {
  auto parse = [](const char* s) { return *base::json::Parse(s); };
  auto existing = parse(R"([{"hooks":[{"command":"a"}]},{"hooks":[{"command":"a"}]},{"matcher":"*"}])");
  auto incoming = parse(
      R"([{"matcher":"x","hooks":[{"command":"a"}]},{"hooks":[{"command":"b"}]},{"hooks":[{"command":"b"}]},{"m":1},{"m":2}])");
  // Traced: the existing fingerprints are a, a and empty. Of the incoming five, "a" is present,
  // the first "b" is new, the second "b" repeats it, and the two empty ones both go in, which
  // makes 3 + 3 = 6 entries.
  auto got = deduplicateHookEntries(existing, incoming);
  // Existing duplicates stay; "a" is not added again; "b" once; empty
  // fingerprints are always appended.
  EXPECT_EQ(got, parse(R"([{"hooks":[{"command":"a"}]},{"hooks":[{"command":"a"}]},{"matcher":"*"},
                          {"hooks":[{"command":"b"}]},{"m":1},{"m":2}])"));
  // A null existing list counts as empty, so now "a" is added as well: a, b and the two empty
  // ones.
  EXPECT_EQ(deduplicateHookEntries(ordered_json(), incoming).size(), 4u);
}

TEST_F(MergeTest, FileThatIsNotJSONFailsEveryMergeAndStaysUnchanged) {
  const std::string settings = base::Join(claude, "settings.json");
  const std::string config = base::Join(home, ".claude.json");
  Write(settings, "{ not json");
  // Valid JSON, but not an object: it is refused with the same "parse existing" error as text that
  // does not parse.
  Write(config, "[1,2]");
  auto omc = OMCHooks(claude, base::Join(claude, "omc"), opts, env);
  ASSERT_FALSE(omc.has_value());
  EXPECT_TRUE(base::HasPrefix(omc.error().Message(), "parse existing settings.json: ")) << omc.error().Message();
  auto logs = SkillLogHooks(claude, opts, env);
  ASSERT_FALSE(logs.has_value());
  EXPECT_TRUE(base::HasPrefix(logs.error().Message(), "parse existing settings.json: "));
  auto mcp = MCP(claude, opts, env);
  ASSERT_FALSE(mcp.has_value());
  EXPECT_TRUE(base::HasPrefix(mcp.error().Message(), "parse existing .claude.json: ")) << mcp.error().Message();
  EXPECT_EQ(Read(settings), "{ not json");
  EXPECT_EQ(Read(config), "[1,2]");
}

// A member a merge would have to replace to add what it adds: the merge is
// refused, naming the file and the member, in a dry run too, and the file
// keeps its bytes (the user's value was lost for good when it was replaced).
TEST_F(MergeTest, AMemberAMergeCannotCombineIsNeverReplaced) {
  // Selects both the merge and its file: Servers works on .claude.json, the other two on
  // settings.json.
  enum Which { OMC, SkillLog, Servers };
  struct Case {
    Which merge;
    const char* content;
    const char* member;  // the member as the error names it
    const char* says;    // what the error says of it
  } cases[] = {
      {OMC, R"({"hooks": 5})", "hooks", "is a number, not an object"},
      {SkillLog, R"({"hooks": ["my-hook.sh"]})", "hooks", "is a list, not an object"},
      {OMC, R"({"hooks": {"Stop": "my-stop.sh"}})", "hooks.Stop", "is a string, not a list"},
      {SkillLog, R"({"hooks": {"SessionEnd": true}})", "hooks.SessionEnd", "is a boolean, not a list"},
      {OMC, R"({"hooks": {"SessionStart": {"command": "my-start.sh"}}})", "hooks.SessionStart",
       "is an object, not a list"},
      // One event the merge adds to is a list, the other is not.
      {OMC, R"({"hooks": {"SessionStart": [{"hooks": [{"command": "mine"}]}], "Stop": 7}})", "hooks.Stop",
       "is a number, not a list"},
      {Servers, R"({"numStartups": 3, "mcpServers": "x"})", "mcpServers", "is a string, not an object"},
      {Servers, R"({"mcpServers": []})", "mcpServers", "is a list, not an object"},
  };
  const std::string settings = base::Join(claude, "settings.json");
  const std::string config = base::Join(home, ".claude.json");
  for (const auto& c : cases) {
    for (bool dry : {false, true}) {
      SCOPED_TRACE(std::string(c.content) + (dry ? " (dry run)" : ""));
      const std::string& path = c.merge == Servers ? config : settings;
      // Written again for each pass, so the dry run starts from the same bytes as the real one.
      Write(path, c.content);
      InstallOptions o;
      o.DryRun = dry;
      // Calls the merge functions directly instead of the helpers above, because the Merges object
      // is needed after the refusal to see what it would still write.
      Merges into(diskOf(env));
      auto r = c.merge == OMC        ? mergeOMCHooks(claude, base::Join(claude, "omc"), o, env, into)
               : c.merge == SkillLog ? mergeSkillLogHooks(claude, o, env, into)
                                     : mergeMCP(claude, o, env, into);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(),
                base::Sprintf("%s: member \"%s\" %s: not merged", path, c.member, c.says));
      // As a run writes what its merges left: the file opened for the
      // refused merge is not laid out anew.
      if (!dry) {
        // This also covers the case where SessionStart could take a group but Stop could not: a
        // merge that kept its first half would leave the file to be written.
        EXPECT_TRUE(into.Write().empty());
      }
      EXPECT_EQ(Read(path), c.content);
    }
  }
}

// Events the merge adds nothing to keep whatever they hold, also where the
// embedded hooks name the event with no group or no list; null counts as
// absent, wherever it stands.
TEST_F(MergeTest, WhatAMergeDoesNotAddToMayHoldAnything) {
  auto files = FixtureFiles();
  // Notification and PreCompact bring no group, so the user's odd values there are no obstacle.
  // Stop brings one, and the user's null there must give way to a list.
  files["omc/hooks/hooks.json"] = R"({"hooks": {
    "Notification": [], "PreCompact": "none",
    "Stop": [{"hooks": [{"type": "command", "command": "node $CLAUDE_PLUGIN_ROOT/scripts/stop.mjs"}]}]}})";
  embed::MemTree t(files);
  const Env e{&t, out};
  const std::string settings = base::Join(claude, "settings.json");
  Write(settings, R"({"hooks": {"Notification": "notify.sh", "PreCompact": {"command": "x"},
                                "SubagentStop": 3, "Stop": null}})");
  ASSERT_TRUE(OMCHooks(claude, base::Join(claude, "omc"), opts, e).has_value());
  auto merged = ReadJSON(settings);
  EXPECT_EQ(merged["hooks"]["Notification"], "notify.sh");
  EXPECT_EQ(Sorted(merged["hooks"]["PreCompact"]), Sorted(*base::json::Parse(R"({"command": "x"})")));
  EXPECT_EQ(merged["hooks"]["SubagentStop"], 3);
  EXPECT_EQ(merged["hooks"]["Stop"].size(), 1u);

  // Null one level higher: the whole hooks member is replaced by an object, not refused as a
  // number or a list would be.
  Write(settings, R"({"hooks": null})");
  ASSERT_TRUE(SkillLogHooks(claude, opts, env).has_value());
  EXPECT_EQ(ReadJSON(settings)["hooks"]["SessionEnd"].size(), 1u);
  const std::string config = base::Join(home, ".claude.json");
  Write(config, R"({"mcpServers": null})");
  ASSERT_TRUE(MCP(claude, opts, env).has_value());
  // With no servers of the user's, just the three embedded ones are there.
  EXPECT_EQ(ReadJSON(config)["mcpServers"].size(), 3u);
}

// The groups a refused merge would add are none: install plans its record
// from them.
TEST_F(MergeTest, ARefusedMergeWouldAddNoGroup) {
  auto incoming = omcIncomingHooks(*tree, base::Join(claude, "omc"));
  ASSERT_TRUE(incoming.has_value());
  // The incoming groups are one for SessionStart and one for Stop. The string at Stop refuses the
  // merge as a whole, so the SessionStart group is not counted either. A string at Notification
  // blocks nothing, and both count.
  EXPECT_EQ(missingGroups(*base::json::Parse(R"({"hooks": {"Stop": "x"}})"), *incoming).size(), 0u);
  EXPECT_EQ(missingGroups(*base::json::Parse(R"({"hooks": {"Notification": "x"}})"), *incoming).size(), 2u);
}

// Null is the one value other than an object that is accepted as the whole file, with blanks
// around it too.
TEST_F(MergeTest, NullFileCountsAsEmptyObject) {
  Write(base::Join(claude, "settings.json"), " null ");
  ASSERT_TRUE(SkillLogHooks(claude, opts, env).has_value());
  EXPECT_EQ(ReadJSON(base::Join(claude, "settings.json"))["hooks"]["SessionEnd"].size(), 1u);
}

TEST_F(MergeTest, NewFilesArePrivateExistingFilesKeepTheirMode) {
  MergeAll(claude);
  EXPECT_EQ(Mode(base::Join(claude, "settings.json")), 0600u);
  EXPECT_EQ(Mode(base::Join(home, ".claude.json")), 0600u);

  std::string other = base::Join(home, "o");
  Write(base::Join(other, "settings.json"), "{}", 0640);
  // The mode given when a file is created is cut down by the umask; chmod sets exactly 0640, so
  // the later check does not depend on the environment.
  ASSERT_EQ(chmod(base::Join(other, "settings.json").c_str(), 0640), 0);
  MergeAll(other);
  EXPECT_EQ(Mode(base::Join(other, "settings.json")), 0640u);
}

TEST_F(MergeTest, DryRunPrintsNoticesAndWritesNothing) {
  // All three embedded servers are already present, yet the notice below still says 3: it counts
  // the servers offered, not those that would be new.
  Write(base::Join(home, ".claude.json"), R"({"mcpServers":{"github":{},"memory":{},"remote":{}}})");
  opts.DryRun = true;
  mergeHooks(claude, opts, env);
  MergeAll(claude);
  // A dry run does not even create the directory.
  EXPECT_FALSE(base::Exists(claude));
  const std::string s = base::Join(claude, "settings.json");
  EXPECT_EQ(out->str(), "  [dry-run] would merge hooks into " + s +
                            " (skipped: HRD hooks not disk-installed)\n"
                            "  [dry-run] would merge 3 MCP servers into " + base::Join(home, ".claude.json") + "\n"
                            "  [dry-run] would merge OMC hooks into " + s + "\n"
                            "  [dry-run] would merge skill log hook into " + s + "\n");
  const size_t before = out->str().size();
  opts.DryRun = false;
  mergeHooks(claude, opts, env);
  // Outside a dry run, mergeHooks prints nothing.
  EXPECT_EQ(out->str().size(), before);
}

TEST_F(MergeTest, EmbeddedServersMissingOrNotAnObjectMergeNothing) {
  auto files = FixtureFiles();
  files["mcp-configs/mcp-servers.json"] = R"({"mcpServers": []})";
  embed::MemTree t(files);
  Env e{&t, out};
  ASSERT_TRUE(MCP(claude, opts, e).has_value());
  // A server list of the wrong type in the embedded file is a success with nothing to add, so no
  // empty .claude.json is created. Embedded text that does not parse is an error, and it names the
  // embedded file rather than the user's.
  EXPECT_FALSE(base::Exists(base::Join(home, ".claude.json")));
  files["mcp-configs/mcp-servers.json"] = "{broken";
  embed::MemTree bad(files);
  Env be{&bad, out};
  auto r = MCP(claude, opts, be);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "parse mcp-servers.json: "));
}

// The text is looked for anywhere within a command, under any event and in any group. A missing
// file, broken JSON or a member of an unexpected type means false, not an error.
TEST_F(MergeTest, SettingsHasCommand) {
  struct Case {
    const char* content;  // nullptr: no file
    bool want;
  } cases[] = {
      {nullptr, false},
      {"not json", false},
      {R"({"model":"x"})", false},
      {R"({"hooks":[]})", false},
      {R"({"hooks":{"E":{"hooks":[]}}})", false},
      {R"({"hooks":{"E":["x",{"hooks":"y"},{"hooks":[{"command":7}]}]}})", false},
      {R"({"hooks":{"E":[{"hooks":[{"command":"node /a/session-log.mjs"}]}]}})", true},
      {R"({"hooks":{"A":[],"B":[{"matcher":"*","hooks":[{},{"command":"x session-log.mjs y"}]}]}})", true},
  };
  const std::string path = base::Join(home, "s.json");
  // The cases share one path, so it is removed before each; otherwise the case without a file
  // could see what an earlier one left.
  for (const auto& c : cases) {
    (void)base::Remove(path);
    if (c.content) Write(path, c.content);
    EXPECT_EQ(settingsHasCommand(path, "session-log.mjs"), c.want) << (c.content ? c.content : "(none)");
  }
}

// Hook commands are shell text: a Claude directory with a single quote, a
// blank, "$", a backtick and even the placeholder itself in its name must
// still reach the right files when a POSIX shell runs the commands.
TEST_F(MergeTest, HookCommandsRunUnderAPosixShellForAnyDirectoryName) {
  const std::string dir = base::Join(home, "it's a $HOME `id` $CLAUDE_PLUGIN_ROOT dir");
  const std::string omc = base::Join(dir, "omc");
  auto files = FixtureFiles();
  // The placeholder appears with and without braces, inside double quotes and bare. The directory
  // put in its place has to come out as a single literal word in each of these positions.
  files["omc/hooks/hooks.json"] = R"({"hooks":{
    "A":[{"hooks":[{"type":"command","command":"cat \"$CLAUDE_PLUGIN_ROOT\"/scripts/one.txt"}]}],
    "B":[{"hooks":[{"type":"command","command":"cat \"${CLAUDE_PLUGIN_ROOT}\"/scripts/one.txt $CLAUDE_PLUGIN_ROOT/scripts/two.txt ${CLAUDE_PLUGIN_ROOT}/scripts/two.txt"}]}]}})";
  embed::MemTree t(files);
  Env e{&t, out};
  // The scripts are really on disk below the odd name, so cat prints their text only if the shell
  // arrives at that exact path.
  Write(base::Join(omc, "scripts", "one.txt"), "one;");
  Write(base::Join(omc, "scripts", "two.txt"), "two;");
  ASSERT_TRUE(OMCHooks(dir, omc, opts, e).has_value());
  ASSERT_TRUE(SkillLogHooks(dir, opts, e).has_value());
  auto settings = ReadJSON(base::Join(dir, "settings.json"));

  // A stand-in node that shows what it was given.
  const std::string bin = base::Join(home, "bin");
  Write(base::Join(bin, "node"), "#!/bin/sh\nprintf '%s|%s' \"$TARNWICK_CLAUDE_DIR\" \"$1\"\n", 0755);
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {settings["hooks"]["A"][0]["hooks"][0]["command"], "one;"},
      {settings["hooks"]["B"][0]["hooks"][0]["command"], "one;two;two;"},
      {settings["hooks"]["SessionEnd"][0]["hooks"][0]["command"],
       dir + "|" + base::Join(dir, "tarnwick", "scripts", "session-log.mjs")},
  };
  for (const auto& c : cases) {
    base::Command cmd;
    cmd.Argv = {"/bin/sh", "-c", c.command};
    cmd.Env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "HOME=/nonexistent"};
    auto r = base::Run(cmd);
    EXPECT_EQ(r.ExitCode, 0) << c.command << "\n" << r.Stderr;
    EXPECT_EQ(r.Stdout, c.want) << c.command;
  }
  // The single quote of the name is written as '"'"'.
  EXPECT_TRUE(base::Contains(cases[2].command, "it'\"'\"'s a $HOME")) << cases[2].command;
}

TEST(JSONStringContent, EscapesLikeTheWriterWithoutQuotes) {
  EXPECT_EQ(*jsonStringContent("a\"b\\c<&>'"), "a\\\"b\\\\c\\u003c\\u0026\\u003e'");
  // Within single quotes a shell has no escape, so the quoting closes them, adds a double-quoted
  // single quote and opens them again: 'it' then "'" then 's'. An empty string becomes '' so that
  // it still counts as an argument.
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shellQuote(""), "''");
}

}  // namespace
}  // namespace tarnwick::installer
