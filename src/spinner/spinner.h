// A one-line activity indicator.
//
// A background thread redraws "\x1b[2K\r  <frame> <message>" every 100
// milliseconds; the first frame appears one tick after Start, so a step that
// ends sooner shows nothing. Stop joins the thread before it erases the line,
// so no frame can ever be drawn after the erase or after an end line.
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

class Spinner {
 public:
  // Not running until Start. The writer defaults to standard error.
  explicit Spinner(std::string message, base::WriterPtr writer = base::Stderr());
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
  struct Signal;
  void loop(std::shared_ptr<Signal> done);
  void clearLine();

  mutable std::mutex mu_;  // guards message_, done_, running_, thread_
  std::string message_;
  base::WriterPtr writer_;
  std::shared_ptr<Signal> done_;
  bool running_ = false;
  std::thread thread_;
};

std::unique_ptr<Spinner> New(std::string message, base::WriterPtr writer = base::Stderr());

}  // namespace tarnwick::spinner
