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

  size_t frames() {
    size_t n = 0;
    for (auto& w : writes()) n += isFrame(w);
    return n;
  }

 private:
  std::chrono::milliseconds slow_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool frameBegun_ = false;
  std::vector<std::string> writes_;
};

TEST(Spinner, NoFrameAfterTheEndLine) {
  auto rec = std::make_shared<Recorder>(150ms);
  Spinner s("working", rec);
  s.Start();
  rec->waitFrameBegun();  // the animation thread is inside a frame write
  s.StopWithSuccess("done");
  std::this_thread::sleep_for(250ms);  // a stray thread would draw again by now
  auto w = rec->writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], kErase + "  ⠋ working");
  EXPECT_EQ(w[1], kErase);
  EXPECT_EQ(w[2], "  \x1b[32m✓\x1b[0m done\n");
}

TEST(Spinner, FramesInOrderEveryTick) {
  auto rec = std::make_shared<Recorder>();
  Spinner s("msg", rec);
  s.Start();
  s.Start();  // a second Start is a no-op: frames must not double
  std::this_thread::sleep_for(450ms);
  s.StopWithFail("bad");
  auto w = rec->writes();
  ASSERT_GE(w.size(), 4u);
  size_t frames = w.size() - 2;
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, 5u);
  for (size_t i = 0; i < frames; ++i) {
    EXPECT_EQ(w[i], kErase + "  " + std::string(kFrames[i % 10]) + " msg") << i;
  }
  EXPECT_EQ(w[frames], kErase);
  EXPECT_EQ(w[frames + 1], "  \x1b[31m✗\x1b[0m bad\n");
}

TEST(Spinner, StopSoonAfterStartDrawsNothing) {
  auto rec = std::make_shared<Recorder>();
  Spinner s("quick", rec);
  s.Start();
  s.Stop();
  s.Stop();  // the second stop writes nothing
  std::this_thread::sleep_for(150ms);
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
  Spinner s("again", rec);
  for (int round = 0; round < 2; ++round) {
    s.Start();
    std::this_thread::sleep_for(150ms);
    s.Stop();
  }
  auto w = rec->writes();
  std::vector<std::string> firsts;
  for (size_t i = 0; i < w.size(); ++i) {
    if (isFrame(w[i]) && (i == 0 || w[i - 1] == kErase)) firsts.push_back(w[i]);
  }
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_EQ(firsts[0], kErase + "  ⠋ again");
  EXPECT_EQ(firsts[1], kErase + "  ⠋ again");
  EXPECT_EQ(w.back(), kErase);
}

TEST(Spinner, DestroyingARunningSpinnerStopsIt) {
  auto rec = std::make_shared<Recorder>();
  {
    Spinner s("scoped", rec);
    s.Start();
    std::this_thread::sleep_for(120ms);
  }
  size_t n = rec->writes().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(rec->writes().size(), n);
  EXPECT_EQ(rec->writes().back(), kErase);
}

}  // namespace
}  // namespace tarnwick::spinner
