// LatestValue<T>: a one-place mailbox where the newest value wins. A sender
// never blocks; a receiver gets the most recent value not yet taken.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tavro::base {

template <class T>
class LatestValue {
 public:
  // Replaces any value not yet taken. Ignored once closed.
  void Put(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }

  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  // Waits for a value; nullopt when closed (and empty) or the context ended.
  std::optional<T> Take(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return value_.has_value() || closed_ || ctx.Done(); });
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace tavro::base
