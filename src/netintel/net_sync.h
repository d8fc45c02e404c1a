// Small synchronisation helpers of the network code: a one-shot broadcast
// signal and a buffered result queue, both waitable together with a Context.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tavro::netintel::detail {

// A signal that is raised once and stays raised (a closed channel). Waiters
// wake when it is raised or when their context ends.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard<std::mutex> l(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // True when the signal was raised, false when ctx ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    if (raised_) return true;
    if (ctx.Done()) return false;
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    cv_.wait(l, [&] { return raised_ || ctx.Done(); });
    bool raised = raised_;
    l.unlock();
    reg.Stop();
    return raised;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// A queue that never blocks its writers. Readers wait for the next value or
// the end of their context; values already queued are handed out first.
template <class T>
class ResultQueue {
 public:
  void Push(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> Pop(const base::Context& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    if (items_.empty() && !ctx.Done()) {
      auto reg = ctx.OnDone([this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      });
      cv_.wait(l, [&] { return !items_.empty() || ctx.Done(); });
      l.unlock();
      reg.Stop();
      l.lock();
    }
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace tavro::netintel::detail
