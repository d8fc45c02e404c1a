// The engagement methods of a whole App against the stand-in service (its
// engagement desk) and the stand-in daemon: the funnels' events as the
// service receives them, devices, paged messages, codes, geo data, and the
// page's calls through the bridge.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_backend.h"
#include "base/files.h"
#include "desktop/app_error.h"
#include "desktop/daemon_install.h"
#include "desktop/app_fixture.h"
#include "desktop/engagement/funnels.h"
#include "engagement_desk.h"
#include "httptransport/transport.h"
#include "standin_service.h"
#include "test_support/eventually.h"

using tavro::test::Eventually;

namespace tavro::desktop {
namespace {

using daemon_fixture::AppWithDaemon;

// A fresh data folder (no settings file), the stand-in service with its
// engagement desk, and the stand-in daemon.
struct Env {
  explicit Env(std::string scenario = "{}", bool fakeClock = false, bool startDaemon = true) {
    auto s = standin::Service::Start({});
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    // The start is only an EXPECT, because a constructor cannot return on a fatal failure. The
    // reason is therefore logged before the result is dereferenced here.
    svc = std::move(*s);
    desk = std::make_unique<standin::EngagementDesk>(*svc);
    ::setenv("TAVRO_API_BASE_URL", svc->BaseURL().c_str(), 1);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    AppWithDaemon::Options o;
    o.fakeClock = fakeClock;
    o.diagnosticLogs = false;
    o.startDaemon = startDaemon;
    o.scenario = std::move(scenario);
    o.apiTransport = std::make_shared<httptransport::Transport>(cfg);
    // Built last: the service must be listening and its address set in the environment before the
    // App exists.
    fx = std::make_unique<AppWithDaemon>(o);
  }
  ~Env() {
    // The App goes first because it may still be sending to the service from its own threads. The
    // desk follows, as it was built on the service, and the service itself is released last by its
    // member. Resetting explicitly also keeps the variable set for as long as the App lives.
    fx.reset();
    desk.reset();
    ::unsetenv("TAVRO_API_BASE_URL");
  }
  App& app() { return fx->app(); }
  // A failed ASSERT in a helper leaves only the helper, so the test goes on after a failed sign-in
  // and its later checks fail too.
  void signIn() { ASSERT_TRUE(app().EnsureSession(base::Background())); }
  auth::Session session() { return AppTestPeer::session(app()).Current(); }
  // Requests below a path prefix.
  size_t requestsUnder(const std::string& prefix) const {
    // Counts by comparing at position 0, so the prefix has to stand at the start of the path.
    // Tests compare two counts when they only care whether new requests were made.
    size_t n = 0;
    for (const auto& q : svc->Requests()) n += q.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::unique_ptr<standin::Service> svc;
  std::unique_ptr<standin::EngagementDesk> desk;
  std::unique_ptr<AppWithDaemon> fx;
};

// The hour passed at the start is the retry delay. It is far longer than the test, so events sent
// again come from an explicit flush and not from the timer.
TEST(FirstConnectFunnelApp, FreshInstallReportsItsRoadInOrderOnceSignedIn) {
  Env env;
  // Before any session: the first start is queued, nothing is sent.
  AppTestPeer::funnels(env.app()).StartFirstConnect(nullptr, std::chrono::hours(1));
  auto& funnels = AppTestPeer::funnels(env.app());
  ASSERT_TRUE(funnels.firstConnect());
  EXPECT_EQ(funnels.firstConnect()->state().Install, "fresh");
  AppTestPeer::funnels(env.app()).PermissionPrompt();
  AppTestPeer::funnels(env.app()).PermissionResult("granted");
  // ConnectBegin hands back the function that reports the outcome. Calling it with an empty error
  // records a success, which becomes the last event of the funnel.
  auto done = AppTestPeer::funnels(env.app()).ConnectBegin();
  done(base::Background(), base::Error());
  // Signing in flushes through the post-session refresh.
  env.desk->FailActivity(503, 1);
  // The first activity call is answered with 503, so one flush ends with all its events still
  // queued and the flush after it has to send them.
  env.signIn();
  AppTestPeer::funnels(env.app()).FlushFirstConnectAsync();
  const std::vector<std::string> want = {"first_open", "vpn_permission_prompt_shown", "vpn_permission_result",
                                         "first_connect_attempt", "first_connect_result"};
  ASSERT_TRUE(Eventually([&] { return env.desk->AcceptedEvents().size() == want.size(); }))
      << env.desk->ActivityCalls().size();
  EXPECT_EQ(env.desk->AcceptedEvents(), want);
  // The failed first call was the oldest event, sent again.
  const auto calls = env.desk->ActivityCalls();
  // The desk lists refused calls too, so its first entry is the failed one, whereas AcceptedEvents
  // holds only what was taken.
  EXPECT_EQ(calls.front().status, 503);
  EXPECT_EQ(calls.front().body["event"], "first_open");
  // The repeat carries the same identifier, which lets a receiver recognise it as the same event.
  // A new identifier would count the first start twice.
  EXPECT_EQ(calls[1].body["event_id"], calls.front().body["event_id"]);
  // Signing in and the explicit call both ask for a flush. At most one request at a time may be
  // under way, or the events could arrive out of order.
  EXPECT_EQ(env.desk->MaxActivityInFlight(), 1);
  EXPECT_EQ(calls.back().body["result"], "success");
  EXPECT_FALSE(calls.back().body.contains("trigger"));
  EXPECT_EQ(calls.back().body["analytics_consent"], false);
  // The service has taken the event slightly before the App has handled the answer and removed it
  // from the outbox, so the empty outbox has to be waited for.
  EXPECT_TRUE(Eventually([&] { return funnels.firstConnect()->state().Outbox.empty(); }));
  // The window is closed: nothing more is queued in this run or the next.
  AppTestPeer::funnels(env.app()).PermissionPrompt();
  EXPECT_TRUE(funnels.firstConnect()->state().Outbox.empty());
}

TEST(FirstConnectFunnelApp, ConnectRoadCountsTheFirstUserConnect) {
  Env env;
  // Started before the first session is stored: a fresh installation.
  AppTestPeer::funnels(env.app()).StartFirstConnect(nullptr, std::chrono::hours(1));
  env.signIn();
  // A connect to a node the list does not hold fails after its run began:
  // it counts, as a failure.
  auto r = env.app().ConnectNode(base::Background(), "no-such-node");
  ASSERT_FALSE(r);
  auto& funnels = AppTestPeer::funnels(env.app());
  ASSERT_TRUE(Eventually([&] { return env.desk->AcceptedEvents().size() == 3; }));
  EXPECT_EQ(env.desk->AcceptedEvents(),
            (std::vector<std::string>{"first_open", "first_connect_attempt", "first_connect_result"}));
  EXPECT_EQ(env.desk->ActivityCalls().back().body["result"], "failed");
  // A failed first connect completes the funnel just as a successful one does.
  EXPECT_TRUE(funnels.firstConnect()->state().ConnectDone);
}

TEST(FirstConnectFunnelApp, TheDaemonInstallationReportsItsPromptAndAnswer) {
  Env env;
  AppTestPeer::funnels(env.app()).StartFirstConnect(nullptr, std::chrono::hours(1));
  base::Error next = ErrBackgroundServiceRepairCancelled;
  // The launcher reads next by reference at each call, so the test changes the user's answer
  // between two repairs by assigning to it.
  AppTestPeer::setRepairLauncher(env.app(), [&](const base::Context&) { return next; });
  // The method returns an error, so true means that the repair failed. The same check with FALSE
  // below expects success.
  EXPECT_TRUE(env.app().RepairBackgroundService(base::Background()));
  next = base::Error();
  EXPECT_FALSE(env.app().RepairBackgroundService(base::Background()));
  std::vector<std::pair<std::string, std::string>> got;
  // No one signs in during this test, so no event leaves the outbox and the whole record can be
  // read there, in order.
  for (const auto& e : AppTestPeer::funnels(env.app()).firstConnect()->state().Outbox) got.emplace_back(e.Event, e.Result);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"first_open", ""},
                                                                   {"vpn_permission_prompt_shown", ""},
                                                                   {"vpn_permission_result", "denied"},
                                                                   {"vpn_permission_prompt_shown", ""},
                                                                   {"vpn_permission_result", "granted"}}));
}

TEST(FirstConnectFunnelApp, UpgradedInstallationQueuesNothing) {
  Env env;
  // The file has to exist before the funnel starts. Its content is an empty object, so finding the
  // file is enough to treat the installation as an older one.
  ASSERT_FALSE(base::WriteFileInPlace(env.fx->dir().File("session.json"), "{}"));
  AppTestPeer::funnels(env.app()).StartFirstConnect(nullptr, std::chrono::hours(1));
  auto f = AppTestPeer::funnels(env.app()).firstConnect();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->state(), closedFunnelState());
  AppTestPeer::funnels(env.app()).PermissionPrompt();
  // Calls the returned function at once. It must be callable even with the funnel closed, so that
  // callers need not check the state first.
  AppTestPeer::funnels(env.app()).ConnectBegin()(base::Background(), base::Error());
  EXPECT_TRUE(f->state().Outbox.empty());
}

TEST(PaywallFunnelApp, TunnelRemovalClosingTheRequestSendsItOnceMore) {
  Env env;
  env.signIn();
  env.app().RefreshAppConfig(base::Background());  // names the paywall variant
  AppTestPeer::funnels(env.app()).StartPaywall(nullptr, std::chrono::hours(1));
  // The service keeps the next activity request unanswered, which makes sure that it is in flight
  // when the connections are dropped.
  env.desk->HoldNextActivity();
  ASSERT_FALSE(env.app().ReportPaywallEvent(base::Background(), "paywall_shown", "Connect_Button", ""));
  ASSERT_TRUE(env.desk->AwaitHeld());
  // Ends the held request with a connection error. The event is then sent again at once; with a
  // retry delay of one hour, the timer could not explain the second call.
  AppTestPeer::dropTunnelEraConnections(env.app());
  ASSERT_TRUE(Eventually([&] { return env.desk->AcceptedEvents().size() == 1; }));
  // The held request is let go only after the repeat was accepted, so the repeat cannot have
  // waited for the first answer.
  env.desk->ReleaseActivity();
  const auto calls = env.desk->ActivityCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body["event_id"], calls[1].body["event_id"]);
  // The trigger was given as "Connect_Button" and is lowered before it is queued. The same form is
  // kept as the latest trigger, which the last check reads.
  EXPECT_EQ(calls[1].body["trigger"], "connect_button");
  EXPECT_EQ(calls[1].body["paywall_id"], "default");
  EXPECT_TRUE(Eventually([&] { return AppTestPeer::funnels(env.app()).paywall()->state().Outbox.empty(); }));
  EXPECT_EQ(AppTestPeer::funnels(env.app()).PaywallTrigger(), "connect_button");
}

TEST(PaywallFunnelApp, FailedSendsWaitForTheRetryTimer) {
  // The second argument puts the App on a fake clock, so the retry timer fires only when the test
  // advances the time.
  Env env("{}", true);
  env.signIn();
  AppTestPeer::funnels(env.app()).StartPaywall(nullptr, std::chrono::seconds(1));
  // Three refusals: the first send and two repeats fail, and the fourth send is the first that can
  // succeed.
  env.desk->FailActivity(500, 3);
  AppTestPeer::funnels(env.app()).RecordPaywallEvent("purchase_started", "plans", "", "card_lifetime");
  auto p = AppTestPeer::funnels(env.app()).paywall();
  // Each failed flush leaves the event at the head and one timer armed;
  // each minute sends it again, until the service takes it.
  for (int round = 0; round < 6 && env.desk->AcceptedEvents().empty(); round++) {
    // Waits for either outcome, because the send that succeeds arms no timer. Advancing before the
    // timer is armed would waste the step: the timer would then count from the later time.
    ASSERT_TRUE(Eventually([&] { return p->timerArmed() || !env.desk->AcceptedEvents().empty(); }));
    if (!env.desk->AcceptedEvents().empty()) break;
    env.fx->clock().Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(Eventually([&] { return !env.desk->AcceptedEvents().empty(); }));
  EXPECT_TRUE(Eventually([&] { return p->state().Outbox.empty(); }));
  // Three refusals, then the service took it. Delivery is at least once: a
  // request whose deadline passed on the moved clock may have arrived too,
  // always with the same event identifier.
  const auto calls = env.desk->ActivityCalls();
  // At least and not exactly four, since advancing the clock can also end a request that was still
  // under way and cause one more send.
  ASSERT_GE(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c.body["event_id"], calls[0].body["event_id"]);
  EXPECT_EQ(calls[3].status, 204);
  // After shutdown nothing is armed.
  env.desk->FailActivity(500, 1);
  ASSERT_FALSE(env.app().ServiceShutdown());
  // Recorded after the shutdown with a refusal prepared, which is the situation that armed the
  // timer before. A timer armed now would fire into an App that is being taken down.
  AppTestPeer::funnels(env.app()).RecordPaywallEvent("purchase_result", "plans", "error", "card_lifetime");
  EXPECT_FALSE(p->timerArmed());
}

TEST(DevicesApp, ListRenameRemoveAndRefusals) {
  Env env;
  // Signed out: no list and no request.
  auto out = env.app().GetDevices(base::Background());
  ASSERT_TRUE(out);
  // Signed out, the call succeeds with a missing list, not an empty one, while the limit still has
  // its lowest value of 1.
  EXPECT_FALSE(out->Devices);
  EXPECT_EQ(out->DeviceLimit, 1);
  EXPECT_EQ(env.requestsUnder("/client/devices"), 0u);

  env.signIn();
  const std::string local = env.session().DeviceID;
  ASSERT_FALSE(local.empty());
  // The first device carries this installation's local identifier as device_id and has no
  // is_current, so it is recognised by comparison. The blank inside "d 2" checks that identifiers
  // are escaped in the path.
  env.desk->SetDevices(json::Value::array({json::Value{{"id", "d1"}, {"device_id", local}, {"name", "This PC"}},
                                           json::Value{{"id", "d 2"}, {"name", "Phone"}}}));
  out = env.app().GetDevices(base::Background());
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->Devices->size(), 2u);
  EXPECT_TRUE((*out->Devices)[0].IsCurrent);
  EXPECT_FALSE((*out->Devices)[0].CanRemove);
  EXPECT_TRUE((*out->Devices)[1].CanRename);
  EXPECT_EQ(out->DeviceCount, 2);
  EXPECT_EQ(out->DeviceLimit, 2);

  // Outer blanks are trimmed from the identifier and the name, but the blank inside "d 2" belongs
  // to the identifier and has to survive.
  auto renamed = env.app().RenameDevice(base::Background(), " d 2 ", " Tablet ");
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->Name, "Tablet");
  EXPECT_TRUE(renamed->CanRename);
  ASSERT_FALSE(env.app().RemoveDevice(base::Background(), "d 2"));
  EXPECT_EQ(env.app().GetDevices(base::Background())->Devices->size(), 1u);
  // Uses the local identifier and not the listed "d1": the App refuses to remove its own device by
  // whichever identifier it knows itself.
  EXPECT_EQ(AsAppError(env.app().RemoveDevice(base::Background(), " " + local + " "))->Message,
            "cannot remove current device");

  // Taken just before the refusals, so that equality afterwards proves that none of the 25 calls
  // reached the service.
  const size_t before = env.svc->Requests().size();
  for (const char* id : {"", ".", "..", " .. "}) {
    EXPECT_EQ(AsAppError(env.app().RemoveDevice(base::Background(), id))->Kind, "validation");
    EXPECT_EQ(AsAppError(env.app().RenameDevice(base::Background(), id, "x").error())->Kind, "validation");
    EXPECT_EQ(AsAppError(env.app().DeleteNotification(base::Background(), id))->Kind, "validation");
    EXPECT_EQ(AsAppError(env.app().MarkNotificationRead(base::Background(), id).error())->Kind, "validation");
    EXPECT_EQ(AsAppError(env.app().GetNotification(base::Background(), id).error())->Kind, "validation");
  }
  EXPECT_EQ(env.svc->Requests().size(), before);
  // Other identifiers are one escaped segment, sent as written.
  for (auto [id, path] : {std::pair{"...", "/client/devices/..."}, std::pair{"a/../b", "/client/devices/a%2F..%2Fb"}}) {
    // Three dots are an ordinary name and not a path step. In the second case the slashes become
    // %2F, so the ".." between them stays inside one segment and cannot lead to another path. The
    // service does not know either device, hence the error.
    EXPECT_TRUE(env.app().RemoveDevice(base::Background(), id));  // not a listed device
    bool seen = false;
    for (const auto& q : env.svc->Requests()) seen = seen || (q.method == "DELETE" && q.path == path);
    EXPECT_TRUE(seen) << path;
  }
}

TEST(MessagesApp, PagesReadsAndDeletes) {
  Env env;
  env.signIn();
  std::vector<json::Value> list;
  // With 25 messages and a page size of 20, the first page is full and the second holds the
  // remaining 5 and no further cursor.
  for (int i = 0; i < 25; i++) {
    list.push_back(json::Value{{"id", "m" + std::to_string(i)}, {"title", "T" + std::to_string(i)}});
  }
  list[0]["cta"] = json::Value{{"label", "Go"}, {"url", "https://x.test"}};
  // One message starts out as read, so the unread count begins at 24 and tells itself apart from
  // the number of messages.
  list[1]["is_read"] = true;
  env.desk->SetMessages(list);
  auto first = env.app().GetNotifications(base::Background(), "");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Messages.size(), 20u);
  EXPECT_EQ(first->NextCursor, "page-1");
  EXPECT_EQ(first->UnreadCount, 24);
  EXPECT_FALSE(first->Messages[0].IsRead);
  EXPECT_EQ(first->Messages[0].CTALabel, "Go");
  EXPECT_EQ(first->Messages[0].CTADeeplink, "");
  auto second = env.app().GetNotifications(base::Background(), " page-1 ");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Messages.size(), 5u);
  EXPECT_EQ(second->NextCursor, "");
  // A blank cursor is left out of the query altogether, and the cursor of the second page is
  // trimmed before it is sent.
  EXPECT_EQ(env.desk->MessageQueries(), (std::vector<std::string>{"limit=20", "cursor=page-1&limit=20"}));

  auto one = env.app().GetNotification(base::Background(), "m3");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Title, "T3");
  auto read = env.app().MarkNotificationRead(base::Background(), "m3");
  ASSERT_TRUE(read);
  // Reading m3 lowers the count from 24 to 23. The new number comes with the answer, so the page
  // needs no second request for it.
  EXPECT_EQ(read->UnreadCount, 23);
  ASSERT_FALSE(env.app().DeleteNotification(base::Background(), "m3"));
  auto all = env.app().MarkAllNotificationsRead(base::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->UnreadCount, 0);
  auto gone = env.app().GetNotification(base::Background(), "m3");
  ASSERT_FALSE(gone);
  // The service's own status reaches the caller, so a deleted message can be told apart from other
  // failures.
  EXPECT_EQ(AsAppError(gone.error())->Status, 404);

  // A service that sends its page under "items".
  env.desk->SetMessages({json::Value{{"id", "x"}, {"title", "X"}}}, true);
  auto items = env.app().GetNotifications(base::Background(), "");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->Messages.size(), 1u);
  EXPECT_EQ(items->Messages[0].ID, "x");
}

TEST(CodesApp, RedeemAndReferral) {
  Env env;
  env.signIn();
  // The entitlement has an expiry but no plan. The plan name therefore comes from the promo and
  // the expiry from the entitlement: the two fields fall back independently.
  env.desk->SetPromoAnswer(json::Value{{"promo", json::Value{{"plan_name", "Promo 30"}, {"effective_ends_at", "2026-02-01T00:00:00Z"}}},
                                       {"entitlement", json::Value{{"premium_expires_at", "2026-03-01T00:00:00Z"}}}});
  auto redeemed = env.app().RedeemCode(base::Background(), " WELCOME30 ");
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  EXPECT_EQ(redeemed->Message, "ok");
  EXPECT_EQ(redeemed->PlanName, "Promo 30");
  EXPECT_EQ(redeemed->ExpiresAt, "2026-03-01T00:00:00Z");
  EXPECT_TRUE(redeemed->TrafficState);
  auto sent = env.svc->Requests();
  bool codeSent = false;
  // Compares the whole body, which shows that the code was trimmed before it was sent.
  for (const auto& q : sent) codeSent = codeSent || (q.path == "/client/promo/redeem" && q.body == R"({"code":"WELCOME30"})");
  EXPECT_TRUE(codeSent);
  // The traffic state cannot be read: the redemption still succeeds.
  standin::Action down;
  // From here on each read of the traffic state fails. The code is already spent by then, so
  // reporting an error would suggest that it can be tried again.
  down.status = 503;
  env.svc->Always("GET", "/client/traffic-state", down);
  redeemed = env.app().RedeemCode(base::Background(), "WELCOME30");
  ASSERT_TRUE(redeemed);
  EXPECT_FALSE(redeemed->TrafficState);

  env.desk->SetReferralAnswer(json::Value{{"referral_code", "ADA"}, {"milestones", json::Value::array({json::Value{{"count", 3}}})}});
  // The status is off while the remote flag is; binding and claiming still go.
  auto status = env.app().GetReferralStatus(base::Background());
  ASSERT_FALSE(status);
  EXPECT_EQ(AsAppError(status.error())->Kind, "not_implemented");
  auto bound = env.app().BindReferralCode(base::Background(), " FRIEND ");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->ReferralCode, "ADA");
  // Counted after binding and before claiming, so the comparison below sees only profile reads
  // that the claim caused.
  const size_t profileReads = env.requestsUnder("/user/profile");
  auto claimed = env.app().ClaimReferralMilestone(base::Background(), 3);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  // The claim changed the premium time: the profile is read again.
  EXPECT_GT(env.requestsUnder("/user/profile"), profileReads);
  ASSERT_EQ(claimed->Milestones.size(), 1u);
  // The answer's milestone has just a count; without a claimable value it is shown as not
  // claimable.
  EXPECT_FALSE(claimed->Milestones[0].Claimable);
  bool claimBody = false;
  for (const auto& q : env.svc->Requests()) {
    // The milestone is sent as a JSON number under its own key, without quotes.
    claimBody = claimBody || (q.path == "/client/referral/claim" && q.body == R"({"milestone_count":3})");
  }
  EXPECT_TRUE(claimBody);
  // A refresh that cannot read the profile leaves the claim standing.
  env.svc->Always("GET", "/user/profile", down);
  claimed = env.app().ClaimReferralMilestone(base::Background(), 3);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  EXPECT_EQ(claimed->ReferralCode, "ADA");
}

TEST(GeoDataApp, StatusFromTheDaemonElseTheLocalFiles) {
  {
    // Each half has its own scope because an Env sets a process-wide variable. The first has to be
    // gone before the second is made, or its destructor would remove the address the second one
    // uses.
    Env env;
    const auto s = env.app().GetGeoAssetStatus(base::Background());
    EXPECT_EQ(s.Directory, "/var/lib/zelmar/assets");
    EXPECT_TRUE(s.Ready);
    EXPECT_EQ(s.Files.size(), 2u);
  }
  {
    Env env("{}", false, false);  // no daemon answers
    const auto s = env.app().GetGeoAssetStatus(base::Background());
    EXPECT_NE(s.Directory, "/var/lib/zelmar/assets");
    ASSERT_EQ(s.Files.size(), 2u);
    EXPECT_EQ(s.Files[0].Name, "geoip.dat");
    EXPECT_EQ(s.Files[1].Name, "geosite.dat");
    // The data folder is new and holds no geo files. Both names are still listed, so the page can
    // show what is missing, but the set is not ready.
    EXPECT_FALSE(s.Ready);
  }
}

TEST(GeoDataApp, UpdateOnlyWithoutATunnel) {
  struct Case {
    const char* name;
    // The faults replace the daemon's answer to the named method. An answer of "failed" means that
    // no tunnel is up, so the update goes ahead; "disconnecting" still counts as active.
    std::string scenario;
    bool sent;
    std::string error;  // AppError message or kind expected; empty: success
  } cases[] = {
      {"connected",
       R"({"faults":[{"method":"GetStatus","result":{"status":"connected"}}]})", false,
       "geo assets cannot be replaced while tunnel is active"},
      {"disconnecting",
       R"({"faults":[{"method":"GetStatus","result":{"status":"disconnecting"}}]})", false,
       "geo assets cannot be replaced while tunnel is active"},
      {"failed", R"({"faults":[{"method":"GetStatus","result":{"status":"failed"}}]})", true, ""},
      {"disconnected", "{}", true, ""},
      {"daemon refuses",
       R"({"faults":[{"method":"UpdateGeoAssets","fail":true,"code":"download_failed","message":"no route"}]})", true,
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.scenario);
    auto r = env.app().UpdateGeoAssets(base::Background());
    // Checks whether the daemon was asked at all. With a tunnel active the refusal has to come
    // before the call, not from the daemon.
    EXPECT_EQ(env.fx->Count("UpdateGeoAssets") > 0, c.sent);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->Ready);
      // Only the service roots: no remote geo addresses in the stand-in's
      // configuration.
      const std::string root = env.svc->BaseURL().substr(0, env.svc->BaseURL().size() - std::string("/api/v1/").size());
      const std::string last = env.fx->Last("UpdateGeoAssets");
      // The address from the environment comes first and unchanged, followed by the API address
      // cut down to its root. The closing bracket is left out of the searched text, so further
      // addresses may follow.
      EXPECT_NE(last.find("\"baseUrls\":[\"" + env.svc->BaseURL() + "\",\"" + root + "\""), std::string::npos) << last;
      EXPECT_EQ(last.find("explicitUrls"), std::string::npos) << last;
    } else if (c.error == "refused") {
      ASSERT_FALSE(r);
      // The daemon's message and code reach the caller unchanged, so the page can show the real
      // reason for the failed download.
      EXPECT_EQ(AsAppError(r.error())->Message, "no route");
      EXPECT_EQ(AsAppError(r.error())->Code, "download_failed");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(AsAppError(r.error())->Kind, "validation");
      EXPECT_EQ(AsAppError(r.error())->Message, c.error);
    }
  }
}

TEST(EngagementBridge, PageMethodsAnswerThroughTheBridge) {
  Env env;
  env.signIn();
  env.desk->SetDevices(json::Value::array({json::Value{{"id", "d1"}, {"name", "PC"}}}));
  env.desk->SetMessages({json::Value{{"id", "m1"}, {"title", "Hi"}}});
  AppTestPeer::funnels(env.app()).StartPaywall(nullptr, std::chrono::hours(1));
  shell::AppBackend backend(env.app());
  // Passes arguments as a JSON array, as the page does, so these calls also cover how the bridge
  // reads arguments and writes results.
  auto call = [&](const char* method, json::Value args) { return backend.Call(base::Background(), method, args); };
  auto devices = call("GetDevices", json::Value::array());
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_EQ((*devices)["devices"][0]["id"], "d1");
  auto page = call("GetNotifications", json::Value::array({""}));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ((*page)["messages"][0]["title"], "Hi");
  auto templates = call("GetRoutingTemplates", json::Value::array());
  ASSERT_TRUE(templates) << templates.error().Text();
  // The result must be a list even in a fresh installation; the test does not fix which templates
  // it holds.
  EXPECT_TRUE(templates->is_array());
  auto geo = call("GetGeoAssetStatus", json::Value::array());
  ASSERT_TRUE(geo);
  EXPECT_EQ((*geo)["files"].size(), 2u);
  auto shown = call("ReportPaywallEvent", json::Value::array({"paywall_shown", "home", ""}));
  ASSERT_TRUE(shown) << shown.error().Text();
  // A method that returns nothing but an error answers with null on success.
  EXPECT_TRUE(shown->is_null());
  auto refused = call("ReportPaywallEvent", json::Value::array({"nope", "", ""}));
  ASSERT_FALSE(refused);
  // Errors leave the bridge as text. Parsing that text back has to yield the same kind, which is
  // how the page tells bad input from other failures.
  auto parsed = AppError::Parse(refused.error().Text());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Kind, "validation");
  auto removed = call("RemoveDevice", json::Value::array({".."}));
  ASSERT_FALSE(removed);
  EXPECT_EQ(AppError::Parse(removed.error().Text())->Kind, "validation");
  for (const char* m : {"RenameDevice", "MarkNotificationRead", "MarkAllNotificationsRead", "DeleteNotification",
                        "GetNotification", "RedeemCode", "BindReferralCode", "GetReferralStatus",
                        "ClaimReferralMilestone", "UpdateGeoAssets", "ReportPaywallDismissed"}) {
    // Only asks whether the name is bound and calls nothing, so a method missing from the bridge
    // is found without preparing an answer for each one.
    EXPECT_TRUE(backend.Binds(m)) << m;
  }
  // The bridge does not turn text into a number: "3" is refused, whereas the count 3 given
  // directly to the App is accepted.
  auto claim = call("ClaimReferralMilestone", json::Value::array({"3"}));
  ASSERT_FALSE(claim) << "a text is no count";
}

}  // namespace
}  // namespace tavro::desktop
