/*
 * Checks the kit setup and the audit against real directory trees in a temporary directory. The
 * audit tests build a tree, run the audit and compare score, level and messages; the setup tests
 * run the setup and then read back what is on disk. One test joins the two by auditing a freshly
 * set up skill and setting it up again. Others put symbolic links and leftover temporary files in
 * the way and check which entries survive. Expected scores are sums of the audit table's weights,
 * so a changed weight has to be carried over here.
 */
#include "generate/stages/iteration_kit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

using testsupport::WriteTree;

// The skill sits in a subdirectory of the temporary root so that tests can place files beside it,
// outside the skill. The name "demo" matters: setup takes it as the skill name when none is given,
// and the expected texts contain it.
struct Skill {
  base::TempDir root = *base::TempDir::Create("skill-loop-");
  std::string dir() const { return root.Path() + "/demo"; }
  // The root member is initialised before this body runs, so dir() already gives a usable path.
  explicit Skill(const std::map<std::string, std::string>& files) { WriteTree(dir(), files); }
};

TEST(SkillLoopAudit, ScoresAndLevels) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int score;
    const char* level;
  };
  // Each score can be checked by hand: 35 is 15 + 10 + 10, 33 is 15 + 14 + 4, and an empty LOOP.md
  // adds 14 to make 47. The 90 is the full 100 less 10 for the budget file, and 80 also lacks the
  // 10 of the contract. The last two show that a score high enough for a level isn't enough
  // without the files it asks for.
  const std::vector<Case> cases = {
      {"skill, contract and suite", {{"SKILL.md", "x"}, {"skill.contract.yaml", "x"}, {"evals/smoke.yaml", "x"}},
       35, "L0"},
      {"skill and state with last run", {{"SKILL.md", "x"}, {"STATE.md", "Last Run: 2026"}}, 33, "L0"},
      {"plus LOOP.md", {{"SKILL.md", "x"}, {"STATE.md", "last run: x"}, {"LOOP.md", ""}}, 47, "L1"},
      {"wrong names earn nothing", {{"SKILL.md", "x"}, {"contract.yaml", "x"}, {"evals/smoke.yml", "x"}}, 15, "L0"},
      {"82 without a budget falls to L2",
       {{"SKILL.md", "x"}, {"LOOP.md", "x"}, {"STATE.md", "Last run: x"}, {"loop-run-log.md", "x"},
        {"skill.contract.yaml", "x"}, {"evals/a.yaml", "x"}, {".claude/loops/x", "x"},
        {".tarnwick/improvement/a.json", "x"}},
       90, "L2"},
      {"without contract further to L1",
       {{"SKILL.md", "x"}, {"LOOP.md", "x"}, {"STATE.md", "Last run: x"}, {"loop-run-log.md", "x"},
        {"evals/a.yaml", "x"}, {".claude/loops/x", "x"}, {".tarnwick/improvement/a.json", "x"}},
       80, "L1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Skill s(c.files);
    auto a = AuditSkillLoop(s.dir());
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Score, c.score);
    EXPECT_EQ(a->Level, c.level);
    // A row gives one line whether it passes or warns, so the number of lines doesn't depend on
    // the tree.
    EXPECT_EQ(a->Checks.size(), 10u);
  }
}

// STATE.md is read as the kit writes it: a link in its place is present but
// not followed, so a last run recorded only in the file it names counts for
// nothing; a last run in the skill's own STATE.md counts.
TEST(SkillLoopAudit, StateIsReadWithoutFollowingALink) {
  Skill s({{"SKILL.md", "x"}, {"STATE.md", "Last run: 2026"}});
  auto own = AuditSkillLoop(s.dir());
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->HasLastRun);
  // The outside file holds the same text as the skill's own STATE.md had, so the link is the one
  // difference between the two audits.
  ASSERT_TRUE(base::WriteFile(s.root.Path() + "/elsewhere.md", "Last run: 2026", 0644));
  ASSERT_TRUE(base::Remove(s.dir() + "/STATE.md"));
  ASSERT_EQ(::symlink((s.root.Path() + "/elsewhere.md").c_str(), (s.dir() + "/STATE.md").c_str()), 0);
  auto linked = AuditSkillLoop(s.dir());
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->HasState);
  EXPECT_FALSE(linked->HasLastRun);
  // The link still earns the 14 points for presence; just the 4 points for a last run are lost.
  EXPECT_EQ(linked->Score, own->Score - 4);
}

// With no files at all, each row of the table warns. That makes the first and last recommendation
// the first and last row, and shows that dropping repeats removes none of the ten.
TEST(SkillLoopAudit, MissingDirectoryScoresZeroWithEveryRecommendationInOrder) {
  auto a = AuditSkillLoop("/nonexistent/skill");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Score, 0);
  EXPECT_EQ(a->Level, "L0");
  ASSERT_EQ(a->Recommendations.size(), 10u);
  EXPECT_EQ(a->Recommendations.front(), "add SKILL.md before enabling a self-loop");
  EXPECT_EQ(a->Recommendations.back(), "run one cycle so STATE.md records Last run");
  EXPECT_EQ(a->Checks[1], "WARN: run 'tarnwick loop skill init <skill>' to create LOOP.md");
}

// Follows one skill through setup, audit and a second setup, so the later checks depend on the
// files left by the earlier ones.
TEST(SkillLoopFiles, InitialiseAuditAndInitialiseAgain) {
  Skill s({{"SKILL.md", "x"}, {"skill.contract.yaml", "x"}, {"evals/smoke.yaml", "x"}});
  SkillLoopOptions o;
  // The value shows up in the table row of loop-budget.md, where the second setup below can be
  // told from the first.
  o.Cycles = 3;
  auto first = EnsureSkillLoopFiles(s.dir(), o);
  ASSERT_FALSE(first.Err) << first.Err->Message();
  EXPECT_EQ(first.Created, (std::vector<std::string>{"LOOP.md", "STATE.md", "loop-budget.md", "loop-run-log.md",
                                                     ".tarnwick/skill-loop.json"}));
  auto a = AuditSkillLoop(s.dir());
  ASSERT_TRUE(a);
  // This is 100 less 7 for .claude/loops and 6 for .tarnwick/improvement, which setup doesn't
  // make. The 4 points for a last run are included because "Last run: never" already matches, and
  // L3 depends on that.
  EXPECT_EQ(a->Score, 87);
  EXPECT_EQ(a->Level, "L3");

  auto loopDoc = testsupport::ReadFile(s.dir() + "/LOOP.md");
  ASSERT_TRUE(loopDoc);
  // LOOP.md ends without a newline, unlike the other three texts, so its last line is compared
  // without one.
  EXPECT_FALSE(base::HasSuffix(*loopDoc, "\n"));
  EXPECT_TRUE(base::HasPrefix(*loopDoc, "# LOOP.md - Skill Self-Iteration Loop\n\nGoal: continuously improve "
                                        "the `demo` skill"));
  EXPECT_TRUE(base::HasSuffix(*loopDoc, "- Daily token cap: 200000.\n- Kill switch: write `loop-pause-all` into "
                                        "STATE.md or stop the scheduler."));
  auto budget = testsupport::ReadFile(s.dir() + "/loop-budget.md");
  ASSERT_TRUE(budget);
  // The 3 is the cycle count set above; the 200000 is the default, as no token budget was given.
  EXPECT_NE(budget->find("| skill self-iteration | 2 | 200000 | 3 |\n"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(*budget, "flag.\n"));
  EXPECT_EQ(testsupport::ReadFile(s.dir() + "/loop-run-log.md").value_or(""),
            "# Loop Run Log - demo\n\n| Time | Cycle | Outcome | Failed Steps | Notes |\n"
            "|------|-------|---------|--------------|-------|\n");
  auto state = testsupport::ReadFile(s.dir() + "/STATE.md");
  ASSERT_TRUE(state);
  EXPECT_TRUE(base::HasPrefix(*state, "# Loop State - demo\n\n<!-- tarnwick:loop-state:start -->\nLast run: "
                                      "never\nStatus: ready\nLevel: L1\n\n## High Priority\n"));
  EXPECT_TRUE(base::HasSuffix(*state, "- None\n<!-- tarnwick:loop-state:end -->\n"));

  auto meta = testsupport::ReadFile(s.dir() + "/.tarnwick/skill-loop.json");
  ASSERT_TRUE(meta);
  auto doc = base::json::ParseObject(*meta);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well as their names, so reordering the assignments in the
  // setup fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"budget_tokens", "omc_enabled", "schema", "skill_dir", "skill_name",
                                            "updated_at"}));
  EXPECT_EQ((*doc)["skill_dir"], s.dir());

  // Again: only the metadata; an existing (even empty) file stays as it is.
  ASSERT_TRUE(base::WriteFile(s.dir() + "/LOOP.md", "", 0644));
  // A different count from the first run: if loop-budget.md were written again, the "| 3 |" looked
  // for below would be gone.
  o.Cycles = 9;
  auto second = EnsureSkillLoopFiles(s.dir(), o);
  ASSERT_FALSE(second.Err);
  EXPECT_EQ(second.Created, std::vector<std::string>{".tarnwick/skill-loop.json"});
  // The fallback "?" keeps a missing file from passing as an empty one.
  EXPECT_EQ(testsupport::ReadFile(s.dir() + "/LOOP.md").value_or("?"), "");
  EXPECT_NE(testsupport::ReadFile(s.dir() + "/loop-budget.md")->find("| 3 |"), std::string::npos);
}

TEST(SkillLoopFiles, DryRunWritesNothing) {
  Skill s(std::map<std::string, std::string>{{"SKILL.md", "x"}});
  SkillLoopOptions o;
  o.DryRun = true;
  auto r = EnsureSkillLoopFiles(s.dir(), o);
  ASSERT_FALSE(r.Err);
  // Four Markdown files and the metadata are announced although none is written.
  EXPECT_EQ(r.Created.size(), 5u);
  // The listing also shows that .tarnwick wasn't created.
  EXPECT_EQ(base::ReadDirNames(s.dir()).value_or(std::vector<std::string>{}), std::vector<std::string>{"SKILL.md"});
}

TEST(SkillLoopFiles, PlantedLinksAreNeitherFollowedNorReplaced) {
  // The .keep file makes .tarnwick a real directory, so that a link can be placed inside it before
  // setup runs.
  Skill s(std::map<std::string, std::string>{{"SKILL.md", "x"}, {".tarnwick/.keep", ""}});
  std::string outside = s.root.Path() + "/outside.txt";
  ASSERT_TRUE(base::WriteFile(outside, "precious", 0644));
  ASSERT_EQ(::symlink(outside.c_str(), (s.dir() + "/LOOP.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (s.dir() + "/.tarnwick/skill-loop.json").c_str()), 0);
  auto r = EnsureSkillLoopFiles(s.dir(), SkillLoopOptions{});
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // LOOP.md is missing from the list because the link counts as an existing entry.
  EXPECT_EQ(r.Created.front(), "STATE.md");
  EXPECT_TRUE(base::IsSymlink(s.dir() + "/LOOP.md"));
  EXPECT_EQ(testsupport::ReadFile(outside).value_or(""), "precious");
  // The two links fare differently: the one at LOOP.md stays, while the metadata write puts a
  // regular file in place of its link. In both cases the outside file keeps its content.
  EXPECT_FALSE(base::IsSymlink(s.dir() + "/.tarnwick/skill-loop.json"));
}

TEST(SkillLoopFiles, TemporaryFilesOfDeadWritersGoAndALinkedMetadataDirectoryIsRefused) {
  Skill s(std::map<std::string, std::string>{{"SKILL.md", "x"}, {".tarnwick/.keep", ""}});
  // Completes a temporary file name of the form LOOP.md.tmp-<pid>-abcdefghij01; the process id in
  // the middle decides whether the writer counts as dead.
  const std::string suffix = "-abcdefghij01";
  std::vector<std::string> dead, kept;
  for (const char* name : {"LOOP.md", "STATE.md", "loop-budget.md", "loop-run-log.md"}) {
    dead.push_back(s.dir() + "/" + name + ".tmp-" + std::to_string(testsupport::DeadPid()) + suffix);
  }
  dead.push_back(s.dir() + "/.tarnwick/skill-loop.json.tmp-" + std::to_string(testsupport::DeadPid()) + suffix);
  // This process is alive, so its temporary file may still be in use and has to stay.
  kept.push_back(s.dir() + "/LOOP.md.tmp-" + std::to_string(::getpid()) + suffix);
  // The writer is dead here, but SKILL.md isn't one of the kit's files, so the cleanup leaves its
  // leftovers alone.
  kept.push_back(s.dir() + "/SKILL.md.tmp-" + std::to_string(testsupport::DeadPid()) + suffix);
  for (const auto& p : dead) ASSERT_TRUE(base::WriteFile(p, "x", 0644));
  for (const auto& p : kept) ASSERT_TRUE(base::WriteFile(p, "x", 0644));
  auto r = EnsureSkillLoopFiles(s.dir(), SkillLoopOptions{});
  ASSERT_FALSE(r.Err) << r.Err->Message();
  for (const auto& p : dead) EXPECT_FALSE(base::Exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(base::Exists(p)) << p;

  const std::string outside = s.root.Path() + "/outside";
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  // The real directory has to go first, or the link couldn't be created under its name.
  ASSERT_TRUE(base::RemoveAll(s.dir() + "/.tarnwick"));
  ASSERT_EQ(::symlink(outside.c_str(), (s.dir() + "/.tarnwick").c_str()), 0);
  // The Markdown files exist from the first call, so this one passes over them and fails at the
  // metadata directory.
  auto linked = EnsureSkillLoopFiles(s.dir(), SkillLoopOptions{});
  ASSERT_TRUE(linked.Err);
  EXPECT_EQ(linked.Err->Message(), "create skill loop metadata directory: mkdir " + s.dir() +
                                       "/.tarnwick: is a symbolic link");
  ASSERT_TRUE(base::ReadDirNames(outside));
  // An empty directory proves that nothing was written through the link before the error.
  EXPECT_TRUE(base::ReadDirNames(outside)->empty());
}

// The two messages tell the cases apart: a directory without SKILL.md exists but isn't a skill,
// while a path that is no directory is refused earlier, before SKILL.md is looked for.
TEST(SkillLoopFiles, Refusals) {
  Skill s(std::map<std::string, std::string>{{"notes.txt", "x"}});
  auto notSkill = EnsureSkillLoopFiles(s.dir(), SkillLoopOptions{});
  ASSERT_TRUE(notSkill.Err);
  EXPECT_EQ(notSkill.Err->Message(), "directory is not a skill (missing SKILL.md): " + s.dir());
  auto missing = EnsureSkillLoopFiles(s.dir() + "/nope", SkillLoopOptions{});
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err->Message(), "skill directory not found: " + s.dir() + "/nope");
}

TEST(UniqueStrings, TrimsDropsEmptiesAndRepeats) {
  // " a" and "a " become the same string after trimming, so the first keeps its place and the
  // second is dropped.
  EXPECT_EQ(uniqueStrings({" a", "b", "", "a ", "  ", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarnwick::generate
