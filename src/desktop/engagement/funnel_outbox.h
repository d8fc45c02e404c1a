// The persisted outbox both product funnels share: the events not yet
// accepted by the service, oldest first, kept in one small JSON file that is
// replaced whole (temporary file, fsync, rename) on every change, so memory
// never holds what the file does not. Events older than seven days are
// dropped; a flush sends the head, removes it and goes on, one flush at a
// time; a one-shot retry timer runs while events wait.
//
// Locks: flushMu_ (held for a whole flush, network requests included) before
// mu_ (state, timer and stop flag; held across each file write). Nothing takes
// flushMu_ while holding mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavro::desktop {

// One queued event. The first-connect funnel uses the event, result,
// identifier and time; the paywall funnel all seven.
struct FunnelEvent {
  std::string Event;
  std::string Trigger;
  std::string Result;
  std::string PlanID;
  std::string PaywallID;
  std::string EventID;
  std::string OccurredAt;

  bool operator==(const FunnelEvent&) const = default;
};

// The whole file of a funnel. The paywall funnel keeps only the version and
// the outbox.
struct FunnelState {
  int64_t Version = 1;
  std::string Install;  // "fresh" or "upgrade" (first-connect funnel)
  bool FirstOpenDone = false;
  bool ConnectDone = false;
  std::vector<FunnelEvent> Outbox;

  bool operator==(const FunnelState&) const = default;
};

enum class FunnelKind { kFirstConnect, kPaywall };

// An event is kept for seven days; one exactly that old is still sent.
inline constexpr base::Duration kFunnelEventLifetime = std::chrono::seconds(604800);

// The event's time as the file and the service carry it: UTC, whole seconds.
std::string FunnelTime(base::SysTime t);

// The file's bytes for a state (compact JSON, keys in the file's order).
std::string EncodeFunnelState(FunnelKind kind, const FunnelState& state);
// The state a file's bytes hold, or an error when they are not a funnel file
// (not JSON, a member of the wrong type); the version and install are not
// checked here.
base::Result<FunnelState> DecodeFunnelState(FunnelKind kind, std::string_view bytes);

// Sends one event; an error leaves it at the head of the outbox.
using FunnelSend = std::function<base::Error(const base::Context&, const FunnelEvent&)>;

class FunnelOutbox : public std::enable_shared_from_this<FunnelOutbox> {
 public:
  struct Options {
    FunnelKind kind = FunnelKind::kFirstConnect;
    std::string path;
    base::Clock* clock = &base::SystemClock();  // never null
    std::function<void(const std::string&)> log;  // absent: nothing is logged
  };
  explicit FunnelOutbox(Options opts);
  virtual ~FunnelOutbox();
  FunnelOutbox(const FunnelOutbox&) = delete;
  FunnelOutbox& operator=(const FunnelOutbox&) = delete;

  // The oldest event that has not expired (expired ones are dropped first).
  std::optional<FunnelEvent> head();
  // Removes the first event with this identifier; the save's error.
  base::Error remove(const std::string& eventID);
  // Sends the outbox oldest first while ready() holds; stops at the first
  // failure, with that event still at the head.
  void flush(const base::Context& ctx, const FunnelSend& send, const std::function<bool()>& ready);
  // Arms the one-shot retry timer unless the funnel is stopped, a timer is
  // armed already, the delay is not positive or the outbox is empty. The
  // timer calls fire unless the funnel was stopped meanwhile.
  void scheduleRetry(std::function<void()> fire);
  // No timer is armed after this, and one that fires anyway calls nothing.
  void stop();

  void setRetry(base::Duration d);
  // Copies, for callers that report and for tests.
  FunnelState state() const;
  bool stopped() const;
  bool timerArmed() const;

 protected:
  using Lock = std::unique_lock<std::mutex>;
  // Writes the state over the file (caller holds mu_).
  base::Error saveLocked(const Lock& held, const FunnelState& state);
  // Applies the change to a copy, saves the copy and only then adopts it;
  // a failed save logs "<prefix> state save failed" and keeps the old state.
  base::Error updateLocked(const Lock& held, const std::function<void(FunnelState&)>& change);
  bool expired(const FunnelEvent& e) const;
  // Drops expired events; saves when one was dropped (a failed save is not
  // reported: the drop stands in memory).
  void dropExpiredLocked(const Lock& held);
  void log(const std::string& line) const;
  // "funnel" or "paywall", the first word of every log line.
  const char* prefix() const;

  Options opts_;
  mutable std::mutex mu_;
  FunnelState state_;

 private:
  std::mutex flushMu_;
  base::Duration retry_{0};
  uint64_t timer_ = 0;  // 0: none armed
  bool stopped_ = false;
};

}  // namespace tavro::desktop
