// Sequences of account operations on the fake clock: the phase, the session
// generation, the hooks and the files on disk after each step.
#include <gtest/gtest.h>

#include "auth/coordinator_rig.h"
#include "auth/session_coordinator.h"
#include "auth/vault_test_util.h"

namespace tavro::auth {
namespace {

using test::CoordinatorRig;
using test::ServiceError;

struct Step {
  std::string op;
  std::string want;              // "ok", an error text fragment, or the triage's action
  std::string phase;             // "" not checked
  uint64_t generation;           // 0 not checked
  std::string files;             // "" not checked; else CoordinatorRig::Files()
  const char* events = nullptr;  // hooks and support-log lines of the step; nullptr not checked
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// Runs one operation; returns "ok", the error's text, or the triage's action.
std::string run(CoordinatorRig& rig, const std::string& op) {
  base::Context ctx;
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().Text(); };
  auto& c = rig.C();
  auto& svc = rig.Service();
  if (op == "restore") return text(c.Restore(ctx));
  if (op == "ensure") return text(c.EnsureSession(ctx));
  if (op == "rebuild") return text(c.Rebuild(ctx));
  if (op == "retry") return text(c.RetryNow(ctx));
  if (op == "continue") return text(c.ContinueAsGuest(ctx));
  if (op == "login") return text(c.Login(ctx, "a@example.com", "123456"));
  if (op == "logout") return text(c.Logout(ctx));
  if (op == "logout-stopped") return text(c.LogoutAfterTunnelStopped(ctx));
  if (op == "clear") {
    base::Error e = c.Clear(ctx);
    return e ? e.Text() : "ok";
  }
  if (base::HasPrefix(op, "advance ")) {
    rig.Clock().Advance(std::chrono::seconds(std::stoi(op.substr(8))));
    return "ok";
  }
  // Failures the service answers with, queued for the next call.
  if (op == "register fails 500") return svc.Script("register", base::Fail(ServiceError(500, "internal"))), "ok";
  if (op == "register demands e-mail")
    return svc.Script("register", base::Fail(ServiceError(409, "email_login_required"))), "ok";
  if (op == "login code refused") return svc.Script("verify", base::Fail(ServiceError(400, "invalid code"))), "ok";
  if (op == "renew refused 403")
    return svc.Script("renew", base::Fail(ServiceError(403, "session_renew_not_allowed"))), "ok";
  if (op == "renew gone 404") return svc.Script("renew", base::Fail(ServiceError(404, "not found"))), "ok";
  if (op == "renew html 404") return svc.Script("renew", base::Fail(ServiceError(404, ""))), "ok";
  if (op == "renew offline") {
    svc.Script("renew", base::Fail(base::Error::New("dial tcp: connection refused")));
    svc.Script("renew", base::Fail(base::Error::New("dial tcp: connection refused")));
    return "ok";
  }
  // Stored state from an earlier run.
  if (op == "stored guest") {
    return text(rig.Store().SaveLogin(ctx, test::FakeAuthService::GuestAnswer("old-guest"), "dev-1", true));
  }
  if (op == "stored e-mail") {
    return text(
        rig.Store().SaveLogin(ctx, test::FakeAuthService::EmailAnswer("user-1", "a@example.com"), "dev-1", false));
  }
  if (op == "stored payment-bound") {
    auto s = rig.Store().SaveLogin(ctx, test::FakeAuthService::GuestAnswer("old-guest"), "dev-1", true);
    return text(rig.Store().MarkPaymentBound(ctx, "buyer@example.com"));
  }
  if (op == "stored token only") {
    base::Error e = rig.Vault()->SaveToken(ctx, "orphan");
    return e ? e.Text() : "ok";
  }
  if (op == "session file damaged") {
    base::Error e = base::WriteFileAtomic(rig.File("session.json"), "{\"is_guest\": tr");
    return e ? e.Text() : "ok";
  }
  // Triage of a failed read call noted under the current generation.
  if (op == "401 invalid token")
    return std::string(
        base::ToWire(c.HandleAuthError(ctx, ServiceError(401, "invalid or expired token"), EndpointClass::kRead)));
  if (op == "401 on auth call")
    return std::string(
        base::ToWire(c.HandleAuthError(ctx, ServiceError(401, "invalid or expired token"), EndpointClass::kAuth)));
  if (op == "401 header required")
    return std::string(base::ToWire(
        c.HandleAuthError(ctx, ServiceError(401, "authorization header required"), EndpointClass::kWrite)));
  if (op == "no local token")
    return std::string(
        base::ToWire(c.HandleAuthError(ctx, base::Wrap(ErrNoLocalToken, "fetch nodes: "), EndpointClass::kRead)));
  if (op == "stale reply")
    return std::string(base::ToWire(c.HandleAuthError(ctx, ErrStaleResponse, EndpointClass::kAuth)));
  if (op == "401 from old generation") {
    return std::string(base::ToWire(c.HandleAuthErrorForGeneration(ctx, ServiceError(401, "invalid or expired token"),
                                                                   EndpointClass::kRead, c.Generation() - 1)));
  }
  if (op == "server error")
    return std::string(base::ToWire(c.HandleAuthError(ctx, ServiceError(500, "boom"), EndpointClass::kRead)));
  ADD_FAILURE() << "unknown op " << op;
  return "";
}

const Sequence kSequences[] = {
    {"fresh install registers a guest",
     {{"restore", "ok", "login_required", 1, "-", ""},
      {"ensure", "ok", "ready", 2, "ST", "rebuilt:guest-1"},
      {"ensure", "ok", "ready", 2, "ST", ""}}},
    {"stored guest is restored without a request",
     {{"stored guest", "ok"}, {"restore", "ok", "ready", 1, "ST", ""}, {"ensure", "ok", "ready", 1, "ST", ""}}},
    {"dirty token without a session file is cleared",
     {{"stored token only", "ok", "", 0, "T"},
      {"restore", "ok", "login_required", 1, "-",
       "diag:dirty session recovery: token present without metadata; clearing"}}},
    {"guest registration backs off 1, 2, 5, 15, 60 s, then needs a manual retry",
     {{"restore", "ok"},
      {"register fails 500", "ok"},
      {"ensure", "api error: status 500: internal", "rebuilding", 1, "-"},
      {"ensure", "session rebuild is backing off: retry at 2026-01-01T00:00:01Z", "rebuilding", 1},
      {"advance 1", "ok"},
      {"register fails 500", "ok"},
      {"ensure", "status 500", "rebuilding", 1},
      {"ensure", "retry at 2026-01-01T00:00:03Z", "rebuilding"},
      {"advance 2", "ok"},
      {"register fails 500", "ok"},
      {"ensure", "status 500", "rebuilding"},
      {"advance 4", "ok"},
      {"ensure", "retry at 2026-01-01T00:00:08Z", "rebuilding"},
      {"advance 1", "ok"},
      {"register fails 500", "ok"},
      {"ensure", "status 500", "rebuilding"},
      {"advance 15", "ok"},
      {"register fails 500", "ok"},
      {"ensure", "status 500", "rebuilding"},
      {"advance 59", "ok"},
      {"ensure", "backing off", "rebuilding"},
      {"advance 1", "ok"},
      {"register fails 500", "ok"},
      {"ensure", "status 500", "error", 1, "-"},
      {"advance 60", "ok"},
      {"ensure", "session rebuild needs manual retry", "error", 1, "-"},
      {"retry", "ok", "ready", 2, "ST", "rebuilt:guest-1"}}},
    {"service demands e-mail login: guest refused, code login accepted",
     {{"restore", "ok"},
      {"register demands e-mail", "ok"},
      {"ensure", "login required", "login_required", 1, "-"},
      {"ensure", "login required", "login_required", 1},
      {"continue", "login required", "login_required", 1},
      {"login", "ok", "ready", 3, "ST", "rebuilt:user-1"}}},
    {"refused code still moves the generation once",
     {{"restore", "ok"}, {"login code refused", "ok"}, {"login", "invalid code", "login_required", 2, "-", ""}}},
    {"logout blocks guests until continue",
     {{"restore", "ok"},
      {"login", "ok", "ready", 3, "ST"},
      {"logout", "ok", "login_required", 4, "-", "cleared"},
      {"ensure", "login required", "login_required", 4, "-"},
      {"continue", "ok", "ready", 5, "ST", "rebuilt:guest-1"},
      {"logout-stopped", "ok", "login_required", 6, "-", "logoutCleared"}}},
    {"plain clear lets a guest register again",
     {{"stored guest", "ok"},
      {"restore", "ok", "ready", 1},
      {"clear", "ok", "login_required", 2, "-", "cleared"},
      {"ensure", "ok", "ready", 3, "ST", "rebuilt:guest-1"}}},
    {"e-mail session is renewed once per burst",
     {{"stored e-mail", "ok"},
      {"restore", "ok", "ready", 1},
      {"401 invalid token", "rebuilt", "ready", 1, "ST", ""},
      {"advance 4", "ok"},
      {"401 invalid token", "rebuilt", "ready", 1},
      {"advance 2", "ok"},
      {"401 invalid token", "rebuilt", "ready", 1, "ST", ""}}},
    {"refused renewal asks for a sign-in",
     {{"stored e-mail", "ok"},
      {"restore", "ok"},
      {"renew refused 403", "ok"},
      {"401 invalid token", "login_required", "login_required", 2, "-", "cleared"},
      {"ensure", "login required", "login_required", 2, "-"},
      {"continue", "ok", "ready", 3, "ST"}}},
    {"renewal without a verdict keeps the session",
     {{"stored e-mail", "ok"},
      {"restore", "ok"},
      {"renew offline", "ok"},
      {"401 invalid token", "none", "ready", 1, "ST",
       "diag:session renew failed without a verdict; keeping the local session"}}},
    {"service without renewal: the e-mail session becomes a guest",
     {{"stored e-mail", "ok"},
      {"restore", "ok"},
      {"renew gone 404", "ok"},
      {"401 invalid token", "rebuilt", "ready", 3, "ST", "cleared,rebuilt:guest-1"}}},
    {"a 404 that is not the service's answer ends nothing",
     {{"stored e-mail", "ok"},
      {"restore", "ok"},
      {"renew html 404", "ok"},
      {"401 invalid token", "none", "ready", 1, "ST"}}},
    {"payment-bound session refused renewal and then e-mail demanded",
     {{"stored payment-bound", "ok"},
      {"restore", "ok", "ready", 1},
      {"renew gone 404", "ok"},
      {"register demands e-mail", "ok"},
      {"401 invalid token", "login_required", "login_required", 2, "-", "cleared"}}},
    {"guest without token is registered again",
     {{"stored guest", "ok"},
      {"restore", "ok", "ready", 1},
      {"no local token", "rebuilt", "ready", 3, "ST", "identity:old-guest->guest-1,guestRebuilt:3"}}},
    {"e-mail session without token must sign in; nothing is cleared",
     {{"stored e-mail", "ok"}, {"restore", "ok"}, {"no local token", "login_required", "login_required", 1, "ST", ""}}},
    {"triage rules that change nothing",
     {{"stored e-mail", "ok"},
      {"restore", "ok"},
      {"401 on auth call", "none", "ready", 1, "ST", ""},
      {"stale reply", "stale", "ready", 1},
      {"401 from old generation", "stale", "ready", 1},
      {"server error", "none", "ready", 1},
      {"401 header required", "diagnose", "ready", 1, "ST",
       "diag:401 authorization header required while a local token exists: request construction defect"}}},
    {"repair during back-off fails",
     {{"restore", "ok"},
      {"register fails 500", "ok"},
      {"ensure", "status 500", "rebuilding", 1},
      {"no local token", "rebuild_failed", "rebuilding", 1, "-"}}},
    {"damaged session file is kept, not replaced by a guest",
     {{"stored e-mail", "ok"},
      {"session file damaged", "ok"},
      {"restore", "decode session", "error", 1, "ST"},
      {"ensure", "decode session", "error", 1, "ST"},
      {"continue", "decode session", "error", 1, "ST"},
      {"login", "ok", "ready", 3, "ST", "rebuilt:user-1"},
      {"ensure", "ok", "ready", 3, "ST"}}},
};

class SessionSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(SessionSequences, Run) {
  CoordinatorRig rig;
  int i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(++i) + ": " + s.op);
    const std::string got = run(rig, s.op);
    if (s.want == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_NE(got.find(s.want), std::string::npos) << "got: " << got;
    }
    const SessionState st = rig.C().State();
    if (!s.phase.empty()) {
      EXPECT_EQ(base::ToWire(st.phase), s.phase);
    }
    if (s.generation) {
      EXPECT_EQ(st.generation, s.generation);
    }
    // The coordinator advances the source it was handed, the one the request
    // frame reads.
    EXPECT_EQ(rig.Generation().Current(), st.generation);
    if (!s.files.empty()) {
      EXPECT_EQ(rig.Files(), s.files);
    }
    const std::string events = rig.TakeEvents();
    if (s.events) {
      EXPECT_EQ(events, s.events);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Coordinator, SessionSequences, ::testing::ValuesIn(kSequences), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(ch) ? ch : '_';
  return n;
});

TEST(CoordinatorState, BackoffAndReasonAreVisibleAndSurviveAPlainClear) {
  CoordinatorRig rig;
  base::Context ctx;
  EXPECT_EQ(json::EncodeText(rig.C().State()),
            R"({"phase":"login_required","session":{"is_logged_in":false,"is_guest":false},"generation":1,)"
            R"("failures":0,"nextRetryAt":"0001-01-01T00:00:00Z"})");
  rig.Service().Script("register", base::Fail(ServiceError(500, "internal")));
  ASSERT_FALSE(rig.C().EnsureSession(ctx));
  SessionState st = rig.C().State();
  EXPECT_EQ(st.failures, 1);
  EXPECT_EQ(st.lastError, "api error: status 500: internal");
  EXPECT_EQ(base::FormatRFC3339(st.nextRetryAt), "2026-01-01T00:00:01Z");
  ASSERT_FALSE(rig.C().Clear(ctx));
  st = rig.C().State();
  EXPECT_EQ(st.failures, 1);
  EXPECT_EQ(base::ToWire(st.phase), "login_required");
  const std::string json = json::EncodeText(st);
  EXPECT_NE(json.find("\"nextRetryAt\":\"2026-01-01T00:00:01Z\""), std::string::npos) << json;
  EXPECT_EQ(json.find("loginReason"), std::string::npos);
}

TEST(CoordinatorState, RefusedRenewalRecordsWhy) {
  struct Case {
    const char* stored;
    std::vector<std::string> answers;  // queued before the rejected token
    const char* reason;
  };
  const std::vector<std::string> refused{"renew refused 403"};
  const std::vector<std::string> goneThenEmail{"renew gone 404", "register demands e-mail"};
  const Case cases[] = {
      {"stored e-mail", refused, "session_expired"},
      {"stored payment-bound", refused, "payment_email_confirmed_elsewhere"},
      {"stored e-mail", goneThenEmail, "email_login_required"},
      {"stored payment-bound", goneThenEmail, "payment_email_confirmed_elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.answers.front());
    CoordinatorRig rig;
    ASSERT_EQ(run(rig, c.stored), "ok");
    ASSERT_EQ(run(rig, "restore"), "ok");
    for (const auto& a : c.answers) ASSERT_EQ(run(rig, a), "ok");
    EXPECT_EQ(run(rig, "401 invalid token"), "login_required");
    EXPECT_EQ(base::ToWire(rig.C().State().loginReason), c.reason);
    EXPECT_EQ(rig.C().State().lastEmail,
              std::string(c.stored) == "stored e-mail" ? "a@example.com" : "buyer@example.com");
  }
}

// While the clear of a refused renewal runs its hook, the session is gone;
// a caller that asks for a session then must be told to sign in, not get a
// fresh guest.
TEST(CoordinatorHooksTest, RefusedRenewalBlocksGuestsBeforeTheClearHook) {
  SessionCoordinator* self = nullptr;
  std::string duringHook;
  CoordinatorHooks hooks;
  hooks.onCleared = [&](const base::Context& ctx) {
    auto r = self->EnsureSession(ctx);
    duringHook = r ? "ok" : r.error().Text();
  };
  CoordinatorRig rig(hooks);
  self = &rig.C();
  ASSERT_EQ(run(rig, "stored e-mail"), "ok");
  ASSERT_EQ(run(rig, "restore"), "ok");
  ASSERT_EQ(run(rig, "renew refused 403"), "ok");
  EXPECT_EQ(run(rig, "401 invalid token"), "login_required");
  EXPECT_EQ(duringHook, "login required");
  EXPECT_EQ(rig.Service().Calls("register"), 0);
  EXPECT_EQ(rig.Files(), "-");
}

// Hooks run after the renewal lock is released: a hook that leads to another
// triage must not wait on it.
TEST(CoordinatorHooksTest, HooksOfTheRenewalPathMayTriageAgain) {
  SessionCoordinator* self = nullptr;
  std::vector<std::string> nested;
  CoordinatorHooks hooks;
  hooks.onCleared = [&](const base::Context& ctx) {
    nested.push_back(std::string(
        base::ToWire(self->HandleAuthError(ctx, ServiceError(401, "invalid or expired token"), EndpointClass::kRead))));
  };
  hooks.onRebuilt = [&](const base::Context& ctx, const Session&) {
    nested.push_back(
        std::string(base::ToWire(self->HandleAuthError(ctx, ServiceError(500, "x"), EndpointClass::kRead))));
  };
  CoordinatorRig rig(hooks);
  self = &rig.C();
  ASSERT_EQ(run(rig, "stored e-mail"), "ok");
  ASSERT_EQ(run(rig, "restore"), "ok");
  ASSERT_EQ(run(rig, "renew gone 404"), "ok");
  EXPECT_EQ(run(rig, "401 invalid token"), "rebuilt");
  // The nested 401 sees the guest registered by then and repairs it.
  EXPECT_EQ(nested.size(), 2u);
}

TEST(CoordinatorHooksTest, FailedClearInAVerdictStillShowsLoginRequired) {
  CoordinatorRig rig;
  ASSERT_EQ(run(rig, "stored e-mail"), "ok");
  ASSERT_EQ(run(rig, "restore"), "ok");
  // A token path that cannot be removed makes the store's clear fail.
  ASSERT_FALSE(base::RemoveFile(rig.File("token.bin")));
  ASSERT_FALSE(base::MakeDirs(rig.File("token.bin")));
  ASSERT_FALSE(base::WriteFileInPlace(rig.File("token.bin/x"), "x"));
  ASSERT_EQ(run(rig, "renew refused 403"), "ok");
  EXPECT_EQ(run(rig, "401 invalid token"), "login_required");
  EXPECT_EQ(base::ToWire(rig.C().State().phase), "login_required");
  EXPECT_EQ(rig.C().State().generation, 2u);
  EXPECT_NE(rig.TakeEvents().find("diag:session clear failed: "), std::string::npos);
}

TEST(CoordinatorGuests, ReplacedGuestIdentityIsNoticedOnce) {
  struct Case {
    const char* name;
    std::string newID;
    const char* events;
    bool notice;
  };
  const Case cases[] = {
      {"another guest", "guest-9", "identity:old-guest->guest-9,guestRebuilt:3", true},
      {"the same guest", "old-guest", "guestRebuilt:3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorRig rig;
    ASSERT_EQ(run(rig, "stored guest"), "ok");
    ASSERT_EQ(run(rig, "restore"), "ok");
    rig.Service().Script("register", test::FakeAuthService::GuestAnswer(c.newID));
    rig.TakeEvents();
    EXPECT_EQ(run(rig, "no local token"), "rebuilt");
    EXPECT_EQ(rig.TakeEvents(), c.events);
    EXPECT_EQ(rig.C().TakeGuestIdentityNotice(), c.notice);
    EXPECT_FALSE(rig.C().TakeGuestIdentityNotice());
    EXPECT_EQ(rig.C().Current().UserID, c.newID);
  }
}

TEST(CoordinatorGuests, PaymentBoundEmailIsAdoptedOnlyForTheSameGuest) {
  struct Case {
    const char* name;
    std::string stored;
    int genDelta;
    std::string user;
    bool adopted;
  };
  const Case cases[] = {
      {"same guest", "stored guest", 0, " old-guest ", true},
      {"moved generation", "stored guest", -1, "old-guest", false},
      {"other user", "stored guest", 0, "someone", false},
      {"e-mail account", "stored e-mail", 0, "user-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorRig rig;
    ASSERT_EQ(run(rig, c.stored), "ok");
    ASSERT_EQ(run(rig, "restore"), "ok");
    const Session before = rig.C().Current();
    auto r =
        rig.C().AdoptPaymentBoundEmail(base::Context(), rig.C().Generation() + c.genDelta, c.user, "buyer@example.com");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.adopted);
    EXPECT_EQ(rig.C().Generation(), 1u);
    if (c.adopted) {
      EXPECT_TRUE(rig.C().Current().PaymentBoundEmail);
      EXPECT_EQ(rig.Store().Load(base::Context())->UserEmail, "buyer@example.com");
    } else {
      EXPECT_EQ(rig.C().Current(), before);
    }
  }
}

TEST(CoordinatorGuests, ApplyForGenerationRunsOnlyForTheCurrentOne) {
  CoordinatorRig rig;
  int ran = 0;
  EXPECT_TRUE(rig.C().ApplyForGeneration(1, [&] { ++ran; }));
  EXPECT_FALSE(rig.C().ApplyForGeneration(0, [&] { ++ran; }));
  ASSERT_EQ(run(rig, "ensure"), "ok");
  EXPECT_FALSE(rig.C().ApplyForGeneration(1, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tavro::auth

namespace tavro::auth {
namespace {

TEST(CoordinatorRenewal, NetworkFailureIsRetriedOnceAtOnce) {
  const base::Error offline = base::Error::New("dial tcp 127.0.0.1:9: connection refused");
  struct Case {
    const char* name;
    std::vector<base::Error> failures;  // answers before the default success
    const char* action;
    int calls;
  };
  const Case cases[] = {
      {"offline once", {offline}, "rebuilt", 2},
      {"offline twice", {offline, offline}, "none", 2},
      {"refused after offline", {offline, ServiceError(403, "session_renew_not_allowed")}, "login_required", 2},
      {"a service error is not retried", {ServiceError(500, "boom")}, "none", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorRig rig;
    ASSERT_EQ(run(rig, "stored e-mail"), "ok");
    ASSERT_EQ(run(rig, "restore"), "ok");
    for (const auto& f : c.failures) rig.Service().Script("renew", base::Fail(f));
    EXPECT_EQ(run(rig, "401 invalid token"), c.action);
    EXPECT_EQ(rig.Service().Calls("renew"), c.calls);
  }
}

}  // namespace
}  // namespace tavro::auth
