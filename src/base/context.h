// Context carries cancellation, a deadline and typed values across calls that
// leave the process or wait. It is a cheap value (two shared pointers).
//
// - Children are cancelled synchronously with their parent.
// - Callbacks registered with OnDone run on the shared callback thread, never
//   on the thread (and so never under the locks) of whoever cancelled.
// - A deadline is a time of a Clock (the system clock unless one is given)
//   and fires from that clock's timers, so a fake clock fires it on Advance.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <any>

#include "base/error.h"

namespace tavro::base {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A typed key for context values; keys are compared by address, so declare
// each one once (a namespace-scope constant).
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Clock;

namespace detail {
struct CancelNode;
struct CallbackSlot;
struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key = nullptr;
  std::any value;
};
}  // namespace detail

// Deregisters an OnDone callback when destroyed (or on Stop()). When the
// callback was already handed to the callback thread, Stop() waits until it has
// finished (unless called from that callback itself), so a callback never
// outlives the registration that guards the state it touches.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();
  // Removes the callback; returns true when it had not started yet.
  bool Stop();

 private:
  friend class Context;
  std::weak_ptr<detail::CancelNode> node_;
  std::shared_ptr<detail::CallbackSlot> slot_;
  uint64_t id_ = 0;
};

struct CancelableContext;
struct CauseCancelableContext;

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty before.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  // The deadline, as a time of Clock() (the system clock unless the
  // deadline came from another).
  std::optional<SteadyTime> Deadline() const;
  // The clock of the deadline; nullptr without one.
  base::Clock* DeadlineClock() const;
  // Time left before the deadline on its clock (may be negative); nullopt without one.
  std::optional<Duration> Remaining() const;
  // Done, or past its deadline on its clock. A wait that timed out by the
  // deadline itself can return before the timer has marked the context done.
  bool Expired() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

  // Blocks for at most d; returns true when the context is done (now or
  // before d elapsed), false when d elapsed first.
  bool WaitFor(Duration d) const;
  // Blocks until done. Never returns for a context that cannot be cancelled.
  void Wait() const;

  // Runs fn once, on the callback thread, when the context is done (at once
  // when it already is). A context that can never be done never runs fn.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Whether this context can ever be done.
  bool CanBeDone() const { return cancel_ != nullptr; }

 private:
  friend CancelableContext WithCancel(const Context&);
  friend CauseCancelableContext WithCancelCause(const Context&);
  friend CancelableContext WithDeadline(const Context&, SteadyTime, Clock&);
  friend Context WithoutCancel(const Context&);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);

  std::shared_ptr<const detail::ValueNode> values_;
  std::shared_ptr<detail::CancelNode> cancel_;
};

using CancelFunc = std::function<void()>;

// A derived context and the function that ends it (and lets go of what it
// holds on its parent); the function may be called any number of times.
struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};
// The same, where the function names the cause the context ends with.
struct CauseCancelableContext {
  Context ctx;
  std::function<void(Error)> cancel;
};

inline Context Background() { return Context(); }
CancelableContext WithCancel(const Context& parent);
CauseCancelableContext WithCancelCause(const Context& parent);
// The deadline is a time of clock, which must outlive the context and its
// children; without a clock, the system clock. A parent's earlier deadline on
// the same clock still holds; one on another clock ends the child through the
// parent.
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline, Clock& clock);
CancelableContext WithTimeout(const Context& parent, Duration timeout);
CancelableContext WithTimeout(const Context& parent, Duration timeout, Clock& clock);
// Keeps the values, drops cancellation and deadline (for stop and clean-up paths).
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  Context c = parent;
  auto n = std::make_shared<detail::ValueNode>();
  n->parent = parent.values_;
  n->key = &key;
  n->value = std::move(value);
  c.values_ = std::move(n);
  return c;
}

// Calls the cancel function when it leaves scope.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() {
    if (f_) f_();
  }

 private:
  CancelFunc f_;
};

}  // namespace tavro::base
