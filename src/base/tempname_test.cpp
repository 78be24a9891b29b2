/*
 * Checks the temporary-name schemes from both ends: names the library makes must be read back to
 * the pid in them, and near misses must be refused. The tests on disk then run the sweeps over a
 * directory that mixes entries to remove with entries that differ from them in one respect, so
 * that each kept entry shows one condition of the sweep. The last test gets its leftover from a
 * child process that really dies in a write, then has RemoveStaleTempFiles clear it away.
 */
#include "base/tempname.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/test_support.h"
#include "support/runner.h"
#include "support/scoped_env.h"

namespace tarnwick::base {
namespace {

// For the tests that touch the disk: the fixture makes dir afresh for each test and P() joins
// names to it. The tests of pure name parsing use plain TEST.
class TempNames : public fstest::Fs {};

// TempFileWriter must take a name apart exactly, since the pid it returns decides whether a sweep
// may delete the file.
TEST(TempFileWriter, NamesCarryTheTargetAndTheWritersPid) {
  struct Case {
    std::string name;
    std::optional<int64_t> writer;
  };
  // The first two names are well formed, and pid 0 is read as a number, not taken as a failure.
  // The others each break one rule: 11 random characters, capitals, no digits, a letter in the
  // pid, a pid of 11 digits, another target, no temporary part at all.
  const Case cases[] = {
      {"state.json.tmp-123-abcdefghij01", 123},
      {"state.json.tmp-0-000000000000", 0},
      {".state.json.tmp-abcdefghij01", std::nullopt},  // the older form, no pid
      {"state.json.tmp-123-abcdefghij0", std::nullopt},
      {"state.json.tmp-123-ABCDEFGHIJ01", std::nullopt},
      {"state.json.tmp--abcdefghij01", std::nullopt},
      {"state.json.tmp-12a-abcdefghij01", std::nullopt},
      {"state.json.tmp-12345678901-abcdefghij01", std::nullopt},
      {"heartbeat.json.tmp-123-abcdefghij01", std::nullopt},
      {"state.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TempFileWriter(c.name, "state.json"), c.writer) << c.name;
  // A long target name is kept to its first 200 bytes.
  const std::string longName(240, 'n');
  // The name holds 200 of the 240 bytes, so the reader must cut the target the same way before
  // comparing; otherwise files of long-named targets would never be matched.
  EXPECT_EQ(TempFileWriter(longName.substr(0, 200) + ".tmp-7-abcdefghij01", longName), 7);
}

TEST(TempFileNames, MadeNamesAreReadBackWithTheMakersPid) {
  const std::string longName(240, 'n');
  for (const std::string& target : {std::string("state.json"), longName, std::string(".hidden")}) {
    // Two calls in one process share target and pid, so only the random part can make the names
    // differ.
    const std::string a = TempFileName(target), b = TempFileName(target);
    EXPECT_NE(a, b);
    EXPECT_EQ(TempFileWriter(a, target), ::getpid()) << a;
    // 200 + 5 + 10 + 1 + 12 = 228 bytes at most, with room for a pid of ten digits. This stays
    // below the 255 bytes that common Linux file systems allow for a name.
    EXPECT_LE(a.size(), 200u + std::string(".tmp-").size() + 10 + 1 + 12);
    // For the long target this also compares cut names: "x" and 199 times n against 200 times n.
    EXPECT_EQ(TempFileWriter(a, "x" + target), std::nullopt) << "another target's";
  }
  struct Case {
    std::string target, dir, base;
  };
  // A target without a slash gets "./" in front, so the result always has a directory part.
  const Case cases[] = {
      {"/a/b/state.json", "/a/b/", "state.json"},
      {"/state.json", "/", "state.json"},
      {"rel/state.json", "rel/", "state.json"},
      {"state.json", "./", "state.json"},
  };
  for (const auto& c : cases) {
    const std::string beside = TempPathBeside(c.target);
    ASSERT_TRUE(beside.starts_with(c.dir)) << beside;
    // What follows the directory must be a single path element; the rename onto the target would
    // otherwise cross directories.
    const std::string name = beside.substr(c.dir.size());
    EXPECT_EQ(name.find('/'), std::string::npos) << beside;
    EXPECT_EQ(TempFileWriter(name, c.base), ::getpid()) << beside;
  }
}

TEST(TempFileNames, FormerAtomicNamesHaveNoPid) {
  struct Case {
    std::string name;
    bool former;
  };
  // The random part must be exactly 12 characters: "short" has 5 and "abcdef0123456" has 13.
  const Case cases[] = {
      {".settings.json.tmp-abcdef012345", true},
      {"..config.json.tmp-0123456789ab", true},
      {"settings.json.tmp-123-abcdef012345", false},  // today's form, with the writer's pid
      {".settings.json.tmp-short", false},
      {".settings.json.tmp-abcdef0123456", false},
      {".settings.json.tmp-ABCDEF012345", false},
      {".notes.json.tmp-abcdef012345", false},
      {"settings.json", false},
  };
  for (const Case& c : cases) {
    // The scheme puts a dot before the target, so a hidden target gives two: "." + ".config.json".
    // Such names are tested against that target, the rest against settings.json.
    const std::string target = c.name.starts_with("..") ? ".config.json" : "settings.json";
    EXPECT_EQ(IsFormerTempFile(c.name, target), c.former) << c.name;
  }
}

TEST_F(TempNames, TempFileKnowsTheNamesItMakes) {
  auto made = TempFile::Create(".keep-", ".tmp", dir);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(TempFile::IsNamed(Base(made->Path()), ".keep-", ".tmp")) << made->Path();
  EXPECT_TRUE(TempFile::IsNamed(".keep-Ab3xY9.tmp", ".keep-", ".tmp"));
  // Five and seven random characters, a character outside letters and digits, a cut suffix, a
  // missing first dot and text after the suffix: the whole name must match, not just its start or
  // end.
  for (const char* other : {".keep-Ab3xY.tmp", ".keep-Ab3xY90.tmp", ".keep-Ab3x-9.tmp", ".keep-Ab3xY9.tm",
                            "keep-Ab3xY9.tmp", ".keep-Ab3xY9.tmp.x"}) {
    EXPECT_FALSE(TempFile::IsNamed(other, ".keep-", ".tmp")) << other;
  }
}

TEST_F(TempNames, PidStampedTempNamesTellTheirMaker) {
  const int64_t self = ::getpid();
  auto file = TempFile::Create(PidTempPrefix("cap-"), ".txt", dir);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  auto made = TempDir::Create(PidTempPrefix("probe-"), dir);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(PidTempMaker(Base(file->Path()), "cap-", ".txt"), self) << file->Path();
  EXPECT_EQ(PidTempMaker(Base(made->Path()), "probe-", ""), self) << made->Path();
  EXPECT_EQ(PidTempMaker("cap-4194304-Ab3xY9.txt", "cap-", ".txt"), 4194304);
  // The pid must be in the plain decimal form that PidTempPrefix writes: "012", "+12", an empty
  // pid and 11 digits are refused. Six random characters must follow it after a dash.
  for (const char* other : {"cap-Ab3xY9.txt", "cap-12-Ab3xY.txt", "cap-12-Ab3xY90.txt", "cap-12-Ab3x-9.txt",
                            "cap-12-Ab3xY9.log", "cap-12Ab3xY9.txt", "cap--Ab3xY9.txt", "cap-012-Ab3xY9.txt",
                            "cap-+12-Ab3xY9.txt", "cap-12345678901-Ab3xY9.txt", "cop-12-Ab3xY9.txt",
                            "xcap-12-Ab3xY9.txt"}) {
    EXPECT_EQ(PidTempMaker(other, "cap-", ".txt"), std::nullopt) << other;
  }
}

// Each sweep is given names that fit its pattern but must stay, because the maker lives or the
// entry is of the wrong type.
TEST_F(TempNames, PidStampedTempsOfDeadMakersAreRemovedOnlyThose) {
  const std::string dead = std::to_string(testsupport::DeadPid()), self = std::to_string(::getpid());
  ASSERT_TRUE(MkdirAll(P("shared"), 0755));
  const std::string shared = P("shared");
  auto in = [&](const std::string& name) { return Join(shared, name); };
  // What the links point at, outside the swept directory.
  ASSERT_TRUE(WriteFile(P("outside.txt"), "keep", 0600));
  ASSERT_TRUE(MkdirAll(P("outside/sub"), 0755));
  ASSERT_TRUE(WriteFile(P("outside/sub/f"), "keep", 0600));

  const std::vector<std::string> goneFiles = {"cap-" + dead + "-Ab3xY9.txt"};
  const std::vector<std::string> goneDirs = {"probe-" + dead + "-Zz09aB"};
  // "File12" has six characters, so the last name fits the directory sweep in full and only its
  // type keeps it.
  const std::vector<std::string> keptFiles = {
      "cap-" + self + "-Ab3xY9.txt",    // a live maker
      "cap-" + dead + "-Ab3xY9.log",    // another suffix
      "other-" + dead + "-Ab3xY9.txt",  // another prefix
      "cap-" + dead + "-Ab3xY.txt",     // not the pattern
      "probe-" + dead + "-File12",      // a file where directories are swept
  };
  // The second name fits the file sweep in the same way, but is a directory.
  const std::vector<std::string> keptDirs = {"probe-" + self + "-Zz09aB", "cap-" + dead + "-Dir123.txt"};
  for (const auto& n : goneFiles) ASSERT_TRUE(WriteFile(in(n), "x", 0600));
  for (const auto& n : keptFiles) ASSERT_TRUE(WriteFile(in(n), "x", 0600));
  for (const auto& n : goneDirs) {
    // The directory holds a nested one with a file in it, so a plain rmdir would fail and only a
    // recursive removal passes.
    ASSERT_TRUE(MkdirAll(in(n + "/deep"), 0700));
    ASSERT_TRUE(WriteFile(in(n + "/deep/f"), "x", 0600));
  }
  for (const auto& n : keptDirs) ASSERT_TRUE(MkdirAll(in(n), 0700));
  // Both link names fit their pattern and carry the dead pid, so only the check of the type can
  // spare them.
  const std::string fileLink = "cap-" + dead + "-Link12.txt", dirLink = "probe-" + dead + "-Link12";
  ASSERT_EQ(::symlink(P("outside.txt").c_str(), in(fileLink).c_str()), 0);
  ASSERT_EQ(::symlink(P("outside").c_str(), in(dirLink).c_str()), 0);

  RemoveStalePidTemps("cap-", ".txt", FileType::Regular, shared);
  RemoveStalePidTemps("probe-", "", FileType::Directory, shared);

  for (const auto& n : goneFiles) EXPECT_FALSE(Exists(in(n))) << n;
  for (const auto& n : goneDirs) EXPECT_FALSE(Exists(in(n))) << n;
  for (const auto& n : keptFiles) EXPECT_TRUE(IsRegular(in(n))) << n;
  for (const auto& n : keptDirs) EXPECT_TRUE(IsDir(in(n))) << n;
  // Lstat looks at the link itself; the contents read next show that no sweep went through a link
  // to its target.
  for (const auto& n : {fileLink, dirLink}) EXPECT_TRUE(Lstat(in(n)).has_value()) << n;
  EXPECT_EQ(ReadFile(P("outside.txt")).value_or(""), "keep");
  EXPECT_EQ(ReadFile(P("outside/sub/f")).value_or(""), "keep");

  // TMPDIR is the directory swept by default.
  testsupport::ScopedEnv tmpdir("TMPDIR", shared);
  // The earlier sweep removed this file, so it is written again for the call that names no
  // directory.
  ASSERT_TRUE(WriteFile(in(goneFiles[0]), "x", 0600));
  RemoveStalePidTemps("cap-", ".txt", FileType::Regular);
  EXPECT_FALSE(Exists(in(goneFiles[0])));
}

TEST_F(TempNames, AWriterKilledMidWriteLeavesATempFileTheNextWriterRemoves) {
  // The child dies of SIGXFSZ inside the write: the temporary file stays, as
  // after a kill -9 at that moment.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);  // the tool ignores it; a writer killed outright is the case here
    // Writing 4096 bytes cannot stay within a file size of 16, so the kernel raises SIGXFSZ. The
    // core limit of 0 keeps a core file from being left behind.
    struct rlimit core = {0, 0}, size = {16, 16};
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    (void)WriteFileAtomicNoFollow(P("state.json"), std::string(4096, 'x'), 0600);
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its pid would still belong to a zombie process, and
  // the sweep below needs it gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that survived the write would reach _exit(0) and fail here, before the leftover is
  // looked for.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  std::vector<std::string> left = leftovers(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(TempFileWriter(left[0], "state.json"), pid) << left[0];

  // Beside it: a temporary file of a live writer (this process), one of
  // another target, a directory with a temporary name and an unrelated file.
  const std::string live = "state.json.tmp-" + std::to_string(::getpid()) + "-abcdefghij01";
  const std::string other = "notes.md.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij01";
  // Has a swept target and a dead writer, like the next name, but is made as a directory, which
  // the sweep must leave.
  const std::string asDir = "heartbeat.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij01";
  const std::string dead = "heartbeat.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij02";
  for (const auto& n : {live, other, dead, std::string("state.json.bak")}) ASSERT_TRUE(WriteFile(P(n), "x", 0600));
  ASSERT_TRUE(MkdirAll(P(asDir), 0755));
  // notes.md is not among the targets, so its temporary file stays although its writer is dead.
  RemoveStaleTempFiles(dir, {"state.json", "heartbeat.json"});
  EXPECT_FALSE(Exists(P(left[0])));
  EXPECT_FALSE(Exists(P(dead)));
  for (const auto& n : {live, other, asDir, std::string("state.json.bak")}) EXPECT_TRUE(Exists(P(n))) << n;
}

}  // namespace
}  // namespace tarnwick::base
