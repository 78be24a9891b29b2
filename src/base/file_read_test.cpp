#include "base/file_read.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/test_support.h"

namespace tarnwick::base {
namespace {

class FileRead : public fstest::Fs {};

TEST_F(FileRead, ReadFileAndLimit) {
  std::string data(200000, 'q');
  data[123456] = '\0';
  ASSERT_TRUE(WriteFile(P("f"), data, 0644));
  EXPECT_EQ(ReadFile(P("f")).value_or("<unreadable>"), data);
  EXPECT_EQ(ReadFileLimit(P("f"), 10).value_or("<unreadable>"), data.substr(0, 10));
  EXPECT_EQ(ReadFileLimit(P("f"), data.size() + 1).value_or("<unreadable>"), data);
  EXPECT_EQ(ReadFileLimit(P("f"), 0).value_or("<unreadable>"), "");
  ASSERT_TRUE(WriteFile(P("empty"), "", 0644));
  EXPECT_EQ(ReadFile(P("empty")).value_or("<unreadable>"), "");
}

TEST_F(FileRead, ReadRegularFileRefusesSpecialFilesAndLargeOnes) {
  ASSERT_TRUE(WriteFile(P("doc"), "0123456789", 0644));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", P("zero").c_str()), 0);
  ASSERT_EQ(::symlink("doc", P("link").c_str()), 0);
  ASSERT_TRUE(MkdirAll(P("sub"), 0755));
  struct Case {
    std::string path;
    size_t limit;
    std::string want;  // the content, or the error when err is set
    bool err;
    int errnum;
  };
  const Case cases[] = {
      {P("doc"), 10, "0123456789", false, 0},
      {P("link"), 100, "0123456789", false, 0},  // a link to a regular file is read
      {P("doc"), 9, "read " + P("doc") + ": file too large (limit 9 bytes)", true, EFBIG},
      // Neither blocks nor runs out of memory.
      {P("fifo"), 100, "read " + P("fifo") + ": not a regular file", true, EINVAL},
      {P("zero"), 1 << 30, "read " + P("zero") + ": not a regular file", true, EINVAL},
      {P("sub"), 100, "read " + P("sub") + ": is a directory", true, EISDIR},
      {P("missing"), 100, "open " + P("missing") + ": no such file or directory", true, ENOENT},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(c.path, c.limit);
    if (!c.err) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(HasErrno(got.error(), c.errnum)) << c.path;
  }
}

TEST_F(FileRead, ReadFilePrefixCutsAtTheLimitAndReadsOnlyRegularFiles) {
  ASSERT_TRUE(WriteFile(P("doc"), "0123456789", 0644));
  ASSERT_EQ(::symlink("doc", P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    size_t limit;
    FinalLink link;
    std::string want;  // the prefix, or the error when errnum is set
    bool truncated;
    int errnum;
  };
  const Case cases[] = {
      {P("doc"), 4, FinalLink::Follow, "0123", true, 0},
      {P("doc"), 10, FinalLink::Follow, "0123456789", false, 0},
      {P("doc"), 11, FinalLink::Follow, "0123456789", false, 0},
      {P("doc"), 0, FinalLink::Follow, "", true, 0},
      {P("link"), 3, FinalLink::Follow, "012", true, 0},
      {P("link"), 3, FinalLink::Refuse, "open " + P("link") + ": too many levels of symbolic links", false, ELOOP},
      {P("fifo"), 3, FinalLink::Follow, "read " + P("fifo") + ": not a regular file", false, EINVAL},
      {P("missing"), 3, FinalLink::Follow, "open " + P("missing") + ": no such file or directory", false, ENOENT},
  };
  for (const auto& c : cases) {
    auto got = ReadFilePrefix(c.path, c.limit, c.link);
    if (c.errnum == 0) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(got->Data, c.want) << c.path << " " << c.limit;
      EXPECT_EQ(got->Truncated, c.truncated) << c.path << " " << c.limit;
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(HasErrno(got.error(), c.errnum)) << c.path;
  }
}

TEST_F(FileRead, ReadErrorsNameOperationAndPath) {
  auto missing = ReadFile(P("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + P("nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto isDir = ReadFile(dir);
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().Message(), "read " + dir + ": is a directory");
}

// ReadFdLimited over a regular file, a pipe and a socket that gives one
// record a read: at, below and above the limit.
TEST_F(FileRead, ReadFdLimitedHoldsAtMostOneByteOverItsLimit) {
  const std::string text = "0123456789";
  struct Case {
    size_t limit;
    bool fits;
  };
  const Case cases[] = {{11, true}, {10, true}, {9, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string tooLarge = "read shown: file too large (limit " + std::to_string(c.limit) + " bytes)";
    // A regular file: one larger than the limit is refused unread.
    ASSERT_TRUE(WriteFile(P("f"), text, 0644));
    {
      int fd = ::open(P("f").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto got = ReadFdLimited(fd, c.limit, "shown");
      if (c.fits) {
        EXPECT_EQ(got.value_or("<failed>"), text);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), tooLarge);
        EXPECT_TRUE(HasErrno(got.error(), EFBIG));
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
      }
      ::close(fd);
    }
    // A pipe holding text and 100 bytes more behind it, its writer gone:
    // read until the end when it fits, else at most one byte over.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string more = c.fits ? "" : std::string(100, 'x');
    ASSERT_EQ(WriteAll(p[1], text + more), 0);
    ::close(p[1]);
    auto got = ReadFdLimited(p[0], c.limit, "shown");
    if (c.fits) {
      EXPECT_EQ(got.value_or("<failed>"), text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), tooLarge);
      int left = -1;
      ASSERT_EQ(::ioctl(p[0], FIONREAD, &left), 0);
      EXPECT_EQ(static_cast<size_t>(left), text.size() + more.size() - c.limit - 1);
    }
    ::close(p[0]);
  }
}

TEST_F(FileRead, ReadFdLimitedGivenAStatReadsWhatTheFileHoldsNow) {
  // The stat a caller hands over can be older than the file: the read goes
  // by what the file gives, not by the size told.
  const std::string before(5000, 'b');
  struct Case {
    const char* name;
    std::string now;
  };
  const Case cases[] = {
      {"unchanged", before},
      {"grown", before + std::string(70000, 'g')},
      {"grown by one byte", before + "g"},
      {"shrunk", "short"},
      {"emptied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(P("f"), before, 0644));
    int fd = ::open(P("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, c.now.data(), c.now.size(), 0), static_cast<ssize_t>(c.now.size()));
    EXPECT_EQ(ReadFdLimited(fd, 1 << 20, "f", st).value_or("<failed>"), c.now);
    ::close(fd);
  }
}

TEST_F(FileRead, ReadFdLimitedReadsOnPastShortReads) {
  // Each read of a SOCK_SEQPACKET socket gives one record, however much
  // room the reader offers: the read falls short of what is asked every time.
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s), 0);
  std::string want;
  for (int i = 0; i < 5; ++i) {
    const std::string record = "record " + std::to_string(i) + std::string(static_cast<size_t>(i) * 10, '.') + "\n";
    ASSERT_EQ(::write(s[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
    want += record;
  }
  ::shutdown(s[1], SHUT_WR);
  EXPECT_EQ(ReadFdLimited(s[0], want.size(), "socket").value_or("<failed>"), want);
  ::close(s[0]);
  ::close(s[1]);
  // Nothing to read is an empty text, also with no room at all.
  ASSERT_TRUE(WriteFile(P("empty"), "", 0644));
  int fd = ::open(P("empty").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadFdLimited(fd, 0, "empty").value_or("<failed>"), "");
  ::close(fd);
  // A descriptor that cannot be read names the file.
  auto bad = ReadFdLimited(-1, 10, "nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "read nowhere: bad file descriptor");
}

}  // namespace
}  // namespace tarnwick::base
