/*
 * Checks how the flags of a parsed generate command turn into options and a mode, and when the log
 * path note appears. The fixture registers the command under its own root, and the tests set flags
 * through the parser's flag objects, then compare what the builder or selector returns. Where the
 * offered questions matter, descriptor 0 is swapped first, because the builder looks at standard
 * input while it fills the options. No mode's pipeline is run here.
 */
#include "cmd/generate_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/duration.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/writer.h"
#include "cmd/commands.h"
#include "i18n/i18n.h"
#include "support/process_env.h"

namespace tarnwick::cmd {
namespace {

// Standard input replaced for the length of a test: a pipe, or the slave side
// of a pseudo terminal (skipped where none can be opened).
class Stdin {
 public:
  // Descriptor 0 is saved before anything is opened so that the destructor can put it back. A
  // failure at any later step leaves ok() false, so a test has to look at it before trusting the
  // replacement.
  explicit Stdin(bool terminal) {
    saved_ = ::dup(0);
    int fd = -1;
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
        const char* name = ::ptsname(master_);
        if (name) fd = ::open(name, O_RDWR | O_NOCTTY);
      }
    } else if (::pipe(pipe_) == 0) {
      fd = pipe_[0];
    }
    // After the dup2, descriptor 0 itself refers to the slave side, so the extra descriptor can
    // go. Pipe ends stay in pipe_ and the master in master_ until the destructor, which keeps the
    // other side of standard input open during the test.
    ok_ = fd >= 0 && ::dup2(fd, 0) == 0;
    if (terminal && fd >= 0) ::close(fd);
  }
  // The saved input is restored first, then the helper descriptors are closed; -1 marks one that
  // was never opened.
  ~Stdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
    if (master_ >= 0) ::close(master_);
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  int master_ = -1;
  int pipe_[2] = {-1, -1};
  bool ok_ = false;
};

class GenerateOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterGenerate(root);
    cmd = root.Find("generate");
    ASSERT_NE(cmd, nullptr);
  }

  // Clearing the flags first keeps one case of a loop from leaking into the next. A failed ASSERT
  // leaves only this function, so the calling test still goes on.
  void set(const std::vector<std::pair<std::string, std::string>>& flags) {
    root.ResetFlags();
    for (const auto& [name, value] : flags) {
      cli::Flag* f = cmd->LookupFlag(name);
      ASSERT_NE(f, nullptr) << name;
      ASSERT_TRUE(f->Set(value)) << name << "=" << value;
    }
  }

  // Declared first, so it is built before the command tree and destroyed after it.
  testsupport::ProcessSandbox box;
  cli::Command root{{.Use = "tarnwick"}};
  cli::Command* cmd = nullptr;
};

TEST_F(GenerateOptions, FlagsReachTheirFields) {
  set({{"desc", " keep blanks "},
       {"skills-dir", "/abs/skills"},
       {"claude-bin", "cb"},
       {"loop-state-dir", "ls"},
       {"real-task-workdir", "rw"},
       {"max-iterations", "-1"},
       {"brainstorm-probe-workers", "9"},
       {"final-gate-repair-cycles", "-2"},
       {"real-task-rounds", "0"},
       {"timeout", "2"},
       {"brainstorm-probe-timeout", "-3"},
       {"real-task-timeout", "9223372036854775807"},
       {"no-real-task-bash", "true"},
       {"adversarial-required", "true"},
       // Mode fields are the mode handlers' to set.
       {"skip-verify", "true"},
       {"force", "true"},
       {"qa-cycles", "8"},
       {"no-omc", "true"}});
  Stdin in(false);
  ASSERT_TRUE(in.ok());
  generate::Options o = buildGenerateOptions(*cmd, "demo", nullptr, runlog::Logger());
  EXPECT_EQ(o.Name, "demo");
  EXPECT_EQ(o.Description, " keep blanks ");
  EXPECT_EQ(o.SkillsDir, "/abs/skills");
  EXPECT_EQ(o.ClaudeBin, "cb");
  EXPECT_EQ(o.LoopStateDir, "ls");
  EXPECT_EQ(o.RealTaskWorkdir, "rw");
  // Negative and zero counts must arrive as typed, not clamped or replaced by defaults.
  EXPECT_EQ(o.LoopMaxIters, -1);
  EXPECT_EQ(o.BrainstormProbeWorkers, 9);
  EXPECT_EQ(o.FinalGateRepairCycles, -2);
  EXPECT_EQ(o.RealTaskMaxRounds, 0);
  // The units differ by flag: 2 for timeout means two minutes, while -3 for the probe timeout
  // means minus three seconds.
  EXPECT_EQ(o.Timeout, 2 * base::kMinute);
  EXPECT_EQ(o.BrainstormProbeTimeout, -3 * base::kSecond);
  // The largest 64-bit count cannot be scaled to a longer unit without overflow, so the result has
  // to stop at the largest duration instead of wrapping.
  EXPECT_EQ(o.RealTaskTimeout, base::Duration::max());
  // The flag is a negative switch and the field a positive one, so true becomes false. The edits
  // and the stage itself were not switched off and stay true.
  EXPECT_FALSE(o.RealTaskAllowBash);
  EXPECT_TRUE(o.RealTaskAllowEdits);
  EXPECT_TRUE(o.RealTaskEnabled);
  EXPECT_TRUE(o.AdversarialRequired);
  EXPECT_FALSE(o.SkipBrainstormProbe);
  EXPECT_FALSE(o.SkipVerify);
  EXPECT_FALSE(o.Force);
  EXPECT_FALSE(o.TestSkillEnabled);
  EXPECT_FALSE(o.OMCEnabled);
  EXPECT_EQ(o.MaxQACycles, 0);
  EXPECT_EQ(o.EarlyExitThreshold, 0);
  EXPECT_EQ(o.InvocationWorkdir, base::Getwd().value_or("?"));
  // A pipe is never asked anything.
  EXPECT_FALSE(o.BrainstormReview);
  EXPECT_FALSE(o.RealTaskWorkdirPrompt);
}

TEST_F(GenerateOptions, RelativeSkillsDirectoryBecomesAbsolute) {
  set({{"desc", "d"}, {"skills-dir", "my-skills/x"}});
  generate::Options o = buildGenerateOptions(*cmd, "demo", nullptr, runlog::Logger());
  EXPECT_EQ(o.SkillsDir, base::Getwd().value_or("?") + "/my-skills/x");
  set({{"desc", "d"}});
  // An unset directory stays empty; it must not be resolved to the working directory.
  EXPECT_EQ(buildGenerateOptions(*cmd, "demo", nullptr, runlog::Logger()).SkillsDir, "");
}

// On a terminal both questions are offered, unless a switch turns the review
// off; the workdir question depends on the terminal alone.
TEST_F(GenerateOptions, QuestionsOnATerminalOnly) {
  Stdin in(true);
  if (!in.ok()) GTEST_SKIP() << "no pseudo terminal";
  struct Case {
    std::vector<std::pair<std::string, std::string>> flags;
    bool review;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"brainstorm-confirm", "false"}}, false},
      {{{"no-brainstorm-confirm", "true"}}, false},
      {{{"no-brainstorm-probe", "true"}}, false},
      {{{"no-real-task", "true"}}, true},
  };
  for (const auto& c : cases) {
    auto flags = c.flags;
    flags.push_back({"desc", "d"});
    set(flags);
    generate::Options o = buildGenerateOptions(*cmd, "demo", nullptr, runlog::Logger());
    SCOPED_TRACE(c.flags.empty() ? "defaults" : c.flags[0].first);
    // The question is a callable, so its conversion to bool tells whether one was installed.
    EXPECT_EQ(static_cast<bool>(o.BrainstormReview), c.review);
    EXPECT_TRUE(o.RealTaskWorkdirPrompt);
  }
}

TEST_F(GenerateOptions, ModeByFirstMatchingFlag) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> flags;
    std::string mode;
  };
  // A later entry in the order needs the earlier ones to be ruled out. With no-omc and adversarial
  // both set, superpowers is tested before adversarial and wins; no-adversarial cancels
  // adversarial, which leaves the default omc.
  const std::vector<Case> cases = {
      {{}, "omc"},
      {{{"adversarial", "true"}}, "adversarial"},
      {{{"adversarial", "true"}, {"no-adversarial", "true"}}, "omc"},
      {{{"no-omc", "true"}, {"adversarial", "true"}}, "superpowers"},
      {{{"no-superpowers", "true"}, {"no-omc", "true"}}, "legacy"},
      {{{"test-skill", "true"}, {"no-superpowers", "true"}}, "test-skill"},
  };
  for (const auto& c : cases) {
    set(c.flags);
    EXPECT_EQ(selectGenerateMode(*cmd), c.mode);
  }
}

TEST(GenerateLogPath, NoteOnlyForAnOpenLog) {
  testsupport::ProcessSandbox box;
  const std::string path = box.Tmp() + "/run.jsonl";
  auto log = runlog::New(path);
  ASSERT_TRUE(log);
  i18n::Init("en");
  base::BufferWriter err;
  printGenerateLogPath(err, *log);
  // A default logger has no log, so this second call must add nothing to the buffer, and the
  // expected text holds a single note.
  printGenerateLogPath(err, runlog::Logger());
  EXPECT_EQ(err.str(), "\nGeneration log: " + *base::Abs(path) + "\n");
  (void)log->Close();
}

}  // namespace
}  // namespace tarnwick::cmd
