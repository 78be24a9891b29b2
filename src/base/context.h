// Cancellation and deadlines for long operations (child processes, loops).
//
// A Context is a cheap handle to shared state; copies observe the same
// cancellation. The default-constructed Context is the background context:
// never cancelled, no deadline. Derived contexts (WithCancel, WithTimeout,
// WithDeadline) are done when they are cancelled, when their deadline passes,
// or when their parent is done; their deadline is never later than the
// parent's. All times are on the steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tarnwick::base {

// Sentinels: "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // background
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Ok while not done; else ErrCanceled() or ErrDeadlineExceeded() (the one that
  // came first).
  Status Err() const;
  // The effective deadline (own or inherited), if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done. On the background context this never returns.
  void Wait() const;
  // Blocks until done or until the duration has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Cancels this context and every context derived from it. No effect on the
  // background context, on a context already done, or on the parent.
  void Cancel() const;

  // Runs fn (on the cancelling thread) when this context is cancelled,
  // explicitly or through a parent; at once (on this thread) when it already
  // is. A passing deadline does not call fn: callers that sleep use Deadline()
  // or WaitFor. Returns a token for RemoveOnCancel; 0 when fn already ran or
  // the context can never be cancelled. fn must not call back into this
  // context's Cancel/OnCancel/RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Unregisters a callback; after it returns the callback is not running and
  // will not run.
  void RemoveOnCancel(uint64_t token) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, Clock::time_point deadline);
  friend void ExpireForTesting(const Context& ctx);
  std::shared_ptr<State> state_;
};

// A cancellable child of parent.
Context WithCancel(const Context& parent);
// A child whose deadline is the earlier of deadline and the parent's.
Context WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// WithDeadline(parent, now + timeout); a timeout of zero or less is expired at once.
Context WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Moves the deadline of ctx to now, as if its time had run out at this moment:
// ctx and its descendants are done with ErrDeadlineExceeded() and their
// OnCancel callbacks run. For tests whose time limit must start on an event
// (a child that has got so far), not at a time; no effect on the background
// context or on a context already done.
void ExpireForTesting(const Context& ctx);

}  // namespace tarnwick::base
