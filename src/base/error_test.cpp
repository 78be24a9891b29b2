/*
 * Checks that identity, errno and message text survive wrapping, and that the propagation macros
 * return early with the callee's error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(Error, SentinelFoundThroughWrapping) {
  static const Error kStopped = Error::Sentinel("loop is stopped");
  Error wrapped = kStopped.Wrap("tick").Wrap("run");
  EXPECT_EQ(wrapped.Message(), "run: tick: loop is stopped");
  EXPECT_TRUE(Is(wrapped, kStopped));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error("loop is stopped"), kStopped));
  // A second Sentinel call allocates a new identity, so equal text does not match.
  EXPECT_FALSE(Is(wrapped, Error::Sentinel("loop is stopped")));
}

TEST(Error, PathErrorIsLowerCaseAndKeepsErrno) {
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_TRUE(IsNotExist(e.Wrap("read config")));
  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
}

Status failing() { return Fail("boom"); }
Result<int> value(bool ok) {
  if (!ok) return Fail("no value");
  return 7;
}
Result<int> chain(bool ok) {
  // A default Status holds success, so the macro falls through to the next line.
  TW_TRY(Status{});
  // With ok false this returns the error before the addition; with ok true v is 7 and the result
  // 8.
  TW_ASSIGN(int v, value(ok));
  return v + 1;
}

TEST(Error, TryMacrosPropagate) {
  EXPECT_EQ(*chain(true), 8);
  EXPECT_EQ(chain(false).error().Message(), "no value");
  EXPECT_EQ(failing().error().Message(), "boom");
}

}  // namespace
}  // namespace tarnwick::base
