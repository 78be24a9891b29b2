// The install record seen from outside, over the whole collection: whatever
// runs wrote (every run, any components, through the user's links), uninstall
// undoes where it landed and nowhere else; a failure fails the run; the
// tool's own lock and directory do not outlive it; uninstall converges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/collection_layout.h"
#include "support/claude_code.h"
#include "support/runner.h"
#include "support/small_disk.h"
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

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

ordered_json readJSON(const std::string& path) {
  return base::json::Parse(testsupport::ReadFile(path).value_or("null")).value_or(nullptr);
}

// Each collection file as install lays it out below the Claude directory
// (relative path there -> its bytes), the session-log script included.
const std::map<std::string, std::string>& collection() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    for (const auto& [root, target] : testsupport::CollectionLayout()) {
      const std::string src = kAssets + "/" + root;
      if (!base::IsDir(src)) continue;
      (void)base::Walk(src, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
        if (type == base::FileType::Regular) out[target + path.substr(src.size())] = testsupport::ReadFile(path).value_or("");
        return base::WalkAction::Continue;
      });
    }
    return out;
  }();
  return files;
}

#define COLLECTION_OR_SKIP(rel) \
  if (!collection().count(rel)) GTEST_SKIP() << "the collection holds no " << (rel)

// The collection's files below claude: those still there (anything at the
// path, links not followed).
std::vector<std::string> collectionLeft(const std::string& claude) {
  std::vector<std::string> left;
  for (const auto& [rel, data] : collection()) {
    struct stat st;
    if (::lstat((claude + "/" + rel).c_str(), &st) == 0) left.push_back(rel);
  }
  return left;
}

// The collection files below claude holding the collection's bytes: what an
// install into a fresh directory wrote.
size_t collectionWritten(const std::string& claude) {
  size_t n = 0;
  for (const auto& [rel, data] : collection()) {
    if (testsupport::ReadFile(claude + "/" + rel) == data) ++n;
  }
  return n;
}

// The hook commands of settings.json that name the Claude directory: the
// tool's (the user's own hooks here never do).
std::vector<std::string> toolHookCommands(const std::string& claude) {
  std::vector<std::string> out;
  const ordered_json s = readJSON(claude + "/settings.json");
  if (!s.is_object() || !s.contains("hooks") || !s["hooks"].is_object()) return out;
  for (const auto& [event, groups] : s["hooks"].items()) {
    if (!groups.is_array()) continue;
    for (const auto& g : groups) {
      if (!g.is_object() || !g.contains("hooks") || !g["hooks"].is_array()) continue;
      for (const auto& h : g["hooks"]) {
        if (!h.is_object() || !h.contains("command") || !h["command"].is_string()) continue;
        const std::string cmd = h["command"].get<std::string>();
        if (base::Contains(cmd, claude)) out.push_back(event + ": " + cmd);
      }
    }
  }
  return out;
}

const char* kUserSettings =
    R"({"model": "opus", "hooks": {"Stop": [{"matcher": "*", "hooks": [{"type": "command", "command": "my-stop-hook"}]}]}})";

// A list as its size and first entry, for failure messages.
std::string firstOf(const std::vector<std::string>& v) {
  return v.empty() ? "none" : std::to_string(v.size()) + ", the first " + v.front();
}

// The "✓ Installed N files" count, or -1 when the line is not there.
long installedCount(const std::string& out) {
  const std::string mark = "✓ Installed ";
  const size_t at = out.find(mark);
  if (at == std::string::npos) return -1;
  return std::strtol(out.c_str() + at + mark.size(), nullptr, 10);
}

// The copies below tarnwick/backups holding exactly text.
std::vector<std::string> backupsHolding(const std::string& claude, const std::string& text) {
  const std::string root = claude + "/tarnwick/backups";
  std::vector<std::string> out;
  if (!base::IsDir(root)) return out;
  for (const auto& [rel, node] : testsupport::SnapshotTree(root)) {
    if (node.Kind == 'f' && node.Data == text) out.push_back(root + "/" + rel);
  }
  return out;
}

// A second uninstall has nothing to do: it finds no manifest (or one that
// lists nothing), reports no problem and changes nothing below home.
void expectNothingLeftToDo(const Sandbox& sb, const std::vector<std::string>& extra = {}) {
  SCOPED_TRACE("uninstall run again");
  const TreeSnapshot before = testsupport::SnapshotTree(sb.Home());
  std::vector<std::string> args = {"uninstall"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult again = sb.Run(args);
  if (again.status == 1) {
    EXPECT_TRUE(base::Contains(again.err, "no manifest found")) << again.out << again.err;
  } else {
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(base::Contains(again.out, "✓ Uninstalled 0 files")) << again.out;
  }
  EXPECT_FALSE(base::Contains(again.out, "  ! ")) << again.out;
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(sb.Home())), "");
}

// ---- Every run, one record

// install, a run that writes less, uninstall: what each run wrote and merged
// goes, whichever run it was.
TEST(InstallRecord, UninstallUndoesWhatEveryRunWroteAndMerged) {
  COLLECTION_OR_SKIP("agents/planner.md");
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
  } cases[] = {
      {"then --component agents", {"install"}, {"install", "--component", "agents"}},
      {"then --no-omc", {"install"}, {"install", "--no-omc"}},
      {"--skill-logs, then without", {"install", "--skill-logs"}, {"install"}},
      {"then --component skill-logs", {"install"}, {"install", "--component", "skill-logs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::string claude = ClaudeOf(sb);
    WriteUserFile(claude + "/settings.json", kUserSettings);
    RunResult a = sb.Run(c.first);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    RunResult b = sb.Run(c.second);
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    RunResult un = sb.Run({"uninstall"});
    EXPECT_EQ(un.status, 0) << un.out << un.err;
    EXPECT_EQ(collectionLeft(claude).size(), 0u) << firstOf(collectionLeft(claude));
    EXPECT_EQ(toolHookCommands(claude).size(), 0u) << firstOf(toolHookCommands(claude));
    EXPECT_TRUE(base::Contains(testsupport::ReadFile(claude + "/settings.json").value_or(""), "my-stop-hook"));
    EXPECT_FALSE(base::Exists(claude + "/.tarnwick-manifest.json"));
    expectNothingLeftToDo(sb);
  }
}

// A full install after a run that wrote less finds the earlier run's files
// the tool's: nothing of its own is copied aside, and uninstall removes it
// all.
TEST(InstallRecord, AFullInstallAfterASmallerRunCopiesNoneOfTheToolsFilesAside) {
  COLLECTION_OR_SKIP("agents/planner.md");
  for (const auto& smaller : std::vector<std::vector<std::string>>{{"install", "--component", "agents"},
                                                                    {"install", "--no-omc"}}) {
    SCOPED_TRACE(smaller.back());
    Sandbox sb;
    const std::string claude = ClaudeOf(sb);
    ASSERT_EQ(sb.Run({"install"}).status, 0);
    ASSERT_EQ(sb.Run(smaller).status, 0);
    RunResult full = sb.Run({"install"});
    ASSERT_EQ(full.status, 0) << full.out << full.err;
    EXPECT_FALSE(base::Contains(full.out, "backed up")) << full.out.substr(0, 2000);
    EXPECT_FALSE(base::Exists(claude + "/tarnwick/backups"));
    RunResult un = sb.Run({"uninstall"});
    EXPECT_EQ(un.status, 0) << un.out.substr(0, 2000) << un.err;
    EXPECT_FALSE(base::Contains(un.out, "restored")) << un.out.substr(0, 2000);
    EXPECT_EQ(collectionLeft(claude).size(), 0u) << firstOf(collectionLeft(claude));
    EXPECT_EQ(toolHookCommands(claude).size(), 0u) << firstOf(toolHookCommands(claude));
  }
}

// ---- One directory, one record

TEST(InstallRecord, TheClaudeDirectoryThroughALinkAndByItsRealNameIsOneRecord) {
  COLLECTION_OR_SKIP("agents/planner.md");
  for (bool installThroughLink : {true, false}) {
    SCOPED_TRACE(installThroughLink ? "install through the link" : "uninstall through the link");
    Sandbox sb;
    const std::string real = sb.Home() + "/c";
    const std::string link = sb.Home() + "/c-link";
    ASSERT_TRUE(base::MkdirAll(real, 0755).has_value());
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    RunResult in = sb.Run({"install", "--claude-dir", installThroughLink ? link : real});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    RunResult un = sb.Run({"uninstall", "--claude-dir", installThroughLink ? real : link});
    EXPECT_EQ(un.status, 0) << un.out.substr(0, 2000) << un.err;
    EXPECT_FALSE(base::Contains(un.out + un.err, "outside the Claude directory")) << un.out.substr(0, 2000);
    EXPECT_EQ(collectionLeft(real).size(), 0u) << firstOf(collectionLeft(real));
    EXPECT_EQ(toolHookCommands(real).size(), 0u) << firstOf(toolHookCommands(real));
    EXPECT_FALSE(base::Exists(real + "/.tarnwick-manifest.json"));
    EXPECT_FALSE(base::Exists(real + "/tarnwick"));
    EXPECT_TRUE(base::IsSymlink(link));
  }
}

// ---- Where it landed

// agents/ is the user's link to dotA/; after install they point it at dotB/,
// which holds their own planner.md (the collection's bytes) and more:
// uninstall leaves dotB/ alone. What it wrote into dotA/, which no link
// leads to now, stays, named and on record (exit 1), until the link leads
// there again; then uninstall removes it.
TEST(InstallRecord, ARepointedDirectoryLinkKeepsItsNewTargetAndTheOldOneIsCleanedOnceTheLinkLeadsThere) {
  COLLECTION_OR_SKIP("agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string dotA = sb.Home() + "/dotA";
  const std::string dotB = sb.Home() + "/dotB";
  WriteUserFile(dotA + "/mine.md", "my agent\n", 0600);
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  ASSERT_EQ(::symlink(dotA.c_str(), (claude + "/agents").c_str()), 0);
  RunResult in = sb.Run({"install"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  ASSERT_TRUE(base::Exists(dotA + "/planner.md"));

  WriteUserFile(dotB + "/planner.md", collection().at("agents/planner.md"));
  WriteUserFile(dotB + "/other.md", "other\n");
  ASSERT_EQ(::unlink((claude + "/agents").c_str()), 0);
  ASSERT_EQ(::symlink(dotB.c_str(), (claude + "/agents").c_str()), 0);
  const TreeSnapshot dotBBefore = testsupport::SnapshotTree(dotB);

  const TreeSnapshot dotABefore = testsupport::SnapshotTree(dotA);
  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 1) << un.out.substr(0, 3000) << un.err;
  EXPECT_EQ(testsupport::DiffTrees(dotBBefore, testsupport::SnapshotTree(dotB)), "");
  EXPECT_EQ(testsupport::DiffTrees(dotABefore, testsupport::SnapshotTree(dotA)), "") << "uninstall acted where no link leads";
  EXPECT_EQ(readLink(claude + "/agents"), dotB);
  // What the link leads to now is the user's, and named; so is what stays.
  EXPECT_TRUE(base::Contains(un.out, "kept " + claude + "/agents/planner.md: it holds content tarnwick did not write"))
      << un.out.substr(0, 3000);
  EXPECT_TRUE(base::Contains(un.out, "left " + dotA + "/planner.md")) << un.out.substr(0, 3000);
  EXPECT_TRUE(base::Exists(claude + "/.tarnwick-manifest.json"));

  ASSERT_EQ(::unlink((claude + "/agents").c_str()), 0);
  ASSERT_EQ(::symlink(dotA.c_str(), (claude + "/agents").c_str()), 0);
  RunResult back = sb.Run({"uninstall"});
  EXPECT_EQ(back.status, 0) << back.out.substr(0, 3000) << back.err;
  TreeSnapshot onlyMine;
  onlyMine["mine.md"] = {'f', 0600, "my agent\n"};
  EXPECT_EQ(testsupport::DiffTrees(onlyMine, testsupport::SnapshotTree(dotA)), "");
  EXPECT_EQ(testsupport::DiffTrees(dotBBefore, testsupport::SnapshotTree(dotB)), "");
  expectNothingLeftToDo(sb);
}

// agents/planner.md is the user's link to a dotfile that does not exist
// yet: install creates the dotfile through it; uninstall removes the dotfile
// and leaves the link as the user had it, dangling again.
TEST(InstallRecord, AWriteThroughADanglingLinkIsUndoneWhereItLanded) {
  COLLECTION_OR_SKIP("agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string dot = sb.Home() + "/dot";
  const std::string target = dot + "/planner.md";
  const std::string link = claude + "/agents/planner.md";
  ASSERT_TRUE(base::MkdirAll(dot, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(claude + "/agents", 0755).has_value());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  RunResult in = sb.Run({"install"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_EQ(testsupport::ReadFile(target), collection().at("agents/planner.md"));
  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 0) << un.out.substr(0, 2000) << un.err;
  EXPECT_TRUE(base::IsSymlink(link));
  EXPECT_EQ(readLink(link), target);
  EXPECT_FALSE(base::Exists(target));
  EXPECT_TRUE(base::IsDir(dot));
  expectNothingLeftToDo(sb);
  EXPECT_TRUE(base::IsSymlink(link));
}

// A manifest entry below a link planted in the Claude directory: uninstall
// deletes nothing and writes nothing where the link leads.
TEST(InstallRecord, AManifestEntryBelowAPlantedLinkTouchesNothingOutside) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string outside = sb.Root() + "/outside";
  WriteUserFile(outside + "/x", "not the tool's\n", 0600);
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  ASSERT_EQ(::symlink(outside.c_str(), (claude + "/lnk").c_str()), 0);
  // A pair too, whose copy would go back through the link.
  const std::string copy = claude + "/tarnwick/backups/20261215T193000Z/lnk/y";
  WriteUserFile(copy, "a copy\n");
  const std::string x = claude + "/lnk/x";
  ordered_json m = {{"installedAt", "2026-12-15T19:30:00Z"},
                    {"version", "hrd-embedded"},
                    {"files", ordered_json::array({x})},
                    {"mergedHooks", false},
                    {"mergedMCP", false},
                    {"sha256", {{x, base::Sha256Hex("not the tool's\n")}}},
                    {"backups", ordered_json::array({{{"path", claude + "/lnk/y"},
                                                      {"backup", copy},
                                                      {"sha256", base::Sha256Hex("whatever\n")}}})}};
  WriteUserFile(claude + "/.tarnwick-manifest.json", m.dump(2));
  const TreeSnapshot before = testsupport::SnapshotTree(outside);

  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.signal, 0);
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(outside)), "");
  EXPECT_TRUE(base::IsSymlink(claude + "/lnk"));
}

// tarnwick/backups itself is a link to a directory outside: a pair naming a
// copy there neither moves that file into the Claude directory nor deletes
// it.
TEST(InstallRecord, ABackupsDirectoryThatIsALinkIsNeverFollowed) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string outside = sb.Root() + "/outside";
  WriteUserFile(outside + "/victim.txt", "not the tool's\n", 0600);
  ASSERT_TRUE(base::MkdirAll(claude + "/tarnwick", 0755).has_value());
  ASSERT_EQ(::symlink(outside.c_str(), (claude + "/tarnwick/backups").c_str()), 0);
  const std::string copy = claude + "/tarnwick/backups/victim.txt";
  ordered_json m = {{"installedAt", "2026-12-15T19:30:00Z"},
                    {"version", "hrd-embedded"},
                    {"files", nullptr},
                    {"mergedHooks", false},
                    {"mergedMCP", false},
                    {"sha256", ordered_json::object()},
                    {"backups", ordered_json::array({{{"path", claude + "/victim.txt"},
                                                      {"backup", copy},
                                                      {"sha256", std::string(64, '0')}}})}};
  WriteUserFile(claude + "/.tarnwick-manifest.json", m.dump(2));
  const TreeSnapshot before = testsupport::SnapshotTree(outside);

  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.signal, 0);
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(outside)), "");
  EXPECT_FALSE(base::Exists(claude + "/victim.txt"));
  EXPECT_TRUE(base::IsSymlink(claude + "/tarnwick/backups"));
}

// ---- A failure fails

// A file that cannot be written ends that tree's copy: the run exits 1, the
// Warnings/Errors block names the file, and a count, when printed, counts
// only what was written.
void expectAFailedCopy(const RunResult& in, const std::string& path, size_t written) {
  EXPECT_EQ(in.status, 1) << in.out.substr(0, 3000) << in.err;
  const size_t block = in.out.find("Warnings/Errors");
  ASSERT_NE(block, std::string::npos) << in.out.substr(0, 3000);
  const std::string rest = in.out.substr(block);
  EXPECT_TRUE(base::Contains(rest, "  ! ") && base::Contains(rest, path)) << rest;
  const long n = installedCount(in.out);
  if (n >= 0) {
    // The files written, and at most a note per merge.
    EXPECT_GE(static_cast<size_t>(n), written) << in.out.substr(0, 600);
    EXPECT_LE(static_cast<size_t>(n), written + 4) << in.out.substr(0, 600);
  }
}

TEST(InstallRecord, ACopyThatFailsFailsTheInstall) {
  COLLECTION_OR_SKIP("agents/code-reviewer.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string dir = claude + "/agents/code-reviewer.md";
  WriteUserFile(dir + "/notes.md", "my notes in a directory\n");
  RunResult in = sb.Run({"install"});
  expectAFailedCopy(in, dir, collectionWritten(claude));
  EXPECT_EQ(testsupport::ReadFile(dir + "/notes.md"), "my notes in a directory\n");
  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 0) << un.out.substr(0, 2000) << un.err;
  EXPECT_EQ(testsupport::ReadFile(dir + "/notes.md"), "my notes in a directory\n");
  const auto left = collectionLeft(claude);
  EXPECT_EQ(left, std::vector<std::string>{"agents/code-reviewer.md"});
  expectNothingLeftToDo(sb);
}

// One write that meets a full disk: agents/ is a link to a small tmpfs (in
// a mount namespace of the test's own), so only the agents trees run out of
// room while the rest, the record included, is written.
TEST(InstallRecord, AWriteOnAFullDiskFailsTheInstall) {
  COLLECTION_OR_SKIP("agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  ASSERT_EQ(::symlink((sb.Root() + "/small/agents").c_str(), (claude + "/agents").c_str()), 0);
  // Half the pages the agents trees take.
  uint64_t pages = 0;
  for (const auto& [rel, data] : collection())
    if (base::HasPrefix(rel, "agents/")) pages += (data.size() + 4095) / 4096;
  ASSERT_GT(pages, 4u);
  const char* script = R"(mkdir "$1/agents" || exit 98
"$2" install >"$3/install.out" 2>"$3/install.err"; echo $? >"$3/install.rc"
cp -a "$1/agents" "$3/agents"
)";
  auto run = testsupport::RunOnSmallDisk(sb, std::to_string(pages / 2 * 4) + "k", script, "install.rc");
  if (!run.Unavailable.empty()) GTEST_SKIP() << run.Unavailable;
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Result.ErrorText() << testsupport::Tail(run.Result.Stderr);
  RunResult in;
  in.status = testsupport::ReadFile(run.Records + "/install.rc") == "0\n" ? 0 : 1;
  in.out = testsupport::ReadFile(run.Records + "/install.out").value_or("");
  in.err = testsupport::ReadFile(run.Records + "/install.err").value_or("");
  // What was written: below the Claude directory, and in the copy of the
  // small disk's agents/.
  size_t written = 0;
  for (const auto& [rel, data] : collection()) {
    const std::string at = base::HasPrefix(rel, "agents/") ? run.Records + "/" + rel : claude + "/" + rel;
    if (testsupport::ReadFile(at) == data) ++written;
  }
  EXPECT_GT(written, 0u);
  expectAFailedCopy(in, "/agents/", written);
  EXPECT_TRUE(base::Contains(in.out, "no space left on device")) << in.out.substr(0, 3000);
}

// A merge that fails (settings.json does not parse) fails the run, a dry run
// too, and the file stays as it was.
TEST(InstallRecord, AMergeThatFailsFailsTheInstallDryRunToo) {
  COLLECTION_OR_SKIP("omc/hooks/hooks.json");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  WriteUserFile(claude + "/settings.json", "{oops");
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "install");
    std::vector<std::string> args = {"install"};
    if (dry) args.push_back("--dry-run");
    RunResult in = sb.Run(args);
    EXPECT_EQ(in.status, 1) << in.out.substr(0, 2000) << in.err;
    EXPECT_TRUE(base::Contains(in.out, "Warnings/Errors")) << in.out.substr(0, 2000);
    EXPECT_TRUE(base::Contains(in.out, "settings.json")) << in.out.substr(0, 2000);
    EXPECT_EQ(testsupport::ReadFile(claude + "/settings.json"), "{oops");
  }
}

// ---- Nothing of its own stays

TEST(InstallRecord, InstallThenUninstallLeavesNoTarnwickDirectory) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  WriteUserFile(claude + "/CLAUDE.md", "notes\n");
  ASSERT_EQ(sb.Run({"install", "--skill-logs"}).status, 0);
  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 0) << un.out.substr(0, 2000) << un.err;
  EXPECT_FALSE(base::Exists(claude + "/tarnwick/install.lock"));
  EXPECT_FALSE(base::Exists(claude + "/tarnwick"));
  EXPECT_EQ(testsupport::ReadFile(claude + "/CLAUDE.md"), "notes\n");
}

// In a directory never installed to, uninstall (and its dry run) has
// nothing to do and leaves everything as it was: the user's empty agents/
// and commands/ stay, and no tarnwick/ appears.
TEST(InstallRecord, UninstallWhereNothingWasInstalledChangesNothing) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  ASSERT_TRUE(base::MkdirAll(claude + "/agents", 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(claude + "/commands", 0700).has_value());
  WriteUserFile(claude + "/settings.json", kUserSettings);
  const TreeSnapshot before = testsupport::SnapshotTree(sb.Home());
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "uninstall");
    std::vector<std::string> args = {"uninstall"};
    if (dry) args.push_back("--dry-run");
    RunResult un = sb.Run(args);
    EXPECT_EQ(un.status, 1) << un.out << un.err;
    EXPECT_TRUE(base::Contains(un.err, "no manifest found")) << un.err;
    EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(sb.Home())), "");
  }
}

// ---- uninstall converges

// The user replaces the directory of a skill whose edit install had copied
// aside by a file: the copy cannot go back; uninstall names it, leaves it
// where it is and drops it from the record, so the next uninstall finds
// nothing to do.
TEST(InstallRecord, ACopyThatCannotGoBackIsNamedAndDropped) {
  COLLECTION_OR_SKIP("skills/caching-strategies/SKILL.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string skill = claude + "/skills/caching-strategies";
  ASSERT_EQ(sb.Run({"install"}).status, 0);
  const std::string edit = collection().at("skills/caching-strategies/SKILL.md") + "\nMy own notes.\n";
  WriteUserFile(skill + "/SKILL.md", edit);
  RunResult again = sb.Run({"install"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const auto copies = backupsHolding(claude, edit);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(base::Contains(again.out, copies[0])) << again.out.substr(0, 2000);

  ASSERT_TRUE(base::RemoveAll(skill).has_value());
  WriteUserFile(skill, "my file where the skill was\n");
  RunResult un = sb.Run({"uninstall"});
  EXPECT_TRUE(base::Contains(un.out, copies[0])) << un.out.substr(0, 3000) << un.err;
  EXPECT_EQ(testsupport::ReadFile(copies[0]), edit);
  EXPECT_EQ(testsupport::ReadFile(skill), "my file where the skill was\n");
  expectNothingLeftToDo(sb);
  EXPECT_EQ(testsupport::ReadFile(copies[0]), edit);
}

// A user's agents/planner.md larger than the one size limit (64 MiB) for
// copies: install does not replace it, names it and fails; the file is
// intact; uninstall converges.
TEST(InstallRecord, AUsersFileLargerThanTheCopyLimitIsNotReplaced) {
  COLLECTION_OR_SKIP("agents/planner.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string path = claude + "/agents/planner.md";
  std::string big = "---\nname: planner\n---\n";
  big.resize(70u << 20, 'p');
  WriteUserFile(path, big, 0600);
  const std::string digest = base::Sha256Hex(big);
  big.clear();
  big.shrink_to_fit();

  RunResult in = sb.Run({"install"});
  EXPECT_EQ(in.status, 1) << in.out.substr(0, 2000) << in.err;
  EXPECT_TRUE(base::Contains(in.out + in.err, path)) << in.out.substr(0, 2000);
  EXPECT_EQ(base::Sha256File(path).value_or(""), digest);
  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 0) << un.out.substr(0, 2000) << un.err;
  EXPECT_EQ(base::Sha256File(path).value_or(""), digest);
  EXPECT_EQ(collectionLeft(claude), std::vector<std::string>{"agents/planner.md"});
  expectNothingLeftToDo(sb);
  EXPECT_EQ(base::Sha256File(path).value_or(""), digest);
}

// ---- The tool's own bytes told from the user's

// An edit of an installed file that keeps its size is the user's: copied
// aside before the file is replaced, and back after uninstall.
TEST(InstallRecord, ASameSizeEditOfAnInstalledFileIsKept) {
  COLLECTION_OR_SKIP("agents/tdd-guide.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string path = claude + "/agents/tdd-guide.md";
  ASSERT_EQ(sb.Run({"install"}).status, 0);
  std::string edit = collection().at("agents/tdd-guide.md");
  ASSERT_GT(edit.size(), 10u);
  edit[edit.size() / 2] = edit[edit.size() / 2] == 'Q' ? 'Z' : 'Q';
  WriteUserFile(path, edit);

  RunResult again = sb.Run({"install"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(base::Contains(again.out, "backed up " + path)) << again.out.substr(0, 2000);
  const auto copies = backupsHolding(claude, edit);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(path), collection().at("agents/tdd-guide.md"));
  RunResult un = sb.Run({"uninstall"});
  EXPECT_EQ(un.status, 0) << un.out.substr(0, 2000) << un.err;
  EXPECT_EQ(testsupport::ReadFile(path), edit);
  expectNothingLeftToDo(sb);
}

// ---- One run at a time

// Whether process pid has path open.
bool holdsOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  auto names = base::ReadDirNames(dir);
  if (!names) return false;
  for (const auto& n : *names) {
    const std::string target = readLink(dir + "/" + n);
    if (target == path || target == path + " (deleted)") return true;
  }
  return false;
}

// Whether process pid has the file now at path open (not one removed from
// there).
bool holdsOpenNow(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  auto names = base::ReadDirNames(dir);
  if (!names) return false;
  for (const auto& n : *names)
    if (readLink(dir + "/" + n) == path) return true;
  return false;
}

// The state letter of process pid (S asleep, Z ended and not yet reaped).
char stateOf(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}
bool asleep(pid_t pid) { return stateOf(pid) == 'S'; }

// Waits, polling, until ready() holds; false after 30 s.
// Holds the run lock at lock as another run would: its directory made, the
// file created and flock'ed; the descriptor goes to fd.
void holdLockByHand(const std::string& lock, int& fd) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(lock), 0755).has_value());
  fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
}

bool waitUntil(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// A holder that lets go while a run waits for the lock: the run goes on and
// succeeds, whether the holder removed the lock file first (as the tool's
// own runs do) or not; and no lock file is left once it is done.
TEST(InstallRecord, ARunWaitingForTheLockGoesOnOnceTheHolderLetsGo) {
  COLLECTION_OR_SKIP("commands/adr.md");
  for (bool removeFirst : {true, false}) {
    SCOPED_TRACE(removeFirst ? "the holder removes the lock file, then lets go" : "the holder lets go");
    Sandbox sb;
    const std::string claude = ClaudeOf(sb);
    const std::string lock = claude + "/tarnwick/install.lock";
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(holdLockByHand(lock, fd));
    testsupport::Background install(sb, {"install", "--component", "commands"});
    // The handshake: the run has the lock file open and sleeps, so it has
    // found the lock taken and waits.
    const bool waiting = waitUntil([&] { return holdsOpen(install.Pid(), lock) && asleep(install.Pid()); });
    if (removeFirst) ::unlink(lock.c_str());
    ::close(fd);
    ASSERT_TRUE(waiting) << "the install never opened " << lock;
    const int status = install.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::ReadFile(claude + "/commands/adr.md"), collection().at("commands/adr.md"));
    EXPECT_FALSE(base::Exists(lock));
  }
}

// The lock file a waiting run gets is no longer at the path: the holder
// removed it, and another run took the new file there before letting go.
// The waiting run must lock again and wait for that one, not go on beside it.
TEST(InstallRecord, ARunThatLockedARemovedLockFileLocksAgain) {
  COLLECTION_OR_SKIP("commands/adr.md");
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string lock = claude + "/tarnwick/install.lock";
  int first = -1;
  ASSERT_NO_FATAL_FAILURE(holdLockByHand(lock, first));
  testsupport::Background install(sb, {"install", "--component", "commands"});
  const bool waiting = waitUntil([&] { return holdsOpen(install.Pid(), lock) && asleep(install.Pid()); });
  // The first holder removes its file; the next run takes a new one there.
  ::unlink(lock.c_str());
  const int second = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::flock(second, LOCK_EX | LOCK_NB), 0);
  ::close(first);
  ASSERT_TRUE(waiting) << "the install never waited for " << lock;
  // Handshake: the run waits on the file now at the path, or it has ended.
  const bool settled = waitUntil([&] {
    return stateOf(install.Pid()) == 'Z' || (holdsOpenNow(install.Pid(), lock) && asleep(install.Pid()));
  });
  ASSERT_TRUE(settled);
  EXPECT_NE(stateOf(install.Pid()), 'Z') << "the run ended while another run held the lock file now at the path";
  // The second holder lets go as the tool's runs do: the file first.
  ::unlink(lock.c_str());
  ::close(second);
  const int status = install.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testsupport::ReadFile(claude + "/commands/adr.md"), collection().at("commands/adr.md"));
  EXPECT_FALSE(base::Exists(lock));
}

// A holder that keeps the lock: the run waits the whole wait (10 s), then
// fails saying why and changes nothing.
TEST(InstallRecord, ARunWaitsTheWholeWaitForAHolderThatKeepsTheLock) {
  Sandbox sb;
  const std::string claude = ClaudeOf(sb);
  const std::string lock = claude + "/tarnwick/install.lock";
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(holdLockByHand(lock, fd));
  const TreeSnapshot before = testsupport::SnapshotTree(sb.Home());
  const auto start = std::chrono::steady_clock::now();
  RunResult in = sb.Run({"install", "--component", "commands"});
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(in.status, 1) << in.out << in.err;
  EXPECT_TRUE(base::Contains(in.out + in.err, "another install or uninstall is running")) << in.out << in.err;
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_EQ(testsupport::DiffTrees(before, testsupport::SnapshotTree(sb.Home())), "");
}

}  // namespace
}  // namespace tarnwick
