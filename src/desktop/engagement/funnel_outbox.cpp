/*
 * Keeps a queue of funnel events in a JSON file and drains it to the service. Changes are made to
 * a copy and saved before memory adopts them, apart from the dropping of expired events. A flush
 * takes the head, sends it without holding mu_, removes it by identifier and repeats until
 * something fails or the queue is empty. The caller then arms the retry timer, whose callback is
 * expected to start the next flush. The encoder and decoder map the shared FunnelState to a
 * separate record layout for each funnel.
 */
#include "desktop/engagement/funnel_outbox.h"

#include <utility>

#include "base/files.h"
#include "base/json.h"

namespace tavro::desktop {

namespace {

// The two files' records, keys in the files' order.
struct FirstConnectEventRecord {
  // The member order matters: EncodeFunnelState fills the record by position, and as all four are
  // strings a swap would still compile.
  std::string Event, Result, EventID, OccurredAt;
  static constexpr auto JsonFields() {
    using T = FirstConnectEventRecord;
    return std::make_tuple(json::F("event", &T::Event), json::F("result", &T::Result),
                           json::F("event_id", &T::EventID), json::F("occurred_at", &T::OccurredAt));
  }
};

struct FirstConnectFileRecord {
  int64_t Version = 0;
  std::string Install;
  bool FirstOpenDone = false;
  bool ConnectDone = false;
  std::vector<FirstConnectEventRecord> Outbox;
  static constexpr auto JsonFields() {
    using T = FirstConnectFileRecord;
    return std::make_tuple(json::F("version", &T::Version), json::F("install", &T::Install),
                           json::F("first_open_done", &T::FirstOpenDone), json::F("connect_done", &T::ConnectDone),
                           json::F("outbox", &T::Outbox));
  }
};

struct PaywallEventRecord {
  std::string Event, Trigger, Result, PlanID, PaywallID, EventID, OccurredAt;
  static constexpr auto JsonFields() {
    // Trigger, result, plan and paywall are left out of the JSON when empty; the remaining keys
    // are always written.
    constexpr auto E = json::Omit::kEmpty;
    using T = PaywallEventRecord;
    return std::make_tuple(json::F("event", &T::Event), json::F("trigger", &T::Trigger, E),
                           json::F("result", &T::Result, E), json::F("plan_id", &T::PlanID, E),
                           json::F("paywall_id", &T::PaywallID, E), json::F("event_id", &T::EventID),
                           json::F("occurred_at", &T::OccurredAt));
  }
};

struct PaywallFileRecord {
  int64_t Version = 0;
  std::vector<PaywallEventRecord> Outbox;
  static constexpr auto JsonFields() {
    using T = PaywallFileRecord;
    return std::make_tuple(json::F("version", &T::Version), json::F("outbox", &T::Outbox));
  }
};

}  // namespace

std::string FunnelTime(base::SysTime t) { return base::FormatRFC3339(base::Time::FromSys(t)); }

std::string EncodeFunnelState(FunnelKind kind, const FunnelState& s) {
  switch (kind) {
    case FunnelKind::kFirstConnect: {
      FirstConnectFileRecord r{s.Version, s.Install, s.FirstOpenDone, s.ConnectDone, {}};
      for (const auto& e : s.Outbox) r.Outbox.push_back({e.Event, e.Result, e.EventID, e.OccurredAt});
      return json::EncodeText(r);
    }
    case FunnelKind::kPaywall: {
      PaywallFileRecord r{s.Version, {}};
      for (const auto& e : s.Outbox) {
        r.Outbox.push_back({e.Event, e.Trigger, e.Result, e.PlanID, e.PaywallID, e.EventID, e.OccurredAt});
      }
      return json::EncodeText(r);
    }
  }
  // Reached only by a value outside the enumeration, as both kinds return above.
  return {};
}

base::Result<FunnelState> DecodeFunnelState(FunnelKind kind, std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail(json::TypeError(*v, "object"));
  FunnelState s;
  switch (kind) {
    case FunnelKind::kFirstConnect: {
      FirstConnectFileRecord r;
      if (base::Error e = json::DecodeValue(*v, r)) return base::Fail(e);
      s.Version = r.Version;
      s.Install = r.Install;
      s.FirstOpenDone = r.FirstOpenDone;
      s.ConnectDone = r.ConnectDone;
      // The values are positional in FunnelEvent; the blanks stand for trigger, plan and paywall,
      // which this file does not hold.
      for (auto& e : r.Outbox) s.Outbox.push_back({e.Event, "", e.Result, "", "", e.EventID, e.OccurredAt});
      return s;
    }
    case FunnelKind::kPaywall: {
      PaywallFileRecord r;
      if (base::Error e = json::DecodeValue(*v, r)) return base::Fail(e);
      s.Version = r.Version;
      for (auto& e : r.Outbox) {
        s.Outbox.push_back({e.Event, e.Trigger, e.Result, e.PlanID, e.PaywallID, e.EventID, e.OccurredAt});
      }
      return s;
    }
  }
  return s;
}

FunnelOutbox::FunnelOutbox(Options opts) : opts_(std::move(opts)) {
  // The default in Options does not help a caller that sets null explicitly, and later code uses
  // the clock unchecked.
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

FunnelOutbox::~FunnelOutbox() { stop(); }

const char* FunnelOutbox::prefix() const { return opts_.kind == FunnelKind::kPaywall ? "paywall" : "funnel"; }

void FunnelOutbox::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

// The Lock parameter is unused and serves as proof that mu_ is held, which keeps two saves from
// crossing. The directory and file are created for the owner only.
base::Error FunnelOutbox::saveLocked(const Lock&, const FunnelState& state) {
  const std::string bytes = EncodeFunnelState(opts_.kind, state);
  if (base::Error e = base::MakeDirs(base::DirName(opts_.path), 0700)) return e;
  return base::WriteFileAtomic(opts_.path, bytes, {.mode = 0600, .sync = true});
}

// The callback runs under mu_, so it must not call public methods that lock it again.
base::Error FunnelOutbox::updateLocked(const Lock& held, const std::function<void(FunnelState&)>& change) {
  FunnelState next = state_;
  change(next);
  if (base::Error e = saveLocked(held, next)) {
    log(std::string(prefix()) + " state save failed");
    return e;
  }
  state_ = std::move(next);
  return {};
}

// An unreadable time counts as expired, or such an event could never age out. Otherwise an age of
// 604800 seconds is kept and 604801 is dropped; a time in the future gives a negative age and is
// kept.
bool FunnelOutbox::expired(const FunnelEvent& e) const {
  auto at = base::ParseRFC3339(e.OccurredAt);
  if (!at) return true;
  return base::Time::FromSys(opts_.clock->Now()).Sub(*at) > kFunnelEventLifetime;
}

void FunnelOutbox::dropExpiredLocked(const Lock& held) {
  std::vector<FunnelEvent> kept;
  std::vector<std::string> dropped;
  for (const auto& e : state_.Outbox) {
    if (expired(e)) {
      dropped.push_back(e.Event);
    } else {
      kept.push_back(e);
    }
  }
  if (dropped.empty()) return;
  // Adopted before the save, unlike in updateLocked, so an expired event is not sent even when the
  // disk refuses the write. If it is still in the file, the next load drops it again.
  state_.Outbox = std::move(kept);
  (void)saveLocked(held, state_);
  for (const auto& name : dropped) log(std::string(prefix()) + " dropped expired " + name);
}

std::optional<FunnelEvent> FunnelOutbox::head() {
  Lock lock(mu_);
  dropExpiredLocked(lock);
  if (state_.Outbox.empty()) return std::nullopt;
  // Returns a copy, so the event stays valid once mu_ is released and the queue changes.
  return state_.Outbox.front();
}

base::Error FunnelOutbox::remove(const std::string& eventID) {
  Lock lock(mu_);
  // An unknown identifier, for example of an event that expired while it was being sent, leaves
  // the queue as it is; the state is saved again and success is returned.
  return updateLocked(lock, [&](FunnelState& s) {
    for (auto it = s.Outbox.begin(); it != s.Outbox.end(); ++it) {
      if (it->EventID == eventID) {
        s.Outbox.erase(it);
        return;
      }
    }
  });
}

void FunnelOutbox::flush(const base::Context& ctx, const FunnelSend& send, const std::function<bool()>& ready) {
  // Without this, two flushes could both read the same head and send it twice.
  std::lock_guard flushing(flushMu_);
  while (!ctx.Done()) {
    auto next = head();
    // Readiness is asked anew for each event, and an absent callback counts as not ready.
    if (!next || !ready || !ready()) return;
    if (!send || send(ctx, *next)) return;
    // If the removal cannot be saved, the sent event is still at the head, so going on would send
    // it again at once. A later flush repeats it with the same EventID.
    if (remove(next->EventID)) return;
    log(std::string(prefix()) + " sent " + next->Event);
  }
}

void FunnelOutbox::scheduleRetry(std::function<void()> fire) {
  Lock lock(mu_);
  if (stopped_ || timer_ != 0 || retry_ <= base::Duration::zero() || state_.Outbox.empty()) return;
  // A weak reference, so that a waiting timer does not keep the outbox alive.
  std::weak_ptr<FunnelOutbox> weak = weak_from_this();
  // Uses the steady clock, so a change of the system time does not move the retry.
  timer_ = opts_.clock->AddTimer(opts_.clock->Steady() + retry_, [weak, fire = std::move(fire)] {
    auto self = weak.lock();
    if (!self) return;
    bool stopped = false;
    {
      std::lock_guard l(self->mu_);
      // Cleared before fire runs, so that the flush it starts can arm the next timer.
      self->timer_ = 0;
      stopped = self->stopped_;
    }
    // Called with mu_ released, since fire may lead back to methods that lock it.
    if (!stopped && fire) fire();
  });
}

// May be called repeatedly, and the destructor does so too. It does not interrupt a flush in
// progress; that ends through its context, readiness or a failure.
void FunnelOutbox::stop() {
  Lock lock(mu_);
  stopped_ = true;
  if (timer_ != 0) {
    opts_.clock->StopTimer(timer_);
    timer_ = 0;
  }
}

// Takes effect the next time a timer is armed; one already running keeps its delay.
void FunnelOutbox::setRetry(base::Duration d) {
  Lock lock(mu_);
  retry_ = d;
}

FunnelState FunnelOutbox::state() const {
  Lock lock(mu_);
  return state_;
}

bool FunnelOutbox::stopped() const {
  Lock lock(mu_);
  return stopped_;
}

bool FunnelOutbox::timerArmed() const {
  Lock lock(mu_);
  return timer_ != 0;
}

}  // namespace tavro::desktop
