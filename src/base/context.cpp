/*
 * Contexts form a tree of shared State nodes, each guarded by its own mutex. newChild links a node
 * to its parent, strongly upward and weakly downward; cancelState marks a node, runs its callbacks
 * and then descends to the children. A deadline has no timer: Done, Err and WaitUntil compare it
 * with the clock when asked, so its passing changes no stored state. A null state_ is the
 * background context, which the methods handle before they lock.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Set only by cancelState. A passed deadline alone leaves it false, so readers must test
  // pastDeadline as well.
  bool cancelled = false;
  // Covers the time when callbacks have left the map but may still be running; RemoveOnCancel
  // waits on it.
  bool runningCallbacks = false;
  Error err;
  std::optional<Clock::time_point> deadline;  // effective: never later than the parent's
  std::shared_ptr<State> parent;              // keeps the chain alive for Deadline/Err
  // Weak because children own their parent; strong pointers both ways would form a cycle that is
  // never freed.
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because OnCancel returns 0 for "nothing registered".
  uint64_t nextToken = 1;

  bool pastDeadline(Clock::time_point now) const { return deadline && now >= *deadline; }
};

namespace {

using State = Context::State;

// The first call wins. The mutex is released before the callbacks run and before a child is
// locked, so a parent's and a child's mutex are never held together.
void cancelState(const std::shared_ptr<State>& s, const Error& cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  Error err = cause;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled) return;
    // A deadline that had already passed came first.
    if (s->pastDeadline(Context::Clock::now())) err = ErrDeadlineExceeded();
    s->cancelled = true;
    s->err = err;
    // Must change under the same lock as the swap; otherwise RemoveOnCancel could miss the token,
    // see false and return before the callback runs.
    s->runningCallbacks = true;
    callbacks.swap(s->callbacks);
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& [token, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->runningCallbacks = false;
  }
  s->cv.notify_all();
  for (auto& weak : children) {
    // Passes err, not cause: if this node's deadline had already passed, its descendants report
    // the deadline even on an explicit Cancel.
    if (auto child = weak.lock()) cancelState(child, err);
  }
}

std::shared_ptr<State> newChild(const std::shared_ptr<State>& parent,
                                std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<State>();
  child->deadline = deadline;
  if (!parent) return child;
  child->parent = parent;
  bool parentCancelled = false;
  Error parentErr;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
      child->deadline = parent->deadline;
    }
    // Testing and registering under one lock leaves no gap: a concurrent cancel either finds the
    // child in the list or is seen here.
    if (parent->cancelled) {
      parentCancelled = true;
      parentErr = parent->err;
    } else {
      // Drop entries of children that are gone so a long-lived parent does not grow.
      std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (parentCancelled) cancelState(child, parentErr);
  return child;
}

}  // namespace

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled || state_->pastDeadline(Clock::now());
}

Status Context::Err() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->cancelled) return Fail(state_->err);
  if (state_->pastDeadline(Clock::now())) return Fail(ErrDeadlineExceeded());
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const { WaitUntil(Clock::time_point::max()); }

bool Context::WaitFor(Clock::duration d) const {
  auto now = Clock::now();
  // Saturate instead of overflowing for huge durations.
  if (d > Clock::time_point::max() - now) return WaitUntil(Clock::time_point::max());
  return WaitUntil(now + d);
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    // The background context is never done.
    if (t == Clock::time_point::max()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    auto now = Clock::now();
    // Tested before the timeout, so a wait whose t equals the deadline returns true.
    if (state_->cancelled || state_->pastDeadline(now)) return true;
    if (now >= t) return false;
    auto until = t;
    // Nothing signals cv when a deadline passes, so the sleep must end there: with t 30 s away and
    // the deadline 200 ms away, it lasts 200 ms.
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    if (until == Clock::time_point::max()) {
      state_->cv.wait(lock);
    } else {
      state_->cv.wait_until(lock, until);
    }
  }
}

void Context::Cancel() const {
  if (state_) cancelState(state_, ErrCanceled());
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t token = state_->nextToken++;
      state_->callbacks.emplace(token, std::move(fn));
      return token;
    }
  }
  // Runs after the lock is released, so fn may call Done or Err on this context without deadlock.
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t token) const {
  if (!state_ || token == 0) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->callbacks.erase(token) > 0) return;
  // Already taken by a cancel: wait until the callbacks have finished.
  state_->cv.wait(lock, [&] { return !state_->runningCallbacks; });
}

void ExpireForTesting(const Context& ctx) {
  const std::shared_ptr<State>& s = ctx.state_;
  if (!s) return;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled) return;
    const auto now = Context::Clock::now();
    if (!s->pastDeadline(now)) s->deadline = now;
  }
  // Called with the mutex released, because cancelState locks it again and std::mutex is not
  // recursive.
  cancelState(s, ErrDeadlineExceeded());
}

Context WithCancel(const Context& parent) {
  return Context(newChild(parent.state_, std::nullopt));
}

Context WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return Context(newChild(parent.state_, deadline));
}

Context WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  auto now = Context::Clock::now();
  // A sum that would overflow means no deadline of its own; the child still inherits the parent's.
  if (timeout > Context::Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
}

}  // namespace tarnwick::base
