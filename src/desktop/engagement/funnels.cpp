/*
 * Connects the two funnels to the App: it loads them, turns interface and connection events into
 * queued ones, and delivers them through control tasks. StartFirstConnect and StartPaywall must
 * run first; until a funnel has loaded, its events are dropped. Each newly queued event triggers
 * flushAsync, which hands over a task that drains the outbox and then arms the retry timer, which
 * calls flushAsync again. The shared state sits behind a shared_ptr that tasks and timers hold
 * weakly, so they do nothing once it is gone. Stop blocks further tasks and stops both outboxes.
 */
#include "desktop/engagement/funnels.h"

#include <array>

#include "api/network_gate.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "ids/ids.h"

namespace tavro::desktop {

namespace {

// Used when a start method is given a delay of zero or less.
constexpr base::Duration kDefaultRetry = std::chrono::seconds(60);

// The names the interface may report through ReportPaywallEvent; anything else is refused there.
constexpr std::array<std::string_view, 5> kInterfacePaywallEvents = {
    "paywall_shown", "paywall_dismissed", "paywall_plan_tapped", "direct_checkout_auth_gate",
    "direct_checkout_auth_completed"};

}  // namespace

// Kept apart from Funnels so that a queued task can outlive the Funnels object. The options are
// set in the constructor before any task exists and then only read, which is why they lie outside
// the mutex.
struct Funnels::Shared {
  FunnelsOptions opts;
  std::mutex mu;  // guards everything below
  bool stopped = false;
  std::shared_ptr<FirstConnectFunnel> firstConnect;
  std::shared_ptr<PaywallFunnel> paywall;

  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }
  apirecords::ActivityRequest base(const std::string& event, const std::string& trigger, const std::string& result) const {
    // The variant is passed empty because paywallRequestFor fills PaywallID from the stored event
    // afterwards.
    if (opts.activityRequest) return opts.activityRequest(event, trigger, result, "");
    apirecords::ActivityRequest r;
    // Without the callback the consent is unknown, so it is stated as not given.
    r.AnalyticsConsent = false;
    r.Event = event;
    r.Trigger = trigger;
    r.Result = result;
    return r;
  }
  base::Error post(const base::Context& ctx, const apirecords::ActivityRequest& body) const {
    return Funnels::resendAfterTunnelClose(ctx, [&](const base::Context& c) {
      // The timeout is created inside the repeated call, so a resend gets a full one of its own:
      // with 10 seconds configured, the two tries can take 20.
      auto [req, cancel] = base::WithTimeout(c, opts.requestTimeout, *opts.clock);
      base::ScopedCancel done(cancel);
      if (!opts.post) return base::Error::New("activity endpoint unavailable");
      return opts.post(req, body);
    });
  }
};

Funnels::Funnels(FunnelsOptions opts) : shared_(std::make_shared<Shared>()) {
  if (!opts.clock) opts.clock = &base::SystemClock();
  shared_->opts = std::move(opts);
}

Funnels::~Funnels() { Stop(); }

void Funnels::StartFirstConnect(base::Clock* clock, base::Duration retry) {
  // Load reads and writes files, so it runs before shared_->mu is taken.
  auto f = FirstConnectFunnel::Load(shared_->opts.dataDir, clock ? clock : shared_->opts.clock, shared_->opts.log);
  if (!f) {
    shared_->log("funnel unavailable");
    return;
  }
  (*f)->setRetry(retry > base::Duration::zero() ? retry : kDefaultRetry);
  {
    std::lock_guard lock(shared_->mu);
    // Stop may have run during the load and could not see this funnel, so it is stopped here and
    // never published.
    if (shared_->stopped) {
      (*f)->stop();
      return;
    }
    shared_->firstConnect = *f;
  }
  (*f)->recordFirstOpen();
  // Flushes even if "first_open" was not queued, because the outbox may still hold events of an
  // earlier run.
  FlushFirstConnectAsync();
}

void Funnels::StartPaywall(base::Clock* clock, base::Duration retry) {
  auto f = PaywallFunnel::Load(shared_->opts.dataDir, clock ? clock : shared_->opts.clock, shared_->opts.log);
  if (!f) {
    shared_->log("paywall funnel unavailable");
    return;
  }
  (*f)->setRetry(retry > base::Duration::zero() ? retry : kDefaultRetry);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) {
      (*f)->stop();
      return;
    }
    shared_->paywall = *f;
  }
  // Nothing is queued at the start of this funnel; the flush is for events left over from an
  // earlier run.
  FlushPaywallAsync();
}

// Hands out a shared_ptr, so callers can do the funnel's file writes without holding shared_->mu.
std::shared_ptr<FirstConnectFunnel> Funnels::firstConnect() {
  std::lock_guard lock(shared_->mu);
  return shared_->firstConnect;
}

std::shared_ptr<PaywallFunnel> Funnels::paywall() {
  std::lock_guard lock(shared_->mu);
  return shared_->paywall;
}

void Funnels::PermissionPrompt() {
  auto f = firstConnect();
  // Flushes only when the event was really queued, not when the window is closed or the save
  // failed.
  if (f && f->recordPermission("vpn_permission_prompt_shown", "")) FlushFirstConnectAsync();
}

void Funnels::PermissionResult(std::string_view result) {
  auto f = firstConnect();
  if (f && f->recordPermission("vpn_permission_result", std::string(result))) FlushFirstConnectAsync();
}

// Always returns a callable function, so the caller need not know whether this attempt counts.
Funnels::ConnectCompletion Funnels::ConnectBegin() {
  auto f = firstConnect();
  if (!f) return [](const base::Context&, const base::Error&) {};
  const auto begun = f->beginConnect();
  if (!begun.counted) return [](const base::Context&, const base::Error&) {};
  std::weak_ptr<Shared> weak = shared_;
  // Holds the funnel itself but Shared only weakly: a connection that ends after Funnels is
  // destroyed still saves its result, and the flush is left to the next start.
  return [weak, f, start = begun.at](const base::Context& run, const base::Error& err) {
    if (!countsAsConnectAttempt(err)) {
      // The service could not really be tried, so the window stays open and the next connect can
      // count.
      f->abandonConnect();
      return;
    }
    if (f->finishConnect(start, firstConnectResult(run, err))) {
      if (auto s = weak.lock()) flushAsync(s, false);
    }
  };
}

void Funnels::FlushFirstConnectAsync() { flushAsync(shared_, false); }
void Funnels::FlushPaywallAsync() { flushAsync(shared_, true); }

// Static and given Shared directly, so a timer can call it without a Funnels object. Without
// runControlTask nothing is sent and events stay in their files.
void Funnels::flushAsync(const std::shared_ptr<Shared>& shared, bool paywall) {
  std::lock_guard lock(shared->mu);
  if (shared->stopped || !shared->opts.runControlTask) return;
  std::shared_ptr<FunnelOutbox> funnel =
      paywall ? std::static_pointer_cast<FunnelOutbox>(shared->paywall) : shared->firstConnect;
  if (!funnel) return;
  std::weak_ptr<Shared> weak = shared;
  // Handing the task over only queues it; the mutex makes sure no task is
  // handed over once Stop has run.
  shared->opts.runControlTask([weak, funnel, paywall](const base::Context& ctx) {
    // Taken only when the task runs. From here the strong reference keeps the options alive for
    // the whole flush.
    auto s = weak.lock();
    if (!s) return;
    const FunnelSend send = [s, paywall](const base::Context& c, const FunnelEvent& e) {
      return s->post(c, paywall ? paywallRequestFor(*s, e) : funnelRequestFor(*s, e));
    };
    // An absent signedIn callback counts as signed out, so nothing is sent.
    funnel->flush(ctx, send, [s] { return s->opts.signedIn && s->opts.signedIn(); });
    // Arms a timer only if events remain. While the user is signed out this repeats at the retry
    // interval, so the queue drains soon after signing in.
    funnel->scheduleRetry([weak, paywall] {
      if (auto again = weak.lock()) flushAsync(again, paywall);
    });
  });
}

// The stored identifier and time replace whatever the base request holds, so each resend shows the
// same event at its original time.
apirecords::ActivityRequest Funnels::funnelRequestFor(const Shared& s, const FunnelEvent& e) {
  apirecords::ActivityRequest r = s.base(e.Event, "", e.Result);
  r.EventID = e.EventID;
  r.OccurredAt = e.OccurredAt;
  return r;
}

apirecords::ActivityRequest Funnels::paywallRequestFor(const Shared& s, const FunnelEvent& e) {
  apirecords::ActivityRequest r = s.base(e.Event, e.Trigger, e.Result);
  r.PaywallID = e.PaywallID;
  r.PlanID = e.PlanID;
  r.EventID = e.EventID;
  r.OccurredAt = e.OccurredAt;
  return r;
}

apirecords::ActivityRequest Funnels::funnelRequest(const FunnelEvent& e) const { return funnelRequestFor(*shared_, e); }
apirecords::ActivityRequest Funnels::paywallRequest(const FunnelEvent& e) const { return paywallRequestFor(*shared_, e); }

// Repeats once at most, and only when the control-plane connection was closed under the request.
// Other errors go straight back, and a finished context prevents the second try.
base::Error Funnels::resendAfterTunnelClose(const base::Context& ctx,
                                            const std::function<base::Error(const base::Context&)>& request) {
  base::Error err = request(ctx);
  if (err && base::Is(err, api::ErrControlPlaneConnectionClosed) && !ctx.Done()) return request(ctx);
  return err;
}

void Funnels::RecordPaywallEvent(const std::string& event, const std::string& trigger, const std::string& result,
                                 const std::string& planID) {
  auto f = paywall();
  if (!f) return;
  // The configuration is read before any funnel lock is taken.
  const std::string variant = shared_->opts.paywallVariant ? shared_->opts.paywallVariant() : "";
  FunnelEvent e;
  e.Event = event;
  e.Trigger = trigger;
  e.Result = result;
  e.PlanID = planID;
  e.PaywallID = variant;
  e.EventID = ids::NewUUID();
  e.OccurredAt = FunnelTime(shared_->opts.clock->Now());
  // No log line and no flush follow when the event was not queued.
  if (!f->enqueue(e)) return;
  shared_->log("paywall queued " + event);
  FlushPaywallAsync();
}

base::Error Funnels::ReportPaywallEvent(const std::string& event, const std::string& trigger,
                                        const std::string& planID) {
  bool known = false;
  for (auto name : kInterfacePaywallEvents) known = known || name == event;
  if (!known) {
    AppError e;
    e.Kind = "validation";
    e.Message = "unsupported paywall event";
    return e.AsError();
  }
  const std::string t = checkedPaywallText(trigger, 48);
  const std::string plan = checkedPaywallText(planID, 64);
  // Only showing the paywall sets the remembered trigger, so the later events of that paywall do
  // not overwrite it.
  if (event == "paywall_shown") SetPaywallTrigger(t);
  // A failure to queue is not reported to the caller, so success means only that the name was
  // accepted.
  RecordPaywallEvent(event, t, "", plan);
  return {};
}

base::Error Funnels::ReportPaywallDismissed(const std::string& trigger, const std::string& result) {
  const std::string t = checkedPaywallText(trigger, 48);
  // Case and surrounding space are ignored: " Continue_Free " becomes "continue_free", while
  // "later" becomes empty.
  const std::string r = base::ToLower(base::TrimSpace(result)) == "continue_free" ? "continue_free" : "";
  RecordPaywallEvent("paywall_dismissed", t, r, "");
  return {};
}

void Funnels::SetPaywallTrigger(const std::string& trigger) {
  // Has a mutex of its own, so reading the trigger never waits for funnel work.
  std::lock_guard lock(triggerMu_);
  trigger_ = trigger;
}

std::string Funnels::PaywallTrigger() {
  std::lock_guard lock(triggerMu_);
  return trigger_;
}

void Funnels::Stop() {
  std::shared_ptr<FirstConnectFunnel> f;
  std::shared_ptr<PaywallFunnel> p;
  {
    std::lock_guard lock(shared_->mu);
    // Set before the outboxes are stopped, so no new task is handed over and no funnel is
    // published in between.
    shared_->stopped = true;
    f = shared_->firstConnect;
    p = shared_->paywall;
  }
  // Called after the mutex is released, as stop waits for the outbox lock, which may be held
  // during a file write.
  if (f) f->stop();
  if (p) p->stop();
}

bool Funnels::Stopped() {
  std::lock_guard lock(shared_->mu);
  return shared_->stopped;
}

}  // namespace tavro::desktop
