/*
 * Ends an account's session in two ways, a log-out and an account deletion, working through the
 * hooks in options_ and keeping no state between calls. The log-out must see the tunnel proven
 * down before it touches the session, so it stops, checks, and if needed stops and checks once
 * more. The deletion runs in a fixed order: stop, service request, check of its answer, log-out,
 * guest registration. A failure up to the log-out ends it with an error, while a failed guest
 * registration does not.
 */
#include "desktop/account/account_exit.h"

#include "apirecords/errors.h"
#include "desktop/app_error.h"
#include "desktop/attempt_evidence.h"

namespace tavro::desktop {

AccountExit::AccountExit(AccountExitOptions options) : options_(std::move(options)) {
  // Later code dereferences the clock without a check, so a null one is replaced here.
  if (!options_.clock) options_.clock = &base::SystemClock();
}

void AccountExit::diagnosticLog(const std::string& line) {
  if (options_.diagnosticLog) options_.diagnosticLog(line);
}

auth::Session AccountExit::currentSession() {
  return options_.currentSession ? options_.currentSession() : auth::Session{};
}

// Turns an empty hook into an ordinary error; calling an empty std::function would throw.
base::Result<auth::Session> AccountExit::sessionCall(
    const std::function<base::Result<auth::Session>(const base::Context&)>& call, const base::Context& ctx) {
  if (!call) return base::Fail(base::Error::New("account exit: no session"));
  return call(ctx);
}

// ---- Log-out ----

base::Error AccountExit::stopTunnel(const base::Context& ctx) {
  const base::Error stopErr = options_.stopTunnel ? options_.stopTunnel(ctx) : base::Error();
  // The release runs even when the stop failed, under its own time limit, so neither step's
  // failure skips the other.
  auto [releaseCtx, cancel] = base::WithTimeout(ctx, kReleaseTimeout, *options_.clock);
  base::ScopedCancel done(cancel);
  const base::Error releaseErr =
      options_.releaseNetworkBlock ? options_.releaseNetworkBlock(releaseCtx) : base::Error();
  if (stopErr && releaseErr) return base::WrapAll({stopErr, releaseErr}, stopErr.Text() + "\n" + releaseErr.Text());
  return stopErr ? stopErr : releaseErr;
}

// Answers true only on positive proof: a missing hook, an unreadable status or a recovering daemon
// all count as not stopped. The settling wait and the status read share one two-second limit, of
// which settling is given a budget of one second.
bool AccountExit::tunnelStopped(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kStoppedCheckTimeout, *options_.clock);
  base::ScopedCancel done(cancel);
  if (!options_.cleanupSettled || !options_.cleanupSettled(c, kCleanupBudget)) return false;
  if (!options_.daemonStatus) return false;
  auto status = options_.daemonStatus(c);
  if (!status || status->recovering) return false;
  const auto& attempt = status->attempt;
  if (attempt) {
    if (!AttemptEnded(*attempt)) return false;
    if (AttemptFailureOf(*attempt) == AttemptFailure::kCleanupFailed) return false;
  } else if (status->status != ipc::Status::kDisconnected && status->status != ipc::Status::kFailed) {
    return false;
  }
  // A failed status counts as down only with an attempt that ended without a clean-up failure;
  // without an attempt, only disconnected does.
  return status->status == ipc::Status::kDisconnected || (status->status == ipc::Status::kFailed && attempt);
}

base::Result<SessionOutput> AccountExit::Logout(const base::Context& ctx) {
  // Runs are cancelled before the lock is asked for, since a running connect may be holding it.
  if (options_.cancelRuns) options_.cancelRuns();
  auto failed = [this]() -> base::Result<SessionOutput> {
    // The session stays: its output goes with the error the page shows.
    (void)sessionOutput(currentSession());
    return base::Fail(logoutDisconnectFailedError().AsError());
  };
  if (!options_.holdRunLock || !options_.holdRunLock(ctx)) return failed();
  // Declared only after the lock was taken, so the early return above releases nothing and every
  // later return does.
  struct Unlock {
    const std::function<void()>& release;
    ~Unlock() {
      if (release) release();
    }
  } unlock{options_.releaseRunLock};

  // A caller's cancellation must not interrupt the stop halfway, so the stop steps run detached
  // from it.
  const base::Context detached = base::WithoutCancel(ctx);
  if (options_.keepConnectedOff) {
    auto [c, cancel] = base::WithTimeout(detached, kKeepConnectedTimeout, *options_.clock);
    base::ScopedCancel done(cancel);
    options_.keepConnectedOff(c);
  }
  bool warning = false;
  base::Error first = stopTunnel(detached);
  if (first || !tunnelStopped(detached)) {
    warning = true;
    // The second stop's error is only logged; the check that follows decides whether the log-out
    // goes on.
    if (base::Error second = stopTunnel(detached)) diagnosticLog("logout tunnel cleanup failed: " + second.Text());
    if (!tunnelStopped(detached)) return failed();
  }
  // The tunnel is down: the clean-up of a log-out does not stop it again.
  auto s = sessionCall(options_.logoutAfterTunnelStopped, ctx);
  if (!s) return base::Fail(wrapError(s.error()));
  SessionOutput out = sessionOutput(*s);
  out.DisconnectWarning = warning;
  return out;
}

// ---- Deletion ----

void AccountExit::recordStage(const std::string& stage, base::SteadyTime start, const base::Error& err) {
  if (!options_.journal) return;
  logging::Record r;
  r.Level = err ? "warn" : "info";
  r.Cat = "app";
  r.Event = "delete_stage";
  json::Value fields{
      {"stage", stage},
      {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->Since(start)).count()}};
  if (err) fields["error"] = err.Text();
  r.Fields = std::move(fields);
  options_.journal(r);
}

void AccountExit::clearLastEmail() {
  if (!options_.clearLastEmail) return;
  if (base::Error e = options_.clearLastEmail()) diagnosticLog("clear last login email failed: " + e.Text());
}

// Only a stale response leaves room for doubt; any other error means not deleted. Unless the stale
// error says the deletion completed, the profile is read, and only a 404 proves the account gone.
// A successful read or another failure, such as a 500, leaves the deletion unconfirmed.
bool AccountExit::deletionDone(const base::Context& ctx, const base::Error& del, base::SteadyTime start) {
  if (!del) return true;
  if (!base::Is(del, apirecords::ErrStaleResponse)) return false;
  if (base::Is(del, apirecords::staleCompletedError)) {
    recordStage("delete_superseded", start, {});
    return true;
  }
  if (!options_.fetchProfile) return false;
  const base::Error profileErr = options_.fetchProfile(ctx);
  if (!profileErr) return false;
  const apirecords::APIError* a = base::As<apirecords::APIError>(profileErr);
  if (!a || a->StatusCode != 404) return false;
  recordStage("delete_verified_gone", start, {});
  return true;
}

base::Result<SessionOutput> AccountExit::afterDeletion(const base::Context& ctx, base::SteadyTime start) {
  clearLastEmail();
  auto loggedOut = sessionCall(options_.logout, ctx);
  recordStage("logout", start, loggedOut ? base::Error() : loggedOut.error());
  if (!loggedOut) return base::Fail(wrapError(loggedOut.error()));
  auto guest = sessionCall(options_.continueAsGuest, ctx);
  if (options_.authResult) options_.authResult("register_result", "guest", guest ? base::Error() : guest.error());
  recordStage("register_guest", start, guest ? base::Error() : guest.error());
  // The account is already gone here, so the caller gets the logged-out session instead of an
  // error.
  if (!guest) {
    diagnosticLog("guest registration after account deletion failed: " + guest.error().Text());
    return sessionOutput(*loggedOut);
  }
  return sessionOutput(*guest);
}

base::Result<SessionOutput> AccountExit::DeleteAccount(const base::Context& ctx) {
  const auth::Session current = currentSession();
  if (!current.IsLoggedIn || current.IsGuest) return sessionOutput(current);
  const base::SteadyTime start = options_.clock->Steady();

  base::Error stop = options_.stopBeforeSessionReset ? options_.stopBeforeSessionReset(ctx) : base::Error();
  recordStage("stop_tunnel", start, stop);
  // Nothing has been asked of the service yet, so a failed stop leaves the account undeleted.
  if (stop) return base::Fail(wrapError(stop));

  base::Error del =
      options_.deleteAccount ? options_.deleteAccount(ctx) : base::Error::New("account deletion unavailable");
  recordStage("delete_request", start, del);
  if (!deletionDone(ctx, del, start)) return base::Fail(wrapError(del));
  if (del) {
    // A deletion answered late: another account may have signed in since,
    // and then keeps its session.
    const auth::Session now = currentSession();
    if (now.IsLoggedIn && now.UserID != current.UserID) {
      clearLastEmail();
      return sessionOutput(now);
    }
  }
  return afterDeletion(ctx, start);
}

}  // namespace tavro::desktop
