/*
 * Checks the two marker files that guard a loop directory: the lock, whose taker waits for a live
 * owner, and the runner lease, which refuses at once. Tests plant marker content by hand or let a
 * helper process hold the marker, then call take(), which goes through withLock or withRunnerLease
 * and reports whether the step ran. Content, age and owner decide whether a marker is respected or
 * taken over. Timing is steered through the shared lockTiming(), and elapsed time tells waiting
 * from immediate answers. The last tests use real processes for release, kill, contention and
 * reads during rewriting.
 */
#include "loop/markers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/format.h"
#include "loop/test_support.h"

namespace tarnwick::loop {
namespace {

using namespace std::chrono_literals;
using testing::LoopTest;
using Clock = std::chrono::steady_clock;

class MarkerTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    m = manager();
    // No loop is started under this name; the directory alone is enough, and it must exist before
    // plant() can write a marker into it.
    ASSERT_TRUE(base::MkdirAll(m->loopDir("m"), 0755));
    lockPath = base::Join(m->loopDir("m"), ".lock");
    leasePath = m->runnerLeasePath("m");
  }

  // Writes the marker directly, bypassing withLock and withRunnerLease, so a test can choose any
  // owner text. A failed write ends only this helper; the calling test goes on.
  void plant(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::WriteFile(path, content, 0644));
  }

  // Runs withLock (or the lease) with a step that records that it ran.
  LoopResult take(bool lease, bool* ran) {
    *ran = false;
    // Reading the file from inside the step is the only moment the content can be checked, since
    // the marker is removed once the step returns.
    auto step = [&]() -> LoopResult {
      *ran = true;
      // While the step runs the marker holds our id.
      auto content = base::ReadFile(lease ? leasePath : lockPath);
      EXPECT_TRUE(content);
      // A fatal ASSERT cannot be used in a lambda that returns a value, so the guard keeps an
      // unreadable marker from being dereferenced.
      if (content) {
        EXPECT_EQ(*content, std::to_string(::getpid()) + "\n");
      }
      // An empty LoopResult counts as success, so a failed result from take() means the marker was
      // refused, not that the step failed.
      return {};
    };
    return lease ? withRunnerLease(*m, "m", step) : withLock(*m, "m", step);
  }

  std::shared_ptr<Manager> m;
  std::string lockPath, leasePath;
};

TEST_F(MarkerTest, LiveForeignOwnerMakesLockWaitAndLeaseFailAtOnce) {
  lockTiming().Wait = 300ms;
  plant(lockPath, "1\n");  // pid 1 is always alive
  bool ran = false;
  auto t0 = Clock::now();
  LoopResult r = take(false, &ran);
  auto waited = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "loop \"m\" is busy");
  EXPECT_FALSE(ran);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  // Giving up must leave the file alone: it still belongs to the live owner.
  EXPECT_TRUE(base::Exists(lockPath));

  // The planted lock is still there, so this also shows that taking the lease does not wait for
  // the lock.
  plant(leasePath, "1\n");
  t0 = Clock::now();
  r = take(true, &ran);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "loop \"m\" already has an active runner");
  EXPECT_FALSE(ran);
  // Stays below the 300ms lock wait set above, so a lease that waited like the lock would fail
  // here.
  EXPECT_LT(Clock::now() - t0, 200ms);
  EXPECT_TRUE(hasRunnerLease(*m, "m"));
}

// Leaves lockTiming() untouched, so it depends on shortened values from other tests not carrying
// over into this one.
TEST_F(MarkerTest, LockWaitsFiveSecondsAtTheRealTiming) {
  plant(lockPath, "1\n");
  bool ran = false;
  auto t0 = Clock::now();
  LoopResult r = take(false, &ran);
  auto waited = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "loop \"m\" is busy");
  EXPECT_FALSE(ran);
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 5s + 500ms);
}

TEST_F(MarkerTest, DeadOwnersMarkerIsTakenAtOnce) {
  // A poll long enough that any pause would show.
  lockTiming().Poll = 20s;
  // These markers are freshly written, so age cannot be why they are taken: a dead, zero or
  // negative ID is enough. The last one also shows that the trailing newline is optional.
  for (const std::string& content : {std::to_string(testing::deadPid()) + "\n", std::string("0\n"), std::string("-7")}) {
    for (bool lease : {false, true}) {
      SCOPED_TRACE(content + (lease ? " lease" : " lock"));
      plant(lease ? leasePath : lockPath, content);
      bool ran = false;
      auto t0 = Clock::now();
      LoopResult r = take(lease, &ran);
      EXPECT_TRUE(r.ok()) << r.error->Message();
      EXPECT_TRUE(ran);
      EXPECT_LT(Clock::now() - t0, 2s);
      EXPECT_FALSE(base::Exists(lease ? leasePath : lockPath));
    }
  }
}

TEST_F(MarkerTest, MarkersWithoutIDAreJudgedByAge) {
  lockTiming().Wait = 100ms;
  struct Case {
    std::string content;
    std::chrono::seconds age;
    bool taken;
  };
  // The age limit lies between 9 and 11 minutes. Empty text, words, "12x" with its trailing letter
  // and a number too long for 64 bits all count as having no ID, so a 9 minute old "abc 123" is
  // kept and an 11 minute old one is taken.
  const Case cases[] = {
      {"", 9min, false},         {"", 11min, true},       {"abc 123\n", 9min, false},
      {"abc 123\n", 11min, true}, {"12x\n", 11min, true},  {"  \n", 0min, false},
      {"99999999999999999999999\n", 11min, true},
  };
  for (const auto& c : cases) {
    for (bool lease : {false, true}) {
      const std::string& path = lease ? leasePath : lockPath;
      SCOPED_TRACE(base::Quote(c.content) + " aged " + std::to_string(c.age.count()) + "s" +
                   (lease ? " lease" : " lock"));
      (void)base::Remove(path);
      plant(path, c.content);
      // Ageing has to follow planting, because writing the file gives it a fresh modification
      // time.
      testing::age(path, c.age);
      bool ran = false;
      LoopResult r = take(lease, &ran);
      // One flag decides three outcomes: a taken marker means success, a step that ran and no file
      // left; a refused one means an error, no step and the file still in place.
      EXPECT_EQ(r.ok(), c.taken) << (r.ok() ? "" : r.error->Message());
      EXPECT_EQ(ran, c.taken);
      EXPECT_EQ(base::Exists(path), !c.taken);
    }
  }
}

TEST_F(MarkerTest, LiveOwnersMarkerIsNeverStaleHoweverOld) {
  // "+1" must be read as pid 1. If it were treated as text without an ID, an age of 24 hours would
  // get it cleared.
  for (const std::string& owner : {std::to_string(::getpid()), std::string("1"), std::string("+1")}) {
    plant(lockPath, owner + "\n");
    testing::age(lockPath, 24h);
    // The result has two layers: the outer one says whether the check itself worked, the inner
    // bool whether a marker was removed.
    auto cleared = clearStaleMarker(lockPath, kStaleMarkerAge);
    ASSERT_TRUE(cleared) << cleared.error().Message();
    EXPECT_FALSE(*cleared) << owner;
    EXPECT_TRUE(base::Exists(lockPath));
  }
  // A missing marker is not an error; it just reports that nothing was cleared.
  auto missing = clearStaleMarker(base::Join(root, "none"), kStaleMarkerAge);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(MarkerTest, NeitherMarkerIsReentrant) {
  lockTiming().Wait = 100ms;
  LoopResult inner;
  LoopResult outer = withLock(*m, "m", [&] {
    // The marker names this very process, which is alive, so the nested call is treated like any
    // other contender and gives up after the 100ms wait. The outer step drops that failure and
    // still succeeds.
    inner = withLock(*m, "m", [] { return LoopResult{}; });
    return LoopResult{};
  });
  EXPECT_TRUE(outer.ok());
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error->Message(), "loop \"m\" is busy");

  outer = withRunnerLease(*m, "m", [&] {
    inner = withRunnerLease(*m, "m", [] { return LoopResult{}; });
    return LoopResult{};
  });
  EXPECT_TRUE(outer.ok());
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error->Message(), "loop \"m\" already has an active runner");
}

TEST_F(MarkerTest, MarkerIsGoneAfterTheStepWhateverItReturns) {
  for (bool lease : {false, true}) {
    LoopResult r = (lease ? withRunnerLease : withLock)(*m, "m", [] {
      // The step's own error has to come back unchanged, and the marker must be removed on this
      // path too, or this live process would block every later taker.
      return LoopResult{State{}, base::Error("step failed")};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "step failed");
    EXPECT_FALSE(base::Exists(lease ? leasePath : lockPath));
  }
  EXPECT_FALSE(hasRunnerLease(*m, "m"));
}

TEST_F(MarkerTest, LoopDirectoryThatCannotBeMade) {
  // A regular file sits where the directory of the loop called "file" would go, so creating that
  // directory fails before any marker can be written.
  ASSERT_TRUE(base::WriteFile(base::Join(stateDir, "file"), "", 0644));
  for (bool lease : {false, true}) {
    LoopResult r = (lease ? withRunnerLease : withLock)(*m, "file", [] { return LoopResult{}; });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::HasPrefix(r.error->Message(), "create loop directory: ")) << r.error->Message();
  }
}

TEST_F(MarkerTest, BusyLeaseRefusesTickRunAndRepairAtOnce) {
  start(*m, "b");
  plant(m->runnerLeasePath("b"), "1\n");
  const auto t0 = Clock::now();
  // All three calls run while the list is built, before the first check, so the one second limit
  // below covers them together.
  for (LoopResult r : {m->Tick("b"), m->Run("b", 0, {}), m->RequestRepair("b", "fix", "")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "loop \"b\" already has an active runner");
  }
  EXPECT_LT(Clock::now() - t0, 1s);
  // A refused tick must not use up a phase attempt.
  EXPECT_EQ(stored(*m, "b").PhaseAttempt, 0);
}

// ---------------------------------------------------------------------------
// Across processes.

TEST_F(MarkerTest, MarkersHeldByAnotherProcess) {
  lockTiming().Wait = 300ms;
  const std::string ready = base::Join(root, "ready"), release = base::Join(root, "release");
  for (bool lease : {false, true}) {
    SCOPED_TRACE(lease ? "lease" : "lock");
    (void)base::Remove(ready);
    (void)base::Remove(release);
    auto other = testing::startHelper({lease ? "hold-lease" : "hold-lock", stateDir, "m", ready, release});
    // The ready file tells that the helper holds its marker; trying earlier could win the race. It
    // is deleted before each round so the previous round's file cannot answer.
    ASSERT_TRUE(testing::awaitFile(ready));
    bool ran = false;
    LoopResult r = take(lease, &ran);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), lease ? "loop \"m\" already has an active runner" : "loop \"m\" is busy");
    EXPECT_FALSE(ran);
    testing::touch(release);
    // Waiting for the helper to exit ensures its marker is gone before the second take.
    base::ProcResult done = other.get();
    EXPECT_EQ(done.ExitCode, 0) << done.Stderr;
    // Released by its owner: ours to take now.
    r = take(lease, &ran);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(ran);
  }
}

TEST_F(MarkerTest, MarkerOfAKilledProcessIsTakenOver) {
  lockTiming().Poll = 20s;
  // Nothing creates the "never" file, so the holder has no release signal and ends only by being
  // killed.
  const std::string ready = base::Join(root, "ready"), never = base::Join(root, "never");
  for (bool lease : {false, true}) {
    SCOPED_TRACE(lease ? "lease" : "lock");
    (void)base::Remove(ready);
    base::Command cmd = testing::helperCommand({lease ? "hold-lease" : "hold-lock", stateDir, "m", ready, never});
    base::Context ctx = base::WithCancel(base::Context::Background());
    cmd.Ctx = ctx;
    auto other = std::async(std::launch::async, [cmd] { return base::Run(cmd); });
    ASSERT_TRUE(testing::awaitFile(ready));
    ctx.Cancel();  // SIGKILL: the holder never removes its marker
    // The run must have finished before the takeover, so that the recorded owner is dead; its
    // result also supplies the Pid compared with the marker below.
    base::ProcResult killed = other.get();
    EXPECT_TRUE(killed.Canceled);
    const std::string& path = lease ? leasePath : lockPath;
    ASSERT_TRUE(base::Exists(path));
    EXPECT_EQ(base::ReadFile(path).value_or("<unreadable>"), std::to_string(killed.Pid) + "\n");

    bool ran = false;
    const auto t0 = Clock::now();
    LoopResult r = take(lease, &ran);
    EXPECT_TRUE(r.ok()) << r.error->Message();
    EXPECT_TRUE(ran);
    // With a 20s poll, even one pause before the takeover would break this limit.
    EXPECT_LT(Clock::now() - t0, 2s);
  }
}

// Four processes each add 1 a hundred times under the lock, while another process plants markers
// in the same directory. Two holders at once could read the same value and lose an increment,
// leaving the counter below 400.
TEST_F(MarkerTest, LockedIncrementsFromManyProcessesAreNeverLost) {
  constexpr int kProcs = 4;
  constexpr int kCycles = 100;
  const std::string counter = base::Join(root, "counter");
  const std::string stopPlanting = base::Join(root, "stop-planting");
  ASSERT_TRUE(base::WriteFile(counter, "0", 0644));

  auto planter = testing::startHelper({"plant", m->loopDir("m"), stopPlanting});
  std::vector<std::future<base::ProcResult>> counters;
  for (int i = 0; i < kProcs; ++i) {
    counters.push_back(testing::startHelper({"count", stateDir, "m", counter, std::to_string(kCycles)}));
  }
  for (auto& c : counters) {
    base::ProcResult r = c.get();
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  }
  // Planting stops only after the last counter has finished, so takeovers can happen during the
  // whole count.
  testing::touch(stopPlanting);
  base::ProcResult planted = planter.get();
  ASSERT_EQ(planted.ExitCode, 0) << planted.Stderr;

  EXPECT_EQ(base::ReadFile(counter).value_or("<unreadable>"), std::to_string(kProcs * kCycles));
  // The counters had to take over dead owners' markers on the way.
  EXPECT_GT(std::stoll(planted.Stdout), 0) << planted.Stdout;
}

TEST_F(MarkerTest, ReaderNeverSeesATornStateFile) {
  start(*m, "torn");
  const std::string ready = base::Join(root, "ready");
  auto writer = testing::startHelper({"rewrite", stateDir, "torn", "100", ready});
  ASSERT_TRUE(testing::awaitFile(ready));
  int loads = 0;
  // A zero timeout only polls the writer, so loads keep running for as long as it rewrites the
  // file. Each load must parse and carry the right ID.
  while (writer.wait_for(0s) != std::future_status::ready) {
    LoopResult r = m->Load("torn");
    ASSERT_TRUE(r.ok()) << r.error->Message();
    ASSERT_EQ(r.state.ID, "torn");
    ++loads;
  }
  base::ProcResult w = writer.get();
  EXPECT_EQ(w.ExitCode, 0) << w.Stderr;
  // Guards against an empty pass, where the writer ended before a single load was made.
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace tarnwick::loop
