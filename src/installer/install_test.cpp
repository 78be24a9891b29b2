#include <gtest/gtest.h>
#include <unistd.h>

#include "base/sha256.h"
#include "base/tempname.h"
#include "base/text.h"
#include "installer/test_support.h"
#include "installer/disk_steps.h"
#include "installer/internal.h"
#include "support/file_size_limit.h"
#include "support/runner.h"

namespace tarnwick::installer {
namespace {

using testing::FixtureFiles;

class InstallTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    files = FixtureFiles();
    tree = std::make_unique<embed::MemTree>(files);
    out = std::make_shared<base::BufferWriter>();
  }
  Result Run(const InstallOptions& o) {
    auto r = Install(o, *tree, out);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : Result{};
  }
  // The fixture files of one root as they land under target.
  std::vector<std::pair<std::string, std::string>> Expected(const std::string& root, const std::string& target) {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& [p, data] : files) {
      if (base::HasPrefix(p, root + "/")) v.emplace_back(base::Join(target, p.substr(root.size() + 1)), data);
    }
    return v;
  }

  std::map<std::string, std::string> files;
  std::unique_ptr<embed::MemTree> tree;
  std::shared_ptr<base::BufferWriter> out;
};

TEST_F(InstallTest, DefaultInstallWritesTreesMergesAndManifest) {
  InstallOptions o;
  o.OMC = true;
  Result r = Run(o);
  EXPECT_EQ(r.Errors, std::vector<std::string>{});

  std::vector<std::pair<std::string, std::string>> want;
  for (const char* root : {"agents", "skills", "commands", "rules", "contexts"}) {
    auto e = Expected(root, base::Join(claude, root));
    want.insert(want.end(), e.begin(), e.end());
  }
  auto sp = Expected("superpowers", base::Join(claude, "skills", "superpowers"));
  auto spa = Expected("superpowers-agents", base::Join(claude, "agents", "superpowers"));
  auto omc = Expected("omc", base::Join(claude, "omc"));
  want.insert(want.end(), sp.begin(), sp.end());
  want.insert(want.end(), spa.begin(), spa.end());
  want.insert(want.end(), omc.begin(), omc.end());

  std::vector<std::string> wantPaths;
  for (const auto& [p, data] : want) {
    EXPECT_EQ(Read(p), data) << p;
    wantPaths.push_back(p);
  }
  auto manifest = ReadManifest(claude);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->Files, wantPaths);
  EXPECT_TRUE(manifest->MergedHooks);
  EXPECT_TRUE(manifest->MergedMCP);
  EXPECT_TRUE(manifest->OMCInstalled);
  EXPECT_TRUE(manifest->OMCMergedHooks);
  EXPECT_FALSE(manifest->SkillLogs);
  EXPECT_EQ(manifest->OMCVersion, "4.13.6");
  EXPECT_EQ(manifest->Meta, (std::map<std::string, std::string>{
                                {"omc", "installed"}, {"omcVersion", "4.13.6"}, {"source", "hollowreed"},
                                {"superpowers", "installed"}}));
  // Collection trees that are never copied.
  for (const char* p : {"hooks", "mcp-configs", "manifests", "schemas"}) {
    EXPECT_FALSE(base::Exists(base::Join(claude, p))) << p;
  }
  // Nothing is left in tarnwick/: no user file needed a copy, and the run lock went with the run.
  EXPECT_EQ(base::ReadDirNames(base::Join(claude, "tarnwick")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{});

  // Installed: files in order, with the merge notes at their steps.
  const std::string settings = base::Join(claude, "settings.json");
  std::vector<std::string> installed;
  size_t beforeSP = want.size() - sp.size() - spa.size() - omc.size();
  installed.insert(installed.end(), wantPaths.begin(), wantPaths.begin() + static_cast<long>(beforeSP));
  installed.push_back(settings + " (hooks merged)");
  installed.push_back(base::Join(home, ".claude.json") + " (mcp merged)");
  installed.insert(installed.end(), wantPaths.begin() + static_cast<long>(beforeSP), wantPaths.end());
  installed.push_back(settings + " (omc hooks merged)");
  EXPECT_EQ(r.Installed, installed);

  // Modes: scripts of the OMC tree only (by path and extension).
  EXPECT_EQ(Mode(base::Join(claude, "omc/scripts/run.cjs")), 0755u);
  EXPECT_EQ(Mode(base::Join(claude, "omc/scripts/types.ts")), 0755u);
  EXPECT_EQ(Mode(base::Join(claude, "omc/skills/plan/scripts/helper.sh")), 0755u);
  EXPECT_EQ(Mode(base::Join(claude, "omc/scripts/notes.md")), 0644u);
  EXPECT_EQ(Mode(base::Join(claude, "omc/templates/t.js")), 0644u);
  EXPECT_EQ(Mode(base::Join(claude, "skills/alpha/scripts/run.sh")), 0644u);
  EXPECT_EQ(Mode(base::Join(claude, kManifestName)), 0644u);

  // The manifest document itself: member order, local time, no final newline.
  std::string doc = Read(base::Join(claude, kManifestName));
  EXPECT_NE(doc.back(), '\n');
  std::vector<std::string> order;
  for (const char* k : {"installedAt", "version", "files", "mergedHooks", "mergedMCP", "omcInstalled", "omcVersion",
                        "omcMergedHooks", "meta"}) {
    order.push_back(k);
    EXPECT_NE(doc.find(std::string("\"") + k + "\""), std::string::npos) << k;
  }
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(doc.find("\"" + order[i - 1] + "\":"), doc.find("\"" + order[i] + "\":")) << order[i];
  }
  EXPECT_EQ(doc.find("\"skillLogs\""), std::string::npos);
  EXPECT_TRUE(base::Contains(doc, "\"version\": \"hrd-embedded\""));
}

TEST_F(InstallTest, StepSelection) {
  struct Case {
    std::vector<std::string> components;
    bool superpowers, omc, noOMC, skillLogs;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{"AGENTS"}, false, true, false, false, {"agents/planner.md"}, {"skills", "omc", "agents/superpowers"}},
      {{"agents"}, true, true, false, false, {"agents/planner.md", "skills/superpowers/brainstorming/SKILL.md",
                                              "agents/superpowers/code-reviewer.md"}, {"omc", "commands"}},
      {{"omc"}, false, false, true, false, {}, {"omc", "agents"}},
      {{"Omc"}, false, false, false, false, {"omc/scripts/run.cjs", "settings.json"}, {"agents"}},
      {{}, false, false, false, false, {"rules/common/testing.md", "skills/superpowers"}, {"omc", "tarnwick/scripts"}},
      {{}, false, true, true, false, {"contexts/dev.md"}, {"omc"}},
      {{}, false, false, false, true, {"tarnwick/scripts/session-log.mjs", "settings.json"}, {"omc"}},
      {{"skill-logs"}, false, true, false, false, {"tarnwick/scripts/session-log.mjs"}, {"agents", "omc"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    InstallOptions o;
    o.Components = c.components;
    o.Superpowers = c.superpowers;
    o.OMC = c.omc;
    o.NoOMC = c.noOMC;
    o.SkillLogs = c.skillLogs;
    o.ClaudeDir = base::Join(home, "case" + std::to_string(n++));
    vars.Set("PATH", "/usr/bin:/bin");
    Result r = Run(o);
    for (const auto& p : c.present) EXPECT_TRUE(base::Exists(base::Join(o.ClaudeDir, p))) << n << " " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(base::Exists(base::Join(o.ClaudeDir, p))) << n << " " << p;
  }
}

TEST_F(InstallTest, OnlyMCPWritesANullFileList) {
  InstallOptions o;
  o.Components = {"mcp"};
  Result r = Run(o);
  EXPECT_EQ(r.Installed, std::vector<std::string>{base::Join(home, ".claude.json") + " (mcp merged)"});
  std::string doc = Read(base::Join(claude, kManifestName));
  EXPECT_TRUE(base::Contains(doc, "\"files\": null")) << doc;
  EXPECT_TRUE(base::Contains(doc, "\"mergedHooks\": false"));
  EXPECT_TRUE(base::Contains(doc, "\"mergedMCP\": true"));
  EXPECT_EQ(ReadJSON(base::Join(home, ".claude.json"))["mcpServers"].size(), 3u);
}

TEST_F(InstallTest, UnknownComponentIsRefusedBeforeAnythingIsWritten) {
  InstallOptions o;
  o.Components = {"agents", "agnets"};
  auto r = Install(o, *tree, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "unknown component \"agnets\" (valid components: agents, skills, commands, rules, contexts, hooks, mcp, "
            "superpowers, omc, skill-logs)");
  EXPECT_FALSE(base::Exists(claude));
}

TEST_F(InstallTest, DryRunWritesNothingAndVerbosePrintsEachFile) {
  InstallOptions o;
  o.DryRun = true;
  o.Verbose = true;
  o.OMC = true;
  o.SkillLogs = true;
  Result r = Run(o);
  EXPECT_FALSE(base::Exists(claude));
  EXPECT_FALSE(base::Exists(base::Join(home, ".claude.json")));
  std::string text = out->str();
  EXPECT_TRUE(base::Contains(text, "  [dry-run] would write " + base::Join(claude, "agents/planner.md") + "\n"));
  EXPECT_TRUE(base::Contains(text, "  [dry-run] would write " + base::Join(claude, "omc/scripts/run.cjs") +
                                       " (mode 755)\n"));
  EXPECT_TRUE(base::Contains(text, "  [dry-run] would write " + base::Join(claude, "omc/VERSION") + " (mode 644)\n"));
  EXPECT_TRUE(base::Contains(text, "  [dry-run] would write " +
                                       base::Join(claude, "tarnwick/scripts/session-log.mjs") + " (mode 755)\n"));
  EXPECT_TRUE(base::Contains(text, "[dry-run] would merge skill log hook"));
  EXPECT_FALSE(base::Contains(text, "  wrote "));
  // Would-be files and notes are still reported.
  EXPECT_EQ(std::count_if(r.Installed.begin(), r.Installed.end(),
                          [](const std::string& s) { return base::HasSuffix(s, " merged)"); }),
            4);
}

TEST_F(InstallTest, VerboseRunPrintsWrittenFiles) {
  InstallOptions o;
  o.Verbose = true;
  o.Components = {"commands"};
  Run(o);
  EXPECT_EQ(out->str(), "  wrote " + base::Join(claude, "commands/go.md") + "\n");
}

TEST_F(InstallTest, RelativeClaudeDirIsRecordedAbsolute) {
  ASSERT_EQ(chdir(home.c_str()), 0);
  InstallOptions o;
  o.ClaudeDir = "rel/dir";
  o.Components = {"contexts"};
  Run(o);
  auto m = ReadManifest(base::Join(home, "rel/dir"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Files, std::vector<std::string>{base::Join(home, "rel/dir/contexts/dev.md")});
}

// The merges are written together at the end: a settings.json that cannot
// be written fails each merge into it, records none of their hook groups,
// and keeps the merge into .claude.json, which could be written.
TEST_F(InstallTest, ASettingsFileThatCannotBeWrittenFailsEachMergeIntoItAndNoOther) {
  // The user's link into a directory that is not there: read as missing,
  // never written.
  ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
  const std::string settings = base::Join(claude, "settings.json");
  ASSERT_EQ(::symlink(base::Join(home, "dots/gone/settings.json").c_str(), settings.c_str()), 0);
  InstallOptions o;
  o.OMC = true;
  o.SkillLogs = true;
  vars.Set("PATH", "/usr/bin:/bin");
  Result r = Run(o);
  EXPECT_TRUE(r.Failure.has_value());
  std::vector<std::string> merges;
  for (const auto& e : r.Errors) {
    if (base::HasPrefix(e, "omc hooks: ") || base::HasPrefix(e, "skill-log hooks: ")) {
      EXPECT_TRUE(base::Contains(e, base::Join(home, "dots/gone/settings.json")) || base::Contains(e, settings)) << e;
      merges.push_back(e.substr(0, e.find(':')));
    }
  }
  EXPECT_EQ(merges, (std::vector<std::string>{"omc hooks", "skill-log hooks"}));
  for (const char* line : {" (omc hooks merged)", " (skill-log hooks merged)"}) {
    EXPECT_EQ(std::find(r.Installed.begin(), r.Installed.end(), settings + line), r.Installed.end()) << line;
  }
  EXPECT_NE(std::find(r.Installed.begin(), r.Installed.end(), base::Join(home, ".claude.json") + " (mcp merged)"),
            r.Installed.end());
  EXPECT_EQ(ReadJSON(base::Join(home, ".claude.json"))["mcpServers"].size(), 3u);
  auto m = ReadManifest(claude);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->MergedMCP);
  EXPECT_TRUE(m->OMCInstalled);
  EXPECT_FALSE(m->OMCMergedHooks);
  EXPECT_TRUE(m->HookGroups.empty());
  EXPECT_FALSE(base::Exists(base::Join(home, "dots")));
  EXPECT_TRUE(base::IsSymlink(settings));
}

TEST_F(InstallTest, FailedOMCCopyRecordsNoOMCAndMergesNoHooks) {
  // A directory where a script belongs makes the copy fail part-way.
  ASSERT_TRUE(base::MkdirAll(base::Join(claude, "omc/scripts/start.mjs"), 0755).has_value());
  InstallOptions o;
  o.Components = {"omc"};
  Result r = Run(o);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0], "omc: " + base::Join(claude, "omc/scripts/start.mjs") + " is not a regular file: not replaced");
  EXPECT_TRUE(r.Failure.has_value());
  auto m = ReadManifest(claude);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->OMCInstalled);
  EXPECT_FALSE(m->OMCMergedHooks);
  EXPECT_EQ(m->Meta.count("omc"), 0u);
  EXPECT_FALSE(base::Exists(base::Join(claude, "settings.json")));
  // Files written before the failure are listed.
  ASSERT_FALSE(m->Files.empty());
  EXPECT_EQ(m->Files.back(), base::Join(claude, "omc/scripts/run.cjs"));
}

// The record is written straight from its fields: laid out exactly as the
// JSON writer lays out an indented document, and read back whole, for a
// record with every member and for an empty one.
TEST_F(InstallTest, TheManifestIsLaidOutAsTheJSONWriterDoesAndReadsBack) {
  Manifest full;
  full.InstalledAt = "2026-12-17T10:00:00.5+01:00";
  full.Files = {base::Join(claude, "agents/a <b> & \"c\".md"), base::Join(claude, "skills/caf\xc3\xa9/SKILL.md")};
  full.MergedHooks = true;
  full.OMCInstalled = true;
  full.OMCVersion = "4.13.6";
  full.OMCMergedHooks = true;
  full.SkillLogs = true;
  full.Meta = {{"omc", "installed"}, {"source", "hollowreed"}};
  full.Sha256 = {{full.Files[0], std::string(64, 'a')}, {full.Files[1], std::string(64, 'b')}};
  full.Landed = {{"/elsewhere/dot\\files/planner.md", {base::Join(claude, "agents/planner.md"), std::string(64, 'c')}}};
  full.Dirs = {base::Join(claude, "agents"), base::Join(claude, "skills/caf\xc3\xa9")};
  full.HookGroups = {{"SessionStart", "node 'x'/run.cjs||node \"y\""}, {"Stop", "z"}};
  full.Backups = {{base::Join(claude, "commands/go.md"), base::Join(claude, "tarnwick/backups/s/commands/go.md"),
                   std::string(64, 'd'), ""},
                  {base::Join(claude, "agents/planner.md"), base::Join(claude, "tarnwick/backups/s/agents/planner.md"),
                   std::string(64, 'e'), "/elsewhere/dot\\files/planner.md"}};
  Manifest empty;
  empty.InstalledAt = "2026-12-17T10:00:00Z";
  for (const Manifest* m : {&full, &empty}) {
    SCOPED_TRACE(m == &full ? "every member" : "empty");
    ASSERT_TRUE(base::MkdirAll(claude, 0755).has_value());
    ASSERT_TRUE(WriteManifest(claude, *m).has_value());
    const std::string text = Read(base::Join(claude, kManifestName));
    auto value = base::json::Parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    base::json::MarshalOptions mo;
    mo.indent = true;
    EXPECT_EQ(base::json::Marshal(*value, mo).value_or("<unwritable>"), text);
    Manifest back = Recorded();
    EXPECT_EQ(back.InstalledAt, m->InstalledAt);
    EXPECT_EQ(back.Files, m->Files);
    EXPECT_EQ(back.MergedHooks, m->MergedHooks);
    EXPECT_EQ(back.MergedMCP, m->MergedMCP);
    EXPECT_EQ(back.OMCInstalled, m->OMCInstalled);
    EXPECT_EQ(back.OMCVersion, m->OMCVersion);
    EXPECT_EQ(back.OMCMergedHooks, m->OMCMergedHooks);
    EXPECT_EQ(back.SkillLogs, m->SkillLogs);
    EXPECT_EQ(back.Meta, m->Meta);
    EXPECT_EQ(back.Sha256, m->Sha256);
    EXPECT_TRUE(back.HasHashes);
    EXPECT_EQ(back.Landed, m->Landed);
    EXPECT_EQ(back.Dirs, m->Dirs);
    EXPECT_TRUE(back.HasDirs);
    EXPECT_EQ(back.HookGroups, m->HookGroups);
    ASSERT_EQ(back.Backups.size(), m->Backups.size());
    for (size_t i = 0; i < m->Backups.size(); ++i) {
      EXPECT_EQ(back.Backups[i].Path, m->Backups[i].Path);
      EXPECT_EQ(back.Backups[i].Backup, m->Backups[i].Backup);
      EXPECT_EQ(back.Backups[i].Sha256, m->Backups[i].Sha256);
      EXPECT_EQ(back.Backups[i].Landed, m->Backups[i].Landed);
    }
  }
  // The empty record keeps the members that tell it from an older one.
  const std::string text = Read(base::Join(claude, kManifestName));
  EXPECT_TRUE(base::Contains(text, "\"files\": null")) << text;
  EXPECT_TRUE(base::Contains(text, "\"sha256\": {}")) << text;
  EXPECT_TRUE(base::Contains(text, "\"dirs\": []")) << text;
}

TEST_F(InstallTest, MissingSuperpowersTreeRecordsNoSuperpowers) {
  files.erase("superpowers-agents/code-reviewer.md");
  embed::MemTree t(files);
  InstallOptions o;
  o.Components = {"superpowers"};
  auto r = Install(o, t, out);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(r->Errors[0], "superpowers-agents: ")) << r->Errors[0];
  auto m = ReadManifest(claude);
  EXPECT_EQ(m->Meta.count("superpowers"), 0u);
  EXPECT_EQ(m->Files.size(), 2u);
}

TEST_F(InstallTest, OverwrittenFilesKeepTheirModeAndContentIsReplaced) {
  const std::string p = base::Join(claude, "commands/go.md");
  Write(p, "user edit that is longer than the embedded file\n", 0600);
  InstallOptions o;
  o.Components = {"commands"};
  Run(o);
  EXPECT_EQ(Read(p), "go\n");
  EXPECT_EQ(Mode(p), 0600u);
}

// A repeated install leaves the tool's files that already hold what it
// writes as they are (the same inode: no rewrite), and rewrites one that
// holds what an earlier version of the tool wrote there. New files get the
// tool's modes either way.
TEST_F(InstallTest, ARepeatedInstallRewritesOnlyWhatChanged) {
  InstallOptions o;
  o.OMC = true;
  Run(o);
  const std::string same = base::Join(claude, "agents/planner.md");
  const std::string older = base::Join(claude, "commands/go.md");
  const std::string script = base::Join(claude, "omc/scripts/run.cjs");
  EXPECT_EQ(Mode(same), 0644u);
  EXPECT_EQ(Mode(script), 0755u);
  // An earlier version wrote other bytes at older, and recorded their hash.
  auto manifest = ReadManifest(claude);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  const std::string oldText = "go, as an earlier version had it\n";
  Write(older, oldText);
  manifest->Sha256[older] = base::Sha256Hex(oldText);
  ASSERT_TRUE(WriteManifest(claude, *manifest));

  struct stat before{}, olderBefore{};
  ASSERT_EQ(::stat(same.c_str(), &before), 0);
  ASSERT_EQ(::stat(older.c_str(), &olderBefore), 0);
  Result r = Run(o);
  EXPECT_EQ(r.Errors, std::vector<std::string>{});
  EXPECT_TRUE(r.Backups.empty()) << r.Backups[0].Path;
  struct stat after{}, olderAfter{};
  ASSERT_EQ(::stat(same.c_str(), &after), 0);
  ASSERT_EQ(::stat(older.c_str(), &olderAfter), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_NE(olderAfter.st_ino, olderBefore.st_ino);
  EXPECT_EQ(Read(older), "go\n");
  EXPECT_EQ(Read(same), files.at("agents/planner.md"));
  // Both are still listed as the tool's, with what it wrote.
  auto now = ReadManifest(claude);
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(now->Sha256.at(same), base::Sha256Hex(files.at("agents/planner.md")));
  EXPECT_EQ(now->Sha256.at(older), base::Sha256Hex("go\n"));
}

// The names put in place (renamed or linked in) and the flushes of a run,
// in their order.
struct StepLog : diskstep::Observer {
  std::vector<std::string> steps;
  int Before(const diskstep::Step&) override { return 0; }
  void After(const diskstep::Step& step, bool ok) override {
    if (!ok) return;
    switch (step.kind) {
      case diskstep::Kind::Rename:
      case diskstep::Kind::Exchange:
      case diskstep::Kind::RenameNoReplace:
      case diskstep::Kind::Link: steps.push_back("put " + std::string(step.name2)); break;
      case diskstep::Kind::SyncFile: steps.push_back("sync file"); break;
      case diskstep::Kind::SyncDir: steps.push_back("sync dir"); break;
      default: break;
    }
  }
  std::string TempName(std::string_view target) override { return base::TempFileName(target); }
};

// A repeated install whose record already lists all it may do (each path
// with the hash it writes, no new copy, directory or hook group) writes no
// plan: the record on disk is one. One that writes a path with other bytes
// than recorded puts a synced plan on disk before the file.
TEST_F(InstallTest, ARunThatAddsNothingToTheRecordWritesNoPlanAndOneThatDoesWritesItFirst) {
  InstallOptions o;
  o.OMC = true;
  Run(o);
  auto observed = [&] {
    StepLog log;
    auto disk = diskstep::NewObservedDisk(&log);
    auto r = install(o, *tree, base::Discard(), Session{disk.get(), std::chrono::milliseconds(0)});
    EXPECT_TRUE(r.has_value() && !r->Failure) << (r ? "" : r.error().Message());
    return log.steps;
  };
  // Nothing new: only the final record, unsynced.
  EXPECT_EQ(observed(), std::vector<std::string>{"put " + std::string(kManifestName)});

  // An earlier version's bytes at a path, with their hash on record.
  const std::string older = base::Join(claude, "commands/go.md");
  auto manifest = ReadManifest(claude);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  Write(older, "go, as an earlier version had it\n");
  manifest->Sha256[older] = base::Sha256Hex("go, as an earlier version had it\n");
  ASSERT_TRUE(WriteManifest(claude, *manifest));
  const std::vector<std::string> want = {"sync file", "put " + std::string(kManifestName), "sync dir", "put go.md",
                                         "put " + std::string(kManifestName)};
  EXPECT_EQ(observed(), want);
  EXPECT_EQ(Read(older), "go\n");
  // The record names the new bytes: the next run adds nothing again.
  EXPECT_EQ(observed(), std::vector<std::string>{"put " + std::string(kManifestName)});
}

// The user's settings files are rewritten only when the merge changes their
// bytes: a repeated install that merges nothing new leaves them as they are,
// and one that finds them written otherwise (here on one line) writes them
// in its own form, as before.
TEST_F(InstallTest, ARepeatedInstallLeavesSettingsFilesThatHoldTheMergeAsTheyAre) {
  InstallOptions o;
  o.OMC = true;
  o.SkillLogs = true;
  Run(o);
  const std::string settings = base::Join(claude, "settings.json");
  const std::string config = base::Join(home, ".claude.json");
  auto identity = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L);
  };
  const auto settingsBefore = identity(settings);
  const auto configBefore = identity(config);
  const std::string settingsText = Read(settings);
  const std::string configText = Read(config);
  Result r = Run(o);
  EXPECT_EQ(r.Errors, std::vector<std::string>{});
  EXPECT_FALSE(r.Failure.has_value());
  EXPECT_EQ(identity(settings), settingsBefore);
  EXPECT_EQ(identity(config), configBefore);
  EXPECT_EQ(Read(settings), settingsText);

  // The same content on one line: rewritten in the tool's form, with the
  // user's keys kept.
  auto compact = base::json::Parse(settingsText);
  ASSERT_TRUE(compact.has_value());
  (*compact)["theirs"] = "kept";
  auto oneLine = base::json::Marshal(*compact, base::json::MarshalOptions{});
  ASSERT_TRUE(oneLine.has_value());
  Write(settings, *oneLine, 0600);
  r = Run(o);
  EXPECT_EQ(r.Errors, std::vector<std::string>{});
  EXPECT_NE(Read(settings), *oneLine);
  EXPECT_EQ(ReadJSON(settings)["theirs"], "kept");
  EXPECT_EQ(ReadJSON(settings)["hooks"], base::json::Parse(settingsText)->at("hooks"));
  EXPECT_EQ(identity(config), configBefore);
}

// A directory the run found, and which went before the run wrote into it
// (the user removed it meanwhile), is made again and the file written.
TEST_F(InstallTest, ADirectoryThatGoesBetweenTheLookAndTheWriteIsMadeAgain) {
  InstallOptions o;
  Run(o);
  const std::string sub = base::Join(claude, "agents/sub");
  const std::string reviewer = base::Join(sub, "reviewer.md");
  ASSERT_EQ(::unlink(reviewer.c_str()), 0);

  // Removes sub just before the first file is created in it.
  struct RemoveFirst : diskstep::Observer {
    std::string dir;
    bool removed = false;
    int Before(const diskstep::Step& step) override {
      const bool creates = step.kind == diskstep::Kind::CreateUnnamed || step.kind == diskstep::Kind::Create;
      if (!removed && creates && step.dir != nullptr && *step.dir == dir) {
        removed = base::RemoveAll(dir).has_value();
      }
      return 0;
    }
    void After(const diskstep::Step&, bool) override {}
    std::string TempName(std::string_view target) override { return base::TempFileName(target); }
  } observer;
  observer.dir = sub;
  auto disk = diskstep::NewObservedDisk(&observer);
  auto r = install(o, *tree, base::Discard(), Session{disk.get(), std::chrono::milliseconds(0)});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(observer.removed);
  EXPECT_EQ(r->Errors, std::vector<std::string>{});
  EXPECT_FALSE(r->Failure.has_value());
  EXPECT_EQ(Read(reviewer), files.at("agents/sub/reviewer.md"));
}

// Every existing file that is not the tool's is copied aside before it is
// replaced: the user's own (identical content included) and, on a later
// run, the user's edit of an installed file. The tool's own files are not.
TEST_F(InstallTest, UsersFilesAreBackedUpBeforeTheyAreReplaced) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  const std::string skill = base::Join(claude, "skills/alpha/SKILL.md");
  const std::string same = base::Join(claude, "commands/go.md");
  Write(agent, "my own planner\n", 0600);
  Write(skill, "---\nname: alpha\n---\nmine, and longer than the collection's\n", 0640);
  Write(same, "go\n");  // what the collection holds, byte for byte
  InstallOptions o;
  Result r = Run(o);
  EXPECT_EQ(r.Errors, std::vector<std::string>{});
  ASSERT_EQ(r.Backups.size(), 3u);
  EXPECT_EQ(r.Backups[0].Path, agent);
  EXPECT_EQ(r.Backups[1].Path, skill);
  EXPECT_EQ(r.Backups[2].Path, same);
  const std::string root = base::Join(claude, "tarnwick/backups");
  auto stamps = base::ReadDirNames(root);
  ASSERT_TRUE(stamps.has_value());
  ASSERT_EQ(stamps->size(), 1u);
  EXPECT_EQ(r.Backups[0].Backup, base::Join(root, (*stamps)[0], "agents/planner.md"));
  EXPECT_EQ(r.Backups[0].Sha256, base::Sha256Hex(files.at("agents/planner.md")));
  EXPECT_EQ(Read(r.Backups[0].Backup), "my own planner\n");
  EXPECT_EQ(Read(r.Backups[2].Backup), "go\n");
  EXPECT_EQ(Mode(r.Backups[0].Backup), 0600u);
  EXPECT_EQ(Mode(r.Backups[1].Backup), 0640u);
  EXPECT_EQ(Read(agent), files.at("agents/planner.md"));

  // The record: a hash per file, before the pairs, which come last.
  auto m = ReadManifest(claude);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Backups, r.Backups);
  EXPECT_EQ(m->Sha256.size(), m->Files.size());
  EXPECT_EQ(m->Sha256.at(agent), base::Sha256Hex(files.at("agents/planner.md")));
  std::string doc = Read(base::Join(claude, kManifestName));
  EXPECT_GT(doc.find("\"sha256\": {"), doc.find("\"meta\": {")) << doc;
  EXPECT_GT(doc.find("\"backups\": ["), doc.find("\"sha256\": {")) << doc;
  EXPECT_TRUE(base::HasSuffix(doc, "}\n  ]\n}")) << doc;

  // A second run finds the tool's own files: no copy of them. The user's
  // edit of an installed file is copied before it is replaced, and the
  // earlier pairs are carried.
  const std::string readme = base::Join(claude, "rules/README.md");
  Write(readme, "edited after install\n");
  Result again = Run(o);
  ASSERT_EQ(again.Backups.size(), 1u);
  EXPECT_EQ(again.Backups[0].Path, readme);
  EXPECT_EQ(Read(again.Backups[0].Backup), "edited after install\n");
  auto m2 = ReadManifest(claude);
  ASSERT_TRUE(m2.has_value());
  std::vector<BackupEntry> want = r.Backups;
  want.push_back(again.Backups[0]);
  EXPECT_EQ(m2->Backups, want);

  // A run of other components carries every pair whose copy exists.
  o.Components = {"contexts"};
  Run(o);
  auto m3 = ReadManifest(claude);
  ASSERT_TRUE(m3.has_value());
  EXPECT_EQ(m3->Backups, want);
}

// A record from before hashes were kept: a listed file is the tool's when it
// holds what the run writes, the user's otherwise.
TEST_F(InstallTest, ARecordWithoutHashesJudgesListedFilesByContent) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  const std::string edited = base::Join(claude, "agents/sub/reviewer.md");
  Write(agent, files.at("agents/planner.md"));
  Write(edited, "the user's edit\n");
  Write(base::Join(claude, kManifestName),
        "{\"installedAt\": \"x\", \"version\": \"hrd-embedded\", \"files\": [\"" + agent + "\", \"" + edited +
            "\"], \"mergedHooks\": false, \"mergedMCP\": false}");
  InstallOptions o;
  o.Components = {"agents"};
  Result r = Run(o);
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(r.Backups[0].Path, edited);
  EXPECT_EQ(Read(r.Backups[0].Backup), "the user's edit\n");
}

// A manifest that cannot be decoded is not replaced: its pairs are the only
// record of where the user's files went.
TEST_F(InstallTest, AManifestThatCannotBeDecodedFailsTheRunAndChangesNothing) {
  const std::string path = base::Join(claude, kManifestName);
  const std::string broken = "{\"files\": [], \"backups\": [],}";
  Write(path, broken);
  for (bool dry : {true, false}) {
    InstallOptions o;
    o.DryRun = dry;
    o.Components = {"agents"};
    auto r = Install(o, *tree, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(path), std::string::npos) << r.error().Message();
    EXPECT_EQ(Read(path), broken);
    EXPECT_FALSE(base::Exists(base::Join(claude, "agents")));
  }
}

TEST_F(InstallTest, DryRunNamesTheBackupsAndMakesNone) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  Write(agent, "mine\n");
  InstallOptions o;
  o.DryRun = true;
  o.Components = {"agents"};
  Result r = Run(o);
  EXPECT_EQ(r.Backups, (std::vector<BackupEntry>{{agent, "", base::Sha256Hex(files.at("agents/planner.md")), ""}}));
  EXPECT_FALSE(base::Exists(base::Join(claude, "tarnwick")));
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  EXPECT_EQ(Read(agent), "mine\n");
}

// A file whose copy cannot be made is not replaced: the tree's copy ends
// before it, as at a failed write.
TEST_F(InstallTest, AFileThatCannotBeBackedUpIsNotReplaced) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  Write(agent, "mine\n");
  // A link planted where the copies go: never followed.
  const std::string elsewhere = base::Join(home, "elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(base::Join(claude, "tarnwick"), 0755).has_value());
  ASSERT_EQ(symlink(elsewhere.c_str(), base::Join(claude, "tarnwick/backups").c_str()), 0);
  InstallOptions o;
  o.Components = {"agents", "contexts"};
  Result r = Run(o);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(r.Errors[0], "back up " + agent + ": ")) << r.Errors[0];
  EXPECT_NE(r.Errors[0].find("is a symbolic link"), std::string::npos) << r.Errors[0];
  EXPECT_EQ(Read(agent), "mine\n");
  EXPECT_EQ(Names(elsewhere).size(), 0u);
  auto m = ReadManifest(claude);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Files, std::vector<std::string>{base::Join(claude, "contexts/dev.md")});
}

// A full disk, as a limit on the size of any file this process writes: a
// file that does not fit is not left cut short, and everything written is
// on record for uninstall.
TEST_F(InstallTest, AFileThatDoesNotFitIsNeverLeftCutShort) {
  const std::string big = base::Join(claude, "commands/big.md");
  files["commands/big.md"] = std::string(64 << 10, 'a');
  {
    embed::MemTree first(files);
    InstallOptions o;
    o.Components = {"commands"};
    ASSERT_TRUE(Install(o, first, out).has_value());
  }
  files["commands/big.md"] = std::string(64 << 10, 'b');
  files["commands/new-big.md"] = std::string(64 << 10, 'c');
  files["commands/zz.md"] = "zz\n";
  embed::MemTree second(files);
  InstallOptions o;
  o.Components = {"commands"};
  base::Result<Result> r;
  {
    testsupport::FileSizeLimit limit(16 << 10);
    r = Install(o, second, out);
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Failure.has_value());  // a file that could not be written fails the run
  EXPECT_FALSE(r->NoRecord);
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(r->Errors[0], "write " + big + ": ")) << r->Errors[0];
  // The old file whole, no temporary file beside it, nothing after it.
  EXPECT_EQ(Read(big), std::string(64 << 10, 'a'));
  EXPECT_EQ(Names(base::Join(claude, "commands")), (std::vector<std::string>{"big.md", "go.md"}));
  // This run wrote nothing; big.md and go.md stay on record from the run
  // before, with the hashes of what was written then.
  auto m = ReadManifest(claude);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Files, std::vector<std::string>{});
  EXPECT_EQ(m->Sha256, (std::map<std::string, std::string>{
                           {big, base::Sha256Hex(std::string(64 << 10, 'a'))},
                           {base::Join(claude, "commands/go.md"), base::Sha256Hex(files.at("commands/go.md"))}}));

  auto u = Uninstall(claude, false);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Errors, std::vector<std::string>{});
  EXPECT_FALSE(base::Exists(base::Join(claude, "commands")));  // emptied, so removed
}

// What a killed run left of its renames goes with the next run; a rename
// still going (this process stands for its writer) stays.
TEST_F(InstallTest, TemporaryFilesOfKilledCopiesAreRemoved) {
  const std::string dead = base::Join(claude, "commands/go.md.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghijkl");
  const std::string live = base::Join(claude, "commands/go.md.tmp-" + std::to_string(::getpid()) + "-abcdefghijkl");
  const std::string other = base::Join(claude, "commands/mine.md.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghijkl");
  for (const auto& p : {dead, live, other}) Write(p, "partial");
  InstallOptions o;
  o.Components = {"commands"};
  Run(o);
  EXPECT_FALSE(base::Exists(dead));
  EXPECT_TRUE(base::Exists(live));
  EXPECT_TRUE(base::Exists(other));  // not a temporary file of a file the tool writes
}

// When not even the manifest fits, nothing is copied and the run fails.
TEST_F(InstallTest, NoManifestOnDiskFailsTheRunBeforeAnythingIsCopied) {
  const std::string agent = base::Join(claude, "agents/planner.md");
  Write(agent, "mine\n");
  InstallOptions o;
  o.Components = {"agents", "commands"};
  base::Result<Result> r;
  {
    testsupport::FileSizeLimit limit(200);
    r = Install(o, *tree, out);
  }
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Failure.has_value());
  EXPECT_TRUE(base::HasPrefix(r->Failure->Message(), "manifest: ")) << r->Failure->Message();
  EXPECT_EQ(r->Installed, std::vector<std::string>{});
  EXPECT_EQ(Read(agent), "mine\n");
  EXPECT_FALSE(base::Exists(base::Join(claude, "commands")));
  EXPECT_FALSE(base::Exists(base::Join(claude, kManifestName)));
  // No copy is made before a manifest on disk lists it.
  EXPECT_FALSE(base::Exists(base::Join(claude, "tarnwick/backups")));
}

TEST_F(InstallTest, ManifestIsReplacedByEachRun) {
  InstallOptions o;
  o.Components = {"agents"};
  Run(o);
  o.Components = {"contexts"};
  Run(o);
  auto m = ReadManifest(claude);
  EXPECT_EQ(m->Files, std::vector<std::string>{base::Join(claude, "contexts/dev.md")});
}

TEST_F(InstallTest, SkillLogsWarnsWithoutNode) {
  const std::string empty = base::Join(home, "empty-bin");
  ASSERT_TRUE(base::MkdirAll(empty, 0755).has_value());
  vars.Set("PATH", empty);
  InstallOptions o;
  o.Components = {"skill-logs"};
  Result r = Run(o);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"skill-logs: node was not found in PATH; SessionEnd hook requires Node.js"});
  auto m = ReadManifest(claude);
  EXPECT_TRUE(m->SkillLogs);
  EXPECT_EQ(m->Meta.at("skillLogs"), "installed");
  EXPECT_EQ(Mode(base::Join(claude, "tarnwick/scripts/session-log.mjs")), 0755u);
  EXPECT_TRUE(settingsHasCommand(base::Join(claude, "settings.json"), "session-log.mjs"));
}

TEST_F(InstallTest, UnknownHomeIsTheOnlyError) {
  vars.Unset("HOME");
  auto r = Install(InstallOptions{}, *tree, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "cannot determine home directory: ")) << r.error().Message();
}

TEST(ScriptTest, PathAndExtension) {
  struct Case {
    const char* path;
    bool omc, logs;
  } cases[] = {
      {"omc/scripts/run.cjs", true, true},   {"omc/scripts/lib/x.js", true, true},
      {"omc/scripts/a.ts", true, false},     {"omc/scripts/a.sh", true, true},
      {"omc/scripts/a.mjs.md", false, false}, {"omc/scripts/v1.0/README", false, false},
      {"omc/templates/a.js", false, false},  {"omc/scripts.js", false, false},
      {"omc/scripts/a.py", false, false},    {"omc/skills/s/scripts/x.sh", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOMCExecutable(c.path), c.omc) << c.path;
    EXPECT_EQ(isSkillLogExecutable(c.path), c.logs) << c.path;
  }
}

}  // namespace
}  // namespace tarnwick::installer
