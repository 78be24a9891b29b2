#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spinner/spinner.h"

namespace tarnwick::spinner {
namespace {

using namespace std::chrono_literals;

const std::string kErase = "\x1b[2K\r";

bool isFrame(const std::string& w) { return w.starts_with(kErase + "  "); }

// Records writes in order. When slowFrames is set, a frame write signals that
// it has begun and then takes a while before it is recorded, which is where a
// stop that does not wait for the animation thread would slip its erase and
// end line in before the frame.
class Recorder : public base::Writer {
 public:
  explicit Recorder(std::chrono::milliseconds slowFrames = 0ms) : slow_(slowFrames) {}

  base::Status Write(std::string_view data) override {
    std::string s(data);
    if (isFrame(s) && slow_ > 0ms) {
      {
        std::lock_guard lock(mu_);
        frameBegun_ = true;
      }
      cv_.notify_all();
      std::this_thread::sleep_for(slow_);
    }
    std::lock_guard lock(mu_);
    writes_.push_back(s);
    return {};
  }

  void waitFrameBegun() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return frameBegun_; });
  }

  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::chrono::milliseconds slow_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool frameBegun_ = false;
  std::vector<std::string> writes_;
};

// A ticker that ticks when the test says so. Tick hands one tick to the
// latest run and returns once the animation thread has drawn its frame and
// waits for the next one; it returns false when no thread takes the tick
// because that run is closed (or none began).
class ManualTicker : public Ticker {
  struct manualRun : Run {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool waiting = false;  // a thread is blocked in Next
    int pending = 0;       // ticks handed out, not yet taken
    int entries = 0;       // calls of Next so far

    bool Next() override {
      std::unique_lock lock(mu);
      ++entries;
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return closed || pending > 0; });
      waiting = false;
      if (closed) return false;
      --pending;
      return true;
    }
    void Close() override {
      {
        std::lock_guard lock(mu);
        closed = true;
      }
      cv.notify_all();
    }
  };

 public:
  std::shared_ptr<Run> Begin() override {
    std::lock_guard lock(mu_);
    latest_ = std::make_shared<manualRun>();
    ++runs_;
    return latest_;
  }

  bool Tick() {
    std::shared_ptr<manualRun> run;
    {
      std::lock_guard lock(mu_);
      run = latest_;
    }
    if (!run) return false;
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return run->closed || run->waiting; });
    if (run->closed) return false;
    const int entered = run->entries;
    ++run->pending;
    run->cv.notify_all();
    run->cv.wait(lock, [&] { return run->closed || run->entries > entered; });
    return true;
  }

  int Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<manualRun> latest_;
  int runs_ = 0;
};

TEST(Spinner, NoFrameAfterTheEndLine) {
  auto rec = std::make_shared<Recorder>(150ms);
  auto ticker = std::make_shared<ManualTicker>();
  Spinner s("working", rec, ticker);
  s.Start();
  std::thread tick([&] { ticker->Tick(); });
  rec->waitFrameBegun();  // the animation thread is inside a frame write
  s.StopWithSuccess("done");
  tick.join();
  EXPECT_FALSE(ticker->Tick());  // no animation thread is left to draw again
  auto w = rec->writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], kErase + "  ⠋ working");
  EXPECT_EQ(w[1], kErase);
  EXPECT_EQ(w[2], "  \x1b[32m✓\x1b[0m done\n");
}

TEST(Spinner, FramesInOrderEveryTick) {
  auto rec = std::make_shared<Recorder>();
  auto ticker = std::make_shared<ManualTicker>();
  Spinner s("msg", rec, ticker);
  s.Start();
  s.Start();  // a second Start is a no-op: frames must not double
  EXPECT_EQ(ticker->Runs(), 1);
  const size_t ticks = 12;  // past the last frame, back to the first
  for (size_t i = 0; i < ticks; ++i) ASSERT_TRUE(ticker->Tick()) << i;
  s.StopWithFail("bad");
  auto w = rec->writes();
  ASSERT_EQ(w.size(), ticks + 2);
  for (size_t i = 0; i < ticks; ++i) {
    EXPECT_EQ(w[i], kErase + "  " + std::string(kFrames[i % 10]) + " msg") << i;
  }
  EXPECT_EQ(w[ticks], kErase);
  EXPECT_EQ(w[ticks + 1], "  \x1b[31m✗\x1b[0m bad\n");
}

TEST(Spinner, StopBeforeTheFirstTickDrawsNothing) {
  auto rec = std::make_shared<Recorder>();
  auto ticker = std::make_shared<ManualTicker>();
  Spinner s("quick", rec, ticker);
  s.Start();
  s.Stop();
  s.Stop();  // the second stop writes nothing
  EXPECT_FALSE(ticker->Tick());
  EXPECT_EQ(rec->writes(), std::vector<std::string>{kErase});
  EXPECT_FALSE(s.Running());
}

TEST(Spinner, EndLinesWithoutStart) {
  auto rec = std::make_shared<Recorder>();
  Spinner s("never", rec);
  s.StopWithSuccess("ok");
  s.StopWithFail("no");
  s.Stop();
  EXPECT_EQ(rec->writes(), (std::vector<std::string>{"  \x1b[32m✓\x1b[0m ok\n", "  \x1b[31m✗\x1b[0m no\n"}));
}

TEST(Spinner, RestartBeginsAgainWithTheFirstFrame) {
  auto rec = std::make_shared<Recorder>();
  auto ticker = std::make_shared<ManualTicker>();
  Spinner s("again", rec, ticker);
  for (int round = 0; round < 2; ++round) {
    s.Start();
    ASSERT_TRUE(ticker->Tick());
    ASSERT_TRUE(ticker->Tick());
    s.Stop();
  }
  EXPECT_EQ(ticker->Runs(), 2);
  const std::vector<std::string> round = {kErase + "  ⠋ again", kErase + "  ⠙ again", kErase};
  std::vector<std::string> want = round;
  want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(rec->writes(), want);
}

TEST(Spinner, DestroyingARunningSpinnerStopsIt) {
  auto rec = std::make_shared<Recorder>();
  auto ticker = std::make_shared<ManualTicker>();
  {
    Spinner s("scoped", rec, ticker);
    s.Start();
    ASSERT_TRUE(ticker->Tick());
  }
  EXPECT_FALSE(ticker->Tick());
  EXPECT_EQ(rec->writes(), (std::vector<std::string>{kErase + "  ⠋ scoped", kErase}));
}

// The default ticker, on the real clock: the first tick never comes before
// one interval has passed, and closing the run ends a wait at once.
TEST(IntervalTicker, FirstTickOneIntervalAfterBeginAndCloseEndsTheWait) {
  auto ticker = IntervalTicker(20ms);
  auto start = std::chrono::steady_clock::now();
  auto run = ticker->Begin();
  ASSERT_TRUE(run->Next());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto slow = IntervalTicker(std::chrono::hours(1));
  auto waiting = slow->Begin();
  std::thread closer([&] { waiting->Close(); });
  EXPECT_FALSE(waiting->Next());  // woken by Close (or closed before the wait)
  closer.join();
  EXPECT_FALSE(waiting->Next());
}

}  // namespace
}  // namespace tarnwick::spinner
