/*
 * Checks how prefixed writers split input into lines, what survives a failing target, and that two
 * threads can share a stream. A recording target stands at the end of the chain and keeps one
 * entry per successful write, so the tests can compare both the bytes and the number of writes. It
 * can also be told to fail chosen writes.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"

namespace tarnwick::console {
namespace {

// Records each write; fails the writes whose 1-based number is in failOn.
class Target : public base::Writer {
 public:
  explicit Target(std::vector<int> failOn = {}) : failOn_(std::move(failOn)) {}
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Counted before the test for failure, so a failed attempt uses up its number too: with {2}
    // the second write fails and the third is recorded.
    ++count_;
    for (int n : failOn_) {
      if (n == count_) return base::Fail("write failed");
    }
    writes_.emplace_back(data);
    return {};
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // write.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Takes no lock itself, because writes() does and the mutex is not recursive.
  std::string all() {
    std::string s;
    for (auto& w : writes()) s += w;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<int> failOn_;
  std::vector<std::string> writes_;
  int count_ = 0;
};

// Spelled out instead of built from the console constants, so a change to those shows up as a
// failure. The blank at the end belongs to the expected output.
const std::string kLinePrefix = "\x1b[36m[evaluator]\x1b[0m ";

TEST(PrefixWriter, LinesTailAndFlush) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<std::string> wantBeforeFlush;  // lines (without prefix and line feed)
    std::vector<std::string> wantAfterFlush;
  };
  // The second list is cumulative: it holds all lines recorded after Flush, not just the ones
  // Flush added.
  const Case cases[] = {
      {"line then tail", {"a\nb"}, {"a"}, {"a", "b"}},
      {"pieces join", {"ab", "c\n"}, {"abc"}, {"abc"}},
      {"empty lines produce nothing", {"\n\n"}, {}, {}},
      {"blank between lines dropped", {"x\n\ny\n"}, {"x", "y"}, {"x", "y"}},
      {"trailing carriage returns cut", {"dos\r\r\n"}, {"dos"}, {"dos"}},
      {"inner carriage return kept", {"a\rb\n"}, {"a\rb"}, {"a\rb"}},
      {"carriage return only", {"\r\n"}, {""}, {""}},
      {"tail with carriage return", {"t\r"}, {}, {"t"}},
      {"utf-8 split across writes", {"\xe2\x9c", "\x93 ok\n"}, {"✓ ok"}, {"✓ ok"}},
  };
  for (const Case& c : cases) {
    auto target = std::make_shared<Target>();
    auto w = NewPrefixWriter(NewStream(target), "[evaluator]", Color(kCyan));
    for (const auto& in : c.inputs) EXPECT_TRUE(w->Write(in).has_value()) << c.name;
    std::vector<std::string> want;
    for (const auto& l : c.wantBeforeFlush) want.push_back(kLinePrefix + l + "\n");
    // Compared before Flush to show that an unterminated tail has not been written yet.
    EXPECT_EQ(target->writes(), want) << c.name;
    EXPECT_TRUE(w->Flush().has_value()) << c.name;
    want.clear();
    for (const auto& l : c.wantAfterFlush) want.push_back(kLinePrefix + l + "\n");
    EXPECT_EQ(target->writes(), want) << c.name;
    // A second Flush writes nothing.
    EXPECT_TRUE(w->Flush().has_value()) << c.name;
    EXPECT_EQ(target->writes(), want) << c.name;
  }
}

// One Write carries three full lines and a tail, and the target refuses the second line.
TEST(PrefixWriter, FailedLineDropsTheRestOfThatWrite) {
  auto target = std::make_shared<Target>(std::vector<int>{2});
  auto w = NewPrefixWriter(NewStream(target), "[p]", Color(kCyan));
  auto st = w->Write("one\ntwo\nthree\nfour");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write failed");
  EXPECT_EQ(target->writes(), std::vector<std::string>{"\x1b[36m[p]\x1b[0m one\n"});
  // Neither "three" nor the tail "four" was kept: a Flush writes nothing.
  EXPECT_TRUE(w->Flush().has_value());
  // The size is still 1, so the Flush above found an empty buffer.
  EXPECT_EQ(target->writes().size(), 1u);
  // Later writes proceed normally.
  EXPECT_TRUE(w->Write("five\n").has_value());
  EXPECT_EQ(target->writes().back(), "\x1b[36m[p]\x1b[0m five\n");
}

TEST(PrefixWriter, FlushReportsTheTargetError) {
  auto target = std::make_shared<Target>(std::vector<int>{1});
  auto w = NewPrefixWriter(NewStream(target), "[p]", Color(kCyan));
  // Succeeds although the target is set to fail, because a tail is only buffered; the target is
  // first reached by Flush.
  EXPECT_TRUE(w->Write("tail").has_value());
  EXPECT_FALSE(w->Flush().has_value());
  // The failed line is gone.
  EXPECT_TRUE(w->Flush().has_value());
  EXPECT_TRUE(target->writes().empty());
}

// Uses two writers with different prefixes and colours on one stream, each fed by its own thread.
TEST(Stream, WritersSharingAStreamNeverMixWithinALine) {
  auto target = std::make_shared<Target>();
  auto stream = NewStream(target);
  auto a = NewPrefixWriter(stream, "[a]", Color(kCyan));
  auto b = NewPrefixWriter(stream, "[b]", Color(kRed));
  const int n = 300;
  auto feed = [n](std::shared_ptr<PrefixWriter> w, char letter) {
    for (int i = 0; i < n; ++i) {
      // Each line arrives in two pieces so that the buffer is exercised.
      (void)w->Write(std::string(5, letter));
      (void)w->Write(std::string(5, letter) + "\n");
    }
  };
  std::thread ta(feed, a, 'x'), tb(feed, b, 'y');
  // Both threads must have ended before the lines are counted.
  ta.join();
  tb.join();
  auto writes = target->writes();
  // Each line is fed in two pieces but must reach the target once, which makes 2 * 300 = 600
  // writes.
  ASSERT_EQ(writes.size(), static_cast<size_t>(2 * n));
  for (const auto& line : writes) {
    // Two pieces of five letters make the ten expected here. The order in which the two writers'
    // lines alternate is left open.
    bool isA = line == "\x1b[36m[a]\x1b[0m xxxxxxxxxx\n";
    bool isB = line == "\x1b[31m[b]\x1b[0m yyyyyyyyyy\n";
    EXPECT_TRUE(isA || isB) << line;
  }
}

}  // namespace
}  // namespace tarnwick::console
