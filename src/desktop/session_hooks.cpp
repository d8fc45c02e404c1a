// The session coordinator's hooks: what every concern forgets or refreshes
// when the session changes.
#include "apirecords/errors.h"
#include "appconfig/flags.h"
#include "appconfig/manager.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/session_hooks.h"
#include "desktop/account/account.h"
#include "desktop/app.h"
#include "desktop/stores/active_connection_store.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/recent_servers.h"
#include "desktop/connect/connection_runs.h"
#include "traffic/merger.h"
#include "version/version.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/commerce/commerce.h"
#include "desktop/engagement/funnels.h"
#include "desktop/servers/server_list.h"

namespace tavro::desktop {

// Tells whether a failure rules out automatic recovery. The mapped kind is tested first and the
// raw status second, so a 401 or 403 counts even when it maps to a kind that is not in the list.
bool prohibitedRecoveryError(const base::Error& err) {
  if (!err) return false;
  const AppError e = mapError(err);
  for (const char* kind : {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required",
                           "device_limit_exceeded"}) {
    if (e.Kind == kind) return true;
  }
  const apirecords::APIError* a = base::As<apirecords::APIError>(err);
  return a && (a->StatusCode == 401 || a->StatusCode == 403);
}

DisconnectReason policyDisconnectReason(const base::Error& err) {
  // A 401 is tested first, so it reads as an expired session even if its mapped kind is
  // "traffic_exceeded". A 403 of another kind falls through to kOther.
  if (const apirecords::APIError* a = base::As<apirecords::APIError>(err); a && a->StatusCode == 401) {
    return DisconnectReason::kSessionExpired;
  }
  if (mapError(err).Kind == "traffic_exceeded") return DisconnectReason::kQuotaExceeded;
  return DisconnectReason::kOther;
}

base::Error App::authed(const base::Context& ctx, const auth::EndpointClass& scope,
                        const std::function<base::Error(const base::Context&)>& call) {
  return account_->Authed(ctx, scope, call);
}

void App::setTrafficAccount(const std::string& accountID) {
  // The exceeded mark is lowered only when SetAccount returns true; otherwise it stays as it was.
  if (traffic_->SetAccount(accountID)) runs_->SetTrafficExceeded(false);
}

// The disconnect is marked as the user's and recovery is cancelled before the tunnel stops, so
// that a pending recovery does not work against the stop. A failed stop does not skip the release
// of the network block; both errors are joined.
base::Error App::stopBeforeSessionReset(const base::Context& ctx) {
  ladderEndIntent("session_reset");
  runs_->SetUserDisconnected(true);
  cancelDesktopRecovery();
  const base::Error stopErr = tunnelStop_->Stop(ctx, StopTrigger::kSessionReset, account_->TakeSessionEndReason()).err;
  // The release drops the caller's cancellation and gets 3 seconds of its own, so it is still
  // tried when ctx was cancelled during the stop.
  auto [releaseCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(3), *clock_);
  base::ScopedCancel done(cancel);
  const base::Error releaseErr = runs_->ReleaseNetworkBlock(releaseCtx);
  return base::JoinErrors({stopErr, releaseErr});
}

// Clears what belongs to the account. With logout true, the recovery cancel, the keep-connected
// update and the tunnel stop are all skipped here. A failing step does not end the method, so the
// remaining state is still cleared.
void App::clearSessionState(const base::Context& ctx, bool logout) {
  commerce_->clearCheckoutForAccountChange();
  commerce_->clearCryptoCheckoutForAccountChange();
  if (reporting_) reporting_->ClearIdentity();
  clearDiagnosticsSession();
  if (base::Error e = ClearRecentServers(ctx)) writeDiagnosticLog("recent servers clear failed: " + e.Text());
  recent_->ForgetAccount();
  keepConnected_->SetFreeUser(false);
  if (!logout) {
    // Done after SetFreeUser(false), so the parameters sent next are computed from the reset
    // state.
    cancelDesktopRecovery();
    (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(sameTunnelRecoveryRequired()));
  }
  commerce_->removeProfileCache();
  if (!logout) (void)stopBeforeSessionReset(ctx);
  connection_->ClearOrphanCandidate();
  servers_->Clear();
  traffic_->Reset();
  runs_->SetTrafficExceeded(false);
  writeDiagnosticLog("session cleared");
}

void App::onSessionEstablished(const base::Context& ctx, const auth::Session& session) {
  setTrafficAccount(session.UserID);
  commerce_->clearCryptoCheckoutForAccountChange();
  if (reporting_) reporting_->ClearIdentity();
  clearDiagnosticsSession();
  recent_->SwitchAccount(true, session.UserID);
  keepConnected_->SetFreeUser(false);
  commerce_->removeProfileCache();
  servers_->Clear();
  // Must stay last: the clearing above would otherwise wipe the list this fetches. Without a
  // session it passes 0, and the refresh returns at once.
  refreshSessionData(ctx, session_ ? session_->Generation() : 0);
}

// Unlike a newly established session, a restored one keeps the server list, its disk copy and the
// profile cache, and starts no refresh.
void App::onSessionRestored(const auth::Session& session) {
  commerce_->restorePendingCheckout(session);
  if (appConfig_) reporting_->ApplyConfig(appConfig_->Current());
  if (session.IsLoggedIn) {
    recent_->SwitchAccount(false, session.UserID);
    setTrafficAccount(session.UserID);
  }
}

void App::onGuestIdentityChanged(const std::string& previousGuestID, const auth::Session& session) {
  markGuestDisconnectsForReplacement();
  if (reporting_) reporting_->ClearIdentity();
  clearDiagnosticsSession();
  // Passes both ids, where the other hooks pass only the new one to SwitchAccount.
  recent_->ReplaceAccount(previousGuestID, session.UserID);
  keepConnected_->SetFreeUser(false);
  commerce_->removeProfileCache();
  servers_->Clear();
  // Reset comes before setTrafficAccount, so the new id is set on the cleared state.
  traffic_->Reset();
  setTrafficAccount(session.UserID);
  commerce_->clearCheckoutForAccountChange();
  commerce_->clearCryptoCheckoutForAccountChange();
}

// The generation guards each stage: before the first request, between the two, and when the
// traffic state is applied. A session change midway, say from 4 to 5, ends the refresh or drops
// its result. A failed server list is logged and the traffic state is still fetched.
void App::refreshSessionData(const base::Context& ctx, uint64_t generation) {
  if (!session_ || generation != session_->Generation()) return;
  if (auto snap = fetchServerSnapshot(ctx, generation); !snap) {
    writeSupportLog("post-session grouped refresh failed: " + snap.error().Text());
  }
  if (generation != session_->Generation()) return;
  if (auto state = trafficService_.FetchTrafficState(ctx)) {
    session_->ApplyForGeneration(generation, [&] { traffic_->Apply(*state); });
  }
  // Reached even when both fetches failed, but not when a generation check above returned.
  funnels_->FlushFirstConnectAsync();
  funnels_->FlushPaywallAsync();
}

// Builds the whole list anew on each call, so a capability whose flag was turned off is gone from
// the next one sent.
void App::applyCapabilities(const appconfig::FeatureFlags& flags) {
  std::vector<std::string> caps = {"free_shared_nodes_v1", "auth_hardening_v1", "auto_select_v1",
                                   "shared_node_quality_v1", "shared_node_auto_connect_v1"};
  if (flags.ConnectionOwnershipEnabled) caps.push_back("connection_ownership_v1");
  // Needs both the flag and the product; case and outer spaces are ignored, so " Tavro" matches.
  if (flags.DedicatedNodesEnabled && base::EqualFold(base::TrimSpace(identity_.Product), "tavro")) {
    caps.push_back("dedicated_nodes_v1");
  }
  if (version::AppChannel() == "test") caps.push_back("wireguard_v1");
  apiClient_->SetCapabilities(caps);
}

}  // namespace tavro::desktop
