/*
 * Tests the writers behind Stdout(), Stderr() and Discard(), and the in-memory BufferWriter. The
 * descriptor tests swap fds 1 and 2 for a pipe, write, put the real descriptors back and then
 * compare what the pipe holds. They check ordering against stdio's own buffer, broken-pipe errors
 * and their lasting record, and writes from several threads. Fds 1 and 2 belong to the whole
 * process, so gtest's own output is redirected too until restore() runs.
 */
#include "base/writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::base {
namespace {

// Points fd 1 and fd 2 at one pipe for the lifetime of the object.
class RedirectStdio {
 public:
  RedirectStdio() {
    // Text buffered before the swap must reach the real stdout, or it would turn up in the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::dup2(fds_[1], 1);
    ::dup2(fds_[1], 2);
  }
  ~RedirectStdio() { restore(); }
  void restore() {
    // savedOut_ doubles as the "still redirected" flag, so the destructor may run after drain() or
    // an explicit restore().
    if (savedOut_ < 0) return;
    // Flushed while fd 1 is still the pipe, so leftover stdio text counts as captured.
    std::fflush(stdout);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
    // With fds 1 and 2 already pointed back, this is the last write end; until it closes,
    // drain()'s read loop would block instead of seeing end of file.
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything written so far; restores the descriptors first.
  std::string drain() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds_[0]);
    fds_[0] = -1;
    return out;
  }
  void closeReader() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int savedOut_ = -1;
  int savedErr_ = -1;
};

TEST(WriterTest, StderrFlushesBufferedStdoutFirst) {
  RedirectStdio redirect;
  std::fputs("from-stdio ", stdout);  // stays in the stdio buffer
  ASSERT_TRUE(Stdout()->Write("out1 "));
  ASSERT_TRUE(Stderr()->Write("err1 "));
  std::fputs("stdio2 ", stdout);
  ASSERT_TRUE(Stderr()->Write("err2"));
  // Had stdio text waited for drain()'s flush, it would come last, after "err2".
  EXPECT_EQ(redirect.drain(), "from-stdio out1 err1 stdio2 err2");
}

TEST(WriterTest, WriteToClosedReaderIsAnErrorNotADeath) {
  RedirectStdio redirect;
  redirect.closeReader();
  auto st = Stdout()->Write("lost\n");
  auto st2 = Stderr()->Write("lost too\n");
  // Undone before the checks so that failure messages reach the real stdout.
  redirect.restore();
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasErrno(st.error(), EPIPE));
  EXPECT_EQ(st.error().Message(), "write /dev/stdout: broken pipe");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(HasErrno(st2.error(), EPIPE));

  // The stdout failure stays on record for the entry point, even after a
  // later write succeeds; the stderr one is not a stdout failure.
  ASSERT_TRUE(StdoutError().has_value());
  EXPECT_EQ(StdoutError()->Message(), "write /dev/stdout: broken pipe");
  RedirectStdio again;
  EXPECT_TRUE(Stdout()->Write("arrives\n"));
  EXPECT_EQ(again.drain(), "arrives\n");
  ASSERT_TRUE(StdoutError().has_value());
  EXPECT_EQ(StdoutError()->Message(), "write /dev/stdout: broken pipe");
}

TEST(WriterTest, ConcurrentWritesStayWhole) {
  // Each Write must land as one piece, both in a buffer and on a descriptor.
  auto buffer = std::make_shared<BufferWriter>();
  RedirectStdio redirect;
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      std::string line = "thread-" + std::to_string(t) + std::string(100, 'a' + t) + "\n";
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(buffer->Write(line));
        EXPECT_TRUE(Discard()->Write(line));
        // Picks i = 0, 50, ..., 450, so 10 lines per thread. Nothing reads the pipe until drain(),
        // so the total, 80 lines of 109 bytes or 8720 bytes, has to fit in the pipe's buffer.
        if (i % 50 == 0) {
          EXPECT_TRUE(Stdout()->Write(line));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string fdText = redirect.drain();

  auto checkLines = [&](const std::string& text, int perThread) {
    std::vector<int> counts(kThreads, 0);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      std::string line = text.substr(pos, nl - pos);
      ASSERT_EQ(line.rfind("thread-", 0), 0u) << line;
      // "thread-" is 7 characters, so index 7 holds the thread number, a single digit while
      // kThreads is at most 10.
      int t = line[7] - '0';
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(line, "thread-" + std::to_string(t) + std::string(100, 'a' + t));
      ++counts[t];
      pos = nl + 1;
    }
    for (int c : counts) EXPECT_EQ(c, perThread);
  };
  checkLines(buffer->str(), kLines);
  checkLines(fdText, kLines / 50);
  buffer->clear();
  EXPECT_EQ(buffer->str(), "");
}

}  // namespace
}  // namespace tarnwick::base
