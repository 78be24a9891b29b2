/*
 * Checks the promises of Context through its public interface: how cancellation and deadlines
 * spread down a tree, which cause is reported, and when waits and callbacks fire. Timing tests use
 * short real delays with far larger upper bounds, so a slow machine does not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

std::string errText(const Context& ctx) {
  auto st = ctx.Err();
  return st ? std::string("ok") : st.error().Message();
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(errText(bg), "ok");
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(10ms));
  // Token 0 says nothing was registered; the lambda fails the test if it is ever run.
  EXPECT_EQ(bg.OnCancel([] { ADD_FAILURE() << "background ran a callback"; }), 0u);
}

TEST(ContextTest, CancelReachesDescendantsButNotAncestors) {
  Context parent = WithCancel(Context());
  Context child = WithCancel(parent);
  Context grandchild = WithTimeout(child, 1h);
  // The copy shares child's state, so cancelling through it must show on child and on grandchild
  // below.
  Context copy = child;

  copy.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(errText(parent), "ok");
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(errText(grandchild), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrCanceled()));

  // A child made from a context that is already done is done at once.
  Context late = WithCancel(child);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(errText(late), "context canceled");
}

TEST(ContextTest, DeadlineIsInheritedAndNeverExtended) {
  Context parent = WithTimeout(Context(), 200ms);
  Context longer = WithTimeout(parent, 1h);
  ASSERT_TRUE(parent.Deadline());
  ASSERT_TRUE(longer.Deadline());
  // Exact equality holds because newChild copies the parent's time point instead of computing a
  // new one.
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
  Context shorter = WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());

  // 30 s is only a ceiling; the inherited deadline should end the wait after about 200 ms.
  EXPECT_TRUE(longer.WaitFor(30s));  // returns when the parent's deadline passes
  EXPECT_TRUE(Is(longer.Err().error(), ErrDeadlineExceeded()));
  EXPECT_EQ(errText(longer), "context deadline exceeded");
  EXPECT_EQ(errText(parent), "context deadline exceeded");
}

TEST(ContextTest, FirstCauseWins) {
  // The deadline is the clock reading taken at creation, and a later steady reading is never
  // smaller, so the context is done at once.
  Context expired = WithTimeout(Context(), 0s);
  EXPECT_TRUE(expired.Done());
  expired.Cancel();  // the deadline came first
  EXPECT_EQ(errText(expired), "context deadline exceeded");

  Context cancelled = WithTimeout(Context(), 50ms);
  cancelled.Cancel();
  // After 80 ms the 50 ms deadline has passed as well, so both causes apply; Err looks at the
  // cancelled flag first.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(errText(cancelled), "context canceled");

  Context negative = WithTimeout(Context(), -5s);
  EXPECT_TRUE(negative.Done());
}

// A limit ended on an event: done as by its deadline, descendants too, with
// the callbacks run; the parent is untouched and a cancel stays a cancel.
TEST(ContextTest, ExpireEndsAContextAsItsDeadlineWould) {
  Context parent = WithCancel(Context());
  Context ctx = WithTimeout(parent, 1h);
  Context child = WithCancel(ctx);
  int ran = 0;
  // Registered on the child, so ran also proves that the expiry travels down from ctx.
  child.OnCancel([&] { ++ran; });
  ExpireForTesting(ctx);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded()));
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(ctx.Deadline());
  // The deadline has moved from an hour ahead to the moment of the call.
  EXPECT_LE(*ctx.Deadline(), Clock::now());
  EXPECT_FALSE(parent.Done());

  Context cancelled = WithTimeout(Context(), 1h);
  cancelled.Cancel();
  ExpireForTesting(cancelled);
  EXPECT_EQ(errText(cancelled), "context canceled");
  ExpireForTesting(Context());  // the background context: no effect
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = WithCancel(Context());
  Context child = WithCancel(ctx);
  EXPECT_FALSE(child.WaitFor(20ms));
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  // The child sleeps on its own condition variable, so cancelling ctx must reach the child's state
  // and notify it there.
  child.Wait();
  canceller.join();
  EXPECT_TRUE(child.Done());
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  Context parent = WithCancel(Context());
  Context ctx = WithTimeout(parent, 1h);
  std::atomic<int> ran{0}, removed{0};
  uint64_t keep = ctx.OnCancel([&] { ++ran; });
  uint64_t drop = ctx.OnCancel([&] { ++removed; });
  EXPECT_NE(keep, 0u);
  EXPECT_NE(drop, keep);
  ctx.RemoveOnCancel(drop);
  parent.Cancel();
  // Repeated cancels, here and on ctx, return early because the state is already marked; ran
  // therefore stays at 1.
  parent.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // The token has left the map and no callback is running, so this returns without waiting.
  ctx.RemoveOnCancel(keep);  // after it ran: harmless

  // Registered on a cancelled context: runs at once, no token.
  int now = 0;
  EXPECT_EQ(ctx.OnCancel([&] { ++now; }), 0u);
  EXPECT_EQ(now, 1);
}

}  // namespace
}  // namespace tarnwick::base
