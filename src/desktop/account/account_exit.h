// Leaving an account: the log-out (the tunnel is brought down first, and the
// session stays when it cannot be) and the account's deletion (tunnel
// stopped, the service's deletion confirmed, then a fresh guest session).
//
// No lock of its own: the log-out holds the connect-run lock (through the
// hooks) from the start of its stop until it returns.
#pragma once

#include <chrono>
#include <functional>

#include "auth/session_coordinator.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/records_account.h"
#include "ipc/records.h"
#include "logging/journal.h"

namespace tavro::desktop {

struct AccountExitOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The session: the current one, the log-out after the tunnel is down,
  // the plain log-out and the guest registration (the coordinator's).
  std::function<auth::Session()> currentSession;
  std::function<base::Result<auth::Session>(const base::Context&)> logoutAfterTunnelStopped;
  std::function<base::Result<auth::Session>(const base::Context&)> logout;
  std::function<base::Result<auth::Session>(const base::Context&)> continueAsGuest;
  // Ends the user's connect runs.
  std::function<void()> cancelRuns;
  // Takes the connect-run lock, waiting a while for a running connect to
  // give it up (false: it did not), and lets it go.
  std::function<bool(const base::Context&)> holdRunLock;
  std::function<void()> releaseRunLock;
  // Tells the daemon to stop keeping the tunnel up.
  std::function<void(const base::Context&)> keepConnectedOff;
  // The inner stop of a session reset, and the network block's release.
  std::function<base::Error(const base::Context&)> stopTunnel;
  std::function<base::Error(const base::Context&)> releaseNetworkBlock;
  // The daemon reached a settled idle state within the budget.
  std::function<bool(const base::Context&, base::Duration budget)> cleanupSettled;
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> daemonStatus;
  // The deletion's stop before the session is reset.
  std::function<base::Error(const base::Context&)> stopBeforeSessionReset;
  // The service's deletion of the account (under a valid session) and the
  // profile read that tells whether the account is gone; raw errors.
  std::function<base::Error(const base::Context&)> deleteAccount;
  std::function<base::Error(const base::Context&)> fetchProfile;
  // Forgets the e-mail of the last sign-in.
  std::function<base::Error()> clearLastEmail;
  // A sign-in's outcome for analytics.
  std::function<void(const std::string& event, const std::string& method, const base::Error& err)> authResult;
  std::function<void(const std::string& line)> diagnosticLog;
  std::function<void(const logging::Record&)> journal;
};

class AccountExit {
 public:
  static constexpr base::Duration kKeepConnectedTimeout = std::chrono::seconds(3);
  static constexpr base::Duration kReleaseTimeout = std::chrono::seconds(3);
  static constexpr base::Duration kStoppedCheckTimeout = std::chrono::seconds(2);
  static constexpr base::Duration kCleanupBudget = std::chrono::seconds(1);

  explicit AccountExit(AccountExitOptions options);
  AccountExit(const AccountExit&) = delete;
  AccountExit& operator=(const AccountExit&) = delete;

  // Fails with "logout_disconnect_failed" while the tunnel cannot be brought
  // down (two tries); the session then stays. Errors are AppErrors.
  base::Result<SessionOutput> Logout(const base::Context& ctx);
  // An e-mail account only (a guest's answer is its session). Errors are
  // AppErrors; each stage is journalled ("delete_stage").
  base::Result<SessionOutput> DeleteAccount(const base::Context& ctx);

 private:
  base::Error stopTunnel(const base::Context& ctx);
  bool tunnelStopped(const base::Context& ctx);
  // The deletion's answer settled: deleted, or superseded, or verified gone.
  bool deletionDone(const base::Context& ctx, const base::Error& del, base::SteadyTime start);
  base::Result<SessionOutput> afterDeletion(const base::Context& ctx, base::SteadyTime start);
  void clearLastEmail();
  void recordStage(const std::string& stage, base::SteadyTime start, const base::Error& err);
  void diagnosticLog(const std::string& line);
  auth::Session currentSession();
  base::Result<auth::Session> sessionCall(
      const std::function<base::Result<auth::Session>(const base::Context&)>& call, const base::Context& ctx);

  AccountExitOptions options_;
};

}  // namespace tavro::desktop
