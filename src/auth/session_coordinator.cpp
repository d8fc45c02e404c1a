/*
 * Holds the session in memory and decides when it is restored, registered, replaced or cleared.
 * mu_ guards the fields; lifecycleMu_ spans the slow store and service work and is taken first
 * where both are held. Work that runs without mu_ notes the generation and is dropped if it has
 * moved since. Concurrent callers of EnsureSession share one guest registration and wait on its
 * Completion. Login and clearSession advance the generation and cancel that registration before
 * they wait for lifecycleMu_, so they need not sit out a request whose result would be dropped.
 */
#include "auth/session_coordinator.h"

#include <array>

#include "base/strings.h"

namespace tavro::auth {

using base::Error;
using base::Result;

const Error ErrLoginRequired = Error::New("login required");
const Error ErrRebuildBackingOff = Error::New("session rebuild is backing off");
const Error ErrRebuildNeedsManualRetry = Error::New("session rebuild needs manual retry");

namespace {

// At the sixth counted failure rebuild stops registering until a call such as RetryNow resets
// failures_.
constexpr int kManualRetryThreshold = 6;

// Waits 1, 2, 5, 15 and 60 s for failures 1 to 5. The index is clamped to the table: 3 failures
// give index 2 and 5 s, 6 or more stay at 60 s.
base::Duration backoffFor(int failures) {
  static constexpr std::array<int, 5> kWaits{1, 2, 5, 15, 60};
  const int i = failures < 1 ? 0 : (failures > 5 ? 4 : failures - 1);
  return std::chrono::seconds(kWaits[i]);
}

}  // namespace

// Signalled once when a guest registration ends; joiners wait on it together
// with their own context.
struct SessionCoordinator::Completion {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void Signal() {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  }
  // True when signalled; false when ctx ended first.
  bool Wait(const base::Context& ctx) {
    // Registered before m is locked because the callback locks m too, which keeps a wake-up from
    // falling between a waiter's check and its sleep. lock is declared later, so m is free again
    // when reg is destroyed.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(m);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done || ctx.Done(); });
    // If the signal and the end of the context coincide, the signal wins and the joiner still gets
    // the outcome.
    return done;
  }
};

// A generation source passed in is shared with its other holders, whose advances then make work
// here stale too; without one a private source is made.
SessionCoordinator::SessionCoordinator(SessionCoordinatorOptions opts)
    : login_(std::move(opts.login)),
      store_(std::move(opts.store)),
      hasToken_(std::move(opts.hasToken)),
      hooks_(std::move(opts.hooks)),
      clock_(opts.clock.get()),
      generation_(opts.generation ? std::move(opts.generation) : std::make_shared<base::GenerationSource>()) {}

// With a null list fn runs at once, so such a caller must have released mu_ and lifecycleMu_
// first. renewEmailSession still holds renewMu_ and passes a list instead.
void SessionCoordinator::runOrDefer(Deferred* later, std::function<void()> fn) {
  if (later)
    later->push_back(std::move(fn));
  else
    fn();
}

void SessionCoordinator::diag(const std::string& text) const {
  if (hooks_.diagnose) hooks_.diagnose(text);
}

// phase_ must be written through here: the counter rises even when the phase stays the same, which
// is how a discarded registration learns whether someone else has set it since.
void SessionCoordinator::setPhaseLocked(SessionPhase phase) {
  phase_ = phase;
  ++phaseWrites_;
}

// An empty lastError leaves the earlier text in place.
void SessionCoordinator::setPhase(SessionPhase phase, const std::string& lastError) {
  std::lock_guard<std::mutex> lock(mu_);
  setPhaseLocked(phase);
  if (!lastError.empty()) lastError_ = lastError;
}

// The wall-clock time is for State and messages, while the steady time decides, so setting the
// system clock neither shortens nor stretches the wait. Both are set or cleared together.
void SessionCoordinator::setNextRetryLocked(std::optional<base::Duration> after) {
  if (!after) {
    nextRetryAt_ = base::Time();
    nextRetrySteady_.reset();
    return;
  }
  nextRetryAt_ = base::Time::FromSys(clock_.Now()).Add(*after);
  nextRetrySteady_ = clock_.Steady() + *after;
}

// Only asks the registration to stop. It settles itself later and clears inflight_ and
// rebuildCancel_.
void SessionCoordinator::cancelRunningLocked() {
  if (rebuildCancel_) rebuildCancel_();
}

bool SessionCoordinator::isLoginRequired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loginRequired_;
}

Session SessionCoordinator::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

SessionState SessionCoordinator::State() const {
  SessionState st;
  // Read from the store before mu_ is taken, to keep that access outside the lock; the fields
  // below form one consistent snapshot.
  st.lastEmail = login_.LastEmail();
  std::lock_guard<std::mutex> lock(mu_);
  st.phase = phase_;
  st.session = session_;
  st.generation = Generation();
  st.failures = failures_;
  st.nextRetryAt = nextRetryAt_;
  st.lastError = lastError_;
  st.loginReason = loginReason_;
  return st;
}

bool SessionCoordinator::TakeGuestIdentityNotice() {
  std::lock_guard<std::mutex> lock(mu_);
  bool n = guestIdentityNotice_;
  guestIdentityNotice_ = false;
  return n;
}

// fn runs under lifecycleMu_, so it must not call Login, Restore, Clear or a rebuild, which would
// deadlock. The generation can still advance meanwhile, but the login, clear or rebuild that
// advanced it then waits for fn to end.
bool SessionCoordinator::ApplyForGeneration(uint64_t generation, const std::function<void()>& fn) {
  std::lock_guard<std::mutex> life(lifecycleMu_);
  if (generation != Generation()) return false;
  if (fn) fn();
  return true;
}

void SessionCoordinator::rememberGuestLocked() {
  // A session without a user keeps the guest remembered earlier, so the comparison with the next
  // registration is not lost. An e-mail session makes it forgotten.
  if (session_.UserID.empty()) return;
  previousGuestID_.clear();
  if (session_.IsGuest && !session_.HasVerifiedEmail()) previousGuestID_ = session_.UserID;
}

int SessionCoordinator::Joiners() const {
  std::lock_guard<std::mutex> lock(mu_);
  return joiners_;
}

// The caller has already raised joiners_ under mu_; it is lowered here on success and on
// cancellation alike. The outcome is read from the shared fields, not from the signal.
Result<Session> SessionCoordinator::join(const base::Context& ctx, const std::shared_ptr<Completion>& signal) {
  const bool signalled = signal->Wait(ctx);
  std::lock_guard<std::mutex> lock(mu_);
  --joiners_;
  if (!signalled) return base::Fail(ctx.Err());
  if (loginRequired_) return base::Fail(ErrLoginRequired);
  if (session_.IsLoggedIn) return session_;
  return base::Fail(base::Errorf("session rebuild failed ({}): {}", failures_, lastError_));
}

// What a registration started under mu_ carries through the unlocked
// registration, so the result can be settled (or discarded) against it.
struct SessionCoordinator::RebuildFrame {
  base::Context child;
  base::CancelFunc cancel;
  std::shared_ptr<Completion> signal;
  bool clearToken = false;
  uint64_t generation = 0;  // the generation the registration runs under
  // What a discarded registration puts back.
  SessionPhase savedPhase = SessionPhase::kLoginRequired;
  base::Time savedRetryAt;
  std::optional<base::SteadyTime> savedRetrySteady;
  uint64_t ourPhaseWrite = 0;
};

// expected is the generation the caller saw fail; 0 skips that check and leaves the current
// session valid while the new one is registered. The caller must hold neither mu_ nor
// lifecycleMu_.
Result<Session> SessionCoordinator::rebuild(const base::Context& ctx, uint64_t expected, Deferred* later) {
  std::unique_lock<std::mutex> lock(mu_);
  if (expected != 0 && expected != Generation()) return base::Fail(ErrStaleResponse);
  if (loginRequired_) return base::Fail(ErrLoginRequired);
  if (restoreBlocked_) return base::Fail(restoreError_);
  // Tested before the retry limits, so a registration under way serves later callers whatever the
  // failure count.
  if (inflight_) {
    auto signal = inflight_;
    ++joiners_;
    lock.unlock();
    return join(ctx, signal);
  }
  if (failures_ >= kManualRetryThreshold) {
    setPhaseLocked(SessionPhase::kError);
    return base::Fail(ErrRebuildNeedsManualRetry);
  }
  if (nextRetrySteady_ && clock_.Steady() < *nextRetrySteady_) {
    return base::Fail(base::WrapWithText(
        ErrRebuildBackingOff, ErrRebuildBackingOff.Text() + ": retry at " + base::FormatRFC3339(nextRetryAt_)));
  }

  // Sets inflight_ before mu_ is released, so the next caller joins instead of starting a second
  // registration.
  RebuildFrame frame = beginRebuildLocked(ctx, expected);
  lock.unlock();

  // mu_ is dropped first to keep the lock order. A login or clear may finish during this wait, so
  // the frame is checked again before a request is made.
  std::unique_lock<std::mutex> life(lifecycleMu_);
  lock.lock();
  const bool proceed = rebuildCurrentLocked(frame);
  lock.unlock();
  Result<Session> result = proceed ? registerGuest(frame) : base::Fail(Error());

  lock.lock();
  const std::string previous = previousGuestID_;
  // With g1 remembered, a guest g2 or an account that is no guest counts as a change; g1 again, or
  // a guest without an ID, does not.
  const bool identityChanged =
      result && !previous.empty() && (!result->IsGuest || (!result->UserID.empty() && result->UserID != previous));
  // The hook runs before the new session is adopted, without mu_ but with lifecycleMu_ still held,
  // so it must not start a session operation. What changes meanwhile is caught by the test below.
  if (result && rebuildCurrentLocked(frame) && identityChanged && hooks_.onGuestIdentityChanged) {
    lock.unlock();
    hooks_.onGuestIdentityChanged(previous, *result);
    lock.lock();
  }
  inflight_.reset();
  rebuildCancel_ = nullptr;
  // Signalled before the result is settled, yet joiners cannot see the gap: they need mu_ next,
  // and it stays held until the fields are final.
  frame.signal->Signal();

  uint64_t newGen = 0;
  Result<Session> settled = base::Fail(Error());
  const Error childErr = frame.child.Err();
  // Of the context's errors only ErrCanceled discards a registration that ran; with another one
  // the registration's own result decides.
  if (!proceed || Generation() != frame.generation || loginRequired_ ||
      (childErr && childErr.SameAs(base::ErrCanceled))) {
    settled = base::Fail(discardRebuildLocked(frame, childErr));
  } else if (!result) {
    settled = base::Fail(failRebuildLocked(result.error()));
  } else {
    newGen = adoptRebuildLocked(*result, identityChanged);
    settled = session_;
  }
  lock.unlock();
  frame.cancel();
  life.unlock();
  if (!settled) return settled;

  // Replacing a remembered guest goes to onGuestRebuilt with the new generation; a first
  // registration, or an unset onGuestRebuilt, goes to onRebuilt. Joiners returned earlier and run
  // neither.
  if (!previous.empty() && hooks_.onGuestRebuilt) {
    runOrDefer(later, [this, ctx, newGen] { hooks_.onGuestRebuilt(ctx, newGen); });
  } else if (hooks_.onRebuilt) {
    runOrDefer(later, [this, ctx, adopted = *settled] { hooks_.onRebuilt(ctx, adopted); });
  }
  return settled;
}

SessionCoordinator::RebuildFrame SessionCoordinator::beginRebuildLocked(const base::Context& ctx, uint64_t expected) {
  RebuildFrame f;
  auto [child, cancel] = base::WithCancel(ctx);
  f.child = std::move(child);
  f.cancel = std::move(cancel);
  f.signal = std::make_shared<Completion>();
  rememberGuestLocked();
  // The caller has reported this session unusable, so it is marked signed out, and the advance
  // turns answers still under way into stale ones.
  if (expected != 0) {
    session_.IsLoggedIn = false;
    generation_->Advance();
  }
  // The stored token goes when the session was reported unusable, or when a remembered guest is no
  // longer logged in.
  f.clearToken = expected != 0 || (!previousGuestID_.empty() && !session_.IsLoggedIn);
  // Read after the possible advance, so the frame is not stale by its own doing.
  f.generation = Generation();
  f.savedPhase = phase_;
  f.savedRetryAt = nextRetryAt_;
  f.savedRetrySteady = nextRetrySteady_;
  inflight_ = f.signal;
  rebuildCancel_ = f.cancel;
  setPhaseLocked(SessionPhase::kRebuilding);
  f.ourPhaseWrite = phaseWrites_;
  setNextRetryLocked(std::nullopt);
  return f;
}

bool SessionCoordinator::rebuildCurrentLocked(const RebuildFrame& f) const {
  return Generation() == f.generation && !loginRequired_ && !f.child.Done();
}

Result<Session> SessionCoordinator::registerGuest(const RebuildFrame& f) {
  if (f.clearToken) {
    // If the old token cannot be removed, no guest is registered and the attempt counts as a
    // failure.
    if (Error err = store_.ClearToken(f.child)) return base::Fail(err);
  }
  return login_.RegisterGuest(f.child);
}

// Nothing runs any more: unless the operation that overtook this one set a
// phase of its own, the one from before is put back.
Error SessionCoordinator::discardRebuildLocked(const RebuildFrame& f, const Error& childErr) {
  const bool phaseStillOurs = phaseWrites_ == f.ourPhaseWrite;
  if (phaseStillOurs) setPhaseLocked(f.savedPhase);
  if (loginRequired_) return ErrLoginRequired;
  if (!childErr) return ErrStaleResponse;
  // Starting the registration cleared the retry times. Putting them back keeps a cancelled attempt
  // from cutting the backoff short; after an advance they belong to the newer operation.
  if (Generation() == f.generation) {
    nextRetryAt_ = f.savedRetryAt;
    nextRetrySteady_ = f.savedRetrySteady;
  }
  return childErr;
}

Error SessionCoordinator::failRebuildLocked(const Error& err) {
  // The service's demand for an e-mail is a verdict, not a failure to retry: the count returns to
  // 0 and loginRequired_ stops further registrations.
  if (IsEmailLoginRequired(err)) {
    previousGuestID_.clear();
    loginRequired_ = true;
    loginReason_ = LoginReason::kEmailLoginRequired;
    failures_ = 0;
    lastError_.clear();
    setNextRetryLocked(std::nullopt);
    setPhaseLocked(SessionPhase::kLoginRequired);
    return ErrLoginRequired;
  }
  // The fifth failure waits 60 s in kRebuilding. The sixth moves to kError, and rebuild then
  // refuses on the count before it looks at the time.
  ++failures_;
  lastError_ = err.Text();
  setNextRetryLocked(backoffFor(failures_));
  setPhaseLocked(failures_ < kManualRetryThreshold ? SessionPhase::kRebuilding : SessionPhase::kError);
  return err;
}

uint64_t SessionCoordinator::adoptRebuildLocked(const Session& registered, bool identityChanged) {
  failures_ = 0;
  lastError_.clear();
  setNextRetryLocked(std::nullopt);
  loginReason_ = LoginReason::kNone;
  previousGuestID_.clear();
  if (identityChanged) guestIdentityNotice_ = true;
  session_ = registered;
  setPhaseLocked(SessionPhase::kReady);
  // Advanced in the same mu_ section that set session_, so answers to requests from before the
  // adoption read as stale.
  return generation_->Advance();
}

Error SessionCoordinator::retryRestoreIfBlocked(const base::Context& ctx) {
  {
    // The lock ends with this block because Restore takes lifecycleMu_ and then mu_ again.
    std::lock_guard<std::mutex> lock(mu_);
    if (!restoreBlocked_) return {};
  }
  auto r = Restore(ctx);
  return r ? Error() : r.error();
}

Result<Session> SessionCoordinator::EnsureSession(const base::Context& ctx) {
  if (Error e = retryRestoreIfBlocked(ctx)) return base::Fail(e);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session_.IsLoggedIn) return session_;
    // An e-mail account is not silently replaced by a guest; it has to sign in again.
    if (session_.HasVerifiedEmail() || loginRequired_) {
      setPhaseLocked(SessionPhase::kLoginRequired);
      return base::Fail(ErrLoginRequired);
    }
  }
  return rebuild(ctx, 0);
}

// Unlike EnsureSession, this registers even while a session is logged in. A required login, a
// blocked restore and the backoff still stop it.
Result<Session> SessionCoordinator::Rebuild(const base::Context& ctx) {
  return rebuild(ctx, 0);
}

// Lifts the backoff and the retry limit, but not loginRequired_.
Result<Session> SessionCoordinator::RetryNow(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    failures_ = 0;
    setNextRetryLocked(std::nullopt);
    lastError_.clear();
  }
  return EnsureSession(ctx);
}

Result<Session> SessionCoordinator::ContinueAsGuest(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Here the service itself has asked for an e-mail, so another guest registration is not tried.
    // After a logout the reason is kNone and the flag can be lifted.
    if (loginReason_ == LoginReason::kEmailLoginRequired) {
      setPhaseLocked(SessionPhase::kLoginRequired);
      return base::Fail(ErrLoginRequired);
    }
    loginRequired_ = false;
    failures_ = 0;
    setNextRetryLocked(std::nullopt);
    lastError_.clear();
  }
  return EnsureSession(ctx);
}

Result<Session> SessionCoordinator::Login(const base::Context& ctx, const std::string& email, const std::string& code) {
  uint64_t loginGen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Done before the wait for lifecycleMu_, so a registration holding it is cancelled and its
    // result discarded.
    loginGen = generation_->Advance();
    cancelRunningLocked();
  }
  std::unique_lock<std::mutex> life(lifecycleMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another login or clear may have come during the wait; the later one wins.
    if (Generation() != loginGen) return base::Fail(ErrStaleResponse);
  }
  auto verified = login_.VerifyCode(ctx, email, code);
  // A wrong code leaves the current session as it was, though the generation has moved.
  if (!verified) return base::Fail(verified.error());
  Session adopted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Generation() != loginGen) return base::Fail(ErrStaleResponse);
    previousGuestID_.clear();
    guestIdentityNotice_ = false;
    session_ = *verified;
    loginRequired_ = false;
    loginReason_ = LoginReason::kNone;
    setPhaseLocked(SessionPhase::kReady);
    failures_ = 0;
    lastError_.clear();
    setNextRetryLocked(std::nullopt);
    restoreBlocked_ = false;
    restoreError_ = Error();
    // A second advance, so requests begun while the code was being checked also become stale.
    generation_->Advance();
    adopted = session_;
  }
  life.unlock();
  if (hooks_.onRebuilt) hooks_.onRebuilt(ctx, adopted);
  return adopted;
}

Error SessionCoordinator::clearSession(const base::Context& ctx, const std::function<void(const base::Context&)>& hook,
                                       Deferred* later) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation_->Advance();
    cancelRunningLocked();
  }
  {
    std::lock_guard<std::mutex> life(lifecycleMu_);
    // On failure the session in memory stays, but the generation has already advanced and a
    // running registration was cancelled.
    if (Error e = store_.Clear(ctx)) return e;
    std::lock_guard<std::mutex> lock(mu_);
    previousGuestID_.clear();
    guestIdentityNotice_ = false;
    session_ = Session{};
    setPhaseLocked(SessionPhase::kLoginRequired);
    restoreBlocked_ = false;
    restoreError_ = Error();
  }
  // Captured by value, because a deferred hook runs after the caller's references may be gone.
  if (hook) runOrDefer(later, [hook, ctx] { hook(ctx); });
  return {};
}

Error SessionCoordinator::Clear(const base::Context& ctx) {
  return clear(ctx, nullptr);
}

Result<Session> SessionCoordinator::logout(const base::Context& ctx,
                                           const std::function<void(const base::Context&)>& hook) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the clear, so no concurrent EnsureSession registers a guest in between. It stays
    // set if the clear fails.
    loginRequired_ = true;
    cancelRunningLocked();
  }
  if (Error e = clearSession(ctx, hook)) return base::Fail(e);
  std::lock_guard<std::mutex> lock(mu_);
  // Set again because mu_ was free during the clear and another call could have lifted it.
  loginRequired_ = true;
  loginReason_ = LoginReason::kNone;
  failures_ = 0;
  setNextRetryLocked(std::nullopt);
  lastError_.clear();
  return Session{};
}

// The three logouts differ only in the hook that runs once the session is gone; an empty one is
// skipped.
Result<Session> SessionCoordinator::Logout(const base::Context& ctx) {
  return logout(ctx, hooks_.onCleared);
}
Result<Session> SessionCoordinator::LogoutAfterTunnelStopped(const base::Context& ctx) {
  return logout(ctx, hooks_.onLogoutCleared);
}
Result<Session> SessionCoordinator::LogoutWithHook(const base::Context& ctx,
                                                   const std::function<void(const base::Context&)>& hook) {
  return logout(ctx, hook);
}

// The caller holds lifecycleMu_, not mu_, which is taken here around the field updates.
Result<Session> SessionCoordinator::restoreLocked(const base::Context& ctx) {
  auto loaded = store_.Load(ctx);
  if (!loaded) {
    // Whatever is on disk stays: a session that cannot be read now (a damaged
    // file, a key store that did not answer) must not be replaced by a new
    // guest registration.
    std::lock_guard<std::mutex> lock(mu_);
    // Until a restore succeeds, a login is adopted or the session is cleared, rebuild answers with
    // restoreError_.
    restoreBlocked_ = true;
    restoreError_ = loaded.error();
    lastError_ = loaded.error().Text();
    setPhaseLocked(SessionPhase::kError);
    return base::Fail(loaded.error());
  }
  Session s = *loaded;
  if (s.Dirty) {
    diag("dirty session recovery: token present without metadata; clearing");
    if (Error e = store_.Clear(ctx)) return base::Fail(e);
    s = Session{};
  }
  std::lock_guard<std::mutex> lock(mu_);
  session_ = s;
  setPhaseLocked(s.IsLoggedIn ? SessionPhase::kReady : SessionPhase::kLoginRequired);
  restoreBlocked_ = false;
  restoreError_ = Error();
  return s;
}

Result<Session> SessionCoordinator::Restore(const base::Context& ctx) {
  std::lock_guard<std::mutex> life(lifecycleMu_);
  return restoreLocked(ctx);
}

Result<bool> SessionCoordinator::AdoptPaymentBoundEmail(const base::Context& ctx, uint64_t generation,
                                                        const std::string& userID, const std::string& email) {
  std::lock_guard<std::mutex> life(lifecycleMu_);
  Session s = Current();
  // An outdated or unsuitable request is answered with false, not an error; errors are left for
  // the store.
  if (generation != Generation() || !s.IsLoggedIn || !s.IsGuest || s.HasVerifiedEmail()) return false;
  const std::string id(base::TrimSpace(userID));
  if (id.empty() || id != s.UserID) return false;
  auto marked = store_.MarkPaymentBound(ctx, email);
  if (!marked) return base::Fail(marked.error());
  std::lock_guard<std::mutex> lock(mu_);
  // Updated without an advance, so the guest's requests stay current. A clear arriving meanwhile
  // waits for lifecycleMu_ and removes this session afterwards.
  session_ = *marked;
  return true;
}

}  // namespace tavro::auth
