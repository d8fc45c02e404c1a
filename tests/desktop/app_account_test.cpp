// Account methods and session-aware calls of a whole App against the
// stand-in service and the stand-in daemon.
#include <algorithm>

#include "app_fixture.h"
#include "base/files.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/stores/recent_servers.h"
#include "desktop/servers/server_list.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

// Adds to the shared fixture what account tests need: short waits, sign-in by email, faults in the
// daemon during a logout, and counts of what the daemon received.
class AppAccount : public AppFixture {
 protected:
  // The base fixture is set up first and the App is then built with short waits. The 200 ms bound
  // on the run lock lets the test that holds this lock see its logout fail quickly.
  void SetUp() override {
    AppFixture::SetUp();
    AppOptions o;
    o.logoutRunLockWait = std::chrono::milliseconds(200);
    o.serverListRetryPause = std::chrono::milliseconds(10);
    build(std::move(o));
  }
  // An error without an AppError record comes back with a "raw:" prefix, so a failed comparison
  // prints its text.
  std::string kind(const base::Error& e) {
    const AppError* a = AsAppError(e);
    return a ? a->Kind : "raw:" + e.Text();
  }
  // The guest session comes first and the email login replaces it. A failed ASSERT returns from
  // this helper only: the calling test is marked as failed but goes on.
  void signInByEmail() {
    ASSERT_TRUE(app_->EnsureSession(ctx_));
    auto s = app_->VerifyLoginCode(ctx_, "someone@example.com", standin::Service::kLoginCode);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(s->HasEmail);
  }
  // Logs out while the daemon fails one "StopTunnel" and then the given
  // number of "GetStatus" requests.
  base::Result<SessionOutput> logoutAfterAFailedStopSend(int64_t statusFaults) {
    standin::Scenario sc;
    standin::Fault stop;
    stop.method = "StopTunnel";
    stop.times = 1;
    stop.code = "busy";
    stop.message = "stop failed";
    sc.faults.push_back(stop);
    // With 0 no GetStatus fault is added, and status reads answer normally after the failed stop.
    // Otherwise the fault is a copy of the stop fault with its own method, count and message.
    if (statusFaults > 0) {
      standin::Fault status = stop;
      status.method = "GetStatus";
      status.times = statusFaults;
      status.message = "status failed";
      sc.faults.push_back(status);
    }
    daemon_->SetScenario(sc);
    return app_->Logout(ctx_);
  }
  // Counts from the start of the recorded calls, so tests that have signed in before take a count
  // first and compare against it.
  size_t daemonCount(const std::string& method) const {
    auto m = daemonMethods();
    return static_cast<size_t>(std::count(m.begin(), m.end(), method));
  }
  standin::Action status(int code, std::string body) {
    standin::Action a;
    a.status = code;
    a.body = std::move(body);
    return a;
  }
  const base::Context ctx_;
};

// A guest counts as logged in: both flags are true, and only HasEmail tells the guest from an
// email account.
TEST_F(AppAccount, GuestSessionAndItsState) {
  auto s = app_->EnsureSession(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->IsLoggedIn);
  EXPECT_TRUE(s->IsGuest);
  EXPECT_FALSE(s->HasEmail);
  const SessionStateOutput st = app_->GetSessionState(ctx_);
  EXPECT_EQ(st.Phase, "ready");
  EXPECT_EQ(st.Session.UserID, s->UserID);
  const json::Value j = json::EncodeValue(*s);
  // disconnectWarning is left out of this JSON, while hasEmail is written even though it is false.
  EXPECT_FALSE(j.contains("disconnectWarning"));
  EXPECT_TRUE(j.contains("hasEmail"));
}

TEST_F(AppAccount, LoginCodeAnswerUsesThePagesKeys) {
  auto r = app_->RequestLoginCode(ctx_, "someone@example.com");
  ASSERT_TRUE(r) << r.error().Text();
  const json::Value j = json::EncodeValue(*r);
  // The default of 0 makes a missing key fail the check, and the next line makes sure that the
  // service's own spelling does not reach the page.
  EXPECT_EQ(j.value("resendAfter", 0), 60);
  EXPECT_FALSE(j.contains("resend_after"));
  EXPECT_EQ(j.value("message", ""), "code sent");

  auto bad = app_->RequestLoginCode(ctx_, "not-an-address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(kind(bad.error()), "validation");
  auto wrong = app_->VerifyLoginCode(ctx_, "someone@example.com", "000000");
  ASSERT_FALSE(wrong);
}

// A password of spaces alone is refused before any request is sent, but the spaces around a real
// password must survive. ChangePassword returns an error, so EXPECT_FALSE means success.
TEST_F(AppAccount, ChangePasswordRefusesBlanksAndKeepsThePasswordAsTyped) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  service_->ClearRequests();
  EXPECT_EQ(kind(app_->ChangePassword(ctx_, "   ")), "validation");
  EXPECT_EQ(service_->Count("PUT", "/user/profile"), 0);
  EXPECT_FALSE(app_->ChangePassword(ctx_, " secret pass "));
  ASSERT_EQ(service_->Count("PUT", "/user/profile"), 1);
  for (const auto& r : service_->Requests()) {
    if (r.method == "PUT") {
      // The quotation marks are part of the searched text, so a trimmed password would not match.
      EXPECT_NE(r.body.find("\" secret pass \""), std::string::npos) << r.body;
    }
  }
}

// A 401 with the token text on a guest session is repaired without the user: a new guest is
// registered and the call is run again. Nothing was forbidden, so no policy stop may appear in the
// journal.
TEST_F(AppAccount, GuestCredentialFailureIsRepairedAndRerunWithoutPolicyStop) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  service_->ClearRequests();
  // This reply is used up by one call, so the calls after the repair get the normal list.
  service_->Script("GET", "/client/servers", status(401, "{\"error\":\"invalid or expired token\"}"));
  auto list = app_->LoadServers(ctx_, true, false);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_GT(list->serverCount(), 0u);
  // The refused call, the new guest's own refresh, and one rerun.
  EXPECT_EQ(service_->Count("GET", "/client/servers"), 3);
  EXPECT_EQ(service_->Count("POST", "/client/register"), 1);
  for (const auto& e : journalEvents()) EXPECT_NE(e, "policy/policy_stop");
}

TEST_F(AppAccount, ForbiddenReplyStopsTheTunnelOnce) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  // Here the reply stays in force for every call. The refusal reaches the caller as "forbidden",
  // and it must cause exactly one policy stop and one StopTunnel.
  service_->Always("GET", "/client/servers", status(403, "{\"error\":\"forbidden\"}"));
  auto list = app_->GetGroupedServers(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(kind(list.error()), "forbidden");
  const auto events = journalEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "policy/policy_stop"), 1);
  EXPECT_EQ(daemonCount("StopTunnel"), 1u);
}

TEST_F(AppAccount, LogoutWhileAConnectHoldsTheRunLockFails) {
  signInByEmail();
  // Holding the run lock stands for a connect in progress. Logout waits for the lock up to its
  // bound, then fails with a fixed record and leaves the session signed in.
  ASSERT_TRUE(AppTestPeer::runs(*app_).TryHold());
  auto out = app_->Logout(ctx_);
  ASSERT_FALSE(out);
  EXPECT_EQ(*AsAppError(out.error()), logoutDisconnectFailedError());
  EXPECT_TRUE(app_->GetSessionState(ctx_).Session.IsLoggedIn);
  // Without this release the second logout would run into the same lock and fail as well.
  AppTestPeer::runs(*app_).ReleaseHeld();

  auto ok = app_->Logout(ctx_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE(ok->IsLoggedIn);
  EXPECT_FALSE(ok->DisconnectWarning);
  EXPECT_EQ(app_->GetSessionState(ctx_).Phase, "login_required");
}

// A failed send does not prove that the tunnel is still up. The daemon's status can be read here
// and shows it ended, so the logout needs neither a second stop nor a warning.
TEST_F(AppAccount, LogoutStopWhoseFailedSendTheDaemonShowsEndedDoesNotWarn) {
  signInByEmail();
  const size_t before = daemonCount("StopTunnel");
  auto out = logoutAfterAFailedStopSend(0);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(out->IsLoggedIn);
  EXPECT_FALSE(out->DisconnectWarning);
  EXPECT_EQ(daemonCount("StopTunnel"), before + 1) << "a daemon that reads idle gets no second send";
}

// With the status unreadable too, the end of the tunnel cannot be confirmed and a second
// StopTunnel follows. Unlike a held run lock, this does not keep the user signed in: the logout
// goes through and carries a warning.
TEST_F(AppAccount, LogoutWhoseFirstStopFailsWarns) {
  signInByEmail();
  const size_t before = daemonCount("StopTunnel");
  // The failed send is followed by no status either: the first stop fails.
  auto out = logoutAfterAFailedStopSend(2);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(out->IsLoggedIn);
  EXPECT_TRUE(out->DisconnectWarning);
  EXPECT_EQ(daemonCount("StopTunnel"), before + 2);
}

TEST_F(AppAccount, DeleteAccountRecordsItsStagesAndRegistersAGuest) {
  auto guest = app_->EnsureSession(ctx_);
  ASSERT_TRUE(guest);
  service_->ClearRequests();
  auto same = app_->DeleteAccount(ctx_);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->UserID, guest->UserID);
  // The request log was cleared after the guest was created, so zero means that the call itself
  // sent nothing.
  EXPECT_EQ(service_->Requests().size(), 0u) << "a guest deletes nothing";

  signInByEmail();
  auto out = app_->DeleteAccount(ctx_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->IsGuest);
  EXPECT_EQ(service_->Count("DELETE", "/user/profile"), 1);
  // The stages are gathered in journal order. The tunnel is stopped before the account is deleted,
  // and the new guest is registered last, which is why the result is a guest session. The earlier
  // guest call adds no stage.
  std::vector<std::string> stages;
  for (const auto& v : journal()) {
    if (v.value("event", "") == "delete_stage") stages.push_back(v["fields"].value("stage", ""));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"stop_tunnel", "delete_request", "logout", "register_guest"}));
}

// The same answer is stored twice and differs only in its generation: gen - 1 is refused as stale
// and gen is accepted. This keeps a late reply for one account out of the next account's list.
TEST_F(AppAccount, AnswerOfAnOlderSessionIsStale) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  const uint64_t gen = AppTestPeer::session(*app_).Generation();
  apirecords::GroupedServersResponse answer;
  answer.Servers.push_back(AppTestPeer::servers(*app_).Published()->response.Servers.front());
  auto stored = AppTestPeer::storeServers(*app_, answer, gen - 1);
  ASSERT_FALSE(stored);
  EXPECT_EQ(kind(wrapError(stored.error())), "stale_response");
  EXPECT_TRUE(AppTestPeer::storeServers(*app_, answer, gen));
}

// The stop belongs to a successful login only: a wrong code must leave the running tunnel
// untouched. The last check asks for at least one stop, not for an exact number.
TEST_F(AppAccount, LoginWhileConnectedStopsTheTunnelAfterwards) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  ASSERT_TRUE(app_->StartTunnel(ctx_, StartTunnelInput{"{}", "node-1", ""}));
  auto wrong = app_->VerifyLoginCode(ctx_, "someone@example.com", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(daemonCount("StopTunnel"), 0u) << "a failed login leaves the tunnel alone";
  auto ok = app_->VerifyLoginCode(ctx_, "someone@example.com", standin::Service::kLoginCode);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_GE(daemonCount("StopTunnel"), 1u);
}

TEST_F(AppAccount, SessionChangesClearServerCacheAndRecentServers) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  auto list = app_->LoadServers(ctx_, true, false);
  ASSERT_TRUE(list);
  // The cache file must be there now, or its absence after the logout would prove nothing.
  ASSERT_TRUE(base::FileExists(dataDir() + "/servers-cache.json"));
  auto snap = AppTestPeer::servers(*app_).Published();
  ASSERT_TRUE(snap);
  AppTestPeer::recent(*app_).RecordServer(ctx_, AppTestPeer::session(*app_).Generation(), snap->response.Servers.front());
  ASSERT_EQ(app_->GetRecentServers(ctx_).size(), 1u);

  // A login as another user: the guest's list is wiped and the cache cleared.
  auto user = app_->VerifyLoginCode(ctx_, "someone@example.com", standin::Service::kLoginCode);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_TRUE(app_->GetRecentServers(ctx_).empty());

  // A free-shared tunnel's orphan candidate belongs to the account that ends.
  ASSERT_FALSE(base::WriteFileInPlace(dataDir() + "/orphan-candidate.json", R"({"nodeId":"n1"})"));
  // One logout has to clear three things: the cache file, the published list in memory and the
  // orphan candidate.
  ASSERT_TRUE(app_->Logout(ctx_));
  EXPECT_FALSE(base::FileExists(dataDir() + "/servers-cache.json"));
  EXPECT_FALSE(AppTestPeer::servers(*app_).Published());
  EXPECT_FALSE(base::FileExists(dataDir() + "/orphan-candidate.json"));
}

}  // namespace
}  // namespace tavro::desktop
