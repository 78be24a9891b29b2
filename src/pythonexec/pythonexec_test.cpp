/*
 * Tests the interpreter lookup in three layers: resolve with lambdas in place of the probe,
 * probeWorks with small shell scripts on a narrowed PATH, and Command with an interpreter found on
 * the machine. The tests that need a real Python skip themselves when there is none. Command keeps
 * its first result for the whole process, so its behaviour is checked in a single test.
 */
#include "pythonexec/pythonexec.h"

#include <gtest/gtest.h>

#include "support/runner.h"
#include "support/scoped_env.h"
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/file_write.h"
#include "base/paths.h"
#include "base/proc.h"
#include "base/tempdir.h"
#include "pythonexec/resolve.h"

namespace tarnwick::pythonexec {
namespace {

using Words = std::vector<std::string>;

using testsupport::ScopedEnv;
using testsupport::RealPython;
std::string realPython() { return RealPython(); }

// A failed ASSERT in a helper leaves only the helper; the calling test records the failure and
// runs on.
void writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = base::Join(dir, name);
  ASSERT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755));
  // chmod ignores the umask, so the script ends up executable whatever mode it was created with.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(PythonResolve, OverrideIsSplitAtWhiteSpaceWithoutProbing) {
  struct Case {
    std::string overrideText;
    Words want;
  } cases[] = {
      {"  py   -3  ", {"py", "-3"}},
      {"\t/opt/py/bin/python3\n", {"/opt/py/bin/python3"}},
      {"python3 -X utf8 -B", {"python3", "-X", "utf8", "-B"}},
  };
  for (const auto& c : cases) {
    int probes = 0;
    // This probe would accept anything, so a wrongful call shows in the counter as well as in the
    // result.
    Words got = resolve(c.overrideText, defaultCandidates(), [&](const Candidate&) {
      ++probes;
      return true;
    });
    EXPECT_EQ(got, c.want) << c.overrideText;
    EXPECT_EQ(probes, 0) << c.overrideText;
  }
}

TEST(PythonResolve, ProbesCandidatesInOrderAndStopsAtTheFirstThatWorks) {
  struct Case {
    std::string overrideText;
    std::vector<bool> answers;  // what the probe says for python3, python, py -3
    Words want;
    int wantProbes;
  } cases[] = {
      {"", {true, true, true}, {"python3"}, 1},
      {"   \t ", {false, true, true}, {"python"}, 2},
      {"", {false, false, true}, {"py", "-3"}, 3},
      {"", {false, false, false}, {"python3"}, 3},
  };
  for (const auto& c : cases) {
    std::vector<Candidate> seen;
    Words got = resolve(c.overrideText, defaultCandidates(), [&](const Candidate& cand) {
      seen.push_back(cand);
      // The n-th call gets the n-th answer, so each row needs an answer for every candidate that
      // may be reached.
      return c.answers[seen.size() - 1];
    });
    EXPECT_EQ(got, c.want);
    // Must hold before the loop below uses the positions in seen as indexes into the candidate
    // list.
    ASSERT_EQ(static_cast<int>(seen.size()), c.wantProbes);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], defaultCandidates()[i]);
  }
}

TEST(PythonProbe, JudgesCandidatesByTheirExitWithinTheLimit) {
  auto dir = base::TempDir::Create("pyprobe-");
  ASSERT_TRUE(dir);
  writeScript(dir->Path(), "python2ish", "exit 1");
  writeScript(dir->Path(), "python3ish", "exit 0");
  writeScript(dir->Path(), "hangs", "exec sleep 30");
  // A probe must not wait for input: a stand-in that reads stdin still ends.
  writeScript(dir->Path(), "readsstdin", "cat >/dev/null; exit 0");
  // The temporary directory replaces the whole PATH, so a Python installed on the machine cannot
  // answer for a candidate.
  ScopedEnv path("PATH", dir->Path());

  EXPECT_FALSE(probeWorks({"missing-python"}));
  EXPECT_FALSE(probeWorks({"python2ish"}));
  EXPECT_TRUE(probeWorks({"python3ish"}));
  EXPECT_TRUE(probeWorks({"readsstdin"}));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probeWorks({"hangs"}, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PythonProbe, MachineWithOnlyAPython2FallsBackToPython3) {
  auto dir = base::TempDir::Create("pyprobe-");
  ASSERT_TRUE(dir);
  writeScript(dir->Path(), "python", "exit 1");
  ScopedEnv path("PATH", dir->Path());
  // python3 and py are not in the directory and python exits 1, so all three candidates fail and
  // the last resort is returned, although this PATH has no python3 either.
  Words got = resolve("", defaultCandidates(), [](const Candidate& c) { return probeWorks(c); });
  EXPECT_EQ(got, Words{"python3"});
}

TEST(PythonProbe, TheRealInterpreterPasses) {
  std::string python = realPython();
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  EXPECT_TRUE(probeWorks({python}));
  EXPECT_TRUE(probeWorks({python, "-B"}));
}

TEST(PythonCommand, ResolvesOnceAndHandsOutCopies) {
  std::string python = realPython();
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  // Has to be set before the first Command() call in the process; a call made earlier by another
  // test would already have fixed a different command.
  ScopedEnv first_("TARNWICK_PYTHON", "  " + python + "  -B ");
  Words first = Command();
  ASSERT_EQ(first, (Words{python, "-B"}));
  first.push_back("/some/script.py");
  Words second = Command();
  EXPECT_NE(second, first);
  // first has grown to three words while second has two, which shows that the push did not reach
  // the stored command.
  EXPECT_EQ(second.size() + 1, first.size());

  ScopedEnv later("TARNWICK_PYTHON", "changed-after-the-first-call -x");
  EXPECT_EQ(Command(), second);
}

}  // namespace
}  // namespace tarnwick::pythonexec
