// The page's account methods: the sign-in operations are the account's; log-out
// and deletion (which first bring the tunnel down) are the account exit's.
#include "desktop/records_account.h"

#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "appconfig/manager.h"
#include "desktop/account/account.h"
#include "desktop/account/account_exit.h"
#include "desktop/app.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/app_info.h"
#include "desktop/attempt_evidence.h"

namespace tavro::desktop {

AppError logoutDisconnectFailedError() {
  AppError e;
  e.Kind = "logout_disconnect_failed";
  e.Message = "断开失败，请重试";
  e.Retryable = true;
  return e;
}

base::Result<SessionOutput> App::RestoreSession(const base::Context& ctx) { return account_->RestoreSession(ctx); }

base::Result<SessionOutput> App::EnsureSession(const base::Context& ctx) { return account_->EnsureSession(ctx); }

base::Result<SessionOutput> App::RegisterGuest(const base::Context& ctx) { return account_->EnsureSession(ctx); }

base::Result<SessionOutput> App::ContinueAsGuest(const base::Context& ctx) { return account_->ContinueAsGuest(ctx); }

base::Result<SessionOutput> App::RetrySessionRepair(const base::Context& ctx) {
  return account_->RetrySessionRepair(ctx);
}

SessionStateOutput App::GetSessionState(const base::Context&) { return account_->SessionState(); }

bool App::TakeGuestIdentityNotice(const base::Context&) { return account_->TakeGuestIdentityNotice(); }

base::Result<OTPCodeOutput> App::RequestLoginCode(const base::Context& ctx, const std::string& email) {
  return account_->RequestLoginCode(ctx, email);
}

base::Result<OTPCodeOutput> App::ResendLoginCode(const base::Context& ctx, const std::string& email) {
  return account_->ResendLoginCode(ctx, email);
}

base::Result<SessionOutput> App::VerifyLoginCode(const base::Context& ctx, const std::string& email,
                                                 const std::string& code) {
  return account_->VerifyLoginCode(ctx, email, code);
}

base::Error App::ChangePassword(const base::Context& ctx, const std::string& password) {
  return account_->ChangePassword(ctx, password);
}

void App::constructAccountExit() {
  AccountExitOptions o;
  o.clock = clock_;
  o.currentSession = [this] { return session_->Current(); };
  o.logoutAfterTunnelStopped = [this](const base::Context& ctx) { return session_->LogoutAfterTunnelStopped(ctx); };
  o.logout = [this](const base::Context& ctx) { return session_->Logout(ctx); };
  o.continueAsGuest = [this](const base::Context& ctx) { return session_->ContinueAsGuest(ctx); };
  o.cancelRuns = [this] { cancelConnectionRuns(); };
  o.holdRunLock = [this](const base::Context& ctx) {
    // Waits on the App's clock, so a fake clock drives the wait in tests.
    auto guard = runs_->Lock().PollLock(ctx, options_.logoutRunLockWait);
    if (!guard) return false;
    runs_->Hold(std::move(*guard));
    return true;
  };
  o.releaseRunLock = [this] { runs_->ReleaseHeld(); };
  o.keepConnectedOff = [this](const base::Context& ctx) {
    (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(false));
  };
  o.stopTunnel = [this](const base::Context& ctx) {
    return tunnelStop_->Stop(ctx, StopTrigger::kSessionReset, DisconnectReason::kUser).err;
  };
  o.releaseNetworkBlock = [this](const base::Context& ctx) { return runs_->ReleaseNetworkBlock(ctx); };
  o.cleanupSettled = [this](const base::Context& ctx, base::Duration budget) {
    return tunnelAttempts_->CleanupSettled(ctx, budget);
  };
  o.daemonStatus = [this](const base::Context& ctx) { return ipcClient_->GetStatus(ctx); };
  o.stopBeforeSessionReset = [this](const base::Context& ctx) { return stopBeforeSessionReset(ctx); };
  o.deleteAccount = [this](const base::Context& ctx) {
    return authed(ctx, auth::EndpointClass::kWrite,
                  [this](const base::Context& c) { return userService_.DeleteAccount(c); });
  };
  o.fetchProfile = [this](const base::Context& ctx) {
    auto profile = userService_.FetchProfile(ctx);
    return profile ? base::Error() : profile.error();
  };
  o.clearLastEmail = [this] { return sessionStore_->ClearLastEmail(); };
  o.authResult = [this](const std::string& event, const std::string& method, const base::Error& err) {
    reportingAuthResult(event, method, err);
  };
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  o.journal = [this](const logging::Record& rec) { recordDiagnostic(rec); };
  accountExit_ = std::make_unique<AccountExit>(std::move(o));
}

base::Result<SessionOutput> App::Logout(const base::Context& ctx) { return accountExit_->Logout(ctx); }

base::Result<SessionOutput> App::DeleteAccount(const base::Context& ctx) { return accountExit_->DeleteAccount(ctx); }

}  // namespace tavro::desktop
