/*
 * Checks the two records a self-iteration cycle leaves in a skill directory: the status block in
 * STATE.md and the rows of loop-run-log.md. The first tests work on text alone, passing an
 * existing document and a status to the update function and comparing the result. The later ones
 * use temporary directories to check file modes and what happens when a symbolic link, a hard link
 * or a FIFO stands in a document's place. The passing status and its expected block are shared, so
 * a change to the block's format has to be made in kBlock as well.
 */
#include "generate/records/iteration_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "generate/records/kit_texts.h"
#include "support/runner.h"

namespace tarnwick::generate {
namespace {

// A passing first cycle, which other tests copy and alter. Its time has a part below the second,
// which must not show in the block.
SkillLoopStatus passed() {
  SkillLoopStatus s;
  s.CompletedAt = base::FromUnix(1765915200, 123);
  s.Passed = true;
  s.Cycle = 1;
  s.Outcome = "passed deterministic gates";
  return s;
}

// The exact block for passed(). With no failed steps the last key keeps the blank after its colon,
// so "Failed steps: " is followed directly by the line break.
const std::string kBlock =
    "<!-- tarnwick:loop-state:start -->\nLast run: 2025-12-16T20:00:00Z\nStatus: healthy\nLast cycle: 1\n"
    "Last outcome: passed deterministic gates\nFailed steps: \n<!-- tarnwick:loop-state:end -->";

TEST(SkillLoopState, StatusBlockCases) {
  SkillLoopOptions o;
  o.Name = "demo";
  const std::string initial = buildInitialSkillLoopState(o);
  struct Case {
    const char* name;
    std::string existing;
    std::string want;
  };
  // Each case takes a different path: template text dropped, blank input, no markers, text on both
  // sides, and a carried line. In the fourth, the line breaks around the region are normalized, to
  // one blank line before the block and none after it. In the fifth, "- None" goes because it is a
  // template line, while the escalation is kept after a blank line.
  const std::vector<Case> cases = {
      {"fresh kit: title, blank line, block", initial, "# Loop State - demo\n\n" + kBlock + "\n"},
      {"blank file starts from the template", "  \n", "# Loop State - demo\n\n" + kBlock + "\n"},
      {"no markers: appended after a blank line", "# Mine\n\nnotes\n\n\n", "# Mine\n\nnotes\n\n" + kBlock + "\n"},
      {"text around the region is kept",
       "top\n<!-- tarnwick:loop-state:start -->\nStatus: ready\n<!-- tarnwick:loop-state:end -->\n\n\nbottom\n",
       "top\n\n" + kBlock + "\nbottom\n"},
      {"a line written inside the region is carried over",
       base::ReplaceAll(initial, "- None\n", "- None\n- Escalation: fixtures are stale\n"),
       "# Loop State - demo\n\n" +
           base::ReplaceAll(kBlock, "Failed steps: \n", "Failed steps: \n\n- Escalation: fixtures are stale\n") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updatedSkillLoopState(c.existing, "demo", passed()), c.want);
  }
  // Carried lines stay carried through the next update.
  std::string once = updatedSkillLoopState(cases.back().existing, "demo", passed());
  // The last case is the one with a carried line. Updating again with the same status must change
  // nothing: the old status lines are dropped and no blank lines pile up around the carried one.
  EXPECT_EQ(updatedSkillLoopState(once, "demo", passed()), once);
}

TEST(SkillLoopState, FailedCycle) {
  SkillLoopStatus s = passed();
  s.Passed = false;
  s.Cycle = 2;
  s.Outcome = "failed deterministic gates";
  s.FailedSteps = {"final-test", "final-verify"};
  // Empty text starts from the template, whose "Status: ready" must give way to the new status.
  std::string t = updatedSkillLoopState("", "demo", s);
  EXPECT_NE(t.find("Status: needs-human\nLast cycle: 2\nLast outcome: failed deterministic gates\n"
                   "Failed steps: final-test, final-verify\n"),
            std::string::npos)
      << t;
}

// An error text that spans lines stays on the one "Last outcome:" line, so no
// part of it is carried over as a line of someone's own into later updates.
TEST(SkillLoopState, MultiLineOutcomeIsEscapedAsInTheRunLog) {
  SkillLoopStatus s = passed();
  s.Passed = false;
  s.Outcome = "improve failed: loop failed\nrun claude executor: exit status 1 | see log";
  std::string t = updatedSkillLoopState("", "demo", s);
  // Checked twice: first against escapeTableCell, to tie both documents to one escaping rule, then
  // against the literal text, so that a change in that rule is noticed.
  EXPECT_NE(t.find("\nLast outcome: " + escapeTableCell(s.Outcome) + "\nFailed steps: \n"), std::string::npos) << t;
  EXPECT_NE(t.find("Last outcome: improve failed: loop failed run claude executor: exit status 1 \\| see log\n"),
            std::string::npos)
      << t;
  // With a raw line break, "run claude executor: ..." would stand on a line of its own without a
  // status key and be carried into this update. Equality with an update from blank text shows that
  // nothing was left behind.
  EXPECT_EQ(updatedSkillLoopState(t, "demo", passed()), updatedSkillLoopState("", "demo", passed()));
}

TEST(SkillLoopState, FileTakesTheKitModeAndRunLogIsRecreated) {
  auto dir = base::TempDir::Create("skill-state-");
  ASSERT_TRUE(dir);
  // Has no markers, so the block is to be appended after this text.
  ASSERT_TRUE(base::WriteFile(dir->Path() + "/STATE.md", "x\n", 0600));
  // Left open to everyone (by a model, say): the update is a file of the
  // kit's own mode, whatever the one it replaces had.
  ASSERT_EQ(::chmod((dir->Path() + "/STATE.md").c_str(), 0666), 0);
  ASSERT_TRUE(writeSkillLoopStateFile(dir->Path(), "demo", passed()));
  struct stat st;
  ASSERT_EQ(::stat((dir->Path() + "/STATE.md").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back on the next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode follows the umask of whoever runs the test: 022 gives 0644 and 077 gives
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ(testsupport::ReadFile(dir->Path() + "/STATE.md").value_or(""), "x\n\n" + kBlock + "\n");

  // The row builder inserts the failed-steps cell as given, so the caller escapes it first; a raw
  // "|" or line break would split the table row.
  std::string row = skillLoopRunLogRow(base::FromUnix(1765915200), 1, false, escapeTableCell("a|b\nc"), 3);
  EXPECT_EQ(row, "| 2025-12-16T20:00:00Z | 1 | failed | a\\|b c | 3 step(s) |\n");
  // No run log exists yet, so the title and table head must come before the row.
  ASSERT_TRUE(appendSkillLoopRunLogRow(dir->Path(), "demo", row));
  EXPECT_EQ(testsupport::ReadFile(dir->Path() + "/loop-run-log.md").value_or(""),
            "# Loop Run Log - demo\n\n| Time | Cycle | Outcome | Failed Steps | Notes |\n"
            "|------|-------|---------|--------------|-------|\n" + row);
}

TEST(SkillLoopState, KitUpdatesReplaceAPlantedLinkAndNeverBlock) {
  auto dir = base::TempDir::Create("skill-state-");
  ASSERT_TRUE(dir);
  // The victim lies outside the skill directory, standing for a file that kit updates must not
  // touch.
  const std::string skill = dir->Path() + "/skill", victim = dir->Path() + "/victim.md";
  ASSERT_TRUE(base::MkdirAll(skill, 0755));
  ASSERT_TRUE(base::WriteFile(victim, "precious\n", 0644));
  for (const char* name : {"STATE.md", "loop-run-log.md"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (skill + "/" + name).c_str()), 0) << name;
  }
  const std::string row = skillLoopRunLogRow(base::FromUnix(1765915200), 1, true, "-", 3);
  ASSERT_TRUE(writeSkillLoopStateFile(skill, "demo", passed()));
  ASSERT_TRUE(appendSkillLoopRunLogRow(skill, "demo", row));
  EXPECT_EQ(testsupport::ReadFile(victim).value_or(""), "precious\n");
  // Fresh files of our own: the link's target was not read into STATE.md.
  EXPECT_FALSE(base::IsSymlink(skill + "/STATE.md"));
  EXPECT_EQ(testsupport::ReadFile(skill + "/STATE.md").value_or(""), "# Loop State - demo\n\n" + kBlock + "\n");
  EXPECT_FALSE(base::IsSymlink(skill + "/loop-run-log.md"));
  // The new log opens with its own title, so the link was replaced and the target's text was not
  // copied in.
  EXPECT_TRUE(testsupport::ReadFile(skill + "/loop-run-log.md").value_or("").starts_with("# Loop Run Log - demo\n"));

  // Hard links to a file outside: it is neither appended to nor rewritten;
  // each name gets a file of its own, the run log a copy of what it held.
  for (const char* name : {"STATE.md", "loop-run-log.md"}) {
    // link() fails when the name exists, so the file made in the previous part goes first.
    ASSERT_TRUE(base::Remove(skill + "/" + name));
    ASSERT_EQ(::link(victim.c_str(), (skill + "/" + name).c_str()), 0) << name;
  }
  ASSERT_TRUE(appendSkillLoopRunLogRow(skill, "demo", row));
  ASSERT_TRUE(writeSkillLoopStateFile(skill, "demo", passed()));
  EXPECT_EQ(testsupport::ReadFile(victim).value_or(""), "precious\n");
  // Unlike a symbolic link, a hard link is a regular file, so its content is kept as the log's
  // history and no title is added.
  EXPECT_EQ(testsupport::ReadFile(skill + "/loop-run-log.md").value_or(""), "precious\n" + row);
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // Only the victim's own name still refers to it, which proves that both kit names were detached
  // and not merely left unwritten.
  EXPECT_EQ(st.st_nlink, 1u);

  // FIFOs are refused at once and left as they are.
  for (const char* name : {"STATE.md", "loop-run-log.md"}) {
    ASSERT_TRUE(base::Remove(skill + "/" + name));
    ASSERT_EQ(::mkfifo((skill + "/" + name).c_str(), 0644), 0) << name;
  }
  // Opening a FIFO in the ordinary way waits for the other end, so a regression here may show as a
  // hanging test and not as a failed one.
  auto state = writeSkillLoopStateFile(skill, "demo", passed());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "read " + skill + "/STATE.md: not a regular file");
  auto log = appendSkillLoopRunLogRow(skill, "demo", row);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().Message(), "open " + skill + "/loop-run-log.md: not a regular file");
  // The refused update must not have put a regular file in the FIFO's place.
  EXPECT_FALSE(base::IsRegular(skill + "/STATE.md"));
}

// A `cp -al` snapshot of a skill shares its files: the next cycle's run-log
// row goes to the skill's own copy of the log, which keeps its history, and
// the snapshot keeps the log as it was.
TEST(SkillLoopState, AHardLinkedSnapshotKeepsTheRunLogHistoryOnBothSides) {
  auto dir = base::TempDir::Create("skill-state-");
  ASSERT_TRUE(dir);
  // The snapshot directory must not exist before the copy: cp would otherwise place the skill
  // inside it, and the path read at the end would be wrong.
  const std::string skill = dir->Path() + "/skill", snapshot = dir->Path() + "/snapshot";
  ASSERT_TRUE(base::MkdirAll(skill, 0755));
  const std::string row1 = skillLoopRunLogRow(base::FromUnix(1765915200), 1, true, "-", 3);
  const std::string row2 = skillLoopRunLogRow(base::FromUnix(1765915800), 2, false, "final-test", 4);
  ASSERT_TRUE(appendSkillLoopRunLogRow(skill, "demo", row1));
  const std::string before = testsupport::ReadFile(skill + "/loop-run-log.md").value_or("");
  // Makes sure the history to be shared is really there; an unreadable log would give an empty
  // string.
  ASSERT_TRUE(before.ends_with(row1)) << before;

  base::Command cp;
  // With -l, cp makes hard links in place of copies, so both directories name the same log file
  // until the next append.
  cp.Argv = {"cp", "-al", skill, snapshot};
  const base::ProcResult copied = base::Run(cp);
  ASSERT_EQ(copied.ExitCode, 0) << copied.ErrorText() << copied.Stderr;
  ASSERT_TRUE(appendSkillLoopRunLogRow(skill, "demo", row2));
  EXPECT_EQ(testsupport::ReadFile(skill + "/loop-run-log.md").value_or(""), before + row2);
  EXPECT_EQ(testsupport::ReadFile(snapshot + "/loop-run-log.md").value_or(""), before);
}

TEST(EscapeTableCell, BlankBecomesDash) {
  EXPECT_EQ(escapeTableCell(""), "-");
  // The line break becomes a blank before the blank test, leaving three blanks and so a dash.
  EXPECT_EQ(escapeTableCell(" \n "), "-");
  EXPECT_EQ(escapeTableCell("x|y"), "x\\|y");
}

}  // namespace
}  // namespace tarnwick::generate
