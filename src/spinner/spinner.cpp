#include "spinner/spinner.h"

#include <condition_variable>
#include <utility>

#include "base/format.h"

namespace tarnwick::spinner {

// The one-shot stop signal of one Start; the animation thread of that start
// watches only its own signal.
struct Spinner::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

Spinner::Spinner(std::string message, base::WriterPtr writer)
    : message_(std::move(message)), writer_(std::move(writer)) {}

Spinner::~Spinner() { Stop(); }

std::unique_ptr<Spinner> New(std::string message, base::WriterPtr writer) {
  return std::make_unique<Spinner>(std::move(message), std::move(writer));
}

void Spinner::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  done_ = std::make_shared<Signal>();
  thread_ = std::thread(&Spinner::loop, this, done_);
}

void Spinner::loop(std::shared_ptr<Signal> done) {
  auto next = std::chrono::steady_clock::now() + kInterval;
  size_t counter = 0;
  for (;;) {
    {
      std::unique_lock lock(done->mu);
      if (done->cv.wait_until(lock, next, [&] { return done->closed; })) return;
    }
    std::string message;
    {
      std::lock_guard lock(mu_);
      message = message_;
    }
    (void)writer_->Write(base::Sprintf("\x1b[2K\r  %s %s", kFrames[counter % std::size(kFrames)], message));
    ++counter;
    // Like a ticker: keep the 100 ms grid, dropping ticks missed while busy.
    next += kInterval;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kInterval;
  }
}

void Spinner::Stop() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    done_->close();
    done_.reset();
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
