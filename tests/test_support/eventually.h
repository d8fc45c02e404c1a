// Waiting in real time for what another thread makes true: the condition is
// checked again and again until it holds or the deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavro::test {

// True once cond holds; false when it still does not at the deadline (it is
// checked once more then, so a condition met in the last pause counts).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::microseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace tavro::test
