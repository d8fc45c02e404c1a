// The one owner of the account session in the running client: the in-memory
// session, its phase as the interface shows it, and the session generation
// that makes replies requested under an older session harmless.
//
// Lock order: renewMu_, then lifecycleMu_, then mu_. mu_ is held only for
// short reads and writes of fields, never across storage, network, hooks or
// waiting. lifecycleMu_ is held across the work that changes the session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "auth/login_manager.h"
#include "auth/session_store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/seams.h"
#include "base/time.h"
#include "base/wire_enum.h"

namespace tavro::auth {

enum class SessionPhase { kReady, kLoginRequired, kRebuilding, kError };
inline constexpr base::WireName<SessionPhase> kSessionPhaseNames[] = {
    {SessionPhase::kReady, "ready"},
    {SessionPhase::kLoginRequired, "login_required"},
    {SessionPhase::kRebuilding, "rebuilding"},
    {SessionPhase::kError, "error"},
};
constexpr auto WireNames(SessionPhase) {
  return std::span(kSessionPhaseNames);
}

// Why the user has to sign in; kNone (written as nothing) when there is no reason.
enum class LoginReason { kNone, kEmailLoginRequired, kSessionExpired, kPaymentEmailElsewhere };
inline constexpr base::WireName<LoginReason> kLoginReasonNames[] = {
    {LoginReason::kNone, ""},
    {LoginReason::kEmailLoginRequired, "email_login_required"},
    {LoginReason::kSessionExpired, "session_expired"},
    {LoginReason::kPaymentEmailElsewhere, "payment_email_confirmed_elsewhere"},
};
constexpr auto WireNames(LoginReason) {
  return std::span(kLoginReasonNames);
}

enum class AuthAction { kNone, kStale, kLoginRequired, kDiagnose, kRebuilt, kRebuildFailed };
inline constexpr base::WireName<AuthAction> kAuthActionNames[] = {
    {AuthAction::kNone, "none"},
    {AuthAction::kStale, "stale"},
    {AuthAction::kLoginRequired, "login_required"},
    {AuthAction::kDiagnose, "diagnose"},
    {AuthAction::kRebuilt, "rebuilt"},
    {AuthAction::kRebuildFailed, "rebuild_failed"},
};
constexpr auto WireNames(AuthAction) {
  return std::span(kAuthActionNames);
}

// The scope of a failed call as its caller names it; only kAuth is told apart.
enum class EndpointClass { kAuth, kRead, kWrite };
inline constexpr base::WireName<EndpointClass> kEndpointClassNames[] = {
    {EndpointClass::kAuth, "auth"},
    {EndpointClass::kRead, "read"},
    {EndpointClass::kWrite, "write"},
};
constexpr auto WireNames(EndpointClass) {
  return std::span(kEndpointClassNames);
}

extern const base::Error ErrLoginRequired;
extern const base::Error ErrRebuildBackingOff;
extern const base::Error ErrRebuildNeedsManualRetry;

struct SessionState {
  SessionPhase phase = SessionPhase::kLoginRequired;
  Session session;
  uint64_t generation = 0;
  int failures = 0;
  base::Time nextRetryAt;
  std::string lastError;
  LoginReason loginReason = LoginReason::kNone;
  std::string lastEmail;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(F("phase", &SessionState::phase), F("session", &SessionState::session),
                           F("generation", &SessionState::generation), F("failures", &SessionState::failures),
                           F("nextRetryAt", &SessionState::nextRetryAt),
                           F("lastError", &SessionState::lastError, Omit::kEmpty),
                           F("loginReason", &SessionState::loginReason, Omit::kEmpty),
                           F("lastEmail", &SessionState::lastEmail, Omit::kEmpty));
  }
};

struct CoordinatorHooks {
  std::function<void(const base::Context&)> onCleared;
  std::function<void(const base::Context&)> onLogoutCleared;
  std::function<void(const base::Context&, const Session&)> onRebuilt;
  // Runs under the lifecycle lock: may read Current or State, nothing more.
  std::function<void(const std::string& previousGuestID, const Session&)> onGuestIdentityChanged;
  std::function<void(const base::Context&, uint64_t generation)> onGuestRebuilt;
  std::function<void(const std::string&)> diagnose;
};

struct SessionCoordinatorOptions {
  LoginManager login;
  SessionStore store;
  // Whether a token is stored; may be empty.
  std::function<bool()> hasToken;
  CoordinatorHooks hooks;
  std::reference_wrapper<base::Clock> clock = base::SystemClock();
  // The session generation this coordinator advances; null for one of its own.
  std::shared_ptr<base::GenerationSource> generation;
};

class SessionCoordinator {
 public:
  explicit SessionCoordinator(SessionCoordinatorOptions opts);
  SessionCoordinator(const SessionCoordinator&) = delete;
  SessionCoordinator& operator=(const SessionCoordinator&) = delete;

  uint64_t Generation() const { return generation_->Current(); }
  Session Current() const;
  SessionState State() const;
  bool TakeGuestIdentityNotice();
  // Callers waiting on the running guest registration.
  int Joiners() const;
  bool ApplyForGeneration(uint64_t generation, const std::function<void()>& fn);

  base::Result<Session> Restore(const base::Context& ctx);
  base::Result<Session> EnsureSession(const base::Context& ctx);
  base::Result<Session> Rebuild(const base::Context& ctx);
  base::Result<Session> RetryNow(const base::Context& ctx);
  base::Result<Session> ContinueAsGuest(const base::Context& ctx);
  base::Result<Session> Login(const base::Context& ctx, const std::string& email, const std::string& code);
  base::Result<Session> Logout(const base::Context& ctx);
  base::Result<Session> LogoutAfterTunnelStopped(const base::Context& ctx);
  // A logout with the caller's own clean-up hook (account deletion).
  base::Result<Session> LogoutWithHook(const base::Context& ctx, const std::function<void(const base::Context&)>& hook);
  base::Error Clear(const base::Context& ctx);
  base::Result<bool> AdoptPaymentBoundEmail(const base::Context& ctx, uint64_t generation, const std::string& userID,
                                            const std::string& email);

  AuthAction HandleAuthErrorForGeneration(const base::Context& ctx, const base::Error& err, EndpointClass cls,
                                          uint64_t generation);
  AuthAction HandleAuthError(const base::Context& ctx, const base::Error& err, EndpointClass cls);

 private:
  struct Completion;
  using Deferred = std::vector<std::function<void()>>;

  // A hook to run once no lock is held: appended to `later` when given
  // (the renewal path, which holds renewMu_), else run at once.
  static void runOrDefer(Deferred* later, std::function<void()> fn);

  base::Result<Session> rebuild(const base::Context& ctx, uint64_t expected, Deferred* later = nullptr);
  // The steps of rebuild, in order; the Locked ones run under mu_.
  struct RebuildFrame;
  RebuildFrame beginRebuildLocked(const base::Context& ctx, uint64_t expected);
  bool rebuildCurrentLocked(const RebuildFrame& f) const;
  base::Result<Session> registerGuest(const RebuildFrame& f);
  base::Error discardRebuildLocked(const RebuildFrame& f, const base::Error& childErr);
  base::Error failRebuildLocked(const base::Error& err);
  uint64_t adoptRebuildLocked(const Session& registered, bool identityChanged);
  base::Result<Session> join(const base::Context& ctx, const std::shared_ptr<Completion>& signal);
  void rememberGuestLocked();
  base::Error clearSession(const base::Context& ctx, const std::function<void(const base::Context&)>& hook,
                           Deferred* later = nullptr);
  base::Error clear(const base::Context& ctx, Deferred* later) { return clearSession(ctx, hooks_.onCleared, later); }
  base::Result<Session> logout(const base::Context& ctx, const std::function<void(const base::Context&)>& hook);
  base::Result<Session> restoreLocked(const base::Context& ctx);
  base::Error retryRestoreIfBlocked(const base::Context& ctx);
  bool isLoginRequired() const;
  void setPhase(SessionPhase phase, const std::string& lastError = "");
  void setPhaseLocked(SessionPhase phase);
  void setNextRetryLocked(std::optional<base::Duration> after);
  void cancelRunningLocked();
  void diag(const std::string& text) const;

  AuthAction renewEmailSession(const base::Context& ctx, bool paymentBound, Deferred* later);
  AuthAction repairWithoutToken(const base::Context& ctx, uint64_t generation);

  LoginManager login_;
  SessionStore store_;
  std::function<bool()> hasToken_;
  CoordinatorHooks hooks_;
  base::Clock& clock_;
  const std::shared_ptr<base::GenerationSource> generation_;

  std::mutex renewMu_;
  std::mutex lifecycleMu_;
  mutable std::mutex mu_;  // guards every field below
  Session session_;
  SessionPhase phase_ = SessionPhase::kLoginRequired;
  uint64_t phaseWrites_ = 0;  // counts phase changes, so a discarded registration knows whether another set one
  std::string previousGuestID_;
  bool guestIdentityNotice_ = false;
  bool loginRequired_ = false;
  LoginReason loginReason_ = LoginReason::kNone;
  std::optional<base::SteadyTime> lastRenewOK_;
  int failures_ = 0;
  base::Time nextRetryAt_;                           // for display
  std::optional<base::SteadyTime> nextRetrySteady_;  // for comparisons
  std::string lastError_;
  std::shared_ptr<Completion> inflight_;
  int joiners_ = 0;
  base::CancelFunc rebuildCancel_;
  // The stored session could not be read: no guest is registered over the
  // files until a restore succeeds, a login stores a session or a clear
  // removes them.
  bool restoreBlocked_ = false;
  base::Error restoreError_;
};

}  // namespace tavro::auth
