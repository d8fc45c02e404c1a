// App's commerce methods: the page's calls delegate to the Commerce
// component, which App builds here with its hooks.
#include "appconfig/manager.h"
#include "base/files.h"
#include "desktop/app.h"
#include "desktop/traffic/traffic_quota.h"
#include "desktop/commerce/commerce.h"
#include "desktop/engagement/funnels.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/servers/server_list.h"

namespace tavro::desktop {

CommerceOptions App::commerceOptions() {
  CommerceOptions o;
  o.clock = clock_;
  o.dataDir = paths_.dataDir;
  o.currentSession = [this] { return session_ ? session_->Current() : auth::Session{}; };
  o.sessionState = [this] { return session_ ? session_->State() : auth::SessionState{}; };
  o.generation = [this] { return currentGeneration(); };
  o.applyForGeneration = [this](uint64_t g, const std::function<void()>& fn) {
    return session_ && session_->ApplyForGeneration(g, fn);
  };
  o.authed = [this](const base::Context& ctx, auth::EndpointClass scope,
                    const std::function<base::Error(const base::Context&)>& call) { return authed(ctx, scope, call); };
  o.adoptPaymentBoundEmail = [this](const base::Context& ctx, uint64_t g, const std::string& userID,
                                    const std::string& email) -> base::Result<bool> {
    if (!session_) return false;
    return session_->AdoptPaymentBoundEmail(ctx, g, userID, email);
  };
  o.wrapError = [](const base::Error& err) { return wrapError(err); };

  o.fetchProfile = [this](const base::Context& ctx) { return userService_.FetchProfile(ctx); };
  o.fetchProfileForCheckout = [this](const base::Context& ctx, const std::string& key) {
    return userService_.FetchProfileForCheckout(ctx, key);
  };
  o.ackWelcomeGift = [this](const base::Context& ctx, const std::string& id) {
    return userService_.AckWelcomeGift(ctx, id);
  };
  o.fetchPlans = [this](const base::Context& ctx, bool includeLifetime) {
    return purchaseService_.FetchPlansFor(ctx, includeLifetime);
  };
  o.createDirectSession = [this](const base::Context& ctx, const std::string& key, const std::string& planID,
                                 const std::string& variant) {
    return purchaseService_.CreateDirectSession(ctx, key, planID, variant);
  };
  o.createPortalSession = [this](const base::Context& ctx) { return purchaseService_.CreatePortalSession(ctx); };
  o.fetchTrafficState = [this](const base::Context& ctx) { return trafficService_.FetchTrafficState(ctx); };
  o.fetchGroupedServers = [this](const base::Context& ctx) { return serverService_.FetchGroupedServers(ctx); };

  o.refreshTraffic = [this](const base::Context& ctx, const CheckoutRefresh* refresh) {
    return trafficQuota_->Refresh(ctx, refresh);
  };
  o.refreshServers = [this](const base::Context& ctx, const CheckoutRefresh* refresh) -> base::Error {
    auto snap = serverSnapshotForRefresh(ctx, true, refresh);
    return snap ? base::Error() : snap.error();
  };
  o.storeServerSnapshot = [this](const apirecords::GroupedServersResponse& list) {
    (void)servers_->StoreAnswer(list);
  };
  o.mergeTraffic = [this](const apirecords::TrafficState& s) {
    return trafficQuota_->Output(false, trafficQuota_->ApplyRefreshed(s));
  };
  o.setMembership = [this](const std::string& membership) {
    if (reporting_) reporting_->UpdateMembership(membership);
  };
  o.setFreeUser = [this](bool freeUser) { setRecoveryFreeUser(freeUser); };
  o.flags = [this] { return appConfig_ ? appConfig_->Current().Flags : appconfig::FeatureFlags{}; };
  o.openURL = [this](const std::string& url) { return openURL_ ? openURL_(url) : openExternalURL(url); };
  o.apiHosts = [this] { return controlPlaneHosts(); };
  o.paywallTrigger = [this] { return funnels_ ? funnels_->PaywallTrigger() : std::string(); };
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  return o;
}

void App::constructCommerce() { commerce_ = std::make_unique<Commerce>(commerceOptions()); }

base::Result<UserProfileOutput> App::GetUserProfile(const base::Context& ctx) { return commerce_->GetUserProfile(ctx); }
base::Result<UserProfileOutput> App::GetCachedUserProfile(const base::Context& ctx) {
  return commerce_->GetCachedUserProfile(ctx);
}
base::Error App::AckWelcomeGift(const base::Context& ctx, const std::string& campaignID) {
  return commerce_->AckWelcomeGift(ctx, campaignID);
}
base::Result<UserProfileOutput> App::RefreshEntitlements(const base::Context& ctx) {
  return commerce_->RefreshEntitlements(ctx);
}
base::Result<std::vector<SubscriptionPlanOutput>> App::GetSubscriptionPlans(const base::Context& ctx) {
  return commerce_->GetSubscriptionPlans(ctx);
}
base::Result<std::vector<SubscriptionPlanOutput>> App::RetrySubscriptionPlans(const base::Context& ctx) {
  return commerce_->RetrySubscriptionPlans(ctx);
}
base::Result<StripeCheckoutOutput> App::StartDirectCheckout(const base::Context& ctx, const std::string& planID,
                                                            const std::string& variant) {
  return commerce_->StartDirectCheckout(ctx, planID, variant);
}
base::Result<CheckoutStatusOutput> App::GetCheckoutStatus(const base::Context& ctx) {
  return commerce_->GetCheckoutStatus(ctx);
}
base::Result<CheckoutStatusOutput> App::AwaitCheckoutConfirmation(const base::Context& ctx) {
  return commerce_->AwaitCheckoutConfirmation(ctx);
}
base::Result<CheckoutStatusOutput> App::AwaitCheckoutAttemptConfirmation(const base::Context& ctx, uint64_t attempt) {
  return commerce_->AwaitCheckoutAttemptConfirmation(ctx, attempt);
}
base::Error App::DismissCheckout(const base::Context& ctx) { return commerce_->DismissCheckout(ctx); }
base::Error App::DismissCheckoutAttempt(const base::Context& ctx, uint64_t attempt) {
  return commerce_->DismissCheckoutAttempt(ctx, attempt);
}
base::Result<std::optional<CheckoutEntitlementsOutput>> App::CheckCheckoutEntitlements(const base::Context& ctx,
                                                                                      uint64_t attempt) {
  return commerce_->CheckCheckoutEntitlements(ctx, attempt);
}
base::Result<StripePortalOutput> App::OpenCustomerPortal(const base::Context& ctx) {
  return commerce_->OpenCustomerPortal(ctx);
}
base::Result<CryptoCheckoutOutput> App::StartCryptoCheckout(const base::Context& ctx, const std::string& planID,
                                                            const std::string& variant) {
  return commerce_->StartCryptoCheckout(ctx, planID, variant);
}
base::Result<CryptoCheckoutStatusOutput> App::RefreshCryptoCheckout(const base::Context& ctx) {
  return commerce_->RefreshCryptoCheckout(ctx);
}
base::Error App::DismissCryptoCheckout(const base::Context& ctx) { return commerce_->DismissCryptoCheckout(ctx); }

bool App::checkoutRefreshCurrent(const CheckoutRefresh* refresh) { return commerce_->checkoutRefreshCurrent(refresh); }
base::Error App::readForRefresh(const base::Context& ctx, const CheckoutRefresh* refresh,
                                const std::function<base::Error(const base::Context&)>& fetch) {
  return commerce_->readForRefresh(ctx, refresh, fetch);
}
bool App::applyForRefresh(uint64_t generation, const CheckoutRefresh* refresh, const std::function<void()>& update) {
  return commerce_->applyForRefresh(generation, refresh, update);
}

}  // namespace tavro::desktop
