// Account: the session every service call runs under. It owns the
// session-aware call (a call under a valid session, repaired and rerun at
// most once), the session a scope needs, the reason of the next stop that a
// session reset makes, and the page's sign-in operations (restore, guest,
// e-mail code, password).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "auth/login_manager.h"
#include "auth/session_coordinator.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/records_account.h"
#include "desktop/report_rules.h"
#include "logging/journal.h"

namespace tavro::desktop {

// One call to the service; its error is the raw one.
using ServiceCall = std::function<base::Error(const base::Context&)>;

struct AccountOptions {
  // The session coordinator; never null.
  auth::SessionCoordinator* session = nullptr;
  // Whether a token is stored; absent: none is.
  std::function<bool()> hasToken;
  // Every failure of a session or a call, for the network log.
  std::function<void(const base::Error&)> logNetworkFailure;
  // The journal's door.
  std::function<void(const logging::Record&)> recordDiagnostic;
  // Stops the tunnel for an error the service's policy forbids recovering
  // from, with the stop's reason.
  std::function<void(const base::Context&, DisconnectReason)> policyStop;

  // The e-mail code requests; never null.
  auth::LoginManager* login = nullptr;
  // A sign-in's outcome for analytics: event ("register_result",
  // "login_result"), method ("guest", "email") and the error, if any.
  std::function<void(const std::string& event, const std::string& method, const base::Error& err)> authResult;
  // A restored session, for the concerns that follow it.
  std::function<void(const auth::Session&)> restored;
  // Whether a tunnel is up; a code sign-in then stops it once signed in.
  std::function<bool(const base::Context&)> tunnelActive;
  // Stops the tunnel of the account a code sign-in switched away from.
  std::function<base::Error(const base::Context&)> stopForAccountSwitch;
  // The diagnostic log.
  std::function<void(const std::string& line)> log;
  // The service's password change.
  std::function<base::Error(const base::Context&, const std::string& password)> updatePassword;
};

class Account {
 public:
  explicit Account(AccountOptions options);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The session of the scope: the current one for "auth" calls, else a valid
  // one, restored or repaired as needed.
  base::Result<auth::Session> SessionFor(const base::Context& ctx, const auth::EndpointClass& scope);
  // Runs call under a valid session of the scope, repairing it and rerunning
  // at most once; raw errors (callers wrapError). A policy error stops the
  // tunnel; an expired e-mail session makes the reset's stop
  // "session_expired".
  base::Error Authed(const base::Context& ctx, const auth::EndpointClass& scope, const ServiceCall& call);

  // The page's operations; errors are AppErrors.
  base::Result<SessionOutput> RestoreSession(const base::Context& ctx);
  // A valid session, a guest registered when there is none.
  base::Result<SessionOutput> EnsureSession(const base::Context& ctx);
  base::Result<SessionOutput> ContinueAsGuest(const base::Context& ctx);
  base::Result<SessionOutput> RetrySessionRepair(const base::Context& ctx);
  SessionStateOutput SessionState() const;
  bool TakeGuestIdentityNotice();
  base::Result<OTPCodeOutput> RequestLoginCode(const base::Context& ctx, const std::string& email);
  base::Result<OTPCodeOutput> ResendLoginCode(const base::Context& ctx, const std::string& email);
  base::Result<SessionOutput> VerifyLoginCode(const base::Context& ctx, const std::string& email,
                                              const std::string& code);
  // A password is taken as typed; one of nothing but blanks is refused.
  base::Error ChangePassword(const base::Context& ctx, const std::string& password);

  // The reason of the next session-reset stop; none: "user".
  void SetSessionEndReason(std::optional<DisconnectReason> reason);
  // The reason set, once: the next take answers "user" again.
  DisconnectReason TakeSessionEndReason();

 private:
  void recordPolicyStop(const base::Error& err);
  void reportAuth(const std::string& event, const std::string& method, const base::Error& err);

  AccountOptions o_;
  std::mutex endMu_;  // a leaf, held for one copy or edit
  std::optional<DisconnectReason> endReason_;
};

}  // namespace tavro::desktop
