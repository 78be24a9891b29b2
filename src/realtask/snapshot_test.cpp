/*
 * Checks how a directory tree is captured as a snapshot, how two snapshots are compared and how
 * one is written as JSON text. The capture tests build real files, links and a FIFO under a
 * temporary root and compare the result with what stat reports. The diff and text tests use
 * hand-made snapshots instead, which lets them set sizes, times and hashes freely.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"
#include "base/text.h"
#include "realtask/internal.h"
#include "realtask/test_support.h"

namespace tarnwick::realtask {
namespace {

// The map iterates in byte order, so the result can be compared with a sorted list whatever order
// the directory was read in.
std::vector<std::string> keysOf(const fileSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s.files) out.push_back(k);
  return out;
}

TEST(CaptureSnapshot, RecordsFilesSkipsBuildDirsAndNeverFollowsLinks) {
  TempRoot root;
  writeFile(root / "src/app.py", "print('hi')\n");
  writeFile(root / "a\\b.txt", "backslash is a name character");
  writeFile(root / ".git/config", "");
  // Directory names are lowercased before the skip list is searched, so this one is left out like
  // node_modules. The .tarnwick directory below is not on the list, and its files are recorded.
  writeFile(root / "Node_Modules/x.js", "");
  writeFile(root / "dist/out.js", "");
  writeFile(root / ".tarnwick/real-task/s/runs/01/old.txt", "earlier round");
  // A link to a directory must show up as a single entry; following it would pull the contents of
  // /etc into the snapshot.
  ASSERT_EQ(::symlink("/etc", (root / "etc-link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (root / "file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);  // would block a reader

  fileSnapshot s = captureSnapshot(root.Path());
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{".tarnwick/real-task/s/runs/01/old.txt", "a\\b.txt", "etc-link",
                                                 "fifo", "file-link", "src/app.py"}));
  EXPECT_FALSE(s.truncated);

  const fileState& app = s.files.at("src/app.py");
  struct stat st;
  ASSERT_EQ(::stat((root / "src/app.py").c_str(), &st), 0);
  EXPECT_EQ(app.size, 12);
  // The cast comes before the multiplication so that the nanosecond count is computed in 64 bits.
  EXPECT_EQ(app.modTime, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(app.hash, base::Sha256Hex("print('hi')\n"));
  // Links are recorded as themselves and never opened; neither is the FIFO.
  EXPECT_EQ(s.files.at("file-link").hash, "");
  // The size of a symbolic link is the length of its target path, here 13 bytes, not the size of
  // the file it points to.
  EXPECT_EQ(s.files.at("file-link").size, static_cast<int64_t>(std::string("/etc/hostname").size()));
  EXPECT_EQ(s.files.at("fifo").hash, "");
}

TEST(CaptureSnapshot, LargeFilesAreNotHashed) {
  TempRoot root;
  const std::string big = root / "big.bin";
  writeFile(big, std::string(kHashMaxBytes + 1, 'a'));
  // The hash limit is inclusive: a file of exactly kHashMaxBytes is hashed, one byte more is not.
  writeFile(root / "edge.bin", std::string(kHashMaxBytes, 'a'));
  fileSnapshot before = captureSnapshot(root.Path());
  EXPECT_EQ(before.files.at("big.bin").hash, "");
  EXPECT_EQ(before.files.at("edge.bin").hash, base::Sha256Hex(std::string(kHashMaxBytes, 'a')));

  // Same size and modification time, other content: not seen as changed.
  struct stat st;
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  writeFile(big, std::string(kHashMaxBytes + 1, 'b'));
  // The old times are put back to the nanosecond, since the diff compares modification times
  // exactly and the rewrite alone would mark the file as changed.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  fileSnapshot after = captureSnapshot(root.Path());
  EXPECT_TRUE(diffSnapshots(before, after).changed.empty());
}

TEST(CaptureSnapshot, CapOfFiveThousandFiles) {
  TempRoot root;
  for (size_t i = 0; i < kSnapshotMaxFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a/f%05zu", i);
    writeFile(root / name, "");
  }
  // Directory a fills the cap exactly, which does not yet set truncated. The flag is set when
  // b/late is met with no room left; c is still entered and ends at its first file.
  writeFile(root / "b/late", "");
  writeFile(root / "c/later", "");
  fileSnapshot s = captureSnapshot(root.Path());
  EXPECT_EQ(s.files.size(), kSnapshotMaxFiles);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.files.count("b/late"), 0u);
  EXPECT_EQ(s.files.count("c/later"), 0u);
  EXPECT_TRUE(base::Contains(snapshotText(s), "\n  \"truncated\": true\n}\n"));
}

TEST(DiffSnapshots, CreatedChangedDeletedInByteOrder) {
  auto state = [](int64_t size, int64_t mod, std::string hash) { return fileState{size, mod, std::move(hash)}; };
  fileSnapshot before, after;
  // Each key names what differs between the two sides. The entries are listed out of order on
  // purpose, and uppercase names sort before lowercase ones in byte order, so "Anew" precedes
  // "new".
  before.files = {{"same", state(1, 1, "h")},      {"size", state(1, 1, "h")},   {"hash", state(1, 1, "h")},
                  {"unhashed", state(1, 1, "")},   {"mtime", state(1, 1, "h")},  {"gone", state(1, 1, "h")},
                  {"B-gone", state(1, 1, "h")}};
  after.files = {{"same", state(1, 1, "h")},    {"size", state(2, 1, "h")},  {"hash", state(1, 1, "x")},
                 {"unhashed", state(1, 1, "h")}, {"mtime", state(1, 2, "h")}, {"new", state(1, 1, "h")},
                 {"Anew", state(1, 1, "h")}};
  after.truncated = true;  // plays no part
  snapshotDiff d = diffSnapshots(before, after);
  EXPECT_EQ(d.created, (std::vector<std::string>{"Anew", "new"}));
  EXPECT_EQ(d.changed, (std::vector<std::string>{"hash", "mtime", "size", "unhashed"}));
  EXPECT_EQ(d.deleted, (std::vector<std::string>{"B-gone", "gone"}));
}

TEST(SnapshotText, SameLayoutAsTheJSONWriter) {
  fileSnapshot empty;
  fileSnapshot full;
  // These entries cover characters the writer escapes, a byte that is not valid UTF-8, and a time
  // above 2^53, which would lose digits if it passed through a double.
  full.files = {{"b/c.txt", {3, 1700000000123456789, "abc"}}, {"a<&>.bin", {5, 7, ""}}, {"bad\xff", {0, 0, ""}}};
  full.truncated = true;
  for (const fileSnapshot* s : {&empty, &full}) {
    // A default-constructed value is null, so without object() the empty snapshot would be
    // expected to read null instead of {}.
    ordered_json files = ordered_json::object();
    for (const auto& [k, st] : s->files) {
      ordered_json f = {{"size", st.size}, {"mod_time", st.modTime}};
      if (!st.hash.empty()) f["hash"] = st.hash;
      files[k] = f;
    }
    ordered_json doc = {{"files", files}};
    if (s->truncated) doc["truncated"] = true;
    EXPECT_EQ(snapshotText(*s), marshalIndented(doc, true));
  }
  EXPECT_TRUE(base::Contains(snapshotText(full), "\"bad\\ufffd\""));
  EXPECT_TRUE(base::Contains(snapshotText(full), "\"a\\u003c\\u0026\\u003e.bin\""));
}

}  // namespace
}  // namespace tarnwick::realtask
