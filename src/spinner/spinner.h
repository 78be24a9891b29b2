// A one-line activity indicator.
//
// A background thread redraws "\x1b[2K\r  <frame> <message>" at every tick of
// its ticker (by default every 100 milliseconds); the first frame appears one
// tick after Start, so a step that ends sooner shows nothing. Stop joins the
// thread before it erases the line, so no frame can ever be drawn after the
// erase or after an end line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/writer.h"

namespace tarnwick::spinner {

inline constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr std::chrono::milliseconds kInterval{100};

// When the frames are drawn. Each Start of a spinner begins a Run; the
// animation thread waits on it for each tick, and Stop closes it.
class Ticker {
 public:
  class Run {
   public:
    virtual ~Run() = default;
    // Blocks until the next tick (true) or until the run is closed (false,
    // at once when it already is).
    virtual bool Next() = 0;
    // Ends the run; a thread blocked in Next returns false.
    virtual void Close() = 0;
  };
  virtual ~Ticker() = default;
  virtual std::shared_ptr<Run> Begin() = 0;
};
using TickerPtr = std::shared_ptr<Ticker>;

// Ticks every interval on the steady clock from Begin, keeping that grid and
// dropping the ticks a busy thread missed.
TickerPtr IntervalTicker(std::chrono::steady_clock::duration interval = kInterval);

class Spinner {
 public:
  // Not running until Start. The writer defaults to standard error.
  explicit Spinner(std::string message, base::WriterPtr writer = base::Stderr(),
                   TickerPtr ticker = IntervalTicker());
  // A spinner still running is stopped (and its line erased).
  ~Spinner();

  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Starts the animation thread; a Start while running does nothing.
  void Start();
  // When running: ends the animation thread, waits for it, then erases the
  // line. When not running: writes nothing.
  void Stop();
  // Stop, then "  \x1b[32m✓\x1b[0m <message>\n" (also when never started).
  void StopWithSuccess(std::string_view message);
  // Stop, then "  \x1b[31m✗\x1b[0m <message>\n" (also when never started).
  void StopWithFail(std::string_view message);

  bool Running() const;

 private:
  void loop(std::shared_ptr<Ticker::Run> run);
  void clearLine();

  mutable std::mutex mu_;  // guards message_, run_, running_, thread_
  std::string message_;
  base::WriterPtr writer_;
  TickerPtr ticker_;
  std::shared_ptr<Ticker::Run> run_;
  bool running_ = false;
  std::thread thread_;
};

std::unique_ptr<Spinner> New(std::string message, base::WriterPtr writer = base::Stderr(),
                             TickerPtr ticker = IntervalTicker());

}  // namespace tarnwick::spinner
