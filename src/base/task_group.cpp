/*
 * Runs each function on a joinable thread and keeps the threads in a list under mu_. Go first
 * joins those that have finished, so the list does not grow with past work. Shutdown closes the
 * group before it cancels and waits, so no task can slip in afterwards.
 */
#include "base/task_group.h"

#include <pthread.h>

#include <atomic>

namespace tavro::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Shutdown(); }

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  ReapLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Context ctx = ctx_;
  tasks_.push_back(Task{std::thread([fn = std::move(fn), ctx, finished] {
                          pthread_setname_np(pthread_self(), "task");
                          fn(ctx);
                          finished->store(true);
                        }),
                        finished});
  return true;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (tasks_.empty()) return;
      // Joining happens without the lock, so a running task can still call Go; the loop then picks
      // up what it added.
      running.swap(tasks_);
    }
    for (auto& t : running) t.thread.join();
  }
}

void TaskGroup::Shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cancel_();
  Wait();
}

}  // namespace tavro::base
