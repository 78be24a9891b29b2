/*
 * Draws the animation from a background thread that is paced by a ticker run. Start begins a run
 * and hands it to the thread, which writes one frame per tick until the run is closed. Stop closes
 * the run, joins the thread and only then erases the line; the end lines and the destructor go
 * through Stop.
 */
#include "spinner/spinner.h"

#include <condition_variable>
#include <utility>

#include "base/format.h"

namespace tarnwick::spinner {

namespace {

// One run of the interval ticker: a one-shot stop signal and the tick grid
// that began with it.
class intervalRun : public Ticker::Run {
 public:
  explicit intervalRun(std::chrono::steady_clock::duration interval)
      : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

  bool Next() override {
    std::unique_lock lock(mu_);
    // The predicate decides the result, so a closed run returns false even when its tick is
    // already due.
    if (cv_.wait_until(lock, next_, [&] { return closed_; })) return false;
    // Like a ticker: keep the grid, dropping ticks missed while busy.
    next_ += interval_;
    // With 100 ms steps, a thread that took the tick at 100 and comes back at 350 gets the late
    // tick for 200 at once; next_ then skips 300 and becomes 400. The interval must be above zero,
    // or this loop would not end.
    auto now = std::chrono::steady_clock::now();
    while (next_ <= now) next_ += interval_;
    return true;
  }

  void Close() override {
    {
      // Setting the flag under the lock keeps it from falling between Next's test and its wait,
      // where the wakeup would be lost.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;
  bool closed_ = false;
};

class intervalTicker : public Ticker {
 public:
  explicit intervalTicker(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  std::shared_ptr<Run> Begin() override { return std::make_shared<intervalRun>(interval_); }

 private:
  std::chrono::steady_clock::duration interval_;
};

}  // namespace

TickerPtr IntervalTicker(std::chrono::steady_clock::duration interval) {
  return std::make_shared<intervalTicker>(interval);
}

Spinner::Spinner(std::string message, base::WriterPtr writer, TickerPtr ticker)
    : message_(std::move(message)), writer_(std::move(writer)), ticker_(std::move(ticker)) {}

Spinner::~Spinner() { Stop(); }

std::unique_ptr<Spinner> New(std::string message, base::WriterPtr writer, TickerPtr ticker) {
  return std::make_unique<Spinner>(std::move(message), std::move(writer), std::move(ticker));
}

void Spinner::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  // The run begins here, so its first tick is one interval after Start.
  run_ = ticker_->Begin();
  thread_ = std::thread(&Spinner::loop, this, run_);
}

// The thread holds its own share of the run, which outlives the reset in Stop. The message is
// copied under mu_ but written without it, so a slow writer does not block Running.
void Spinner::loop(std::shared_ptr<Ticker::Run> run) {
  size_t counter = 0;
  while (run->Next()) {
    std::string message;
    {
      std::lock_guard lock(mu_);
      message = message_;
    }
    (void)writer_->Write(base::Sprintf("\x1b[2K\r  %s %s", kFrames[counter % std::size(kFrames)], message));
    ++counter;
  }
}

// The join happens outside mu_, because the loop may need that lock to finish its last frame.
// Moving thread_ out leaves it empty for the next Start.
void Spinner::Stop() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    run_->Close();
    run_.reset();
    worker = std::move(thread_);
  }
  // Wait for the animation thread so that no frame follows the erase.
  if (worker.joinable()) worker.join();
  clearLine();
}

void Spinner::StopWithSuccess(std::string_view message) {
  Stop();
  (void)writer_->Write(base::Sprintf("  \x1b[32m✓\x1b[0m %s\n", message));
}

void Spinner::StopWithFail(std::string_view message) {
  Stop();
  (void)writer_->Write(base::Sprintf("  \x1b[31m✗\x1b[0m %s\n", message));
}

bool Spinner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Spinner::clearLine() { (void)writer_->Write("\x1b[2K\r"); }

}  // namespace tarnwick::spinner
