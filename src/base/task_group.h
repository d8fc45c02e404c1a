// TaskGroup: background work that shutdown cancels and waits for. No task is
// detached; Shutdown() (or the destructor) cancels the group's context and
// joins every task.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace tavro::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own with the group's context. Returns false,
  // and runs nothing, once Shutdown() has begun.
  bool Go(std::function<void(const Context&)> fn);

  // Waits for every task started so far.
  void Wait();
  // Refuses new tasks, cancels the group's context and waits for the tasks.
  void Shutdown();

  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void ReapLocked();

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace tavro::base
