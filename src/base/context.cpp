#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavro::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {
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

thread_local bool tOnCallbackThread = false;

// Runs OnDone callbacks, in order, on a thread of their own. Process-wide and
// never torn down: callbacks may still be posted while statics are destroyed.
class CallbackThread {
 public:
  static CallbackThread& Get() {
    static CallbackThread* t = new CallbackThread();
    return *t;
  }
  void Post(std::vector<std::shared_ptr<detail::CallbackSlot>> fns) {
    if (fns.empty()) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& f : fns) queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  CallbackThread() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    tOnCallbackThread = true;
    for (;;) {
      std::shared_ptr<detail::CallbackSlot> s;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        s = std::move(queue_.front());
        queue_.pop_front();
      }
      if (s->fn) s->fn();
      s->fn = nullptr;
      {
        std::lock_guard<std::mutex> g(s->mu);
        s->finished = true;
      }
      s->cv.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<detail::CallbackSlot>> queue_;
};

}  // namespace

namespace detail {

struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<SteadyTime> deadline;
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
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      kids.swap(children);
      for (auto& [id, f] : callbacks) {
        f->handed = true;
        fns.push_back(std::move(f));
      }
      callbacks.clear();
    }
    cv.notify_all();
    for (auto& [id, w] : kids) {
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

namespace {

// Fires context deadlines from one thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  uint64_t Add(SteadyTime at, std::weak_ptr<detail::CancelNode> node) {
    uint64_t id;
    bool earliest;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = next_++;
      entries_[id] = std::move(node);
      order_.insert({at, id});
      earliest = order_.begin()->second == id;
    }
    if (earliest) cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entries_.erase(it);
    // The ordered entry is dropped lazily when it comes due.
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (order_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = *order_.begin();
      if (std::chrono::steady_clock::now() < first.first) {
        cv_.wait_until(l, first.first);
        continue;
      }
      order_.erase(order_.begin());
      auto it = entries_.find(first.second);
      if (it == entries_.end()) continue;
      auto node = it->second.lock();
      entries_.erase(it);
      if (!node) continue;
      l.unlock();
      node->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      node.reset();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::weak_ptr<detail::CancelNode>> entries_;
  std::set<std::pair<SteadyTime, uint64_t>> order_;
};

}  // namespace

detail::CancelNode::~CancelNode() {
  if (parent) parent->RemoveChild(id_in_parent);
  if (timer_id) DeadlineTimer::Get().Remove(timer_id);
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

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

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
  slot->handed = true;
  CallbackThread::Get().Post({slot});
  return reg;
}

namespace {

std::shared_ptr<detail::CancelNode> NewChild(const std::shared_ptr<detail::CancelNode>& parent,
                                             std::optional<SteadyTime> deadline) {
  auto node = std::make_shared<detail::CancelNode>();
  std::optional<SteadyTime> parent_deadline = parent ? parent->deadline : std::nullopt;
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  node->deadline = deadline;
  if (parent) {
    Error perr, pcause;
    {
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
  if (deadline && !(parent_deadline && *deadline == *parent_deadline && parent)) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      node->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    } else {
      node->timer_id = DeadlineTimer::Get().Add(*deadline, node);
    }
  }
  return node;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = parent;
  c.cancel_ = NewChild(parent.cancel_, std::nullopt);
  std::weak_ptr<detail::CancelNode> w = c.cancel_;
  return {c, [w] {
            if (auto n = w.lock()) n->Cancel(ErrCanceled, ErrCanceled);
          }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  Context c = parent;
  c.cancel_ = NewChild(parent.cancel_, std::nullopt);
  std::weak_ptr<detail::CancelNode> w = c.cancel_;
  return {c, [w](Error cause) {
            if (auto n = w.lock()) n->Cancel(ErrCanceled, cause ? cause : ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  Context c = parent;
  c.cancel_ = NewChild(parent.cancel_, deadline);
  std::weak_ptr<detail::CancelNode> w = c.cancel_;
  return {c, [w] {
            if (auto n = w.lock()) n->Cancel(ErrCanceled, ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

}  // namespace tavro::base
