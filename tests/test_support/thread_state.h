// Waiting for another thread of the test to block: a test that needs a
// caller to be parked inside a call (joined to a running operation, say)
// before it releases that operation waits for this condition, not for time.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace tavro::test {

// The calling thread's kernel id, for AwaitSleeping.
inline pid_t CurrentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Blocks until the thread whose kernel id `tid` holds (0: not yet known) sleeps
// in the kernel ("S" in /proc/self/task/TID/stat). Used where the only wait
// left to the thread is the one the test is after: every lock it could also
// wait for is free at that moment.
inline void AwaitSleeping(const std::atomic<pid_t>& tid) {
  for (;;) {
    if (const pid_t t = tid.load(); t != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "TID (COMM) STATE ...": COMM may hold spaces and parentheses.
      const size_t close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return;
    }
    std::this_thread::yield();
  }
}

}  // namespace tavro::test
