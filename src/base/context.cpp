/*
 * Keeps contexts as a tree of shared nodes: a child holds its parent strongly, while a parent
 * knows its children only weakly. Whatever ends a node, be it a cancel function, a timer or its
 * parent, goes through one Cancel call, which marks the node done, wakes waiters, ends the
 * children and hands the OnDone callbacks to a single background thread. A context without a node
 * never ends. Node locks are released before children, timers or callbacks are touched, since
 * those paths take locks of their own.
 */
#include "base/context.h"

#include <pthread.h>

#include <stop_token>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tavro::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {
// Shared by the registration, the node's callback map and the queue, so it outlives whichever of
// them lets go first. mu guards only finished.
struct CallbackSlot {
  std::function<void()> fn;
  // Set once the callback is on its way to the callback thread; a callback
  // never handed over (its context ended without being done) never runs.
  std::atomic<bool> handed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};
}  // namespace detail

namespace {

// Lets Stop see that it was called from inside a callback, where waiting for the callback thread
// would be waiting for itself.
thread_local bool tOnCallbackThread = false;

// Runs OnDone callbacks, in order, on a thread of their own. The state is
// never freed, since callbacks may still be posted while statics are
// destroyed; the thread belongs to a process-wide owner that stops and joins
// it at exit, after which callbacks are dropped (marked finished unrun, so
// that no DoneRegistration waits for them).
class CallbackThread {
 public:
  static CallbackThread& Get() {
    static CallbackThread* t = new CallbackThread();
    static Owner owner(*t);
    return *t;
  }
  void Post(std::vector<std::shared_ptr<detail::CallbackSlot>> fns) {
    if (fns.empty()) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!stopped_) {
        for (auto& f : fns) queue_.push_back(std::move(f));
        fns.clear();
      }
    }
    // Still filled only when the thread has stopped; these are finished here, on the caller's
    // thread.
    for (auto& f : fns) drop(*f);
    cv_.notify_one();
  }

 private:
  class Owner {
   public:
    explicit Owner(CallbackThread& t) : thread_([&t](std::stop_token st) { t.Run(st); }) {}

   private:
    std::jthread thread_;
  };

  static void drop(detail::CallbackSlot& s) {
    // Cleared before finished is set, so what the callback captured is released by the time a
    // waiting Stop returns.
    s.fn = nullptr;
    {
      std::lock_guard<std::mutex> g(s.mu);
      s.finished = true;
    }
    s.cv.notify_all();
  }

  void Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "ctx-callbacks");
    tOnCallbackThread = true;
    for (;;) {
      std::shared_ptr<detail::CallbackSlot> s;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, stop, [&] { return !queue_.empty(); });
        // Checked before the queue is used, so a stop request drops callbacks that are already
        // waiting. stopped_ is set under the same lock that Post takes, so nothing can be queued
        // after this sweep.
        if (stop.stop_requested()) {
          stopped_ = true;
          for (auto& left : queue_) drop(*left);
          queue_.clear();
          return;
        }
        s = std::move(queue_.front());
        queue_.pop_front();
      }
      if (s->fn) s->fn();
      drop(*s);
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<detail::CallbackSlot>> queue_;
  bool stopped_ = false;
};

}  // namespace

namespace detail {

struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  // This and clock are written before the node is shared and never change, which is why they are
  // read without mu.
  std::optional<SteadyTime> deadline;
  Clock* clock = nullptr;  // of the deadline
  // Numbers callbacks and children alike. It starts at 1, so 0 can mean "not registered".
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<CallbackSlot>> callbacks;
  std::map<uint64_t, std::weak_ptr<CancelNode>> children;
  // Held, so that a child whose parent's handles are all gone still learns of
  // the cancellation and deadline of the contexts above it.
  std::shared_ptr<CancelNode> parent;
  uint64_t id_in_parent = 0;
  uint64_t timer_id = 0;

  ~CancelNode();

  void Cancel(const Error& e, const Error& c) {
    std::map<uint64_t, std::weak_ptr<CancelNode>> kids;
    std::vector<std::shared_ptr<CallbackSlot>> fns;
    uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      // The first end wins: a later cancel or timer changes neither err nor cause.
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      kids.swap(children);
      timer = std::exchange(timer_id, 0);
      for (auto& [id, f] : callbacks) {
        // Set under mu together with the removal from the map, so a Stop that finds its entry gone
        // also sees that it must wait.
        f->handed = true;
        fns.push_back(std::move(f));
      }
      callbacks.clear();
    }
    cv.notify_all();
    if (timer) clock->StopTimer(timer);  // a no-op when the timer is what ended it
    for (auto& [id, w] : kids) {
      // Must run without mu: k may be the child's last reference, and its destructor then locks
      // this node's mu through RemoveChild.
      if (auto k = w.lock()) k->Cancel(e, c ? c : e);
    }
    CallbackThread::Get().Post(std::move(fns));
  }

  void RemoveChild(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    children.erase(id);
  }
};

}  // namespace detail

detail::CancelNode::~CancelNode() {
  if (parent) parent->RemoveChild(id_in_parent);
  if (timer_id) clock->StopTimer(timer_id);  // neither fired nor cancelled
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    node_ = std::move(o.node_);
    slot_ = std::move(o.slot_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

// True only when the callback was removed before being handed over, so it will never run.
// Otherwise this blocks until a handed callback has finished, so the caller must not hold a lock
// that the callback takes.
bool DoneRegistration::Stop() {
  auto n = node_.lock();
  node_.reset();
  auto slot = std::move(slot_);
  bool removed = false;
  if (n && id_ != 0) {
    std::lock_guard<std::mutex> l(n->mu);
    removed = n->callbacks.erase(id_) > 0;
  }
  id_ = 0;
  if (removed || !slot || tOnCallbackThread || !slot->handed) return removed;
  // Handed to the callback thread: wait until it has run.
  std::unique_lock<std::mutex> l(slot->mu);
  slot->cv.wait(l, [&] { return slot->finished; });
  return false;
}

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard<std::mutex> l(cancel_->mu);
  return cancel_->done;
}

Error Context::Err() const {
  if (!cancel_) return {};
  std::lock_guard<std::mutex> l(cancel_->mu);
  return cancel_->err;
}

Error Context::Cause() const {
  if (!cancel_) return {};
  std::lock_guard<std::mutex> l(cancel_->mu);
  return cancel_->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;  // fixed at creation
}

Clock* Context::DeadlineClock() const {
  if (!cancel_) return nullptr;
  return cancel_->clock;  // fixed at creation
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  // Negative once the deadline has passed. The clock is set whenever a deadline is.
  return std::chrono::duration_cast<Duration>(*d - cancel_->clock->Steady());
}

// Also true between the deadline and its timer: with a deadline at 1000 ms and the clock at 1003
// ms, left is -3 ms even if Done() is still false.
bool Context::Expired() const {
  if (Done()) return true;
  const auto left = Remaining();
  return left && *left <= Duration::zero();
}

// True when the context ended, false when d ran out. The wait is in real time, whatever clock the
// deadline uses.
bool Context::WaitFor(Duration d) const {
  if (!cancel_) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> l(cancel_->mu);
  return cancel_->cv.wait_for(l, d, [&] { return cancel_->done; });
}

void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> l(cancel_->mu);
  cancel_->cv.wait(l, [&] { return cancel_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!cancel_) return reg;
  auto slot = std::make_shared<detail::CallbackSlot>();
  slot->fn = std::move(fn);
  reg.slot_ = slot;
  {
    std::lock_guard<std::mutex> l(cancel_->mu);
    if (!cancel_->done) {
      reg.id_ = cancel_->next_id++;
      reg.node_ = cancel_;
      cancel_->callbacks.emplace(reg.id_, slot);
      return reg;
    }
  }
  // The context had already ended: id_ stays 0, so Stop cannot remove the callback, only wait for
  // it. It still runs on the callback thread, not inside this call.
  slot->handed = true;
  CallbackThread::Get().Post({slot});
  return reg;
}

namespace {

std::shared_ptr<detail::CancelNode> NewChild(const std::shared_ptr<detail::CancelNode>& parent,
                                             std::optional<SteadyTime> deadline, Clock* clock) {
  auto node = std::make_shared<detail::CancelNode>();
  const std::optional<SteadyTime> parent_deadline = parent ? parent->deadline : std::nullopt;
  Clock* const parent_clock = parent ? parent->clock : nullptr;
  // A deadline of the parent's that comes first on the same clock is kept
  // (the parent's timer ends both); one on another clock ends the child
  // through the parent.
  bool inherited = false;
  // With a parent deadline at 5 s on the same clock, a request for 8 s becomes 5 s and sets no
  // timer, while a request for 3 s stays and gets its own.
  if (!deadline) {
    deadline = parent_deadline;
    clock = parent_clock;
    inherited = true;
  } else if (parent_deadline && parent_clock == clock && *parent_deadline <= *deadline) {
    deadline = parent_deadline;
    inherited = true;
  }
  node->deadline = deadline;
  node->clock = deadline ? clock : nullptr;
  if (parent) {
    Error perr, pcause;
    {
      // Testing done and linking the child under one lock leaves no gap: either the parent's
      // Cancel finds the child, or the child sees the parent's end here.
      std::lock_guard<std::mutex> l(parent->mu);
      if (parent->done) {
        perr = parent->err;
        pcause = parent->cause;
      } else {
        node->id_in_parent = parent->next_id++;
        node->parent = parent;
        parent->children.emplace(node->id_in_parent, node);
      }
    }
    if (perr) {
      node->Cancel(perr, pcause);
      return node;
    }
  }
  if (deadline && !inherited) {
    if (*deadline <= clock->Steady()) {
      node->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    } else {
      std::weak_ptr<detail::CancelNode> w = node;
      // Called without node->mu, since a clock may run the function at once on this thread, and
      // Cancel locks it. The weak pointer keeps a pending timer from holding the node alive.
      const uint64_t id = clock->AddTimer(*deadline, [w] {
        if (auto n = w.lock()) n->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      });
      bool kept = false;
      {
        std::lock_guard<std::mutex> l(node->mu);
        kept = !node->done;  // else it fired at once, or a parent ended it meanwhile
        if (kept) node->timer_id = id;
      }
      // A Cancel that ran before timer_id was stored saw 0 and could not stop the timer, so it is
      // stopped here.
      if (!kept) clock->StopTimer(id);
    }
  }
  return node;
}

}  // namespace

CancelableContext WithCancel(const Context& parent) {
  Context c = parent;
  c.cancel_ = NewChild(parent.cancel_, std::nullopt, nullptr);
  // The cancel function does not keep the node alive; once the node is gone, calling it does
  // nothing.
  std::weak_ptr<detail::CancelNode> w = c.cancel_;
  return {c, [w] {
            if (auto n = w.lock()) n->Cancel(ErrCanceled, ErrCanceled);
          }};
}

CauseCancelableContext WithCancelCause(const Context& parent) {
  Context c = parent;
  c.cancel_ = NewChild(parent.cancel_, std::nullopt, nullptr);
  std::weak_ptr<detail::CancelNode> w = c.cancel_;
  return {c, [w](Error cause) {
            // Err() still reports ErrCanceled; only Cause() carries the given error.
            if (auto n = w.lock()) n->Cancel(ErrCanceled, cause ? cause : ErrCanceled);
          }};
}

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline, Clock& clock) {
  Context c = parent;
  c.cancel_ = NewChild(parent.cancel_, deadline, &clock);
  std::weak_ptr<detail::CancelNode> w = c.cancel_;
  return {c, [w] {
            if (auto n = w.lock()) n->Cancel(ErrCanceled, ErrCanceled);
          }};
}

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
  return WithDeadline(parent, deadline, SystemClock());
}

CancelableContext WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  // A zero or negative timeout is a deadline already reached, so the context is returned ended,
  // unless it took over an earlier deadline of the parent.
  return WithDeadline(parent, clock.Steady() + timeout, clock);
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeout(parent, timeout, SystemClock());
}

// Keeps the values but has no node, so neither the parent's cancellation nor its deadline reaches
// the result.
Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

}  // namespace tavro::base
