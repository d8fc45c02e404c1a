// The background tasks that run the page's calls and the page's event
// listeners. Threads are started as work arrives, up to a cap; beyond it work
// waits in order. Shutdown stops taking work and joins every thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::shell {

class WorkerPool {
 public:
  // name: what its threads are called (at most 15 characters show).
  explicit WorkerPool(size_t max_threads, const char* name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, and nothing runs, once Shutdown has begun.
  bool Post(std::function<void()> fn);
  // Refuses further work, lets queued work finish and joins the threads.
  void Shutdown();

 private:
  void run(std::stop_token stop);

  const size_t max_threads_;
  const char* name_;
  std::mutex mu_;  // leaf lock over the queue and the thread list
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace tavro::shell
