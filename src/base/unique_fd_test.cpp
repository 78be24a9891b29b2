#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhatItHoldsOnceAndOnlyThat) {
  const int a = OpenNull();
  { UniqueFd u(a); EXPECT_EQ(u.get(), a); EXPECT_TRUE(u); }
  EXPECT_FALSE(IsOpen(a));

  // Released, the descriptor is the caller's.
  const int b = OpenNull();
  {
    UniqueFd u(b);
    EXPECT_EQ(u.release(), b);
    EXPECT_FALSE(u);
  }
  EXPECT_TRUE(IsOpen(b));
  ::close(b);

  // Moved, only the new owner closes it, and an owner given another closes
  // the one it held.
  const int c = OpenNull(), d = OpenNull();
  {
    UniqueFd first(c);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    UniqueFd third(d);
    third = std::move(second);
    EXPECT_FALSE(IsOpen(d));
    EXPECT_TRUE(IsOpen(c));
    EXPECT_EQ(third.get(), c);
  }
  EXPECT_FALSE(IsOpen(c));

  const int e = OpenNull(), f = OpenNull();
  UniqueFd u(e);
  u.reset(f);
  EXPECT_FALSE(IsOpen(e));
  EXPECT_EQ(u.get(), f);
  u.reset();
  EXPECT_FALSE(IsOpen(f));
  EXPECT_FALSE(u);
}

TEST(UniqueFd, CloseTellsItsError) {
  UniqueFd u(OpenNull());
  EXPECT_EQ(u.close(), 0);
  EXPECT_FALSE(u);
  EXPECT_EQ(u.close(), 0);  // nothing held
  // A number no longer open (closed behind the owner's back) is EBADF.
  const int g = OpenNull();
  ::close(g);
  UniqueFd stale(g);
  EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
}  // namespace tarnwick::base
