// The remote configuration view and the page's records of a snapshot.
#include "desktop/app_config_view.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/app_info.h"
#include "version/version.h"

namespace tavro::desktop {

namespace {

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

}  // namespace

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
  if (u.DirectDownload) o.Update.DirectUpdate = DirectUpdateInfo{u.DirectDownload->Version, u.DirectDownload->SizeBytes};
  o.Maintenance = MaintenanceOutput{s.MaintenanceMode, s.MaintenanceMessage};
  if (!s.ProbeTargets.empty()) o.ProbeTargets = s.ProbeTargets;
  if (refreshErr) o.Error = mapError(refreshErr).Error();
  return o;
}

namespace {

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

AppConfigView::AppConfigView(AppConfigViewOptions opts) : opts_(std::move(opts)) {}

appconfig::Snapshot AppConfigView::current() const {
  if (!opts_.current) return {};
  return opts_.current().value_or(appconfig::Snapshot{});
}

AppConfigOutput AppConfigView::Get(const base::Context& ctx) {
  bool refreshed = false;
  {
    std::lock_guard lock(mu_);
    refreshed = !lastRefresh_.IsZero();
  }
  if (!refreshed) return Refresh(ctx);
  return appConfigOutput(current(), {});
}

AppConfigOutput AppConfigView::Refresh(const base::Context& ctx) {
  const uint64_t generation = opts_.generation ? opts_.generation() : 0;
  auto [snap, err] = opts_.refresh ? opts_.refresh(ctx) : appconfig::RefreshOutcome{current(), {}};
  {
    std::lock_guard lock(mu_);
    lastRefresh_ = base::Time::FromSys(opts_.clock->Now());
  }
  if (err) {
    if (opts_.refreshFailed) opts_.refreshFailed(err);
    if (opts_.log) opts_.log("app config refresh failed: " + err.Text());
  } else {
    applyFetched(snap, generation);
  }
  return appConfigOutput(snap, err);
}

void AppConfigView::applyFetched(const appconfig::Snapshot& snap, uint64_t generation) {
  if (opts_.applySessionConfig && (opts_.generation ? opts_.generation() : 0) == generation) {
    opts_.applySessionConfig(snap, generation);
  }
  if (opts_.log) {
    auto parses = [](const std::string& v) { return appconfig::ParseVersion(v) ? "true" : "false"; };
    opts_.log(fmt::format("version policy source={} decision={} current_parse={} latest_parse={} min_parse={}",
                          policySource(snap.Update.Source), snap.Update.Kind, parses(snap.Update.CurrentVersion),
                          parses(snap.Update.LatestVersion), parses(snap.Update.MinSupportedVersion)));
  }
  if (opts_.applyFlags) opts_.applyFlags(snap.Flags);
}

ForegroundOutput AppConfigView::Foreground(const base::Context& ctx) {
  ForegroundOutput out;
  if (opts_.track) opts_.track("app_open", json::Value{{"cold", false}});
  bool recent = false;
  {
    std::lock_guard lock(mu_);
    recent = !lastRefresh_.IsZero() &&
             base::Time::FromSys(opts_.clock->Now()).Sub(lastRefresh_) < kForegroundRefreshAge;
  }
  out.AppConfig = recent ? appConfigOutput(current(), {}) : Refresh(ctx);
  if (auto unread = opts_.unreadCount ? opts_.unreadCount(ctx) : std::nullopt) {
    out.UnreadCount = *unread;
    out.UnreadKnown = true;
  }
  if (opts_.foregroundRouting) opts_.foregroundRouting(ctx);
  if (opts_.sessionState) out.Session = opts_.sessionState();
  if (opts_.checkoutStatus) out.Checkout = opts_.checkoutStatus();
  return out;
}

ipc::SetKeepConnectedParams AppConfigView::KeepConnectedParams(bool enabled) const {
  ipc::SetKeepConnectedParams p;
  p.enabled = enabled;
  const auto snap = opts_.current ? opts_.current() : std::nullopt;
  p.wake_refresh_enabled = snap ? snap->Flags.WakeRefreshEnabled : true;
  return p;
}

base::Error AppConfigView::ConnectionBlocked() const {
  const auto snap = opts_.current ? opts_.current() : std::nullopt;
  if (!snap) return {};
  const appconfig::Snapshot& cfg = *snap;
  if (cfg.Update.Kind == appconfig::kUpdateForced) {
    AppError e;
    e.Kind = "forced_update";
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

}  // namespace tavro::desktop
