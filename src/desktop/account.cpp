// Account methods: restore, guest, e-mail login, logout, deletion, password.
#include "desktop/records_account.h"

#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/app_info.h"

namespace tavro::desktop {

SessionOutput sessionOutput(const auth::Session& s) {
  SessionOutput o;
  o.IsLoggedIn = s.IsLoggedIn;
  o.IsGuest = s.IsGuest;
  o.UserID = s.UserID;
  o.UserEmail = s.UserEmail;
  o.DeviceID = s.DeviceID;
  o.ServerDeviceID = s.ServerDeviceID;
  o.MergeStatus = s.MergeStatus;
  o.HasEmail = s.HasVerifiedEmail();
  return o;
}

SessionStateOutput sessionStateOutput(const auth::SessionState& s) {
  SessionStateOutput o;
  o.Phase = std::string(base::ToWire(s.phase));
  o.Session = sessionOutput(s.session);
  o.Generation = s.generation;
  o.Failures = s.failures;
  o.NextRetryAt = formatTime(s.nextRetryAt);
  o.LastError = s.lastError;
  o.LoginReason = std::string(base::ToWire(s.loginReason));
  o.LastEmail = s.lastEmail;
  return o;
}

OTPCodeOutput otpCodeOutput(const api::OTPCodeResponse& r) {
  return OTPCodeOutput{r.Message, r.ResendAfter, r.ExpiresAt, r.DeliveryTarget};
}

AppError logoutDisconnectFailedError() {
  AppError e;
  e.Kind = "logout_disconnect_failed";
  e.Message = "断开失败，请重试";
  e.Retryable = true;
  return e;
}

namespace {

base::Result<SessionOutput> sessionResult(const base::Result<auth::Session>& r) {
  if (!r) return base::Fail(wrapError(r.error()));
  return sessionOutput(*r);
}

}  // namespace

base::Result<SessionOutput> App::RestoreSession(const base::Context& ctx) {
  auto s = session_->Restore(ctx);
  if (!s) return base::Fail(wrapError(s.error()));
  restorePendingCheckout(*s);
  if (appConfig_) applyReportingConfig(appConfig_->Current());
  if (s->IsLoggedIn) {
    switchRecentAccount(false, *s);
    setTrafficAccount(s->UserID);
  }
  return sessionOutput(*s);
}

base::Result<SessionOutput> App::EnsureSession(const base::Context& ctx) {
  const bool before = session_->Current().IsLoggedIn;
  auto s = session_->EnsureSession(ctx);
  if (!before && (!s || s->IsGuest)) reportingAuthResult("register_result", "guest", s ? base::Error() : s.error());
  return sessionResult(s);
}

base::Result<SessionOutput> App::RegisterGuest(const base::Context& ctx) { return EnsureSession(ctx); }

base::Result<SessionOutput> App::ContinueAsGuest(const base::Context& ctx) {
  auto s = session_->ContinueAsGuest(ctx);
  reportingAuthResult("register_result", "guest", s ? base::Error() : s.error());
  return sessionResult(s);
}

base::Result<SessionOutput> App::RetrySessionRepair(const base::Context& ctx) {
  return sessionResult(session_->RetryNow(ctx));
}

SessionStateOutput App::GetSessionState(const base::Context&) { return sessionStateOutput(session_->State()); }

bool App::TakeGuestIdentityNotice(const base::Context&) { return session_->TakeGuestIdentityNotice(); }

base::Result<OTPCodeOutput> App::RequestLoginCode(const base::Context& ctx, const std::string& email) {
  auto r = loginManager_->RequestCode(ctx, email);
  if (!r) return base::Fail(wrapError(r.error()));
  return otpCodeOutput(*r);
}

base::Result<OTPCodeOutput> App::ResendLoginCode(const base::Context& ctx, const std::string& email) {
  auto r = loginManager_->ResendCode(ctx, email);
  if (!r) return base::Fail(wrapError(r.error()));
  return otpCodeOutput(*r);
}

base::Result<SessionOutput> App::VerifyLoginCode(const base::Context& ctx, const std::string& email,
                                                 const std::string& code) {
  const bool tunnelActive = isTunnelActive(ctx);
  auto s = session_->Login(ctx, email, code);
  reportingAuthResult("login_result", "email", s ? base::Error() : s.error());
  if (!s) return base::Fail(wrapError(s.error()));
  if (tunnelActive) {
    auto [out, err] = stopTunnel(ctx, "account-switch", DisconnectReason::kUser);
    (void)out;
    if (err) writeDiagnosticLog("account switch stop tunnel failed: " + err.Text());
  }
  return sessionOutput(*s);
}

bool App::lockConnectionRunForLogout(const base::Context& ctx) {
  // Waits on the App's clock, so a fake clock drives the wait in tests.
  auto guard = connectRunLock().PollLock(ctx, options_.logoutRunLockWait);
  if (!guard) return false;
  std::lock_guard lock(connectRun_->heldMu);
  connectRun_->held = std::move(guard);
  return true;
}

base::Error App::stopTunnelForLogout(const base::Context& ctx) {
  auto [out, stopErr] = stopTunnel(ctx, "session-reset", DisconnectReason::kUser);
  (void)out;
  auto [releaseCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3), *clock_);
  base::ScopedCancel done(cancel);
  const base::Error releaseErr = releaseNetworkBlock(releaseCtx);
  if (stopErr && releaseErr) return base::WrapAll({stopErr, releaseErr}, stopErr.Text() + "\n" + releaseErr.Text());
  return stopErr ? stopErr : releaseErr;
}

bool App::logoutTunnelStopped(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(2), *clock_);
  base::ScopedCancel done(cancel);
  if (!serviceCleanupSettled(c, std::chrono::seconds(1))) return false;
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
    ~Unlock() { app->unlockConnectRun(); }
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
  if (del && base::Is(del, api::ErrStaleResponse)) {
    if (base::Is(del, api::staleCompletedError)) {
      recordDeleteStage("delete_superseded", start, {});
      done = true;
    } else if (auto profile = userService_.FetchProfile(ctx); !profile) {
      if (const api::APIError* a = base::As<api::APIError>(profile.error()); a && a->StatusCode == 404) {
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

base::Error App::ChangePassword(const base::Context& ctx, const std::string& password) {
  // A password is taken as typed; only one made of nothing but blanks is
  // refused, never trimmed into another password.
  if (base::TrimSpace(password).empty()) {
    AppError e;
    e.Kind = "validation";
    e.Message = "password must not be empty";
    return e.AsError();
  }
  return wrapError(authed(ctx, auth::EndpointClass::kWrite, [this, &password](const base::Context& c) {
    return userService_.UpdatePassword(c, password);
  }));
}

}  // namespace tavro::desktop
