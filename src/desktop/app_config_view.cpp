// The remote configuration as the interface sees it: the first read of a
// process refreshes it from the service, later reads answer the manager's
// current snapshot; a refresh applies what the new flags change inside the
// client.
#include <array>

#include <fmt/format.h>

#include "appconfig/manager.h"
#include "base/strings.h"
#include "routing/manager.h"
#include "routing/routing.h"
#include "desktop/app.h"
#include "desktop/app_error.h"
#include "desktop/app_info.h"
#include "desktop/records_config.h"
#include "desktop/routing_updates.h"
#include "version/version.h"
#include "desktop/servers/server_list.h"

namespace tavro::desktop {

namespace {

// Copied field by field, so a flag reaches the interface only if it has a line here. Two results
// aren't plain copies: crypto payment is false whatever f holds, and guest checkout combines two
// flags.
FeatureFlagsOutput featureFlagsOutput(const appconfig::FeatureFlags& f) {
  FeatureFlagsOutput o;
  o.DiagnosticsUploadEnabled = f.DiagnosticsUploadEnabled;
  o.KeepConnectedEnabled = f.KeepConnectedEnabled;
  o.AutoSelectEnabled = f.AutoSelectEnabled;
  o.SpeedTestEnabled = f.SpeedTestEnabled;
  o.RoutingEnabled = f.RoutingEnabled;
  o.ReferralEnabled = f.ReferralEnabled;
  o.RewardedAdsEnabled = f.RewardedAdsEnabled;
  o.StripeDirectAppCheckoutEnabled = f.StripeDirectAppCheckoutEnabled;
  o.CryptoPaymentEnabled = false;
  o.LifetimePlanEnabled = f.LifetimePlanEnabled;  // this program sells only directly
  // Guest checkout also needs direct checkout: a snapshot with guest on and direct off yields
  // false.
  o.StripeGuestCheckoutEnabled = f.StripeGuestCheckoutEnabled && f.StripeDirectAppCheckoutEnabled;
  o.StripeCustomerPortalEnabled = f.StripeCustomerPortalEnabled;
  o.FreeSharedNodesEnabled = f.FreeSharedNodesEnabled;
  o.RegionalSharedNodeQuality = f.RegionalSharedNodeQualityEnabled;
  o.ConnectionOwnershipEnabled = f.ConnectionOwnershipEnabled;
  o.FreeTrafficQuotaEnabled = f.FreeTrafficQuotaEnabled;
  o.GrowthCampaignsEnabled = f.GrowthCampaignsEnabled;
  o.InAppGrowthEnabled = f.InAppGrowthEnabled;
  o.WelcomeGiftEnabled = f.WelcomeGiftEnabled;
  o.DedicatedNodesEnabled = f.DedicatedNodesEnabled;
  o.Present = f.Present;
  return o;
}

// Everything but Error is filled from the snapshot even when refreshErr is set, so a failed
// refresh still gives the interface usable flags and update data.
AppConfigOutput appConfigOutput(const appconfig::Snapshot& s, const base::Error& refreshErr) {
  AppConfigOutput o;
  o.Channel = version::AppChannel();
  o.Version = version::AppVersion();
  o.FetchedAt = formatTime(s.FetchedAt);
  o.FromCache = s.FromCache;
  o.Fetched = !s.FetchedAt.IsZero();
  o.Flags = featureFlagsOutput(s.Flags);
  const auto& u = s.Update;
  o.Update = UpdateDecisionOutput{u.Kind, u.CurrentVersion, u.LatestVersion, u.MinSupportedVersion, u.Message,
                                  u.MessageI18n, u.URL, u.Source, std::nullopt};
  // DirectUpdate stays empty unless the snapshot carries a direct download.
  if (u.DirectDownload) o.Update.DirectUpdate = DirectUpdateInfo{u.DirectDownload->Version, u.DirectDownload->SizeBytes};
  o.Maintenance = MaintenanceOutput{s.MaintenanceMode, s.MaintenanceMessage};
  if (!s.ProbeTargets.empty()) o.ProbeTargets = s.ProbeTargets;
  if (refreshErr) o.Error = mapError(refreshErr).Error();
  return o;
}

// Keeps the diagnostic line to a fixed vocabulary. The match is exact, so "platform" passes
// through while "Platform" or an empty source becomes "unknown".
std::string policySource(const std::string& source) {
  static constexpr std::array<std::string_view, 8> known = {
      "global", "platform", "app_version", "app_versions", "product_platform", "product_app_versions",
      "effective_app_version", "product_platform_channel"};
  for (auto k : known) {
    if (source == k) return source;
  }
  return "unknown";
}

}  // namespace

ipc::SetKeepConnectedParams App::keepConnectedParams(bool enabled) {
  ipc::SetKeepConnectedParams p;
  p.enabled = enabled;
  p.wake_refresh_enabled = appConfig_ ? appConfig_->Current().Flags.WakeRefreshEnabled : true;
  return p;
}

base::Result<AppConfigOutput> App::GetAppConfig(const base::Context& ctx) {
  bool refreshed = false;
  {
    std::lock_guard lock(configRefreshMu_);
    // Only the time is read under the lock. The block must end before RefreshAppConfig, which
    // takes the same mutex.
    refreshed = !lastConfigRefresh_.IsZero();
  }
  if (!refreshed) return RefreshAppConfig(ctx);
  return appConfigOutput(appConfig_->Current(), {});
}

AppConfigOutput App::RefreshAppConfig(const base::Context& ctx) {
  // Taken before the fetch so that a session change during it shows up: 4 here and 5 afterwards
  // means the diagnostics and reporting settings are not applied.
  const uint64_t generation = currentGeneration();
  auto [snap, err] = appConfig_->Refresh(ctx);
  {
    std::lock_guard lock(configRefreshMu_);
    // Stamped before the error is looked at, so a failed attempt counts too. After one,
    // GetAppConfig answers the current snapshot without an error, and OnForeground waits out its
    // 60 seconds before trying again.
    lastConfigRefresh_ = base::Time::FromSys(clock_->Now());
  }
  if (err) {
    logNetworkFailure(err);
    writeDiagnosticLog("app config refresh failed: " + err.Text());
  } else {
    if (currentGeneration() == generation) {
      applyDiagnosticsConfig(snap, generation);
      applyReportingConfig(snap);
    }
    // The log gets only whether each version parses, not its text.
    auto parses = [](const std::string& v) { return appconfig::ParseVersion(v) ? "true" : "false"; };
    writeDiagnosticLog(fmt::format("version policy source={} decision={} current_parse={} latest_parse={} min_parse={}",
                                   policySource(snap.Update.Source), snap.Update.Kind,
                                   parses(snap.Update.CurrentVersion), parses(snap.Update.LatestVersion),
                                   parses(snap.Update.MinSupportedVersion)));
    // Outside the generation check: capabilities and flag effects follow every successful fetch,
    // even if the session changed meanwhile.
    applyCapabilities(snap.Flags);
    applyFlagSideEffects(snap.Flags);
  }
  return appConfigOutput(snap, err);
}

// The keep-connected switch follows sameTunnelRecoveryRequired(), not a flag read here; flags
// decides only whether the shared selection is dropped.
void App::applyFlagSideEffects(const appconfig::FeatureFlags& flags) {
  const bool required = sameTunnelRecoveryRequired();
  {
    // Uses its own three-second context rather than the caller's, so a cancelled caller doesn't
    // stop the switch from being sent. The result is discarded, and the steps below run even if
    // the call fails.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(3), *clock_);
    base::ScopedCancel done(cancel);
    (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(required));
  }
  if (!required) cancelDesktopRecovery();
  if (!flags.FreeSharedNodesEnabled) servers_->DropSharedSelection();
}

// Judges by the current snapshot without fetching. A forced update is tested first, so it wins
// when maintenance is on as well; without a manager nothing is blocked.
base::Error App::connectionBlockedByConfig() {
  if (!appConfig_) return {};
  const auto cfg = appConfig_->Current();
  if (cfg.Update.Kind == appconfig::kUpdateForced) {
    AppError e;
    e.Kind = "forced_update";
    // Trimming only decides whether there is a message: "  " gives the fallback text, while "
    // Update now " is passed on with its spaces.
    const std::string_view message = base::TrimSpace(cfg.Update.Message);
    e.Message = message.empty() ? "update required" : cfg.Update.Message;
    e.Detail = cfg.Update.URL;
    return e.AsError();
  }
  if (cfg.MaintenanceMode) {
    AppError e;
    e.Kind = "maintenance";
    e.NetworkCode = "S1";
    e.HelpID = 110;
    e.Retryable = true;
    const std::string_view message = base::TrimSpace(cfg.MaintenanceMessage);
    e.Message = message.empty() ? "maintenance" : cfg.MaintenanceMessage;
    return e.AsError();
  }
  return {};
}

ForegroundOutput App::OnForeground(const base::Context& ctx) {
  ForegroundOutput out;
  trackEvent("app_open", json::Value{{"cold", false}});
  bool recent = false;
  {
    std::lock_guard lock(configRefreshMu_);
    // Strictly less than 60 seconds: an age of 59 reuses the snapshot, 60 refreshes. A zero time
    // means no refresh yet and also refreshes.
    recent = !lastConfigRefresh_.IsZero() &&
             base::Time::FromSys(clock_->Now()).Sub(lastConfigRefresh_) < std::chrono::seconds(60);
  }
  out.AppConfig = recent ? appConfigOutput(appConfig_->Current(), {}) : RefreshAppConfig(ctx);
  if (session_->Current().IsLoggedIn) {
    apirecords::ClientMessagesPageResponse page;
    base::Error err = authed(ctx, auth::EndpointClass::kRead, [&](const base::Context& c) -> base::Error {
      auto r = engagementService_.FetchMessages(c, "", 20);
      if (!r) return r.error();
      // Moved out to the enclosing scope because the callback can return only an error; the count
      // is read from page after authed succeeds.
      page = std::move(*r);
      return {};
    });
    if (!err) {
      out.UnreadCount = page.UnreadCount;
      // Tells a real count of zero from an unknown one: signed out or after a failed read this
      // isn't set, and the call still completes.
      out.UnreadKnown = true;
    }
  }
  if (preferencesStore_) routingUpdates_->ReportStored(ctx, "foreground");
  out.Session = sessionStateOutput(session_->State());
  if (auto checkout = currentCheckoutStatus()) out.Checkout = json::EncodeValue(*checkout);
  return out;
}

}  // namespace tavro::desktop
