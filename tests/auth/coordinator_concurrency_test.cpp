// Concurrent callers of the session coordinator. Every interleaving that
// matters is forced with gates in the scripted service, never with sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "auth/coordinator_rig.h"
#include "auth/session_coordinator.h"
#include "test_support/eventually.h"

namespace tavro::auth {
namespace {

using test::CoordinatorRig;
using test::ServiceError;

std::string text(const base::Result<Session>& r) {
  return r ? "ok:" + r->UserID : r.error().Text();
}

TEST(CoordinatorConcurrency, ConcurrentCallersShareOneRegistration) {
  struct Case {
    const char* name;
    bool fails;
    const char* runner;  // what the caller that ran it gets
    const char* joiner;  // what every joiner gets
  };
  const Case cases[] = {
      {"success", false, "ok:guest-1", "ok:guest-1"},
      {"failure", true, "api error: status 500: internal",
       "session rebuild failed (1): api error: status 500: internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorRig rig;
    ASSERT_TRUE(rig.C().Restore(base::Context()));
    if (c.fails) rig.Service().Script("register", base::Fail(ServiceError(500, "internal")));
    rig.Service().Gate("register");
    auto first = std::async(std::launch::async, [&] { return text(rig.C().EnsureSession(base::Context())); });
    rig.Service().AwaitHeld("register");
    EXPECT_EQ(base::ToWire(rig.C().State().phase), "rebuilding");
    std::vector<std::future<std::string>> joiners;
    for (int i = 0; i < 3; ++i)
      joiners.push_back(std::async(std::launch::async, [&] { return text(rig.C().EnsureSession(base::Context())); }));
    ASSERT_TRUE(tavro::test::Eventually([&] { return rig.C().Joiners() == 3; }));
    rig.Service().Release("register");
    EXPECT_EQ(first.get(), c.runner);
    for (auto& j : joiners) EXPECT_EQ(j.get(), c.joiner);
    EXPECT_EQ(rig.Service().Calls("register"), 1);
    EXPECT_EQ(rig.C().Generation(), c.fails ? 1u : 2u);
  }
}

TEST(CoordinatorConcurrency, JoinerWhoseContextEndsLeavesTheRegistrationRunning) {
  CoordinatorRig rig;
  ASSERT_TRUE(rig.C().Restore(base::Context()));
  rig.Service().Gate("register");
  auto runner = std::async(std::launch::async, [&] { return text(rig.C().EnsureSession(base::Context())); });
  rig.Service().AwaitHeld("register");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto joiner = std::async(std::launch::async, [&, c = ctx] { return text(rig.C().EnsureSession(c)); });
  ASSERT_TRUE(tavro::test::Eventually([&] { return rig.C().Joiners() == 1; }));
  cancel();
  EXPECT_EQ(joiner.get(), "context canceled");
  rig.Service().Release("register");
  EXPECT_EQ(runner.get(), "ok:guest-1");
  EXPECT_EQ(base::ToWire(rig.C().State().phase), "ready");
}

TEST(CoordinatorConcurrency, OperationsThatOvertakeARegistration) {
  struct Case {
    const char* name;
    const char* op;
    const char* registration;  // what the overtaken registration returns
    const char* opResult;
    const char* phase;
    uint64_t generation;
    const char* files;
  };
  const Case cases[] = {
      // The failed login leaves the phase from before the registration, not "rebuilding".
      {"refused login", "login refused", "context canceled", "api error: status 400: invalid code", "login_required", 2,
       "-"},
      {"login", "login", "context canceled", "ok:user-1", "ready", 3, "ST"},
      {"logout", "logout", "login required", "ok:", "login_required", 2, "-"},
      {"clear", "clear", "context canceled", "ok:", "login_required", 2, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorRig rig;
    base::Context bg;
    ASSERT_TRUE(rig.C().Restore(bg));
    rig.Service().Gate("register");
    auto reg = std::async(std::launch::async, [&] { return text(rig.C().EnsureSession(bg)); });
    rig.Service().AwaitHeld("register");
    std::string got;
    const std::string op = c.op;
    if (op == "login refused") {
      rig.Service().Script("verify", base::Fail(ServiceError(400, "invalid code")));
      got = text(rig.C().Login(bg, "a@example.com", "1"));
    } else if (op == "login") {
      got = text(rig.C().Login(bg, "a@example.com", "1"));
    } else if (op == "logout") {
      got = text(rig.C().Logout(bg));
    } else {
      base::Error e = rig.C().Clear(bg);
      got = e ? e.Text() : "ok:";
    }
    EXPECT_EQ(got, c.opResult);
    EXPECT_EQ(reg.get(), c.registration);
    const SessionState st = rig.C().State();
    EXPECT_EQ(base::ToWire(st.phase), c.phase);
    EXPECT_EQ(st.generation, c.generation);
    EXPECT_EQ(rig.Files(), c.files);
    EXPECT_EQ(rig.C().Joiners(), 0);
  }
}

TEST(CoordinatorConcurrency, ClearDuringCodeVerificationMakesTheLoginStale) {
  CoordinatorRig rig;
  base::Context bg;
  ASSERT_TRUE(rig.C().Restore(bg));
  rig.Service().Gate("verify");
  auto login = std::async(std::launch::async, [&] { return text(rig.C().Login(bg, "a@example.com", "1")); });
  rig.Service().AwaitHeld("verify");
  ASSERT_EQ(rig.C().Generation(), 2u);
  auto clear = std::async(std::launch::async, [&] { return rig.C().Clear(bg); });
  ASSERT_TRUE(tavro::test::Eventually([&] { return rig.C().Generation() == 3; }));
  rig.Service().Release("verify");
  EXPECT_EQ(login.get(), "response belongs to a previous session");
  EXPECT_FALSE(clear.get());
  EXPECT_EQ(rig.TakeEvents(), "cleared");
  EXPECT_EQ(rig.Files(), "-");
  EXPECT_EQ(base::ToWire(rig.C().State().phase), "login_required");
}

TEST(CoordinatorConcurrency, BurstOfRejectedTokensCostsOneRenewal) {
  CoordinatorRig rig;
  base::Context bg;
  ASSERT_TRUE(rig.Store().SaveLogin(bg, test::FakeAuthService::EmailAnswer("user-1", "a@example.com"), "dev-1", false));
  ASSERT_TRUE(rig.C().Restore(bg));
  rig.Service().Gate("renew");
  const base::Error rejected = ServiceError(401, "invalid or expired token");
  std::vector<std::future<std::string>> calls;
  calls.push_back(std::async(std::launch::async, [&] {
    return std::string(base::ToWire(rig.C().HandleAuthError(bg, rejected, EndpointClass::kRead)));
  }));
  rig.Service().AwaitHeld("renew");
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return std::string(base::ToWire(rig.C().HandleAuthError(bg, rejected, EndpointClass::kWrite)));
    }));
  rig.Service().Release("renew");
  for (auto& c : calls) EXPECT_EQ(c.get(), "rebuilt");
  EXPECT_EQ(rig.Service().Calls("renew"), 1);
  EXPECT_EQ(rig.C().Generation(), 1u);
  rig.Clock().Advance(std::chrono::seconds(6));
  EXPECT_EQ(base::ToWire(rig.C().HandleAuthError(bg, rejected, EndpointClass::kRead)), "rebuilt");
  EXPECT_EQ(rig.Service().Calls("renew"), 2);
}

// Many callers at once, for the thread sanitizer: every public operation
// against every other; what must hold is that the generation never goes
// back and that the final state is self-consistent.
TEST(CoordinatorConcurrency, EveryOperationAgainstEveryOther) {
  CoordinatorRig rig;
  base::Context bg;
  ASSERT_TRUE(rig.C().Restore(bg));
  std::atomic<bool> backwards{false};
  auto worker = [&](int id) {
    uint64_t seen = 0;
    for (int i = 0; i < 40; ++i) {
      switch ((id + i) % 8) {
        case 0:
          (void)rig.C().EnsureSession(bg);
          break;
        case 1:
          (void)rig.C().HandleAuthError(bg, ServiceError(401, "invalid or expired token"), EndpointClass::kRead);
          break;
        case 2:
          (void)rig.C().HandleAuthError(bg, base::Wrap(ErrNoLocalToken, "x: "), EndpointClass::kRead);
          break;
        case 3:
          (void)rig.C().State();
          break;
        case 4:
          (void)rig.C().ContinueAsGuest(bg);
          break;
        case 5:
          (void)rig.C().Login(bg, "a@example.com", "1");
          break;
        case 6:
          (void)rig.C().RetryNow(bg);
          break;
        case 7:
          if (i % 16 == 7) (void)rig.C().Logout(bg);
          (void)rig.C().ApplyForGeneration(rig.C().Generation(), [&] { (void)rig.C().Current(); });
          break;
      }
      const uint64_t g = rig.C().Generation();
      if (g < seen) backwards = true;
      seen = g;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(backwards);
  const SessionState st = rig.C().State();
  EXPECT_EQ(rig.C().Joiners(), 0);
  if (st.phase == SessionPhase::kReady) {
    EXPECT_TRUE(st.session.IsLoggedIn);
  }
  EXPECT_NE(base::ToWire(st.phase), "rebuilding");  // nothing is running any more
}

}  // namespace
}  // namespace tavro::auth
