#include "worker_pool.h"

#include <pthread.h>

namespace tavro::shell {

WorkerPool::WorkerPool(size_t max_threads, const char* name)
    : max_threads_(max_threads ? max_threads : 1), name_(name) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this](std::stop_token st) { run(st); });
    }
  }
  // Told after the lock is let go, so the worker that wakes does not at once
  // wait for it.
  cv_.notify_one();
  return true;
}

void WorkerPool::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, stop, [this] { return !queue_.empty() || closed_; });
    --idle_;
    if (queue_.empty()) return;  // closed or stopped with nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tavro::shell
