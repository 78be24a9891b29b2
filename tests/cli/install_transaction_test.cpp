// install and uninstall as one transaction, seen from outside: whatever the
// user had in the Claude directory (their own files, their edits of installed
// files, the targets of their links) is at its place or in a backup the screen
// named, after any sequence of runs, a kill, a second run at the same time or
// a directory on another file system; and an uninstall, run again, finds
// nothing left to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "support/claude_code.h"
#include "support/runner.h"
#include "support/tree_snapshot.h"
#include "support/user_files.h"

namespace tarnwick {
namespace {

using base::json::ordered_json;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::ClaudeOf;
using testsupport::TreeSnapshot;
using testsupport::WriteUserFile;

const std::string kAssets = std::string(testsupport::kSourceDir) + "/assets";
constexpr const char* kLockName = "tarnwick/install.lock";

// The collection's text of one embedded file; skips the test when the
// collection does not hold it.
#define COLLECTION_OR_SKIP(var, rel)                                                 \
  const std::string var = testsupport::ReadFile(kAssets + "/" + (rel)).value_or(""); \
  if (var.empty()) GTEST_SKIP() << "the collection holds no " << (rel)

mode_t modeOf(const std::string& path) {
  auto info = base::Lstat(path);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? info->perm & 0777 : 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The copies under tarnwick/backups/ holding exactly text, as absolute paths.
std::vector<std::string> backupsHolding(const std::string& claude, const std::string& text) {
  const std::string root = claude + "/tarnwick/backups";
  std::vector<std::string> out;
  if (!base::IsDir(root)) return out;
  for (const auto& [rel, node] : testsupport::SnapshotTree(root)) {
    if (node.Kind == 'f' && node.Data == text) out.push_back(root + "/" + rel);
  }
  return out;
}

// The one backup holding text, which the screen output out must name; empty
// (and a failure) otherwise.
std::string namedBackupOf(const std::string& claude, const std::string& text, const std::string& out) {
  auto copies = backupsHolding(claude, text);
  EXPECT_EQ(copies.size(), 1u) << "copies holding the user's text under " << claude << "/tarnwick/backups";
  if (copies.size() != 1) return "";
  EXPECT_TRUE(base::Contains(out, copies[0])) << "the screen does not name " << copies[0] << ":\n" << out;
  return copies[0];
}

// The Claude directory as the user sees it: the run lock (an empty file that
// has to live somewhere) and a tarnwick/ holding nothing else are left out.
TreeSnapshot userView(const std::string& claude) {
  TreeSnapshot t = testsupport::SnapshotTree(claude);
  t.erase(kLockName);
  if (t.count("tarnwick")) {
    bool more = false;
    for (const auto& [rel, node] : t) more = more || rel.starts_with("tarnwick/");
    if (!more) t.erase("tarnwick");
  }
  return t;
}

// A second uninstall finds nothing to do: no manifest is left, or it lists
// nothing; it reports no problem and changes nothing.
void expectNothingLeftToDo(const Sandbox& sb, const std::string& claude) {
  SCOPED_TRACE("uninstall run again");
  const TreeSnapshot before = userView(claude);
  RunResult again = sb.Run({"uninstall"});
  if (again.status == 1) {
    EXPECT_TRUE(base::Contains(again.err, "no manifest found")) << again.out << again.err;
  } else {
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(base::Contains(again.out, "✓ Uninstalled 0 files")) << again.out;
  }
  EXPECT_FALSE(base::Contains(again.out, "  ! ")) << again.out;
  EXPECT_EQ(testsupport::DiffTrees(before, userView(claude)), "");
}

ordered_json readJSON(const std::string& path) {
  return base::json::Parse(testsupport::ReadFile(path).value_or("null")).value_or(nullptr);
}

// Issue 42, case 1: the user's edits of installed files. An edit made before a
// second install is copied aside by it and comes back on uninstall; an edit
// made after the last install stays where it is; an edit of a file the first
// install had backed up is not overwritten by the old copy.
TEST(InstallTransaction, TheUsersEditsOfInstalledFilesAreKept) {
  COLLECTION_OR_SKIP(tdd, "agents/tdd-guide.md");
  COLLECTION_OR_SKIP(docker, "skills/docker-compose-dev/SKILL.md");
  COLLECTION_OR_SKIP(planner, "agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string tddPath = claude + "/agents/tdd-guide.md";
  const std::string dockerPath = claude + "/skills/docker-compose-dev/SKILL.md";
  const std::string plannerPath = claude + "/agents/planner.md";
  const std::string myPlanner = "---\nname: planner\ndescription: mine\n---\nMy plan.\n";
  WriteUserFile(plannerPath, myPlanner, 0600);

  RunResult first = sb.Run({"install"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string plannerCopy = namedBackupOf(claude, myPlanner, first.out);

  const std::string tddEdited = tdd + "\nAlways run the tests twice.\n";
  WriteUserFile(tddPath, tddEdited);
  RunResult second = sb.Run({"install"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(base::Contains(second.out, tddPath)) << second.out;
  EXPECT_NE(namedBackupOf(claude, tddEdited, second.out), "");
  EXPECT_EQ(testsupport::ReadFile(tddPath), tdd);

  const std::string dockerEdited = docker + "\nUse podman here.\n";
  WriteUserFile(dockerPath, dockerEdited);
  const std::string myPlanner2 = myPlanner + "Revised after install.\n";
  WriteUserFile(plannerPath, myPlanner2, 0600);

  RunResult un = sb.Run({"uninstall"});
  ASSERT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_EQ(testsupport::ReadFile(tddPath), tddEdited);        // given back
  EXPECT_EQ(testsupport::ReadFile(dockerPath), dockerEdited);  // not removed
  EXPECT_TRUE(base::Contains(un.out, dockerPath)) << un.out;
  // The newer edit stays at its path and the older copy beside it; both named.
  EXPECT_EQ(testsupport::ReadFile(plannerPath), myPlanner2);
  EXPECT_EQ(modeOf(plannerPath), 0600u);
  EXPECT_TRUE(base::Contains(un.out, plannerPath)) << un.out;
  EXPECT_EQ(testsupport::ReadFile(plannerCopy), myPlanner) << plannerCopy;
  EXPECT_TRUE(base::Contains(un.out, plannerCopy)) << un.out;
  expectNothingLeftToDo(sb, claude);
  EXPECT_EQ(testsupport::ReadFile(plannerCopy), myPlanner) << "a copy the screen named is gone";
}

// Issue 42, case 2: a --component run keeps the backup records of the run
// before it, so the user's own file still comes back.
TEST(InstallTransaction, AComponentRunKeepsTheBackupsOfTheRunBefore) {
  COLLECTION_OR_SKIP(adr, "commands/adr.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string adrPath = claude + "/commands/adr.md";
  const std::string mine = "# My ADR command\nWrite it my way.\n";
  WriteUserFile(adrPath, mine, 0640);

  RunResult first = sb.Run({"install"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(namedBackupOf(claude, mine, first.out), "");
  ASSERT_EQ(testsupport::ReadFile(adrPath), adr);
  RunResult agents = sb.Run({"install", "--component", "agents"});
  ASSERT_EQ(agents.status, 0) << agents.err;

  RunResult un = sb.Run({"uninstall"});
  ASSERT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_EQ(testsupport::ReadFile(adrPath), mine);
  EXPECT_EQ(modeOf(adrPath), 0640u);
  EXPECT_TRUE(base::Contains(un.out, adrPath)) << un.out;
  EXPECT_EQ(backupsHolding(claude, mine), std::vector<std::string>{}) << "a copy left behind, named nowhere";
  expectNothingLeftToDo(sb, claude);
  EXPECT_EQ(testsupport::ReadFile(adrPath), mine);
}

// Issue 42, case 3: the user's file that holds exactly the collection's text is
// still the user's: install copies it aside and uninstall gives it back.
TEST(InstallTransaction, AUserFileIdenticalToTheCollectionsSurvives) {
  COLLECTION_OR_SKIP(reviewer, "agents/security-reviewer.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string path = claude + "/agents/security-reviewer.md";
  WriteUserFile(path, reviewer, 0600);

  RunResult in = sb.Run({"install"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_TRUE(base::Contains(in.out, path)) << in.out;
  RunResult un = sb.Run({"uninstall"});
  ASSERT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_EQ(testsupport::ReadFile(path), reviewer);
  EXPECT_EQ(modeOf(path), 0600u);
  expectNothingLeftToDo(sb, claude);
  EXPECT_EQ(testsupport::ReadFile(path), reviewer);
}

// agents/planner.md is the user's link into their dotfiles. Install writes
// through it (the link stays); the user then points it at a newer file of
// theirs. Uninstall must not write the old copy into that newer file:
// planner-v2.md keeps its text, the link keeps pointing at it and is named.
// The first target, where install's bytes landed, no link leads to now:
// uninstall leaves it, names it and keeps it on record (exit 1), until the
// user points the link back; then it gets the user's text back from its copy.
TEST(InstallTransaction, ARepointedLinkKeepsTheUsersNewerTarget) {
  COLLECTION_OR_SKIP(planner, "agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string link = claude + "/agents/planner.md";
  const std::string v1 = sb.Home() + "/dotfiles/planner.md";
  const std::string v2 = sb.Home() + "/dotfiles/planner-v2.md";
  const std::string v1Text = "---\nname: planner\ndescription: dotfile one\n---\nOne.\n";
  const std::string v2Text = "---\nname: planner\ndescription: dotfile two\n---\nTwo.\n";
  WriteUserFile(v1, v1Text);
  ASSERT_TRUE(base::MkdirAll(claude + "/agents", 0755).has_value());
  ASSERT_EQ(::symlink(v1.c_str(), link.c_str()), 0);

  RunResult in = sb.Run({"install"});
  ASSERT_EQ(in.status, 0) << in.err;
  ASSERT_TRUE(base::IsSymlink(link));
  const std::string copy = namedBackupOf(claude, v1Text, in.out);

  WriteUserFile(v2, v2Text);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(v2.c_str(), link.c_str()), 0);

  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 1) << un.out << un.err;
  EXPECT_EQ(testsupport::ReadFile(v2), v2Text);
  ASSERT_TRUE(base::IsSymlink(link));
  EXPECT_EQ(testsupport::SnapshotTree(claude + "/agents")["planner.md"].Data, v2);
  EXPECT_TRUE(base::Contains(un.out, link)) << un.out;
  EXPECT_TRUE(base::Contains(un.out, "left " + v1)) << un.out;
  EXPECT_EQ(testsupport::ReadFile(v1), planner) << "uninstall acted where no link leads";
  EXPECT_EQ(testsupport::ReadFile(copy), v1Text);

  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(v1.c_str(), link.c_str()), 0);
  RunResult back = sb.Run({"uninstall"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_TRUE(base::Contains(back.out, copy)) << back.out;
  EXPECT_EQ(testsupport::ReadFile(v1), v1Text) << "the first dotfile did not get its text back";
  expectNothingLeftToDo(sb, claude);
  EXPECT_EQ(testsupport::ReadFile(v2), v2Text);
  EXPECT_EQ(testsupport::ReadFile(v1), v1Text);
}

// What install and uninstall leave in an agents directory the user keeps
// elsewhere and links as <claude>/agents: the user's planner.md with its
// bytes and mode, nothing of the collection's, the link itself in place, and
// no complaint.
struct LinkedAgentsRun {
  std::string installOut, uninstallOut, uninstallErr;
  int installStatus = -1, uninstallStatus = -1;
  TreeSnapshot agentsAfter;  // the linked directory after uninstall
};

void checkLinkedAgents(const LinkedAgentsRun& r, const std::string& userText) {
  EXPECT_EQ(r.installStatus, 0) << r.installOut;
  EXPECT_TRUE(base::Contains(r.installOut, "/agents/planner.md")) << r.installOut;
  EXPECT_EQ(r.uninstallStatus, 0) << r.uninstallOut << r.uninstallErr;
  EXPECT_FALSE(base::Contains(lower(r.uninstallOut + r.uninstallErr), "cross-device")) << r.uninstallOut;
  EXPECT_FALSE(base::Contains(r.uninstallOut, "  ! ")) << r.uninstallOut;
  TreeSnapshot want;
  want["planner.md"] = {'f', 0600, userText};
  EXPECT_EQ(testsupport::DiffTrees(want, r.agentsAfter), "");
  if (auto it = r.agentsAfter.find("planner.md"); it != r.agentsAfter.end()) {
    EXPECT_EQ(it->second.Data, userText);
    EXPECT_EQ(it->second.Mode & 0777, 0600u);
  }
}

// Issue 42, case 5, on one file system: <claude>/agents links to the user's
// dotfiles.
TEST(InstallTransaction, ALinkedAgentsDirectoryGetsTheUsersFileBack) {
  COLLECTION_OR_SKIP(planner, "agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string dots = sb.Home() + "/dotfiles/agents";
  const std::string mine = "---\nname: planner\ndescription: linked\n---\nMine.\n";
  WriteUserFile(dots + "/planner.md", mine, 0600);
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  ASSERT_EQ(::symlink(dots.c_str(), (claude + "/agents").c_str()), 0);

  LinkedAgentsRun r;
  RunResult in = sb.Run({"install"});
  r.installStatus = in.status;
  r.installOut = in.out;
  RunResult un = sb.Run({"uninstall"});
  r.uninstallStatus = un.status;
  r.uninstallOut = un.out;
  r.uninstallErr = un.err;
  r.agentsAfter = testsupport::SnapshotTree(dots);
  checkLinkedAgents(r, mine);
  EXPECT_TRUE(base::IsSymlink(claude + "/agents"));
  expectNothingLeftToDo(sb, claude);
  EXPECT_EQ(testsupport::ReadFile(dots + "/planner.md"), mine);
}

// Issue 42, case 5 as reported: the linked agents directory lies on another
// file system (a tmpfs in a mount namespace of the test's own), so no backup
// can be renamed back into it.
TEST(InstallTransaction, ALinkedAgentsDirectoryOnAnotherFileSystemGetsTheUsersFileBack) {
  COLLECTION_OR_SKIP(planner, "agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string mnt = sb.Root() + "/dotmount";
  const std::string snap = sb.Root() + "/snap";
  const std::string mine = "---\nname: planner\ndescription: on another disk\n---\nMine.\n";
  ASSERT_TRUE(base::MkdirAll(mnt, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(snap, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  WriteUserFile(sb.Root() + "/planner.src", mine);
  ASSERT_EQ(::symlink((mnt + "/agents").c_str(), (claude + "/agents").c_str()), 0);
  // The tmpfs lives as long as the namespace: the script copies what the
  // test checks out of it.
  const char* script = R"(mount -t tmpfs -o size=16m tmpfs "$1" || exit 99
mkdir "$1/agents" && cp "$4" "$1/agents/planner.md" && chmod 600 "$1/agents/planner.md" || exit 98
"$2" install >"$3/install.out" 2>"$3/install.err"; echo $? >"$3/install.rc"
"$2" uninstall >"$3/uninstall.out" 2>"$3/uninstall.err"; echo $? >"$3/uninstall.rc"
cp -a "$1/agents" "$3/agents-after-uninstall"
"$2" uninstall >"$3/again.out" 2>"$3/again.err"; echo $? >"$3/again.rc"
cp -a "$1/agents" "$3/agents-after-again"
)";
  auto run = testsupport::RunLimited(
      {"unshare", "-rm", "sh", "-c", script, "sh", mnt, testsupport::kBinary, snap, sb.Root() + "/planner.src"},
      sb.Environment({}), std::chrono::seconds(60));
  if (run.ExitCode == 99 || (run.ExitCode != 0 && !base::Exists(snap + "/install.rc"))) {
    GTEST_SKIP() << "no tmpfs can be mounted in a namespace of our own here: " << run.ErrorText() << " "
                 << testsupport::Tail(run.Stderr);
  }
  ASSERT_EQ(run.ExitCode, 0) << run.ErrorText() << testsupport::Tail(run.Stderr);
  auto read = [&](const std::string& name) { return testsupport::ReadFile(snap + "/" + name).value_or(""); };

  LinkedAgentsRun r;
  r.installStatus = read("install.rc") == "0\n" ? 0 : 1;
  r.installOut = read("install.out") + read("install.err");
  r.uninstallStatus = read("uninstall.rc") == "0\n" ? 0 : 1;
  r.uninstallOut = read("uninstall.out");
  r.uninstallErr = read("uninstall.err");
  r.agentsAfter = testsupport::SnapshotTree(snap + "/agents-after-uninstall");
  checkLinkedAgents(r, mine);
  EXPECT_TRUE(base::IsSymlink(claude + "/agents"));

  // Run again, uninstall finds nothing to do and leaves the file alone.
  const std::string again = read("again.out");
  if (read("again.rc") == "1\n") {
    EXPECT_TRUE(base::Contains(read("again.err"), "no manifest found")) << again << read("again.err");
  } else {
    EXPECT_EQ(read("again.rc"), "0\n") << read("again.err");
    EXPECT_TRUE(base::Contains(again, "✓ Uninstalled 0 files")) << again;
  }
  EXPECT_FALSE(base::Contains(again, "  ! ")) << again;
  EXPECT_EQ(testsupport::DiffTrees(r.agentsAfter, testsupport::SnapshotTree(snap + "/agents-after-again")), "");
}

// Issue 42, case 6: after install and uninstall nothing of the collection is
// left, not even the directories its removals emptied; the user's files and
// directories, an empty one included, stay, and list --installed counts only
// them.
TEST(InstallTransaction, UninstallLeavesNoEmptiedDirectoriesAndKeepsTheUsers) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  WriteUserFile(claude + "/agents/mine.md", "my agent\n");
  WriteUserFile(claude + "/CLAUDE.md", "my notes\n");
  WriteUserFile(claude + "/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  ASSERT_TRUE(base::MkdirAll(claude + "/commands/drafts", 0700).has_value());
  ASSERT_EQ(::chmod((claude + "/commands/drafts").c_str(), 0700), 0);
  const TreeSnapshot before = testsupport::SnapshotTree(claude);

  RunResult in = sb.Run({"install", "--skill-logs"});
  ASSERT_EQ(in.status, 0) << in.err;
  RunResult un = sb.Run({"uninstall"});
  ASSERT_EQ(un.status, 0) << un.out << un.err;

  TreeSnapshot after = userView(claude);
  // settings.json is rewritten in the tool's own layout; what it says is
  // compared instead.
  EXPECT_EQ(base::json::sorted_json::parse(readJSON(claude + "/settings.json").dump()),
            base::json::sorted_json::parse(R"({"model": "opus"})"));
  after.erase("settings.json");
  TreeSnapshot want = before;
  want.erase("settings.json");
  EXPECT_EQ(testsupport::DiffTrees(want, after), "");

  RunResult list = sb.Run({"list", "--installed"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(base::Contains(list.out, "\nTotal: 2 installed items\n")) << list.out;  // mine.md, drafts
  expectNothingLeftToDo(sb, claude);
}

// Issue 42, case 10: a manifest whose backup lies behind a link planted in
// tarnwick/backups/ is refused: the outside file stays where it is and nothing
// of it reaches the Claude directory.
TEST(InstallTransaction, ABackupThroughAPlantedLinkIsRefused) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string outside = sb.Root() + "/outside";
  WriteUserFile(outside + "/victim.txt", "not the tool's\n", 0600);
  ASSERT_TRUE(base::MkdirAll(claude + "/tarnwick/backups", 0755).has_value());
  ASSERT_EQ(::symlink(outside.c_str(), (claude + "/tarnwick/backups/evil").c_str()), 0);
  const std::string target = claude + "/victim.txt";
  const std::string copy = claude + "/tarnwick/backups/evil/victim.txt";
  ordered_json m = {
      {"installedAt", "2026-12-15T19:30:00Z"},
      {"version", "hrd-embedded"},
      {"files", nullptr},
      {"mergedHooks", false},
      {"mergedMCP", false},
      {"sha256", ordered_json::object()},
      {"backups", ordered_json::array({{{"path", target}, {"backup", copy}, {"sha256", std::string(64, '0')}}})}};
  WriteUserFile(claude + "/.tarnwick-manifest.json", m.dump(2));
  const TreeSnapshot outsideBefore = testsupport::SnapshotTree(outside);

  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.signal, 0);
  EXPECT_TRUE(base::Contains(un.out + un.err, copy)) << un.out << un.err;
  EXPECT_EQ(testsupport::DiffTrees(outsideBefore, testsupport::SnapshotTree(outside)), "");
  EXPECT_FALSE(base::Exists(target));
  EXPECT_TRUE(base::IsSymlink(claude + "/tarnwick/backups/evil"));
}

// Issue 42, case 11: a manifest that does not decode (a trailing comma) holds
// backup records nothing else has: install fails naming it and why, and changes
// nothing at all.
TEST(InstallTransaction, AnUndecodableManifestMakesInstallFailAndChangeNothing) {
  COLLECTION_OR_SKIP(planner, "agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string manifest = claude + "/.tarnwick-manifest.json";
  WriteUserFile(claude + "/agents/planner.md", "my planner\n", 0600);
  ASSERT_EQ(sb.Run({"install", "-c", "agents"}).status, 0);
  std::string text = testsupport::ReadFile(manifest).value_or("");
  const size_t last = text.rfind('}');
  ASSERT_NE(last, std::string::npos) << text;
  text.insert(last, ",");
  WriteUserFile(manifest, text);
  // A file of the user's the next install would copy aside.
  WriteUserFile(claude + "/commands/adr.md", "my adr\n");
  const TreeSnapshot before = testsupport::SnapshotTree(sb.Home());

  for (const auto& args : std::vector<std::vector<std::string>>{{"install"}, {"install", "-c", "agents"}}) {
    SCOPED_TRACE(args.size());
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.status, 1) << r.out;
    // The manifest's path, and after it on the same line the reason.
    const size_t at = r.err.find(manifest);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string rest = r.err.substr(at + manifest.size(), r.err.find('\n', at) - at - manifest.size());
    EXPECT_GE(rest.size(), 4u) << r.err;
    EXPECT_FALSE(base::Contains(r.out, "✓")) << r.out;
    TreeSnapshot after = testsupport::SnapshotTree(sb.Home());
    after.erase(".claude/" + std::string(kLockName));
    TreeSnapshot want = before;
    want.erase(".claude/" + std::string(kLockName));
    EXPECT_EQ(testsupport::DiffTrees(want, after), "");
  }
}

// Issue 42, case 11: the user removed the directory a backup goes back to;
// uninstall makes it again and puts the file there, and a second run has
// nothing to do.
TEST(InstallTransaction, ARestoreRemakesTheDirectoriesTheUserRemoved) {
  COLLECTION_OR_SKIP(skill, "skills/api-pagination/SKILL.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string path = claude + "/skills/api-pagination/SKILL.md";
  const std::string mine = "---\nname: api-pagination\ndescription: mine\n---\nMy notes.\n";
  WriteUserFile(path, mine, 0600);
  RunResult in = sb.Run({"install"});
  ASSERT_EQ(in.status, 0) << in.err;
  ASSERT_TRUE(base::RemoveAll(claude + "/skills/api-pagination").has_value());

  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_FALSE(base::Contains(un.out, "  ! ")) << un.out;
  EXPECT_TRUE(base::Contains(un.out, path)) << un.out;
  EXPECT_EQ(testsupport::ReadFile(path), mine);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(backupsHolding(claude, mine), std::vector<std::string>{});
  expectNothingLeftToDo(sb, claude);
}

// Waits, polling, until ready() holds; false after 30 s.
bool waitUntil(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool hasEntries(const std::string& dir) {
  auto names = base::ReadDirNames(dir);
  return names && !names->empty();
}

// The user's files of the kill, lock and race tests: their own agent and
// skill named like the collection's, an agent and notes of their own, and
// settings with a hook of their own.
struct UserFiles {
  std::map<std::string, std::pair<std::string, mode_t>> Files;  // relative path -> (content, mode)
  std::string Settings;
};

UserFiles userFiles() {
  UserFiles u;
  u.Files["agents/planner.md"] = {"---\nname: planner\ndescription: mine\n---\nMine.\n", 0600};
  u.Files["agents/mine.md"] = {"my agent\n", 0644};
  u.Files["skills/api-pagination/SKILL.md"] = {"---\nname: api-pagination\ndescription: mine\n---\nNotes.\n", 0644};
  u.Files["CLAUDE.md"] = {"my notes\n", 0644};
  u.Settings = R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "my-stop-hook"}]}]}})";
  return u;
}

void writeUserFiles(const std::string& claude, const UserFiles& u) {
  for (const auto& [rel, file] : u.Files) WriteUserFile(claude + "/" + rel, file.first, file.second);
  WriteUserFile(claude + "/settings.json", u.Settings);
}

// Every user file is at its place with its bytes and mode, and settings.json
// says what the user's said.
void expectUserFilesAtTheirPlaces(const std::string& claude, const UserFiles& u) {
  for (const auto& [rel, file] : u.Files) {
    EXPECT_EQ(testsupport::ReadFile(claude + "/" + rel), file.first) << rel;
    if (base::Exists(claude + "/" + rel)) {
      EXPECT_EQ(modeOf(claude + "/" + rel), file.second) << rel;
    }
  }
  EXPECT_EQ(base::json::sorted_json::parse(readJSON(claude + "/settings.json").dump()),
            base::json::sorted_json::parse(u.Settings));
}

// Between runs: each user file's bytes are at its path or in a copy that the
// manifest on disk pairs with that path.
void expectUserBytesAccountedFor(const std::string& claude, const UserFiles& u) {
  const ordered_json manifest = readJSON(claude + "/.tarnwick-manifest.json");
  for (const auto& [rel, file] : u.Files) {
    const std::string path = claude + "/" + rel;
    if (testsupport::ReadFile(path) == file.first) continue;
    bool kept = false;
    if (manifest.is_object() && manifest.contains("backups") && manifest["backups"].is_array()) {
      for (const auto& b : manifest["backups"]) {
        // The record names places below the Claude directory.
        if (b.is_object() && b.value("path", "") == rel &&
            testsupport::ReadFile(claude + "/" + b.value("backup", "")) == file.first) {
          kept = true;
        }
      }
    }
    EXPECT_TRUE(kept) << rel << ": neither at its place nor in a backup the manifest names";
  }
}

// Temporary files of the atomic writers ("<name>.tmp-<pid>-<random>") below
// dir.
std::vector<std::string> tempFilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [rel, node] : testsupport::SnapshotTree(dir)) {
    if (base::Contains(base::Base(rel), ".tmp-")) out.push_back(rel);
  }
  return out;
}

// Copies under tarnwick/backups/ that no manifest on disk names.
std::vector<std::string> unnamedBackups(const std::string& claude) {
  const std::string root = claude + "/tarnwick/backups";
  const ordered_json manifest = readJSON(claude + "/.tarnwick-manifest.json");
  std::vector<std::string> out;
  if (!base::IsDir(root)) return out;
  for (const auto& [rel, node] : testsupport::SnapshotTree(root)) {
    if (node.Kind == 'd') continue;
    bool named = false;
    if (manifest.is_object() && manifest.contains("backups") && manifest["backups"].is_array()) {
      for (const auto& b : manifest["backups"])
        named = named || (b.is_object() && b.value("backup", "") == "tarnwick/backups/" + rel);
    }
    if (!named) out.push_back(rel);
  }
  return out;
}

// Issue 42, case 11: install killed (SIGKILL) at chosen moments, then
// uninstall: every user file is back, no temporary file of a dead writer is
// left in the collection's directories (the one a writer killed earlier left in
// agents/ included), and no copy in tarnwick/backups/ is named by no manifest.
TEST(InstallTransaction, AKilledInstallLeavesNoTemporaryOrUnnamedFilesAfterUninstall) {
  if (!base::IsDir(kAssets + "/omc") || !base::IsDir(kAssets + "/agents")) GTEST_SKIP() << "no omc or agents tree";
  const UserFiles u = userFiles();
  struct Moment {
    const char* name;
    std::function<bool(const std::string&)> reached;
  };
  const std::vector<Moment> moments = {
      {"the planned manifest is on disk",
       [](const std::string& c) { return base::Exists(c + "/.tarnwick-manifest.json"); }},
      {"a backup directory appears", [](const std::string& c) { return hasEntries(c + "/tarnwick/backups"); }},
      {"the copy reaches commands/", [](const std::string& c) { return hasEntries(c + "/commands"); }},
      {"the copy reaches omc/", [](const std::string& c) { return hasEntries(c + "/omc"); }},
      {"the copy reaches omc/skills/", [](const std::string& c) { return hasEntries(c + "/omc/skills"); }},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    Sandbox sb;
    const std::string claude = ClaudeOf(sb);
    writeUserFiles(claude, u);
    // What a writer killed before this round left beside a file of the
    // user's: the collection's planner, cut short.
    const std::string stale =
        claude + "/agents/planner.md.tmp-" + std::to_string(testsupport::DeadPid()) + "-a1b2c3d4e5f6";
    const std::string planner = testsupport::ReadFile(kAssets + "/agents/planner.md").value_or("");
    WriteUserFile(stale, planner.substr(0, planner.size() / 2));
    {
      testsupport::Background install(sb, {"install"});
      const bool reached = waitUntil([&] { return moment.reached(claude); });
      ::kill(install.Pid(), SIGKILL);
      install.Wait();
      ASSERT_TRUE(reached) << "the install never got there";
    }
    RunResult un = sb.Run({"uninstall"});
    EXPECT_EQ(un.status, 0) << un.out << un.err;
    expectUserFilesAtTheirPlaces(claude, u);
    EXPECT_EQ(tempFilesBelow(claude), std::vector<std::string>{});
    EXPECT_EQ(unnamedBackups(claude), std::vector<std::string>{});
    EXPECT_EQ(testsupport::HookScriptsMissing(claude + "/settings.json", claude), std::vector<std::string>{});
    expectNothingLeftToDo(sb, claude);
  }
}

// One run at a time: while another process holds the run lock, install and
// uninstall wait, then fail saying so and change nothing; a dry run takes no
// lock and still writes nothing.
TEST(OneRunAtATime, ARunWaitsForTheLockThenFailsClearly) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const UserFiles u = userFiles();
  writeUserFiles(claude, u);
  ASSERT_EQ(sb.Run({"install", "-c", "agents", "-c", "skill-logs"}).status, 0);
  ASSERT_TRUE(base::MkdirAll(claude + "/tarnwick", 0755).has_value());
  const std::string lockPath = claude + "/" + kLockName;
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << lockPath;
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const TreeSnapshot before = testsupport::SnapshotTree(sb.Home());

  RunResult dry = sb.Run({"install", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  RunResult in, un;
  {
    std::thread a([&] { in = sb.Run({"install", "-c", "agents"}); });
    std::thread b([&] { un = sb.Run({"uninstall"}); });
    a.join();
    b.join();
  }
  for (const auto* r : {&in, &un}) {
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    EXPECT_TRUE(base::Contains(lower(r->out + r->err), "another install or uninstall is running")) << r->out << r->err;
  }
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(sb.Home())), "");
  ::close(fd);

  RunResult last = sb.Run({"uninstall"});
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  expectUserFilesAtTheirPlaces(claude, u);
}

// Two runs started together, round after round over a Claude directory that
// holds the user's files: each either ran or failed saying another run holds
// the lock; between rounds every user byte is at its place or in a backup the
// manifest names and no hook calls a missing script; after each round's
// final uninstall every user file is back.
// The install of the race rounds: the agents tree (the user's planner.md is
// one of its files) and the session-log script with the hook group that runs
// it; small, so that fifty rounds stay quick.
const std::vector<std::string> kRaceInstall = {"install", "-c", "agents", "-c", "skill-logs"};

void raceRounds(const std::vector<std::string>& first, const std::vector<std::string>& second, bool installFirst) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const UserFiles u = userFiles();
  writeUserFiles(claude, u);
  auto acceptable = [](const RunResult& r) {
    if (r.status == 0) return true;
    const std::string all = lower(r.out + r.err);
    return r.status == 1 &&
           (base::Contains(all, "another install or uninstall is running") || base::Contains(all, "no manifest found"));
  };
  for (int round = 0; round < 50 && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (installFirst) {
      ASSERT_EQ(sb.Run(kRaceInstall).status, 0);
    }
    RunResult a, b;
    {
      std::latch go(2);
      std::thread ta([&] {
        go.arrive_and_wait();
        a = sb.Run(first);
      });
      std::thread tb([&] {
        go.arrive_and_wait();
        b = sb.Run(second);
      });
      ta.join();
      tb.join();
    }
    EXPECT_TRUE(acceptable(a)) << a.status << "\n" << a.out << a.err;
    EXPECT_TRUE(acceptable(b)) << b.status << "\n" << b.out << b.err;
    expectUserBytesAccountedFor(claude, u);
    EXPECT_EQ(testsupport::HookScriptsMissing(claude + "/settings.json", claude), std::vector<std::string>{});
    RunResult un = sb.Run({"uninstall"});
    EXPECT_TRUE(acceptable(un)) << un.out << un.err;
    expectUserFilesAtTheirPlaces(claude, u);
    EXPECT_EQ(testsupport::HookScriptsMissing(claude + "/settings.json", claude), std::vector<std::string>{});
    EXPECT_EQ(unnamedBackups(claude), std::vector<std::string>{});
  }
}

TEST(OneRunAtATime, InstallAndUninstallStartedTogetherLoseNothing) {
  raceRounds(kRaceInstall, {"uninstall"}, true);
}

TEST(OneRunAtATime, TwoInstallsStartedTogetherLoseNothing) {
  raceRounds(kRaceInstall, kRaceInstall, false);
}

}  // namespace
}  // namespace tarnwick
