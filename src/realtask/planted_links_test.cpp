// The real-task tree lies in the user's project, which a cloned repository
// or the trial's own claude fills: links planted at the round's files, or in
// place of its directories, never take a write outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "realtask/internal.h"
#include "realtask/realtask.h"
#include "realtask/test_support.h"

namespace tarnwick::realtask {
namespace {

// Every entry below dir with its content, to show nothing was written there.
std::map<std::string, std::string> listing(const std::string& dir) {
  // Keys are paths with dir cut off the front, so outside_/victim.txt becomes "/victim.txt". The
  // walk's own result is dropped: a walk that fails early leaves entries out, and the comparison
  // with the expected map then fails on them.
  std::map<std::string, std::string> out;
  (void)base::Walk(dir, [&](const std::string& path, base::FileType type) -> base::Result<base::WalkAction> {
    if (path != dir) out[path.substr(dir.size())] = type == base::FileType::Directory ? "<dir>" : readFile(path);
    return base::WalkAction::Continue;
  });
  return out;
}

// Each test gets a project (work_) and, beside it, a directory holding one known file. Links
// planted in the project point at that file or its directory, so a write that follows one shows up
// as a changed or extra entry there.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_ / "work";
    realTask_ = work_ + "/.tarnwick/real-task/demo";
    round_ = realTask_ + "/runs/01";
    outside_ = root_ / "outside";
    victim_ = outside_ + "/victim.txt";
    writeFile(victim_, "precious\n");
    ASSERT_TRUE(base::MkdirAll(round_, 0755));
  }
  // symlink fails when the name is taken, so this also proves that nothing stood at path before.
  void plantAt(const std::string& path) const { ASSERT_EQ(::symlink(victim_.c_str(), path.c_str()), 0) << path; }
  ExecutionOutcome execute(const ordered_json& response) {
    standin_.Answer(response);
    return RunExecution({}, "demo", root_ / "skill", "task", work_, 1, round_, standin_.Bin(),
                        std::chrono::seconds(30), false, false);
  }
  void expectOutsideUntouched() const {
    // The whole map is compared, so an added file fails the test just as changed content does.
    EXPECT_EQ(listing(outside_), (std::map<std::string, std::string>{{"/victim.txt", "precious\n"}}));
  }

  TempRoot root_;
  StandIn standin_;
  std::string work_, realTask_, round_, outside_, victim_;
};

TEST_F(PlantedLinks, TheRoundsFilesReplaceLinksAtTheirNames) {
  // Links left from before the round (a cloned repository) and links claude
  // plants while it runs.
  const std::vector<std::string> before = {"snapshot-before.json", "execution-prompt.txt", "audit-prompt.txt",
                                           "audit-report.json",    "audit-stdout.txt",     "audit-stderr.txt"};
  const std::vector<std::string> during = {"execution-stdout.txt", "execution-stderr.txt", "snapshot-after.json",
                                           "execution-result.json"};
  for (const auto& name : before) plantAt(round_ + "/" + name);
  plantAt(realTask_ + "/summary.md");
  plantAt(realTask_ + "/rounds.json");
  ordered_json commands = ordered_json::array();
  // Four plain strings become a JSON array, one argument list per command. ln without -f fails on
  // an existing name, so files already written before the run starts could not be planted this
  // way.
  for (const auto& name : during) commands.push_back({"ln", "-s", victim_, round_ + "/" + name});

  ExecutionOutcome ran = execute({{"stdout", "done\n"}, {"stderr", "note\n"}, {"commands", commands}});
  ASSERT_TRUE(ran.ok()) << ran.Err->Message();
  AuditInput in;
  in.Name = "demo";
  in.Workdir = work_;
  in.Round = 1;
  in.RoundDir = round_;
  in.ClaudeBin = standin_.Bin();
  in.Timeout = std::chrono::seconds(30);
  in.Execution = ran.Result;
  // Replaces the answer used for the execution, so the next run, the audit, gets this report.
  standin_.Answer({{"stdout", R"({"schema":"tarnwick.real-task-report/v1","passed":true,"score":0.9})"}});
  AuditOutcome audited = RunAudit({}, in);
  ASSERT_FALSE(audited.Err) << audited.Err->Message();
  RoundResult round;
  round.Round = 1;
  round.RoundDir = round_;
  round.Execution = ran.Result;
  round.Report = audited.Result;
  auto summary = WriteSummary(realTask_, "demo", {round}, true, "audit passed");
  ASSERT_TRUE(summary) << summary.error().Message();

  expectOutsideUntouched();
  std::vector<std::string> files;
  for (const auto& name : before) files.push_back(round_ + "/" + name);
  for (const auto& name : during) files.push_back(round_ + "/" + name);
  files.push_back(realTask_ + "/summary.md");
  files.push_back(realTask_ + "/rounds.json");
  for (const auto& f : files) {
    // Lstat looks at the name itself. A call that follows links would report the regular victim
    // file and pass with the link still in place.
    auto info = base::Lstat(f);
    ASSERT_TRUE(info) << f;
    EXPECT_TRUE(info->IsRegular()) << f;
  }
  EXPECT_EQ(readFile(round_ + "/execution-stderr.txt"), "note\n");
  // Being a regular file is not enough: the file must hold exactly the marshalled result with its
  // final newline.
  EXPECT_EQ(readFile(round_ + "/execution-result.json"), marshalIndented(toJSON(ran.Result), true));
}

TEST_F(PlantedLinks, ADirectoryOfTheTreeThatIsALinkIsRefused) {
  ASSERT_TRUE(base::RemoveAll(work_ + "/.tarnwick"));
  struct Case {
    std::string link;    // relative to the work directory
    bool summaryRefused;  // the link lies on the way to the summary too
  };
  // WriteSummary needs only the path down to demo. A link at runs or runs/01 lies below that, so
  // the summary is still written while the round is refused.
  for (const Case& c : {Case{".tarnwick", true}, Case{".tarnwick/real-task", true},
                        Case{".tarnwick/real-task/demo", true}, Case{".tarnwick/real-task/demo/runs", false},
                        Case{".tarnwick/real-task/demo/runs/01", false}}) {
    SCOPED_TRACE(c.link);
    // Removes the link of the case before; the check at the end of the next case would notice if
    // this had emptied outside_ through it.
    ASSERT_TRUE(base::RemoveAll(work_ + "/.tarnwick"));
    const std::string at = work_ + "/" + c.link;
    // Makes real directories above the link, so that the link is the only odd element on the path.
    ASSERT_TRUE(base::MkdirAll(base::Dir(at), 0755));
    ASSERT_EQ(::symlink(outside_.c_str(), at.c_str()), 0);
    ExecutionOutcome out = execute({{"stdout", "done\n"}});
    ASSERT_TRUE(out.Err);
    // The message names the link and not the round directory, which shows that the path is checked
    // element by element.
    EXPECT_EQ(out.Err->Message(), "create real task round dir: mkdir " + at + ": is a symbolic link");
    // The refusal comes before claude is started.
    EXPECT_EQ(standin_.CallCount(), 0);
    auto summary = WriteSummary(realTask_, "demo", {}, false, "");
    EXPECT_EQ(summary.has_value(), !c.summaryRefused);
    if (!summary) {
      EXPECT_EQ(summary.error().Message(), "mkdir " + at + ": is a symbolic link");
    }
    expectOutsideUntouched();
  }
}

TEST_F(PlantedLinks, ARoundDirectorySwappedForALinkDuringTheRunReceivesNothingMore) {
  // claude moves the round directory out of the project and leaves a link.
  const std::string moved = outside_ + "/round";
  ExecutionOutcome out = execute(
      {{"stdout", "done\n"}, {"commands", {{"mv", round_, moved}, {"ln", "-s", moved, round_}}}});
  EXPECT_FALSE(out.Err) << out.Err->Message();
  // Only what was written before the run went with it.
  auto names = base::ReadDirNames(moved);
  ASSERT_TRUE(names);
  // These two files were in the directory when it was moved. An output stream, a later snapshot or
  // a result file here would mean that a write had followed the link.
  EXPECT_EQ(*names, (std::vector<std::string>{"execution-prompt.txt", "snapshot-before.json"}));
  // expectOutsideUntouched does not fit here, because the mv itself adds the round directory to
  // outside_.
  EXPECT_EQ(readFile(victim_), "precious\n");
  EXPECT_TRUE(base::IsSymlink(round_));
}

}  // namespace
}  // namespace tarnwick::realtask
