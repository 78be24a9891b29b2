#include "base/term.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

// Puts fd on standard input for the life of the object, then restores it.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(0)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(fd, 0), 0);
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Term, OnlyATerminalOnStandardInputIsInteractive) {
  // /dev/null is a character device too; cron and CI runs give it as stdin
  // and must never be asked a question.
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // A pseudo-terminal stands in for the user's console.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  const struct {
    const char* name;
    int fd;
    bool interactive;
  } cases[] = {
      {"/dev/null", devNull, false},
      {"pipe", pipeFds[0], false},
      {"pseudo-terminal", slave, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminal(c.fd), c.interactive) << c.name;
    StdinFrom in(c.fd);
    EXPECT_EQ(StdinInteractive(), c.interactive) << c.name;
  }
  EXPECT_FALSE(IsTerminal(-1));

  for (int fd : {devNull, pipeFds[0], pipeFds[1], slave, master}) ::close(fd);
}

}  // namespace
}  // namespace tarnwick::base
