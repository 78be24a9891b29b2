// `install` as users run it, against the embedded content whatever it holds:
// the files written equal the embedded trees, the manifest lists exactly
// them, the merges land in the files Claude Code reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "support/claude_code.h"
#include "support/file_size_limit.h"
#include "support/runner.h"
#include "support/small_disk.h"

namespace tarnwick {
namespace {

using base::json::ordered_json;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// The expected text is read from the source tree while the tests run, and the program carries its
// own embedded copy. The comparisons below therefore hold just when the binary was built from this
// same tree.
const std::string kAssets = std::string(testsupport::kSourceDir) + "/assets";

// The embedded files of one root (assets/<root>) as they land under target,
// in walk order: (destination, source).
std::vector<std::pair<std::string, std::string>> landing(const std::string& root, const std::string& target) {
  // Pairs come out in walk order, and the first test relies on that when it compares the result
  // with the manifest as a sequence.
  std::vector<std::pair<std::string, std::string>> out;
  const std::string src = kAssets + "/" + root;
  // A root that is absent gives an empty list, not a failure, so callers that need content have to
  // check for it themselves.
  if (!base::IsDir(src)) return out;
  auto st = base::Walk(src, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    // The cut keeps the slash after src: with src "/s/assets/agents" and target
    // "/h/.claude/agents", the path "/s/assets/agents/planner.md" leaves "/planner.md" and lands
    // at "/h/.claude/agents/planner.md". Directories give no pair of their own, but the walk goes
    // on into them.
    if (type == base::FileType::Regular) out.emplace_back(target + path.substr(src.size()), path);
    return base::WalkAction::Continue;
  });
  EXPECT_TRUE(st.has_value());
  return out;
}

// A file that can't be read or parsed marks the test failed, yet the caller still gets a JSON null
// and runs on. The fallback text "null" keeps the parse valid when the read failed, so one missing
// file is reported once and not also as a syntax error.
ordered_json readJSON(const std::string& path) {
  auto text = testsupport::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  auto v = base::json::Parse(text.value_or("null"));
  EXPECT_TRUE(v.has_value()) << path;
  return v ? *v : ordered_json();
}

// True when all nine roots are present. Tests use it to decide whether a check that presumes the
// full collection applies; skill-logs is not among the roots looked at.
bool allRootsEmbedded() {
  for (const char* r : {"agents", "skills", "commands", "rules", "contexts", "superpowers", "superpowers-agents", "omc",
                        "mcp-configs"}) {
    if (!base::IsDir(kAssets + "/" + r)) return false;
  }
  return true;
}

TEST(Install, IntoAnEmptyHomeWritesTheTreesTheManifestAndTheMerges) {
  Sandbox sb;
  RunResult r = sb.Run({"install", "--skill-logs"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string claude = sb.Home() + "/.claude";

  std::vector<std::pair<std::string, std::string>> want;
  // The order of these rows matters: the manifest's list is compared element by element, so the
  // rows must follow the order in which install records its trees. The target differs from the
  // root in some rows, as when assets/superpowers/x lands at skills/superpowers/x.
  for (auto [root, target] : std::vector<std::pair<std::string, std::string>>{
           {"agents", "agents"}, {"skills", "skills"}, {"commands", "commands"}, {"rules", "rules"},
           {"contexts", "contexts"}, {"superpowers", "skills/superpowers"},
           {"superpowers-agents", "agents/superpowers"}, {"omc", "omc"}, {"skill-logs", "tarnwick"}}) {
    auto l = landing(root, claude + "/" + target);
    want.insert(want.end(), l.begin(), l.end());
  }
  // With no embedded files the loop below would compare nothing and pass, so an empty collection
  // is a failure here.
  ASSERT_FALSE(want.empty());
  std::vector<std::string> wantPaths;
  for (const auto& [dest, src] : want) {
    EXPECT_EQ(testsupport::ReadFile(dest), testsupport::ReadFile(src)) << dest;
    wantPaths.push_back(dest);
  }
  auto manifest = readJSON(claude + "/.tarnwick-manifest.json");
  // Indexing a missing key yields null, so an absent list fails here with a clear message; the
  // typed get below would throw on anything but an array.
  ASSERT_TRUE(manifest["files"].is_array());
  // Equality of whole vectors catches a missing path, an extra one, a duplicate and a changed
  // order alike.
  EXPECT_EQ(manifest["files"].get<std::vector<std::string>>(), wantPaths);
  EXPECT_EQ(manifest["version"], "hrd-embedded");
  EXPECT_EQ(manifest["mergedHooks"], true);
  EXPECT_EQ(manifest["mergedMCP"], true);
  EXPECT_EQ(manifest["skillLogs"], true);
  EXPECT_EQ(manifest["meta"]["source"], "hollowreed");
  ASSERT_TRUE(base::Lstat(claude + "/tarnwick/scripts/session-log.mjs"));
  // The mask leaves the nine permission bits. The script has to arrive executable, unlike the
  // merged files below, which only their owner may read.
  EXPECT_EQ(base::Lstat(claude + "/tarnwick/scripts/session-log.mjs")->perm & 0777, 0755u);

  // Servers go to the file Claude Code reads for ~/.claude: ~/.claude.json.
  auto embedded = readJSON(kAssets + "/mcp-configs/mcp-servers.json");
  auto config = readJSON(sb.Home() + "/.claude.json");
  // The check runs one way: each embedded server must be in the config, while further entries
  // there are no failure.
  for (auto it = embedded["mcpServers"].begin(); it != embedded["mcpServers"].end(); ++it) {
    EXPECT_TRUE(config["mcpServers"].contains(it.key())) << it.key();
  }
  EXPECT_FALSE(base::Exists(claude + "/.claude.json"));
  ASSERT_TRUE(base::Lstat(sb.Home() + "/.claude.json"));
  EXPECT_EQ(base::Lstat(sb.Home() + "/.claude.json")->perm & 0777, 0600u);
  auto settings = readJSON(claude + "/settings.json");
  ASSERT_TRUE(base::Lstat(claude + "/settings.json"));
  EXPECT_EQ(base::Lstat(claude + "/settings.json")->perm & 0777, 0600u);
  ASSERT_TRUE(settings["hooks"]["SessionEnd"].is_array());
  // Searching the dumped text finds the script's name at whatever depth the hook entry holds it,
  // so the test does not depend on the exact nesting.
  std::string all = settings.dump();
  EXPECT_TRUE(base::Contains(all, "session-log.mjs"));
  if (base::IsDir(kAssets + "/omc")) {
    EXPECT_EQ(manifest["omcMergedHooks"], true);
  }

  // The count covers the files and the merge notes.
  size_t notes = 2 + 1 + (manifest.value("omcMergedHooks", false) ? 1 : 0);
  EXPECT_TRUE(base::Contains(r.out, "\n✓ Installed " + std::to_string(wantPaths.size() + notes) + " files\n"))
      << r.out;
  EXPECT_TRUE(r.out.starts_with("Installing all HRD components...\n"));
  EXPECT_TRUE(r.out.ends_with("\nRun 'tarnwick doctor' to verify the installation.\n"));
  // When a root is missing from the build, nothing is claimed about warnings.
  if (allRootsEmbedded()) {
    EXPECT_FALSE(base::Contains(r.out, "Warnings/Errors")) << r.out;
  }

  // A second run gives the same merged files.
  auto settings1Read = testsupport::ReadFile(claude + "/settings.json");
  ASSERT_TRUE(settings1Read.has_value());
  std::string settings1 = *settings1Read;
  auto config1Read = testsupport::ReadFile(sb.Home() + "/.claude.json");
  ASSERT_TRUE(config1Read.has_value());
  std::string config1 = *config1Read;
  // The flags are the same as in the first run, so a merge that appended its entries again would
  // show up as changed bytes. Both files were read before this call because it may rewrite them.
  ASSERT_EQ(sb.Run({"install", "--skill-logs"}).status, 0);
  EXPECT_EQ(testsupport::ReadFile(claude + "/settings.json"), settings1);
  EXPECT_EQ(testsupport::ReadFile(sb.Home() + "/.claude.json"), config1);
}

TEST(Install, DryRunWritesNothing) {
  Sandbox sb;
  RunResult r = sb.Run({"install", "--dry-run", "--skill-logs", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An empty list means that not even the .claude directory was created.
  EXPECT_EQ(testsupport::TreeEntries(sb.Home()), std::vector<std::string>{});
  EXPECT_TRUE(r.out.starts_with("Dry run — no files will be written\n\nInstalling all HRD components...\n")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "  [dry-run] would write " + sb.Home() + "/.claude/commands/"));
  EXPECT_TRUE(base::Contains(r.out, "  [dry-run] would merge skill log hook into " + sb.Home() + "/.claude/settings.json\n"));
  EXPECT_FALSE(base::Contains(r.out, "tarnwick doctor"));
}

TEST(Install, UnknownComponentIsRefused) {
  Sandbox sb;
  RunResult r = sb.Run({"install", "-c", "agnets"});
  EXPECT_EQ(r.status, 1);
  // A refused run keeps standard output empty; the message and the usage go to standard error.
  EXPECT_EQ(r.out, "");
  const std::string msg =
      "install failed: unknown component \"agnets\" (valid components: agents, skills, commands, rules, contexts, "
      "hooks, mcp, superpowers, omc, skill-logs)";
  // The message is expected twice: after "Error: " and ahead of the usage text, then once more by
  // itself as the last line.
  EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\nUsage:\n  tarnwick install [flags]\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + msg + "\n")) << r.err;
  EXPECT_EQ(testsupport::TreeEntries(sb.Home()), std::vector<std::string>{});
}

TEST(Install, ComponentsAndClaudeDirFlags) {
  Sandbox sb;
  // The space in the name shows that the path is used whole, both for the files and in the printed
  // lines.
  const std::string dir = sb.Root() + "/other claude";
  // Both spellings of the flag are mixed, and one name is in capitals. The name is matched without
  // regard to case, but the header repeats it as typed.
  RunResult r = sb.Run({"install", "-c", "COMMANDS", "--component", "mcp", "--claude-dir", dir, "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Installing components: COMMANDS, mcp\n")) << r.out;
  auto l = landing("commands", dir + "/commands");
  for (const auto& [dest, src] : l) EXPECT_EQ(testsupport::ReadFile(dest), testsupport::ReadFile(src)) << dest;
  // Verbose: each file as written and each entry of the result.
  if (!l.empty()) {
    EXPECT_TRUE(base::Contains(r.out, "  wrote " + l[0].first + "\n"));
    // This can't be satisfied by the "wrote" line above, because here the path must follow a line
    // break and two spaces directly. It takes the separate listing of results to match.
    EXPECT_TRUE(base::Contains(r.out, "\n  " + l[0].first + "\n"));
  }
  EXPECT_TRUE(base::Contains(r.out, "  " + dir + "/.claude.json (mcp merged)\n")) << r.out;
  // Not the default directory: its servers live beside it.
  EXPECT_TRUE(base::Exists(dir + "/.claude.json"));
  EXPECT_FALSE(base::Exists(sb.Home() + "/.claude.json"));
  // Trees that were not asked for must not appear.
  EXPECT_FALSE(base::Exists(dir + "/agents"));
  EXPECT_FALSE(base::Exists(dir + "/omc"));
}

TEST(Install, ClaudeConfigDirNamesTheServersFile) {
  Sandbox sb;
  const std::string dir = sb.Root() + "/cfg";
  RunOptions o;
  o.env["CLAUDE_CONFIG_DIR"] = dir;
  RunResult r = sb.Run({"install", "-c", "mcp", "--claude-dir", dir}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readJSON(dir + "/.claude.json")["mcpServers"].is_object());
  auto m = readJSON(dir + "/.tarnwick-manifest.json");
  // No tree was copied, so the list is null and not an empty array; readers of the manifest have
  // to accept both.
  EXPECT_TRUE(m["files"].is_null());
  EXPECT_EQ(m["mergedMCP"], true);
  EXPECT_EQ(m["mergedHooks"], false);
  // The count is 0 files plus the one merge note, and the wording stays plural.
  EXPECT_TRUE(base::Contains(r.out, "\n✓ Installed 1 files\n")) << r.out;
}

// A user's own agent and skill, named like the collection's, survive
// install, a second install and uninstall byte for byte and mode; the screen
// says where each copy went and when it came back.
TEST(Install, UsersOwnFilesSurviveInstallInstallUninstall) {
  Sandbox sb;
  const std::string claude = sb.Home() + "/.claude";
  const std::string agent = claude + "/agents/planner.md";
  const std::string skill = claude + "/skills/api-pagination/SKILL.md";
  // A backup is made when a user's file sits where the collection puts one, so without these two
  // names there is no collision to test.
  if (!base::IsRegular(kAssets + "/agents/planner.md") || !base::IsRegular(kAssets + "/skills/api-pagination/SKILL.md")) {
    GTEST_SKIP() << "the collection holds no agents/planner.md or skills/api-pagination/SKILL.md";
  }
  const std::string agentText = "---\nname: planner\ndescription: my own planner\n---\nPlan my way.\n";
  const std::string skillText = "---\nname: api-pagination\ndescription: mine\n---\nMy notes.\n";
  testsupport::WriteTree(claude, {{"agents/planner.md", agentText}, {"skills/api-pagination/SKILL.md", skillText}});
  // One file gets 0600 while the skill keeps 0644. Were both modes alike, a restore that ignored
  // the recorded mode could go unnoticed.
  ASSERT_EQ(::chmod(agent.c_str(), 0600), 0);
  // A file identical to the collection's is the user's too: copied, and
  // given back by uninstall.
  const std::string same = claude + "/agents/architect.md";
  auto sameRead = testsupport::ReadFile(kAssets + "/agents/architect.md");
  ASSERT_TRUE(sameRead.has_value());
  const std::string sameText = *sameRead;
  testsupport::WriteTree(claude, {{"agents/architect.md", sameText}});

  RunResult first = sb.Run({"install"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto manifest = readJSON(claude + "/.tarnwick-manifest.json");
  ASSERT_TRUE(manifest["backups"].is_array()) << manifest.dump();
  // Exactly three files collide: planner.md, the skill and architect.md.
  ASSERT_EQ(manifest["backups"].size(), 3u) << manifest["backups"].dump();
  std::map<std::string, std::string> copyOf;
  for (const auto& b : manifest["backups"]) {
    // Places below the Claude directory.
    copyOf[claude + "/" + b["path"].get<std::string>()] = claude + "/" + b["backup"].get<std::string>();
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(b["sha256"].get<std::string>().size(), 64u) << b.dump();
  }
  // Each count is 0 or 1, so a sum of 3 proves that all three paths are present. This must come
  // before copyOf[agent], which would insert an empty entry for a missing key.
  ASSERT_EQ(copyOf.count(agent) + copyOf.count(skill) + copyOf.count(same), 3u) << manifest["backups"].dump();
  const std::string agentCopy = copyOf[agent];
  EXPECT_TRUE(base::HasPrefix(agentCopy, claude + "/tarnwick/backups/")) << agentCopy;
  EXPECT_TRUE(base::HasSuffix(agentCopy, "/agents/planner.md")) << agentCopy;
  for (const auto& [path, copy] : copyOf) {
    EXPECT_TRUE(base::Contains(first.out, "\n  backed up " + path + " to " + copy + "\n")) << first.out;
  }
  EXPECT_EQ(testsupport::ReadFile(agentCopy), agentText);
  EXPECT_EQ(testsupport::ReadFile(agent), testsupport::ReadFile(kAssets + "/agents/planner.md"));

  RunResult second = sb.Run({"install"});
  ASSERT_EQ(second.status, 0) << second.err;
  // By now the files in place are the tool's own. Copying them aside again would record the
  // collection's text as if it were the user's.
  EXPECT_FALSE(base::Contains(second.out, "backed up")) << second.out;
  // The second manifest must carry the first run's records over unchanged, since uninstall finds
  // the user's copies through them.
  EXPECT_EQ(readJSON(claude + "/.tarnwick-manifest.json")["backups"], manifest["backups"]);

  RunResult un = sb.Run({"uninstall"});
  ASSERT_EQ(un.status, 0) << un.err;
  for (const auto& [path, copy] : copyOf) {
    EXPECT_TRUE(base::Contains(un.out, "\n  restored " + path + " from " + copy + "\n")) << un.out;
  }
  EXPECT_TRUE(base::Contains(un.out, "\n\n✓ Uninstalled ")) << un.out;
  EXPECT_EQ(testsupport::ReadFile(agent), agentText);
  auto agentInfo = base::Lstat(agent);
  ASSERT_TRUE(agentInfo.has_value());
  EXPECT_EQ(agentInfo->perm & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFile(skill), skillText);
  auto skillInfo = base::Lstat(skill);
  ASSERT_TRUE(skillInfo.has_value());
  EXPECT_EQ(skillInfo->perm & 0777, 0644u);
  EXPECT_EQ(testsupport::ReadFile(same), sameText);
  EXPECT_FALSE(base::Exists(claude + "/.tarnwick-manifest.json"));
  // Once the copies are given back, their directory goes too.
  EXPECT_FALSE(base::Exists(claude + "/tarnwick/backups"));
}

TEST(Install, DryRunSaysWhatItWouldBackUp) {
  Sandbox sb;
  const std::string claude = sb.Home() + "/.claude";
  const std::string agent = claude + "/agents/planner.md";
  if (!base::IsRegular(kAssets + "/agents/planner.md")) GTEST_SKIP() << "the collection holds no agents/planner.md";
  testsupport::WriteTree(claude, {{"agents/planner.md", "mine\n"}});
  // Both languages share one sandbox, which works because a dry run leaves it as it was; the
  // checks in the loop prove that after each round.
  for (const auto& [lang, line] : std::vector<std::pair<std::string, std::string>>{
           {"en", "  [dry-run] would back up " + agent + "\n"}, {"zh-CN", "  [dry-run] 将备份 " + agent + "\n"}}) {
    RunOptions o;
    o.lang = lang;
    RunResult r = sb.Run({"install", "--dry-run", "-c", "agents"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(base::Contains(r.out, line)) << r.out;
    // The directory counts as an entry beside the file. The extra parentheses keep the macro from
    // splitting the list at its comma.
    EXPECT_EQ(testsupport::TreeEntries(claude), (std::vector<std::string>{"agents", "agents/planner.md"}));
    EXPECT_EQ(testsupport::ReadFile(agent), "mine\n");
  }
}

// Not even the manifest can be written (no file of this run may grow past a
// few bytes, as on a full disk): the run fails, and nothing was copied.
TEST(Install, NoManifestOnDiskFailsTheCommand) {
  Sandbox sb;
  const std::string claude = sb.Home() + "/.claude";
  RunResult r;
  {
    // The inner block confines the limit to the run, so the checks after it work without it. 64
    // bytes is less than a manifest needs.
    testsupport::FileSizeLimit limit(64);  // inherited by the child
    r = sb.Run({"install", "-c", "agents"});
  }
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(base::HasPrefix(r.err, "Error: install failed: manifest: ")) << r.err;
  EXPECT_FALSE(base::Contains(r.out, "✓")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "  ! manifest: ")) << r.out;
  // The absent directory shows the order install keeps: the manifest goes to disk before the first
  // file is copied, so a failure there leaves nothing off the record.
  EXPECT_FALSE(base::Exists(claude + "/agents"));
  EXPECT_FALSE(base::Exists(claude + "/.tarnwick-manifest.json"));
}

// The full disk of the report: a 1 MiB tmpfs as the Claude directory, in a
// mount namespace of the test's own. The install fails (its last manifest
// does not fit), no file is left cut short, everything written is on record,
// and uninstall removes it.
TEST(Install, OnAFullDiskNothingIsCutShortAndUninstallRemovesWhatWasWritten) {
  if (!allRootsEmbedded()) GTEST_SKIP() << "not every tree is embedded";
  Sandbox sb;
  // In the script $1 is the small disk, $2 the program and $3 the directory for the records. Each
  // exit status is saved at once, so a failing install does not stop the script. The disk is
  // copied out before uninstall runs, which lets the state between the two be examined afterwards.
  const char* script = R"("$2" install --claude-dir "$1" >"$3/install.out" 2>"$3/install.err"; echo $? >"$3/install.rc"
cp -R "$1" "$3/after-install"
"$2" uninstall --claude-dir "$1" >"$3/uninstall.out" 2>"$3/uninstall.err"; echo $? >"$3/uninstall.rc"
cp -R "$1" "$3/after-uninstall"
)";
  auto run = testsupport::RunOnSmallDisk(sb, "1m", script, "install.rc");
  if (!run.Unavailable.empty()) GTEST_SKIP() << run.Unavailable;
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Result.ErrorText() << testsupport::Tail(run.Result.Stderr);
  const std::string& mnt = run.Mount;
  const std::string& snap = run.Records;

  const std::string installOut = testsupport::ReadFile(snap + "/install.out").value_or("");
  // The line break comes from echo, which wrote the status.
  EXPECT_EQ(testsupport::ReadFile(snap + "/install.rc"), "1\n") << installOut;
  EXPECT_TRUE(base::HasPrefix(testsupport::ReadFile(snap + "/install.err").value_or(""),
                              "Error: install failed: manifest: "))
      << testsupport::ReadFile(snap + "/install.err").value_or("");
  EXPECT_FALSE(base::Contains(installOut, "✓")) << installOut;

  // Every file on the disk is whole and on record.
  std::map<std::string, std::string> source;  // destination below mnt -> embedded file
  // There is no skill-logs row, since this install ran without that flag. The order is free here
  // because the pairs go into a map.
  for (auto [root, target] : std::vector<std::pair<std::string, std::string>>{
           {"agents", "agents"}, {"skills", "skills"}, {"commands", "commands"}, {"rules", "rules"},
           {"contexts", "contexts"}, {"superpowers", "skills/superpowers"},
           {"superpowers-agents", "agents/superpowers"}, {"omc", "omc"}}) {
    // The destinations use the mount path, not the snapshot's, because that is the form the
    // manifest recorded while the disk was mounted.
    for (auto& [dest, src] : landing(root, mnt + "/" + target)) source[dest] = src;
  }
  const std::string after = snap + "/after-install";
  auto manifest = readJSON(after + "/.tarnwick-manifest.json");
  ASSERT_TRUE(manifest["files"].is_array()) << manifest.dump();
  std::set<std::string> listed;
  for (const auto& f : manifest["files"]) listed.insert(f.get<std::string>());
  size_t whole = 0;
  for (const auto& rel : testsupport::TreeEntries(after)) {
    const std::string path = after + "/" + rel;
    // Directories are passed over, as are the files the tool keeps or merges itself, which have no
    // counterpart in the trees. Anything else, a leftover temporary file included, must pass the
    // lookup below.
    if (!base::IsRegular(path) || rel == ".tarnwick-manifest.json" || rel == "settings.json" || rel == ".claude.json" ||
        rel == "tarnwick/install.lock") {
      continue;
    }
    const std::string dest = mnt + "/" + rel;
    // Stopping here also protects the later count: source[dest] on an unknown key would add an
    // entry and raise source.size().
    ASSERT_TRUE(source.count(dest)) << "not a file of the collection: " << rel;
    EXPECT_EQ(testsupport::ReadFile(path), testsupport::ReadFile(source[dest])) << rel;
    // The record may name more than the disk holds, since it can list files that did not fit. The
    // reverse, a file on disk that is not listed, would be left behind by uninstall.
    EXPECT_TRUE(listed.count(dest)) << "not on record: " << rel;
    ++whole;
  }
  EXPECT_GT(whole, 0u);
  // Had every file fitted, the run would not have tested a full disk at all.
  EXPECT_LT(whole, source.size());  // the disk did fill up

  EXPECT_EQ(testsupport::ReadFile(snap + "/uninstall.rc"), "0\n")
      << testsupport::ReadFile(snap + "/uninstall.out").value_or("")
      << testsupport::ReadFile(snap + "/uninstall.err").value_or("");
  for (const auto& rel : testsupport::TreeEntries(snap + "/after-uninstall")) {
    const std::string path = snap + "/after-uninstall/" + rel;
    // Leftover directories are tolerated here; just regular files are held against the list.
    if (base::IsRegular(path)) {
      // The run lock stays: a run waiting for it holds it open.
      EXPECT_TRUE(rel == "settings.json" || rel == ".claude.json" || rel == "tarnwick/install.lock") << rel;
    }
  }
}

TEST(Install, ChineseTexts) {
  Sandbox sb;
  RunOptions o;
  o.lang = "zh-CN";
  RunResult r = sb.Run({"install", "-c", "contexts", "--dry-run"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  // The test looks for the absence of the English phrases and leaves the translated wording open,
  // so a reworded translation does not break it.
  EXPECT_FALSE(base::Contains(r.out, "Dry run")) << r.out;
  EXPECT_FALSE(base::Contains(r.out, "Installing")) << r.out;
}

}  // namespace
}  // namespace tarnwick
