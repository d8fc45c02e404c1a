// The two product funnels as the rest of the client meets them: the hooks
// the connect road, the daemon installation and the start-up call, the
// paywall events of the interface and of the checkout, and the flushes that
// send both outboxes as activity events (POST "/client/activity") while an
// account is signed in, retried every minute while events wait.
//
// A funnel that could not be loaded stays absent for the run, and every hook
// of it does nothing. No funnel failure reaches the user or changes the
// outcome of a connect, an installation or a checkout.
//
// Locks: mu_ (the funnels, the stop flag) and triggerMu_ (the paywall's
// trigger) are leaves; the funnels' own locks are taken only outside them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apirecords/records_reports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/engagement/first_connect_funnel.h"
#include "desktop/engagement/paywall_funnel.h"

namespace tavro::desktop {

struct FunnelsOptions {
  std::string dataDir;
  base::Clock* clock = &base::SystemClock();  // never null
  // The support-log writer for diagnostic lines; absent: nothing is logged.
  std::function<void(const std::string&)> log;
  // Runs a task on a background control task (refused once shutdown began);
  // absent: no flush ever runs.
  std::function<void(std::function<void(const base::Context&)>)> runControlTask;
  // The current session is signed in (a guest device account counts).
  std::function<bool()> signedIn;
  // POST "/client/activity" with the bearer token, no reply decoded.
  std::function<base::Error(const base::Context&, const apirecords::ActivityRequest&)> post;
  // The activity body with its consent members (event, trigger, result,
  // variant); absent: "analytics_consent" false and no install identifier.
  std::function<apirecords::ActivityRequest(const std::string& event, const std::string& trigger,
                                     const std::string& result, const std::string& variant)>
      activityRequest;
  // The remote configuration's paywall variant ("" without one).
  std::function<std::string()> paywallVariant;
  // Each activity request's own deadline.
  base::Duration requestTimeout = std::chrono::seconds(3);
};

class Funnels {
 public:
  explicit Funnels(FunnelsOptions opts);
  ~Funnels();
  Funnels(const Funnels&) = delete;
  Funnels& operator=(const Funnels&) = delete;

  // Start-up: load the funnel (the clock of the options when clock is null);
  // retry zero or negative: 60 seconds. The first-connect funnel then
  // queues "first_open" and flushes; the paywall funnel flushes.
  void StartFirstConnect(base::Clock* clock, base::Duration retry);
  void StartPaywall(base::Clock* clock, base::Duration retry);

  // The daemon installation's prompt and its answer ("granted", "denied").
  void PermissionPrompt();
  void PermissionResult(std::string_view result);

  // Called once a connect run has begun; the completion is called exactly
  // once when the run ends, with the run's context and its final error.
  using ConnectCompletion = std::function<void(const base::Context& run, const base::Error& err)>;
  ConnectCompletion ConnectBegin();

  void FlushFirstConnectAsync();
  void FlushPaywallAsync();

  // Queues a paywall event with the remote configuration's paywall variant
  // and flushes; the texts are taken as given. Used by the interface's two
  // reports and by the direct checkout.
  void RecordPaywallEvent(const std::string& event, const std::string& trigger, const std::string& result,
                          const std::string& planID);
  // The interface's reports: an unknown event name is a "validation" error;
  // the trigger and plan are checked (invalid ones become empty). Otherwise
  // never an error, with or without a funnel.
  base::Error ReportPaywallEvent(const std::string& event, const std::string& trigger, const std::string& planID);
  base::Error ReportPaywallDismissed(const std::string& trigger, const std::string& result);
  // The trigger of the paywall last shown (only "paywall_shown" changes it).
  void SetPaywallTrigger(const std::string& trigger);
  std::string PaywallTrigger();

  // Shutdown: both funnels stop; no timer is armed and no flush starts after.
  void Stop();
  bool Stopped();

  // The loaded funnels (null when absent), for tests and reports.
  std::shared_ptr<FirstConnectFunnel> firstConnect();
  std::shared_ptr<PaywallFunnel> paywall();

  // The activity bodies (exposed for tests).
  apirecords::ActivityRequest funnelRequest(const FunnelEvent& e) const;
  apirecords::ActivityRequest paywallRequest(const FunnelEvent& e) const;
  // Runs request once, and once more at once when the tunnel's removal
  // closed the client's connection and ctx is not done.
  static base::Error resendAfterTunnelClose(const base::Context& ctx,
                                            const std::function<base::Error(const base::Context&)>& request);

 private:
  struct Shared;
  static void flushAsync(const std::shared_ptr<Shared>& shared, bool paywall);
  static apirecords::ActivityRequest funnelRequestFor(const Shared& s, const FunnelEvent& e);
  static apirecords::ActivityRequest paywallRequestFor(const Shared& s, const FunnelEvent& e);

  std::shared_ptr<Shared> shared_;
  std::mutex triggerMu_;
  std::string trigger_;
};

}  // namespace tavro::desktop
