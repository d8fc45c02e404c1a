// App's engagement section: builds the funnels, devices, messages, codes and
// routing desk over the App's clients, and delegates the page's methods.
#include <chrono>

#include "appconfig/manager.h"
#include "base/files.h"
#include "desktop/app.h"
#include "desktop/commerce/commerce.h"
#include "desktop/engagement/account_desks.h"
#include "desktop/engagement/funnels.h"
#include "desktop/engagement/routing_desk.h"
#include "desktop/reporting/reporting_hooks.h"
#include "routing/manager.h"
#include "desktop/connect/connection_runs.h"

namespace tavro::desktop {

// Everything captured by value here, such as appConfig_, ipcClient_, apiClient_ and the services,
// must be set before this runs, because the closures keep the copy taken now. What is reached
// through this, such as session_, reporting_, runs_, commerce_ and routingManager_, is looked up
// at call time and may be assigned later. Those closures hold a plain pointer to the App, so they
// must not be called after it is gone.
void App::constructEngagement() {
  FunnelsOptions f;
  f.dataDir = paths_.dataDir;
  // A null clock is allowed: the Funnels constructor puts the system clock in its place.
  f.clock = clock_;
  f.log = [this](const std::string& line) { writeDiagnosticLog(line); };
  // The activity body carries the reporting consent and install identity.
  f.activityRequest = [this](const std::string& event, const std::string& trigger, const std::string& result,
                             const std::string& variant) {
    // Runs when an event is posted, not when it is queued, so an event that waited a day goes out
    // with what reporting_ returns at that later moment.
    return reporting_->activityRequest(event, trigger, result, variant);
  };
  // Funnels calls this with its own mutex held. The task must therefore be handed over and not run
  // on the spot, or a whole flush with its network requests would hold up Stop and each lookup of
  // a funnel.
  f.runControlTask = [this](std::function<void(const base::Context&)> task) { runs_->RunControlTask(std::move(task)); };
  // No session counts as signed out. The flush asks before each event, so signing out halfway
  // leaves the remaining events in the outbox.
  f.signedIn = [this] { return session_ && session_->Current().IsLoggedIn; };
  f.post = [svc = connectionService_](const base::Context& ctx, const apirecords::ActivityRequest& req) {
    return svc.ReportActivity(ctx, req);
  };
  // Read when a paywall event is recorded and stored with it, so a later configuration change does
  // not alter events already queued. Without a configuration the variant is empty.
  f.paywallVariant = [cfg = appConfig_] { return cfg ? cfg->Current().PaywallVariant : std::string(); };
  funnels_ = std::make_unique<Funnels>(std::move(f));

  // One wrapper serves devices, messages and codes, so their service calls pass through
  // App::authed with the scope each call names.
  const AuthedCall authedCall = [this](const base::Context& ctx, const auth::EndpointClass& scope,
                                       const std::function<base::Error(const base::Context&)>& call) {
    return authed(ctx, scope, call);
  };
  // The session callback returns a default Session when there is none, which spares Devices a null
  // check.
  devices_ = std::make_unique<Devices>(DevicesOptions{
      .service = deviceService_,
      .session = [this] { return session_ ? session_->Current() : auth::Session{}; },
      .authed = authedCall,
  });
  messages_ = std::make_unique<Messages>(MessagesOptions{.service = engagementService_, .authed = authedCall});
  // The referral flag is evaluated on each call, so a new configuration takes effect without
  // rebuilding Codes; with no configuration referrals count as disabled.
  codes_ = std::make_unique<Codes>(CodesOptions{
      .service = engagementService_,
      .authed = authedCall,
      .referralEnabled = [cfg = appConfig_] { return cfg && cfg->Current().Flags.ReferralEnabled; },
      .trafficState = [this](const base::Context& ctx) { return GetTrafficState(ctx); },
      // The claim changes the premium time: the profile, the traffic state
      // and the server list are read again, as after a checkout.
      .refreshEntitlements =
          [this](const base::Context& ctx) -> base::Error {
            // Without commerce there is nothing to refresh, which counts as success and does not
            // turn a completed claim into an error.
            if (!commerce_) return {};
            // Only success or failure is passed on; the profile itself is dropped here.
            auto profile = commerce_->RefreshEntitlements(ctx);
            return profile ? base::Error() : profile.error();
          },
      .log = [this](const std::string& line) { writeSupportLog(line); },
  });
  // The URL callbacks are evaluated when called, so they follow the current configuration and API
  // client. The local directory is fixed now: an executable at /opt/app/client gives /opt/app, and
  // an unknown path gives an empty string.
  routingDesk_ = std::make_unique<RoutingDesk>(RoutingDeskOptions{
      .templates = [this](const base::Context& ctx) { return routingManager_->Templates(ctx); },
      .daemonGeoAssets = [d = ipcClient_](const base::Context& ctx) { return d->GetGeoAssets(ctx); },
      .daemonStatus = [d = ipcClient_](const base::Context& ctx) { return d->GetStatus(ctx); },
      .daemonUpdateGeoAssets = [d = ipcClient_](const base::Context& ctx,
                                                const ipc::UpdateGeoAssetsParams& p) { return d->UpdateGeoAssets(ctx, p); },
      .apiBaseURLs = [c = apiClient_] { return c->BaseURLs(); },
      .geoAssetURLs = [cfg = appConfig_] { return cfg ? cfg->Current().GeoAssetURLs : apirecords::GeoAssetURLs{}; },
      .localDirectory = options_.executablePath ? base::DirName(*options_.executablePath) : std::string(),
      .channel = {},
  });
}

// The null clock and zero delay select the defaults: the clock from the options and a retry after
// 60 seconds. A null app is ignored, but constructEngagement must have run, since funnels_ is used
// unchecked.
void InitializeFirstConnectFunnel(App* app) {
  if (app) app->funnels_->StartFirstConnect(nullptr, base::Duration::zero());
}

// Takes the same defaults and has the same precondition as the first-connect start. The two
// funnels load separately, so one failing to load does not stop the other.
void InitializePaywallFunnel(App* app) {
  if (app) app->funnels_->StartPaywall(nullptr, base::Duration::zero());
}

// Does nothing when the first-connect funnel did not load or its window has closed.
void App::funnelPermissionPrompt() { funnels_->PermissionPrompt(); }
void App::funnelPermissionResult(std::string_view result) { funnels_->PermissionResult(result); }
// The caller must run the returned function once with the final error of the connection. Until
// then the attempt stays in flight, and no other connect is counted.
std::function<void(const base::Context&, const base::Error&)> App::funnelConnectBegin() {
  return funnels_->ConnectBegin();
}
// The context is unused because the event is only queued here and sent later by a control task. An
// error therefore means an unknown event name, not a failed delivery.
base::Error App::ReportPaywallEvent(const base::Context&, const std::string& event, const std::string& trigger,
                                    const std::string& planID) {
  return funnels_->ReportPaywallEvent(event, trigger, planID);
}
// Any result other than "continue_free" is recorded as empty, not rejected.
base::Error App::ReportPaywallDismissed(const base::Context&, const std::string& trigger, const std::string& result) {
  return funnels_->ReportPaywallDismissed(trigger, result);
}

base::Result<DeviceListOutput> App::GetDevices(const base::Context& ctx) { return devices_->GetDevices(ctx); }
base::Result<DeviceOutput> App::RenameDevice(const base::Context& ctx, const std::string& id,
                                             const std::string& name) {
  return devices_->RenameDevice(ctx, id, name);
}
base::Error App::RemoveDevice(const base::Context& ctx, const std::string& id) {
  return devices_->RemoveDevice(ctx, id);
}

base::Result<NotificationsOutput> App::GetNotifications(const base::Context& ctx, const std::string& cursor) {
  return messages_->GetNotifications(ctx, cursor);
}
base::Result<NotificationOutput> App::GetNotification(const base::Context& ctx, const std::string& id) {
  return messages_->GetNotification(ctx, id);
}
base::Result<NotificationActionOutput> App::MarkNotificationRead(const base::Context& ctx, const std::string& id) {
  return messages_->MarkNotificationRead(ctx, id);
}
base::Result<NotificationActionOutput> App::MarkAllNotificationsRead(const base::Context& ctx) {
  return messages_->MarkAllNotificationsRead(ctx);
}
base::Error App::DeleteNotification(const base::Context& ctx, const std::string& id) {
  return messages_->DeleteNotification(ctx, id);
}

base::Result<RedeemCodeOutput> App::RedeemCode(const base::Context& ctx, const std::string& code) {
  return codes_->RedeemCode(ctx, code);
}
base::Result<ReferralStatusOutput> App::GetReferralStatus(const base::Context& ctx) {
  return codes_->GetReferralStatus(ctx);
}
base::Result<ReferralStatusOutput> App::BindReferralCode(const base::Context& ctx, const std::string& code) {
  return codes_->BindReferralCode(ctx, code);
}
base::Result<ReferralStatusOutput> App::ClaimReferralMilestone(const base::Context& ctx, int64_t count) {
  return codes_->ClaimReferralMilestone(ctx, count);
}

base::Result<std::vector<RoutingTemplateOutput>> App::GetRoutingTemplates(const base::Context& ctx) {
  return routingDesk_->GetRoutingTemplates(ctx);
}
// Returns a plain value where UpdateGeoAssets returns a Result, so callers have no error to check.
GeoAssetStatusOutput App::GetGeoAssetStatus(const base::Context& ctx) { return routingDesk_->GetGeoAssetStatus(ctx); }
base::Result<GeoAssetStatusOutput> App::UpdateGeoAssets(const base::Context& ctx) {
  return routingDesk_->UpdateGeoAssets(ctx);
}

}  // namespace tavro::desktop
