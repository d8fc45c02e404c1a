// The page's account methods: the sign-in operations are the account's; log-out
// and deletion first bring the tunnel down.
#include "desktop/records_account.h"

#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "appconfig/manager.h"
#include "desktop/account/account.h"
#include "desktop/app.h"
#include "desktop/connect/tunnel_attempts.h"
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

bool App::lockConnectionRunForLogout(const base::Context& ctx) {
  // Waits on the App's clock, so a fake clock drives the wait in tests.
  auto guard = runs_->Lock().PollLock(ctx, options_.logoutRunLockWait);
  if (!guard) return false;
  runs_->Hold(std::move(*guard));
  return true;
}

base::Error App::stopTunnelForLogout(const base::Context& ctx) {
  const base::Error stopErr = stopTunnelWith(ctx, "session-reset", DisconnectReason::kUser).err;
  auto [releaseCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3), *clock_);
  base::ScopedCancel done(cancel);
  const base::Error releaseErr = runs_->ReleaseNetworkBlock(releaseCtx);
  return base::JoinErrors({stopErr, releaseErr});
}

bool App::logoutTunnelStopped(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(2), *clock_);
  base::ScopedCancel done(cancel);
  if (!tunnelAttempts_->CleanupSettled(c, std::chrono::seconds(1))) return false;
  auto status = ipcClient_->GetStatus(c);
  if (!status || status->recovering) return false;
  const auto& attempt = status->attempt;
  if (attempt) {
    if (!AttemptEnded(*attempt)) return false;
    if (AttemptFailureOf(*attempt) == AttemptFailure::kCleanupFailed) return false;
  } else if (status->status != ipc::Status::kDisconnected && status->status != ipc::Status::kFailed) {
    return false;
  }
  return status->status == ipc::Status::kDisconnected || (status->status == ipc::Status::kFailed && attempt);
}

base::Result<SessionOutput> App::Logout(const base::Context& ctx) {
  cancelConnectionRuns();
  auto failed = [this]() -> base::Result<SessionOutput> {
    // The session stays: its output goes with the error the page shows.
    (void)sessionOutput(session_->Current());
    return base::Fail(logoutDisconnectFailedError().AsError());
  };
  if (!lockConnectionRunForLogout(ctx)) return failed();
  struct Unlock {
    App* app;
    ~Unlock() { app->runs_->ReleaseHeld(); }
  } unlock{this};

  const base::Context detached = base::WithoutCancel(ctx);
  {
    auto [c, cancel] = base::WithTimeout(detached, std::chrono::seconds(3), *clock_);
    base::ScopedCancel done(cancel);
    (void)ipcClient_->SetKeepConnected(c, keepConnectedParams(false));
  }
  bool warning = false;
  base::Error first = stopTunnelForLogout(detached);
  if (first || !logoutTunnelStopped(detached)) {
    warning = true;
    if (base::Error second = stopTunnelForLogout(detached)) {
      writeDiagnosticLog("logout tunnel cleanup failed: " + second.Text());
    }
    if (!logoutTunnelStopped(detached)) return failed();
  }
  // The tunnel is down: the clean-up of a log-out does not stop it again.
  auto s = session_->LogoutAfterTunnelStopped(ctx);
  if (!s) return base::Fail(wrapError(s.error()));
  SessionOutput out = sessionOutput(*s);
  out.DisconnectWarning = warning;
  return out;
}

void App::recordDeleteStage(const std::string& stage, base::SteadyTime start, const base::Error& err) {
  logging::Record r;
  r.Level = err ? "warn" : "info";
  r.Cat = "app";
  r.Event = "delete_stage";
  json::Value fields{{"stage", stage}, {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Since(start)).count()}};
  if (err) fields["error"] = err.Text();
  r.Fields = std::move(fields);
  recordDiagnostic(r);
}

base::Result<SessionOutput> App::DeleteAccount(const base::Context& ctx) {
  const auth::Session current = session_->Current();
  if (!current.IsLoggedIn || current.IsGuest) return sessionOutput(current);
  const base::SteadyTime start = clock_->Steady();

  base::Error stop = stopBeforeSessionReset(ctx);
  recordDeleteStage("stop_tunnel", start, stop);
  if (stop) return base::Fail(wrapError(stop));

  base::Error del = authed(ctx, auth::EndpointClass::kWrite,
                           [this](const base::Context& c) { return userService_.DeleteAccount(c); });
  recordDeleteStage("delete_request", start, del);
  bool done = !del;
  if (del && base::Is(del, apirecords::ErrStaleResponse)) {
    if (base::Is(del, apirecords::staleCompletedError)) {
      recordDeleteStage("delete_superseded", start, {});
      done = true;
    } else if (auto profile = userService_.FetchProfile(ctx); !profile) {
      if (const apirecords::APIError* a = base::As<apirecords::APIError>(profile.error()); a && a->StatusCode == 404) {
        recordDeleteStage("delete_verified_gone", start, {});
        done = true;
      }
    }
    if (done) {
      const auth::Session now = session_->Current();
      if (now.IsLoggedIn && now.UserID != current.UserID) {
        if (base::Error e = sessionStore_->ClearLastEmail()) {
          writeDiagnosticLog("clear last login email failed: " + e.Text());
        }
        return sessionOutput(now);
      }
    }
  }
  if (!done) return base::Fail(wrapError(del));

  if (base::Error e = sessionStore_->ClearLastEmail()) writeDiagnosticLog("clear last login email failed: " + e.Text());
  auto loggedOut = session_->Logout(ctx);
  recordDeleteStage("logout", start, loggedOut ? base::Error() : loggedOut.error());
  if (!loggedOut) return base::Fail(wrapError(loggedOut.error()));
  auto guest = session_->ContinueAsGuest(ctx);
  reportingAuthResult("register_result", "guest", guest ? base::Error() : guest.error());
  recordDeleteStage("register_guest", start, guest ? base::Error() : guest.error());
  if (!guest) {
    writeDiagnosticLog("guest registration after account deletion failed: " + guest.error().Text());
    return sessionOutput(*loggedOut);
  }
  return sessionOutput(*guest);
}

}  // namespace tavro::desktop
