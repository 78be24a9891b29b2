#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/text.h"
#include "realtask/internal.h"
#include "realtask/test_support.h"

namespace tarnwick::realtask {
namespace {

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is read before the variable is changed, and a variable that was not set leaves
  // old_ empty. The destructor relies on that to tell "was unset" from "was set to an empty
  // string".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The text is copied into a string because the pointer getenv returns may no longer hold the
    // old value after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores on scope exit, also when an ASSERT leaves the test early, so later tests in the
  // process see the environment they started with.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object. A string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A project directory: a Makefile and `sources` Python files.
void makeProject(const std::string& dir, int sources) {
  // Callers pass a directory they have not made, so this counts on writeFile creating missing
  // parents.
  writeFile(dir + "/Makefile", "all:\n");
  // The file total is sources + 1 because of the Makefile: 6 sources give 7 files, 10 give 11. The
  // score tests depend on these totals.
  for (int i = 0; i < sources; ++i) writeFile(dir + "/src" + std::to_string(i) + ".py", "print(1)\n");
}

TEST(ExtractPaths, DriveLettersThenWords) {
  struct Case {
    std::string description;
    // Compared as a whole vector, so order and repeats count as well as content.
    std::vector<std::string> want;
  };
  // Punctuation around a word is dropped, but leading dots that belong to the path stay: "../up."
  // gives "../up" and "(./src)" gives "./src". A word without a drive letter has to begin with /,
  // ./ or ../, which is why "src/" and ".hidden" yield nothing.
  const std::vector<Case> cases = {
      {"fix the build in D:\\work\\app.", {"D:\\work\\app"}},
      {"look at the code (./src) first", {"./src"}},
      {"copy C:/data/in, then E:\\out);", {"C:/data/in", "E:\\out"}},
      // A drive path may start inside a word and runs over both separators.
      {"pathxC:\\a/b\\c\"rest", {"C:\\a/b\\c"}},
      {"see /srv/app, ../up. and '/quoted/dir'", {"/srv/app", "../up", "/quoted/dir"}},
      // Duplicates are kept; collection removes them.
      {"/a and /a", {"/a", "/a"}},
      {"nothing here, not even src/ or .hidden", {}},
      {"[/in/brackets]. {./curly}", {"/in/brackets", "./curly"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractPaths(c.description), c.want) << c.description;
  }
}

TEST(StripCodeFences, OneEnclosingFence) {
  struct Case {
    std::string in, want;
  };
  // The text is trimmed before the fence is looked for, and the body is trimmed again after the
  // fences go. In the second row the leading blank line does not hide the fence, and "  line one"
  // loses its indent. Text that does not qualify comes back trimmed but otherwise whole, with its
  // fence lines still in it.
  const std::vector<Case> cases = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"  \n```\n  line one\nline two  \n```  \n", "line one\nline two"},
      {"```json\n{}", "```json\n{}"},                  // two lines only
      {"```\n{}\nnot a fence", "```\n{}\nnot a fence"},  // last line is no fence
      {"prose\n```\n{}\n```", "prose\n```\n{}\n```"},    // must begin with the fence
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripCodeFences(c.in), c.want) << c.in;
}

TEST(CandidateScore, SumsInFixedOrderAsDoubles) {
  // Builds a candidate in memory with no Path, so the score has to come from these fields and the
  // description, not from the disk. Exists and Safe start as true because a candidate lacking
  // either scores 0.
  auto candidate = [](const char* source, bool git, bool marker, int sources, int files) {
    WorkdirCandidate c;
    c.Source = source;
    c.Exists = true;
    c.Safe = true;
    if (git) c.Summary.GitRoot = "/repo";
    if (marker) c.Summary.MarkerFiles = {"Makefile"};
    c.Summary.SourceFiles = sources;
    c.Summary.FileCount = files;
    return c;
  };
  struct Case {
    const char* name;
    WorkdirCandidate c;
    std::string description;
    double want;
  };
  // Neighbouring rows isolate one step of the sum. Going from 5 to 6 sources lifts 0.7 to 0.82, a
  // git root lifts 0.82 to about 0.9, and going from 7 to 11 files adds 0.05. Naming the current
  // project would take 0.95 past 1, so that row shows the cap of 0.99.
  std::vector<Case> cases = {
      {"git+marker+sources", candidate("cwd", true, true, 6, 7), "", 0.8999999999999999},
      {"one file more", candidate("cwd", true, true, 6, 11), "", 0.95},
      {"no git", candidate("cwd", false, true, 6, 7), "", 0.82},
      {"five sources is not more than five", candidate("cwd", false, true, 5, 7), "", 0.7},
      {"current bonus, capped", candidate("cwd", true, true, 6, 11), "work in the Current project", 0.99},
      {"chinese current", candidate("cwd", false, false, 0, 0), "在当前项目里", 0.7},
      {"bonus only for cwd", candidate("description", false, false, 0, 0), "current", 0.45},
  };
  // Same inputs as the 0.95 row with one flag turned off, so the 0 can come from nothing but that
  // flag.
  WorkdirCandidate missing = candidate("cwd", true, true, 6, 11);
  missing.Exists = false;
  cases.push_back({"missing", missing, "", 0});
  WorkdirCandidate unsafe = candidate("cwd", true, true, 6, 11);
  unsafe.Safe = false;
  cases.push_back({"unsafe", unsafe, "", 0});
  // EXPECT_EQ on doubles is exact. Adding the same parts in another order can change the last bit
  // and fail a row, and it could also move a score across the 0.9 threshold.
  for (const auto& c : cases) EXPECT_EQ(candidateScore(c.description, c.c), c.want) << c.name;
  // The threshold sees the sum as computed, not as written.
  EXPECT_LT(candidateScore("", candidate("cwd", true, true, 6, 7)), 0.9);
}

TEST(SummarizeDirectory, CountsMarkersSamplesAndSkips) {
  TempRoot root;
  writeFile(root / "Makefile", "");
  writeFile(root / "README.md", "");
  writeFile(root / "lib/a.PY", "");
  writeFile(root / "lib/deep/b.rs", "");
  writeFile(root / "lib/deep/package.json", "{}");
  writeFile(root / "Build/skipped.c", "");  // skip list compares lower-cased names
  writeFile(root / "node_modules/x.js", "");
  writeFile(root / "sub/.git", "gitdir: elsewhere\n");  // a .git file is a marker, not skipped
  writeFile(root / "zz/target/t.c", "");
  // Linked to a large directory: following it would swell the counts far past the expected ones.
  ASSERT_EQ(::symlink("/usr", (root / "link-to-usr").c_str()), 0);

  DirectorySummary s = summarizeDirectory(root.Path());
  // Makefile, README.md, lib/a.PY, lib/deep/b.rs, lib/deep/package.json, link-to-usr and sub/.git.
  // Files under Build, node_modules and target are left out.
  EXPECT_EQ(s.FileCount, 7);  // the symbolic link is a file and is not followed
  // Skipped directories are not counted either, but zz is, although its one child is skipped.
  EXPECT_EQ(s.DirCount, 4);   // lib, lib/deep, sub, zz
  // a.PY and b.rs: the extension is matched without regard to case, and package.json is a marker
  // but no source.
  EXPECT_EQ(s.SourceFiles, 2);
  // Markers are found at any depth shown here and listed by bare name in the order the walk meets
  // them, not sorted.
  EXPECT_EQ(s.MarkerFiles, (std::vector<std::string>{"Makefile", "package.json", ".git"}));
  EXPECT_EQ(s.TopDirectories, (std::vector<std::string>{"lib", "sub", "zz"}));
  // Paths are relative to the root and follow the walk, which takes names in byte order: capitals
  // come first, and "lib" comes before "link-to-usr".
  EXPECT_EQ(s.SampleFiles, (std::vector<std::string>{"Makefile", "README.md", "lib/a.PY", "lib/deep/b.rs",
                                                     "lib/deep/package.json", "link-to-usr", "sub/.git"}));
  // The .git in sub lies below the summarised directory and does not make that directory a
  // repository. This needs the temporary root itself to lie outside a git repository.
  EXPECT_EQ(s.GitRoot, "");
}

// The file cap is checked as files are counted, so passing it ends the listing at hand while the
// parent goes on to its next entry. The total can therefore end slightly above 2000.
TEST(SummarizeDirectory, CapsSlowTheWalkRatherThanStopIt) {
  TempRoot root;
  for (int i = 0; i < 1500; ++i) writeFile(root / ("a/f" + std::to_string(i)), "");
  for (int i = 0; i < 1500; ++i) writeFile(root / ("b/f" + std::to_string(i)), "");
  // Were c or d entered, its file would raise the total above 2002.
  writeFile(root / "c/never-listed", "");
  writeFile(root / "d/never-listed", "");
  writeFile(root / "z-last", "");

  DirectorySummary s = summarizeDirectory(root.Path());
  // a: 1500 files; b ends at its 501st file (2001 > 2000); c and d are
  // counted but not entered; z-last is counted and ends the root listing.
  EXPECT_EQ(s.FileCount, 2002);
  // a, b, c and d: a directory is counted before the cap decides whether it is entered.
  EXPECT_EQ(s.DirCount, 4);
  // The sample list stops at 16 while the counting goes on.
  EXPECT_EQ(s.SampleFiles.size(), 16u);
}

TEST(CandidateSafety, LinuxRootAndSystemDirectories) {
  TempRoot root;
  const std::string skill = root / "skills/demo";
  ASSERT_TRUE(base::MkdirAll(skill, 0755));
  // The two links have harmless names inside the temporary root, so their rows pass only if the
  // path is resolved before it is judged.
  ASSERT_EQ(::symlink("/etc", (root / "etc-link").c_str()), 0);
  ASSERT_EQ(::symlink(skill.c_str(), (root / "skill-link").c_str()), 0);
  // HOME must be set, since a std::string cannot be built from a null pointer. It must also lie
  // outside /root for the two /root rows to hold.
  const std::string home = std::getenv("HOME");

  struct Case {
    std::string path;
    std::string risk;
  };
  // An empty risk means there is no objection. The rows under root and home expect that, so
  // neither may lie inside a system directory such as /var/tmp.
  const std::vector<Case> cases = {
      {"/", "root directory"},
      {"/etc", "system directory"},
      {"/usr/lib", "system directory"},
      {"/lib64", "system directory"},
      {"/var/tmp/project", "system directory"},
      {"/proc/1", "system directory"},
      {"/root", "system directory"},  // HOME is elsewhere here
      {"/root/project", "system directory"},
      {home, ""},
      {home + "/project", ""},
      {skill, "selected directory is the generated skill directory"},
      {skill + "/", "selected directory is the generated skill directory"},
      {root / "skills", ""},        // only the skill directory itself
      {skill + "/fixtures", ""},
      {root / "missing/dir", ""},   // safety says nothing about existence
      {root / "etc-link", "system directory"},
      {root / "skill-link", "selected directory is the generated skill directory"},
      {home + "/.claude/skills/other", "Claude skills directory"},
      {root / "Etc", ""},  // paths are case-sensitive
      {root / "dir\\with\\backslashes", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(candidateSafety(c.path, skill), c.risk) << c.path;

  // Declared after the loop so that the table runs with the real HOME. The home directory and what
  // lies below it are exempt from the system directory rule, while /etc stays refused.
  ScopedEnv rootHome("HOME", "/root");
  EXPECT_EQ(candidateSafety("/root", skill), "");
  EXPECT_EQ(candidateSafety("/root/project", skill), "");
  EXPECT_EQ(candidateSafety("/etc", skill), "system directory");
}

TEST(BuildCandidate, MissingAndUnsafeDirectories) {
  TempRoot root;
  WorkdirCandidate missing = buildCandidate(root / "nope", "description", "");
  EXPECT_FALSE(missing.Exists);
  // Safety is judged from the path alone, so a missing directory can be safe. Callers need both
  // flags before they use a candidate.
  EXPECT_TRUE(missing.Safe);
  EXPECT_EQ(missing.Summary.FileCount, 0);

  writeFile(root / "file.txt", "x");
  WorkdirCandidate file = buildCandidate(root / "file.txt", "description", "");
  EXPECT_FALSE(file.Exists);  // not a directory

  WorkdirCandidate etc = buildCandidate("/etc", "description", "");
  EXPECT_TRUE(etc.Exists);
  EXPECT_FALSE(etc.Safe);
  EXPECT_EQ(etc.Risk, "system directory");
  EXPECT_GT(etc.Summary.FileCount, 0);  // summarised even when unsafe
}

TEST(DetectWorkdir, NoCandidates) {
  // The arguments are context, description, start directory, explicit directory, skill directory,
  // claude binary and timeout.
  DetectionResult r = DetectWorkdir({}, "", "", "", "", "", {});
  EXPECT_EQ(r.Schema, "tarnwick.real-task-detection/v1");
  EXPECT_TRUE(r.NeedsUserInput);
  EXPECT_EQ(r.Question, "No real task directory candidates were found.");
  EXPECT_EQ(r.Confidence, 0);
  EXPECT_TRUE(r.Reason.empty());
  EXPECT_TRUE(r.Candidates.empty());
}

TEST(DetectWorkdir, ExplicitDirectoryRule) {
  TempRoot root;
  const std::string cwd = root / "project";
  makeProject(cwd, 10);  // would qualify on its own
  const std::string skill = root / "skill";
  ASSERT_TRUE(base::MkdirAll(skill, 0755));

  // The explicit directory is also the start directory: one candidate with
  // source "cwd", still selected by the explicit rule.
  DetectionResult same = DetectWorkdir({}, "", cwd, cwd + "/", skill, "", {});
  ASSERT_EQ(same.Candidates.size(), 1u);
  EXPECT_EQ(same.Candidates[0].Source, "cwd");
  EXPECT_EQ(same.SelectedWorkdir, cwd);
  EXPECT_EQ(same.Confidence, 1.0);
  EXPECT_EQ(same.Reason, "explicit real task workdir");

  // One directory that does not exist, one that is unsafe, and one of blanks, which still counts
  // as an explicit request. None may fall through to cwd, although cwd would qualify without the
  // request.
  for (const std::string& bad : {root / "missing", skill, std::string("   ")}) {
    DetectionResult r = DetectWorkdir({}, "", cwd, bad, skill, "", {});
    EXPECT_TRUE(r.NeedsUserInput) << bad;
    EXPECT_EQ(r.SelectedWorkdir, "") << bad;
    EXPECT_EQ(r.Confidence, 0) << bad;
    EXPECT_EQ(r.Reason, "explicit real task workdir is unavailable or unsafe") << bad;
    EXPECT_EQ(r.Question, "The explicit real task directory could not be used.") << bad;
    // The candidates are still reported, so the user can see what else was found.
    EXPECT_FALSE(r.Candidates.empty()) << bad;
  }
}

TEST(DetectWorkdir, DeterministicThresholds) {
  struct Case {
    const char* name;
    bool git;
    int sources;
    std::string selected;  // "cwd" or ""
    double confidence;
    std::string reason;
  };
  // Makefile + 6 sources = 7 files; + 10 sources = 11 files.
  const std::vector<Case> cases = {
      {"git 0.8999999999999999: only candidate", true, 6, "cwd", 0.8999999999999999,
       "current directory is the only safe candidate"},
      {"git, one file more: 0.95", true, 10, "cwd", 0.95, "current directory has strong project markers"},
      {"no git: 0.82, only candidate", false, 6, "cwd", 0.82, "current directory is the only safe candidate"},
  };
  // A fresh root for each case keeps one case's files and repository out of the next case's
  // counts.
  for (const auto& c : cases) {
    TempRoot root;
    const std::string cwd = root / "p";
    makeProject(cwd, c.sources);
    // What git init writes under .git has to stay out of the file count, or the 7-file case could
    // earn the bonus of the 11-file case.
    if (c.git) testing::git(cwd, {"init", "-q"});
    DetectionResult r = DetectWorkdir({}, "do the task", cwd, "", root / "skill", "", {});
    EXPECT_EQ(r.SelectedWorkdir, cwd) << c.name;
    EXPECT_EQ(r.Confidence, c.confidence) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_FALSE(r.NeedsUserInput) << c.name;
  }

  // 0.8999999999999999 with a second candidate: neither rule applies and,
  // without claude, the fallback picks the start directory at 0.75.
  TempRoot root;
  const std::string cwd = root / "p";
  makeProject(cwd, 6);
  testing::git(cwd, {"init", "-q"});
  ASSERT_TRUE(base::MkdirAll(root / "other", 0755));
  // Naming the second directory blocks the only-candidate rule, and 0.8999999999999999 is still
  // below the 0.9 that the strong-marker rule needs.
  DetectionResult r = DetectWorkdir({}, "also see " + (root / "other"), cwd, "", root / "skill", "", {});
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.SelectedWorkdir, cwd);
  // The fallback reports a fixed 0.75, not the candidate's own higher score.
  EXPECT_EQ(r.Confidence, 0.75);
  EXPECT_EQ(r.Reason, "using current directory as the best safe fallback");
}

TEST(DetectWorkdir, CandidatesInRankOrderWithoutDuplicates) {
  TempRoot root;
  const std::string repo = root / "repo";
  const std::string cwd = repo + "/sub";
  ASSERT_TRUE(base::MkdirAll(cwd, 0755));
  testing::git(repo, {"init", "-q"});
  ASSERT_TRUE(base::MkdirAll(root / "named", 0755));
  ASSERT_TRUE(base::MkdirAll(root / "explicit", 0755));
  // Names one directory twice, the second time with a full stop, and also names the start
  // directory, so both kinds of duplicate are covered.
  const std::string desc = "use " + (root / "named") + " and '" + cwd + "' and " + (root / "named") + ".";
  std::vector<WorkdirCandidate> list = collectCandidates(desc, cwd, root / "explicit", "");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : list) got.emplace_back(c.Source, c.Path);
  // A directory found in several ways keeps the source of its highest rank: cwd stays "cwd"
  // although the description names it too. The repository root is added last, found from the start
  // directory and not from the text.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"explicit", root / "explicit"},
                     {"cwd", cwd},
                     {"description", root / "named"},
                     {"git-root", repo},
                 }));
}

TEST(DetectWorkdir, FallbackAsksWhenStartDirectoryIsUnusable) {
  TempRoot root;
  ASSERT_TRUE(base::MkdirAll(root / "named", 0755));
  // The named directory exists, yet the fallback does not choose it: without claude, a usable
  // start directory is the one thing it accepts.
  DetectionResult r = DetectWorkdir({}, "work in " + (root / "named"), root / "gone", "", "", "", {});
  EXPECT_TRUE(r.NeedsUserInput);
  EXPECT_EQ(r.Confidence, 0.4);
  EXPECT_EQ(r.Reason, "could not confidently identify the real task directory");
  EXPECT_EQ(r.Question, "Please provide the real task directory.");
  // The missing start directory is still listed, marked as not existing.
  EXPECT_EQ(r.Candidates.size(), 2u);
}

// The claude pick, over the stand-in's answers. The start directory is weak
// (score 0.6) and a second directory is named, so only claude or the
// fallback can decide.
class ClaudePick : public ::testing::Test {
 protected:
  // Both directories stay empty, so no marker or source file lifts the start directory to a score
  // that would settle the choice before claude is asked.
  void SetUp() override {
    cwd_ = root_ / "cwd";
    other_ = root_ / "other";
    ASSERT_TRUE(base::MkdirAll(cwd_, 0755));
    ASSERT_TRUE(base::MkdirAll(other_, 0755));
  }
  DetectionResult detect(base::Duration timeout = std::chrono::seconds(20)) {
    return DetectWorkdir({}, "update the docs in " + other_, cwd_, "", root_ / "skill", standin_.Bin(), timeout);
  }
  // Builds the reply as one line of JSON. Its schema is "x", while the results are expected to
  // carry the detector's own schema, so that field is not taken over from the reply.
  std::string answer(const std::string& selected, double confidence, bool needsInput = false,
                     const std::string& question = "") {
    ordered_json a = {{"schema", "x"},         {"selected_workdir", selected}, {"confidence", confidence},
                      {"reason", "picked"},    {"needs_user_input", needsInput}, {"question", question}};
    return a.dump();
  }

  TempRoot root_;
  StandIn standin_;
  std::string cwd_, other_;
};

TEST_F(ClaudePick, AnswersLandOnTheirRules) {
  const std::string fallbackReason = "using current directory as the best safe fallback";
  struct Case {
    const char* name;
    ordered_json response;
    std::string selected;  // claude's own text stays when the pick is refused
    bool needsInput;
    std::string question;
    std::string reason;
  };
  // The rows fall into three groups. An accepted pick is in the list with confidence of at least
  // 0.8. A refused pick keeps claude's text and reason but asks the user. An unreadable, blank or
  // failed run is dropped, and the fallback chooses cwd_. Claude's own question survives low
  // confidence ("Sure?") but is replaced when the selection is blank ("mine").
  const std::vector<Case> cases = {
      {"raw, path not cleaned", {{"stdout", answer(other_ + "/./", 0.9)}}, other_, false, "", "picked"},
      {"fenced json", {{"stdout", "```json\n" + answer(other_, 0.8) + "\n```\n"}}, other_, false, "", "picked"},
      {"prose before the JSON", {{"stdout", "Here it is: " + answer(other_, 0.9)}}, cwd_, false, "",
       fallbackReason},
      {"not in the list", {{"stdout", answer("/srv/elsewhere", 0.95)}}, "/srv/elsewhere", true,
       "Claude selected a directory outside the candidate list.", "picked"},
      {"blank selection", {{"stdout", answer("  ", 0.95, false, "mine")}}, "  ", true,
       "Claude did not select a real task directory.", "picked"},
      {"needs user input", {{"stdout", answer(other_, 0.95, true, "Which one?")}}, other_, true, "Which one?",
       "picked"},
      {"confidence 0.79", {{"stdout", answer(other_, 0.79)}}, other_, true,
       "The selected real task directory is not confident enough to use automatically.", "picked"},
      {"confidence 0.79 with own question", {{"stdout", answer(other_, 0.79, false, "Sure?")}}, other_, true,
       "Sure?", "picked"},
      {"the unlisted skill directory", {{"stdout", answer(root_ / "skill", 0.95)}}, root_ / "skill", true,
       "Claude selected a directory outside the candidate list.", "picked"},
      {"non-zero exit", {{"stdout", answer(other_, 0.95)}, {"exit", 1}}, cwd_, false, "", fallbackReason},
      {"blank answer", {{"stdout", "\n"}}, cwd_, false, "", fallbackReason},
  };
  for (const auto& c : cases) {
    standin_.Answer(c.response);
    DetectionResult r = detect();
    EXPECT_EQ(r.Schema, "tarnwick.real-task-detection/v1") << c.name;
    EXPECT_EQ(r.SelectedWorkdir, c.selected) << c.name;
    EXPECT_EQ(r.NeedsUserInput, c.needsInput) << c.name;
    EXPECT_EQ(r.Question, c.question) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.Candidates.size(), 2u) << c.name;
  }
}

TEST_F(ClaudePick, PickedResultKeepsClaudesConfidence) {
  standin_.Answer({{"stdout", answer(other_, 0.8)}});
  DetectionResult r = detect();
  EXPECT_EQ(r.SelectedWorkdir, other_);
  // 0.8 is the lowest confidence accepted, and it differs from the fallback's 0.75, so this also
  // shows which rule decided.
  EXPECT_EQ(r.Confidence, 0.8);
  EXPECT_FALSE(r.NeedsUserInput);
}

TEST_F(ClaudePick, RunsWithoutToolsInTheStartDirectory) {
  standin_.Answer({{"stdout", answer(other_, 0.9)}});
  detect();
  ordered_json call = standin_.Call(1);
  // Checked with ASSERT because the lines below index into the recorded call.
  ASSERT_TRUE(call.is_object());
  EXPECT_EQ(testing::argvOf(call),
            (std::vector<std::string>{"-p", "--dangerously-skip-permissions", "--tools", ""}));
  // The process runs in the start directory even though its answer selects the other one.
  EXPECT_EQ(call["cwd"], cwd_);
  // The prompt travels on standard input. The argument list checked above holds flags and no task
  // text.
  const std::string in = call["stdin"].get<std::string>();
  EXPECT_TRUE(base::HasPrefix(in, "<LANGUAGE_INSTRUCTION>")) << in;
  EXPECT_TRUE(base::Contains(in, "\n\nYou are tarnwick's real task directory detector.\n"));
  EXPECT_TRUE(base::Contains(in, "User description:\nupdate the docs in " + other_ + "\n"));
  // The candidates are put into the prompt as JSON, so claude can return a path exactly as listed.
  EXPECT_TRUE(base::Contains(in, "\"path\": \"" + other_ + "\""));
  EXPECT_TRUE(base::HasSuffix(in, "  \"question\": \"\"\n}"));
}

TEST_F(ClaudePick, HangingClaudeEndsAtTheLimit) {
  // The answer alone would be accepted at 0.95. Because the run hits its limit, that output must
  // be discarded and the fallback must decide.
  standin_.Answer({{"stdout", answer(other_, 0.95)}, {"hang", true}, {"grandchild", true}});
  const auto start = std::chrono::steady_clock::now();
  DetectionResult r = detect(std::chrono::milliseconds(800));
  const auto took = std::chrono::steady_clock::now() - start;
  // Far above the 800 ms limit, to leave time for stopping the process on a busy machine, yet
  // short enough to catch a wait that ignores the limit.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(r.SelectedWorkdir, cwd_);
  EXPECT_EQ(r.Reason, "using current directory as the best safe fallback");
  ordered_json call = standin_.Call(1);
  if (call.contains("grandchild_pid")) ::kill(call["grandchild_pid"].get<int>(), SIGKILL);
}

// Empty strings and empty lists are left out of the JSON, while zeros and false are written. The
// comparison covers the whole text, so key order and indentation are fixed too.
TEST(DetectionResultJSON, KeysAndOmissions) {
  DetectionResult r;
  // Set from the constant but expected as literal text, so a changed constant fails here.
  r.Schema = kDetectionSchema;
  r.Confidence = 0.75;
  WorkdirCandidate c;
  c.Path = "/p";
  c.Source = "cwd";
  r.Candidates.push_back(c);
  EXPECT_EQ(marshalIndented(toJSON(r), false),
            "{\n"
            "  \"schema\": \"tarnwick.real-task-detection/v1\",\n"
            "  \"confidence\": 0.75,\n"
            "  \"needs_user_input\": false,\n"
            "  \"candidates\": [\n"
            "    {\n"
            "      \"path\": \"/p\",\n"
            "      \"source\": \"cwd\",\n"
            "      \"exists\": false,\n"
            "      \"safe\": false,\n"
            "      \"summary\": {\n"
            "        \"file_count\": 0,\n"
            "        \"dir_count\": 0,\n"
            "        \"source_files\": 0\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace tarnwick::realtask
