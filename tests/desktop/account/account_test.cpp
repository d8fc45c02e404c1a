// The session-aware call over a real session coordinator (real files, the
// scripted authentication service, a fake clock) with a stand-in call, and
// the session-end reason.
#include "desktop/account/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "apirecords/errors.h"
#include "auth/coordinator_rig.h"
#include "base/strings.h"

namespace tavro::desktop {
namespace {

using test::CoordinatorRig;
using test::FakeAuthService;
using test::ServiceError;

// The account over a rig whose clear hook stops "the tunnel" with the
// account's session-end reason, as the App's hook does.
class AccountRig {
 public:
  // The clear hook is handed to the rig before account_ exists. It reaches the account through the
  // captured pointer at the time it runs, so no session may be cleared until the constructor body
  // has set account_.
  AccountRig()
      : rig_(auth::CoordinatorHooks{.onCleared = [this](const base::Context&) { note(reasonAtClear_); }}) {
    account_ = std::make_unique<Account>(AccountOptions{
        .session = &rig_.C(),
        .hasToken = [v = rig_.Vault()] { return v->HasToken(); },
        .logNetworkFailure = [this](const base::Error&) { ++networkFailures_; },
        .recordDiagnostic = [this](const logging::Record& r) { note(journal_, r.Event + ":" + json::Dump(*r.Fields)); },
        .policyStop = [this](const base::Context&, DisconnectReason r) { note(policyStops_, std::string(base::ToWire(r))); },
        .login = &login_,
        .authResult =
            [this](const std::string& event, const std::string& method, const base::Error& err) {
              // An error tests true when set, so the last part tells a failed sign-in from a good
              // one.
              note(events_, event + ":" + method + (err ? ":failed" : ":ok"));
            },
        .restored = [this](const auth::Session& s) { note(events_, "restored:" + s.UserID); },
        .tunnelActive = [this](const base::Context&) { return tunnelUp.load(); },
        .stopForAccountSwitch =
            [this](const base::Context&) {
              // Recording the current user shows which session is active at the moment of the
              // stop, not only that a stop happened.
              note(events_, "stop:" + rig_.C().Current().UserID);
              return stopError;
            },
        .log = [this](const std::string& line) { note(events_, "log:" + line); },
        .updatePassword =
            [this](const base::Context&, const std::string& password) {
              // The brackets make leading and trailing spaces visible in the expected text.
              note(events_, "password:[" + password + "]");
              return base::Error();
            },
    });
  }

  std::atomic<bool> tunnelUp{false};
  base::Error stopError;
  // Hook calls of the sign-in operations since the last call, in order.
  std::string events() { return take(events_); }

  CoordinatorRig& rig() { return rig_; }
  Account& account() { return *account_; }
  std::string policyStops() { return take(policyStops_); }
  std::string reasonsAtClear() { return take(reasonAtClear_); }
  std::string journal() { return take(journal_); }
  int networkFailures() const { return networkFailures_.load(); }

 private:
  // Taking the reason here also uses it up, as a real stop would. Without a set reason the entry
  // reads "user", so an empty list means that the hook never ran.
  void note(std::vector<std::string>& to) { note(to, std::string(base::ToWire(account_->TakeSessionEndReason()))); }
  void note(std::vector<std::string>& to, std::string what) {
    std::lock_guard lock(mu_);
    to.push_back(std::move(what));
  }
  // Joining and clearing happen under one lock, so an entry added by another thread is either in
  // this result or kept for the next one. An empty list gives an empty string.
  std::string take(std::vector<std::string>& from) {
    std::lock_guard lock(mu_);
    std::string out = base::Join(from, ",");
    from.clear();
    return out;
  }

  // mu_ guards the lists below; the failure counter is atomic and needs no lock. The lists come
  // before rig_ because its hook writes to them, and members are destroyed in reverse order.
  std::mutex mu_;
  std::vector<std::string> policyStops_, reasonAtClear_, journal_, events_;
  std::atomic<int> networkFailures_{0};
  CoordinatorRig rig_;
  // The rig's own scripted service, not owned here.
  auth::LoginManager login_{{
      .authService = std::shared_ptr<auth::AuthService>(std::shared_ptr<void>(), &rig_.Service()),
      .sessionStore = rig_.Store(),
      .deviceIDProvider = [](const base::Context&) -> base::Result<std::string> { return "dev-1"; },
      .appVersion = "1.1.7",
  }};
  // Declared last, so it is destroyed first, while the rig and the login manager it points to
  // still exist.
  std::unique_ptr<Account> account_;
};

// A call that answers its queued errors in turn (then success) and counts
// its runs.
struct ScriptedCall {
  std::deque<base::Error> answers;
  int runs = 0;
  // The returned function points back at this object, which must outlive it and must not be moved
  // or copied in between.
  ServiceCall Fn() {
    return [this](const base::Context&) -> base::Error {
      ++runs;
      // Because an empty queue means success, one queued error and a rerun give two runs and a
      // good result.
      if (answers.empty()) return {};
      base::Error e = answers.front();
      answers.pop_front();
      return e;
    };
  }
};

base::Error invalidToken() { return ServiceError(401, "invalid or expired token"); }
// The wrapping adds a prefix to the text, so the account has to recognise the error beneath it
// rather than compare the whole message.
base::Error noLocalToken() { return base::Wrap(apirecords::ErrNoLocalToken, "fetch nodes: "); }

// One row of the Authed table. The two last fields default to nothing: no policy stop, and no
// session cleared. A cleared session without a reason would show up as "user" instead.
struct Case {
  const char* name;
  const char* stored;  // "guest", "e-mail" or "" (a fresh install)
  std::vector<std::string> renewals;  // the service's answers to renewals: "refused", "gone"
  bool registerFails = false;
  auth::EndpointClass scope = auth::EndpointClass::kRead;
  std::vector<base::Error> answers;  // the call's failures, in order
  int runs;
  const char* want;  // "ok" or a fragment of the error's text
  const char* policyStops = "";
  const char* reasonsAtClear = "";
};

// Built on first use: the answers copy the API layer's error values, which a
// namespace-scope table could copy before they exist when everything is linked
// into one program.
const std::vector<Case>& cases() {
  // The rows turn on who is signed in and what the call answered. An expired token stops the
  // tunnel for an e-mail session but not for a guest. Renewal then decides: success reruns the
  // call, a 403 asks for a sign-in, and a 404 turns the session into a guest and reruns. An
  // authentication call gets the policy stop but no repair. A used-up quota stops the tunnel for a
  // guest too, without a rerun.
  static const std::vector<Case> kCases = {
      {.name = "success_runs_once", .stored = "guest", .answers = {}, .runs = 1, .want = "ok"},
      {.name = "guest_without_token_is_repaired_and_rerun",
       .stored = "guest",
       .answers = {noLocalToken()},
       .runs = 2,
       .want = "ok"},
      {.name = "rerun_at_most_once",
       .stored = "guest",
       .answers = {noLocalToken(), noLocalToken()},
       .runs = 2,
       .want = "no local token"},
      {.name = "expired_email_session_is_renewed_and_rerun",
       .stored = "e-mail",
       .answers = {invalidToken()},
       .runs = 2,
       .want = "ok",
       .policyStops = "session_expired"},
      {.name = "refused_renewal_needs_sign_in_and_ends_as_expired",
       .stored = "e-mail",
       .renewals = {"refused"},
       .answers = {invalidToken()},
       .runs = 1,
       .want = "login required",
       .policyStops = "session_expired",
       .reasonsAtClear = "session_expired"},
      {.name = "email_session_without_renewal_becomes_a_guest_and_reruns",
       .stored = "e-mail",
       .renewals = {"gone"},
       .answers = {invalidToken()},
       .runs = 2,
       .want = "ok",
       .policyStops = "session_expired",
       .reasonsAtClear = "session_expired"},
      {.name = "guest_credential_failure_stops_nothing",
       .stored = "guest",
       .answers = {invalidToken()},
       .runs = 2,
       .want = "ok"},
      {.name = "auth_call_is_not_repaired",
       .stored = "e-mail",
       .scope = auth::EndpointClass::kAuth,
       .answers = {invalidToken()},
       .runs = 1,
       .want = "invalid or expired token",
       .policyStops = "session_expired"},
      {.name = "server_error_passes_through",
       .stored = "guest",
       .answers = {ServiceError(500, "boom")},
       .runs = 1,
       .want = "status 500: boom"},
      {.name = "quota_stops_the_tunnel",
       .stored = "guest",
       .answers = {ServiceError(402, "traffic_exceeded")},
       .runs = 1,
       .want = "traffic_exceeded",
       .policyStops = "quota_exceeded"},
      {.name = "stale_answer_stays_stale",
       .stored = "guest",
       .answers = {apirecords::ErrStaleResponse},
       .runs = 1,
       .want = "belongs to a previous session"},
      {.name = "no_session_no_call",
       .stored = "",
       .registerFails = true,
       .answers = {},
       .runs = 0,
       .want = "status 500: internal"},
  };
  return kCases;
}

class AuthedCall : public ::testing::TestWithParam<Case> {};

// The order matters: the stored login and the scripted answers are set up first, then Restore
// loads the session, and only then is the call made.
TEST_P(AuthedCall, RepairsAndRerunsAtMostOnce) {
  const Case& c = GetParam();
  AccountRig a;
  base::Context ctx;
  auto& rig = a.rig();
  if (std::string(c.stored) == "guest") {
    ASSERT_TRUE(rig.Store().SaveLogin(ctx, FakeAuthService::GuestAnswer("old-guest"), "dev-1", true));
  } else if (std::string(c.stored) == "e-mail") {
    ASSERT_TRUE(rig.Store().SaveLogin(ctx, FakeAuthService::EmailAnswer("user-1", "a@example.com"), "dev-1", false));
  }
  for (const auto& r : c.renewals) {
    // A row without renewals scripts nothing, and the service then grants the renewal, as the
    // expired_email_session_is_renewed_and_rerun row relies on.
    if (r == "refused") rig.Service().Script("renew", base::Fail(ServiceError(403, "session_renew_not_allowed")));
    if (r == "gone") rig.Service().Script("renew", base::Fail(ServiceError(404, "not found")));
  }
  if (c.registerFails) rig.Service().Script("register", base::Fail(ServiceError(500, "internal")));
  ASSERT_TRUE(rig.C().Restore(ctx));

  // The answers are copied because the call removes them as it goes, while the table row is const
  // and shared.
  ScriptedCall call{std::deque<base::Error>(c.answers.begin(), c.answers.end())};
  const base::Error err = a.account().Authed(ctx, c.scope, call.Fn());

  EXPECT_EQ(call.runs, c.runs);
  if (std::string(c.want) == "ok") {
    EXPECT_FALSE(err) << err.Text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
  // Reading the list also empties it, so each is compared once. The order of two stops would show
  // as a comma-separated text.
  EXPECT_EQ(a.policyStops(), c.policyStops);
  EXPECT_EQ(a.reasonsAtClear(), c.reasonsAtClear);
  // Whatever the call set for the reset's stop is gone once it returns.
  EXPECT_EQ(base::ToWire(a.account().TakeSessionEndReason()), "user");
  // Failures are logged exactly when something went wrong on the way, even if a rerun then
  // succeeded. One run with "ok" expects none; two runs with "ok", or no run at all with an error,
  // expect at least one.
  EXPECT_EQ(a.networkFailures() > 0, c.runs != 1 || std::string(c.want) != "ok");
}

INSTANTIATE_TEST_SUITE_P(Account, AuthedCall, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The journal entry carries the service's error text as the kind along with the status. The call
// is a write here, so policy stops are not tied to reads.
TEST(AccountPolicyStop, IsJournalledWithTheErrorKind) {
  AccountRig a;
  base::Context ctx;
  ASSERT_TRUE(a.rig().Store().SaveLogin(ctx, FakeAuthService::GuestAnswer("g"), "dev-1", true));
  ASSERT_TRUE(a.rig().C().Restore(ctx));
  ScriptedCall call{{ServiceError(402, "traffic_exceeded")}};
  ASSERT_TRUE(a.account().Authed(ctx, auth::EndpointClass::kWrite, call.Fn()));
  EXPECT_EQ(a.journal(), R"(policy_stop:{"kind":"traffic_exceeded","status":402})");
}

// Signing in must work without a session, so the authentication scope returns the logged-out
// session as it is. A read on the same account registers a guest first, which the service's call
// count shows by going from 0 to 1.
TEST(AccountScope, AuthCallsTakeTheCurrentSessionWithoutRepair) {
  AccountRig a;
  base::Context ctx;
  ASSERT_TRUE(a.rig().C().Restore(ctx));
  auto current = a.account().SessionFor(ctx, auth::EndpointClass::kAuth);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->IsLoggedIn);
  EXPECT_EQ(a.rig().Service().Calls("register"), 0);
  auto read = a.account().SessionFor(ctx, auth::EndpointClass::kRead);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->IsGuest);
  EXPECT_EQ(a.rig().Service().Calls("register"), 1);
}

TEST(AccountSignIn, RegisteringIsReportedOnlyWithoutAnEarlierSession) {
  AccountRig a;
  base::Context ctx;
  ASSERT_TRUE(a.rig().C().Restore(ctx));
  auto first = a.account().EnsureSession(ctx);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->IsGuest);
  EXPECT_EQ(first->UserID, "guest-1");
  // The second call finds the guest session and reports nothing, which is why the list below has a
  // single entry.
  ASSERT_TRUE(a.account().EnsureSession(ctx));
  EXPECT_EQ(a.events(), "register_result:guest:ok");

  AccountRig refused;
  refused.rig().Service().Script("register", base::Fail(ServiceError(500, "internal")));
  ASSERT_TRUE(refused.rig().C().Restore(ctx));
  auto failed = refused.account().EnsureSession(ctx);
  ASSERT_FALSE(failed);
  // The service's error must reach the caller as an app error; a plain error would give a null
  // pointer here.
  ASSERT_NE(AsAppError(failed.error()), nullptr);
  EXPECT_EQ(refused.events(), "register_result:guest:failed");
}

// A session read from the store is passed to the restored hook and is no sign-in, so no login or
// register result is reported.
TEST(AccountSignIn, RestoredSessionIsHandedOn) {
  AccountRig a;
  base::Context ctx;
  ASSERT_TRUE(a.rig().Store().SaveLogin(ctx, FakeAuthService::EmailAnswer("user-1", "a@example.com"), "dev-1", false));
  auto s = a.account().RestoreSession(ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->HasEmail);
  EXPECT_EQ(a.events(), "restored:user-1");
  EXPECT_EQ(a.account().SessionState().Phase, "ready");
}

// The sign-in result comes first and the stop second. By then the new account is current, hence
// "stop:user-1" and not the guest. A failed stop is logged and leaves the sign-in valid; a refused
// code stops nothing.
TEST(AccountSignIn, CodeSignInStopsTheTunnelOfTheAccountLeft) {
  struct Case {
    const char* name;
    bool tunnelUp;
    bool codeRefused;
    bool stopFails;
    const char* events;
  } kCases[] = {
      {"tunnel_down", false, false, false, "login_result:email:ok"},
      {"tunnel_up", true, false, false, "login_result:email:ok,stop:user-1"},
      {"stop_fails", true, false, true,
       "login_result:email:ok,stop:user-1,log:account switch stop tunnel failed: daemon: busy"},
      {"code_refused", true, true, false, "login_result:email:failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AccountRig a;
    base::Context ctx;
    ASSERT_TRUE(a.rig().C().Restore(ctx));
    // Registers a guest so that there is an account to leave. Its register event is drained next,
    // or it would appear in each expected list.
    ASSERT_TRUE(a.account().EnsureSession(ctx));
    (void)a.events();
    a.tunnelUp = c.tunnelUp;
    if (c.stopFails) a.stopError = base::Error::New("daemon: busy");
    if (c.codeRefused) a.rig().Service().Script("verify", base::Fail(ServiceError(400, "invalid code")));
    auto code = a.account().RequestLoginCode(ctx, "a@example.com");
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(code->DeliveryTarget, "a***@example.com");
    auto s = a.account().VerifyLoginCode(ctx, "a@example.com", "123456");
    // Only the refused code makes the sign-in fail; the stop_fails row still expects a session.
    EXPECT_EQ(bool(s), !c.codeRefused);
    if (s) {
      EXPECT_EQ(s->UserEmail, "a@example.com");
    }
    EXPECT_EQ(a.events(), c.events);
  }
}

TEST(AccountSignIn, PasswordIsTakenAsTypedAndBlankOnesAreRefused) {
  AccountRig a;
  base::Context ctx;
  ASSERT_TRUE(a.rig().C().Restore(ctx));
  // Whitespace alone counts as blank and is refused before the update hook runs, which the empty
  // event list confirms. A password with other characters keeps its outer spaces.
  const base::Error blank = a.account().ChangePassword(ctx, " \t ");
  ASSERT_NE(AsAppError(blank), nullptr);
  EXPECT_EQ(AsAppError(blank)->Kind, "validation");
  EXPECT_EQ(a.events(), "");
  EXPECT_FALSE(a.account().ChangePassword(ctx, " s3cret "));
  EXPECT_EQ(a.events(), "password:[ s3cret ]");
}

// Setting twice keeps the later reason, taking resets it to "user", and setting nullopt withdraws
// a reason that was not taken.
TEST(AccountEndReason, IsTakenOnce) {
  AccountRig a;
  Account& account = a.account();
  EXPECT_EQ(base::ToWire(account.TakeSessionEndReason()), "user");
  account.SetSessionEndReason(DisconnectReason::kQuotaExceeded);
  account.SetSessionEndReason(DisconnectReason::kSessionExpired);
  EXPECT_EQ(base::ToWire(account.TakeSessionEndReason()), "session_expired");
  EXPECT_EQ(base::ToWire(account.TakeSessionEndReason()), "user");
  account.SetSessionEndReason(DisconnectReason::kSessionExpired);
  account.SetSessionEndReason(std::nullopt);
  EXPECT_EQ(base::ToWire(account.TakeSessionEndReason()), "user");
}

// If reading and resetting the reason were two separate steps, two threads could both see it and
// the count would exceed one. Four takers over 50 rounds give that overlap many chances.
TEST(AccountEndReason, OnlyOneOfConcurrentTakersGetsIt) {
  AccountRig a;
  Account& account = a.account();
  for (int round = 0; round < 50; ++round) {
    // Set before the threads start, so each of them can find it.
    account.SetSessionEndReason(DisconnectReason::kSessionExpired);
    std::atomic<int> expired{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i) {
      takers.emplace_back([&] {
        if (account.TakeSessionEndReason() == DisconnectReason::kSessionExpired) ++expired;
      });
    }
    // Joining comes before the count is read and before the next round sets a new reason, so no
    // late taker can carry over.
    for (auto& t : takers) t.join();
    ASSERT_EQ(expired.load(), 1);
  }
}

}  // namespace
}  // namespace tavro::desktop
