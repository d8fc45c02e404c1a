// App's side of the remote configuration view: its hooks, the page's three
// methods, and what new flags change in the daemon, the recovery and the
// server list.
#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/app_config_view.h"
#include "desktop/commerce/commerce.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/routing_updates.h"
#include "desktop/servers/server_list.h"
#include "routing/manager.h"
#include "routing/routing.h"

namespace tavro::desktop {

// Runs early in construct, before most of the members its hooks use exist. That works because the
// lambdas capture this and read the members when called, so nothing here may call a hook or copy a
// member that is built later; clock_ is already set.
void App::constructAppConfigView() {
  AppConfigViewOptions o;
  o.clock = clock_;
  // appConfig_ is built only with routing and sign-in, so until then the view gets nullopt instead
  // of a null dereference.
  o.current = [this]() -> std::optional<appconfig::Snapshot> {
    if (!appConfig_) return std::nullopt;
    return appConfig_->Current();
  };
  o.refresh = [this](const base::Context& ctx) { return appConfig_->Refresh(ctx); };
  o.generation = [this] { return currentGeneration(); };
  o.refreshFailed = [this](const base::Error& err) { logNetworkFailure(err); };
  o.log = [this](const std::string& line) { writeDiagnosticLog(line); };
  o.applySessionConfig = [this](const appconfig::Snapshot& snap, uint64_t generation) {
    applyDiagnosticsConfig(snap, generation);
    reporting_->ApplyConfig(snap);
  };
  // Capabilities are updated before the side effects run. At startup construct calls
  // applyCapabilities alone, so the daemon call below is not part of that step.
  o.applyFlags = [this](const appconfig::FeatureFlags& flags) {
    applyCapabilities(flags);
    applyFlagSideEffects(flags);
  };
  o.track = [this](const std::string& event, const json::Value& properties) { trackEvent(event, properties); };
  // nullopt means the count is unknown, either because nobody is logged in or because the fetch
  // failed; zero is a real answer. The number is the response's own UnreadCount, not a tally of
  // the fetched messages.
  o.unreadCount = [this](const base::Context& ctx) -> std::optional<int64_t> {
    if (!session_->Current().IsLoggedIn) return std::nullopt;
    apirecords::ClientMessagesPageResponse page;
    base::Error err = authed(ctx, auth::EndpointClass::kRead, [&](const base::Context& c) -> base::Error {
      auto r = engagementService_.FetchMessages(c, "", 20);
      if (!r) return r.error();
      page = std::move(*r);
      return {};
    });
    if (err) return std::nullopt;
    return page.UnreadCount;
  };
  o.foregroundRouting = [this](const base::Context& ctx) {
    if (preferencesStore_) routingUpdates_->ReportStored(ctx, "foreground");
  };
  o.sessionState = [this] { return sessionStateOutput(session_->State()); };
  // With no checkout the hook returns nullopt rather than an encoded empty value.
  o.checkoutStatus = [this]() -> std::optional<json::Value> {
    auto checkout = commerce_->currentCheckoutStatus();
    if (!checkout) return std::nullopt;
    return json::EncodeValue(*checkout);
  };
  configView_ = std::make_unique<AppConfigView>(std::move(o));
}

base::Result<AppConfigOutput> App::GetAppConfig(const base::Context& ctx) { return configView_->Get(ctx); }

AppConfigOutput App::RefreshAppConfig(const base::Context& ctx) { return configView_->Refresh(ctx); }

ForegroundOutput App::OnForeground(const base::Context& ctx) { return configView_->Foreground(ctx); }

ipc::SetKeepConnectedParams App::keepConnectedParams(bool enabled) { return configView_->KeepConnectedParams(enabled); }

base::Error App::connectionBlockedByConfig() { return configView_->ConnectionBlocked(); }

void App::applyFlagSideEffects(const appconfig::FeatureFlags& flags) {
  // Read once, so the daemon and the local recovery act on the same answer.
  const bool required = sameTunnelRecoveryRequired();
  {
    // The context is not tied to the caller's, and three seconds bound the daemon call. Its result
    // is dropped, so the steps below still run when the daemon fails to answer.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(3), *clock_);
    base::ScopedCancel done(cancel);
    (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(required));
  }
  if (!required) cancelDesktopRecovery();
  if (!flags.FreeSharedNodesEnabled) servers_->DropSharedSelection();
}

}  // namespace tavro::desktop
