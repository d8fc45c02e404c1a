// Keep-connected recovery in a whole App: the stand-in daemon scripts the
// recovery fields of its status replies, the stand-in service takes the
// reports, and the App's own polls digest the replies.
#include <gtest/gtest.h>

#include "desktop/records_fixture.h"

namespace tavro::desktop {
namespace {

using testing::Eventually;
using testing::Record;

class AppRecovery : public testing::RecordsFixture {
 protected:
  void SetUp() override {
    RecordsFixture::SetUp();
    // Keep-connected recovery needs the remote flag besides the setting.
    desk_.reset();
    // A desk is made from *svc_, so the old desk goes before its service, and a new one is built
    // once the replacement service is in place.
    svc_.reset();
    standin::Options o;
    o.feature_flags = {{"keep_connected_enabled", true}};
    auto s = standin::Service::Start(o);
    // A failed start returns from SetUp here, before *s is used, and gtest then skips the test
    // body.
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    desk_ = std::make_unique<standin::ReportDesk>(*svc_);
  }
  // A connected tunnel with its connection record, under a guest session.
  void Connected(const std::string& settings = R"({"diagnosticLogsEnabled":true,"keepConnectedEnabled":true})") {
    // MakeDirs and WriteFileAtomic return an error value, so ASSERT_FALSE means success. The
    // settings are on disk before StartApp, so the App starts with them.
    ASSERT_FALSE(base::MakeDirs(dir_.File("data"), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(DataFile("desktop-settings.json"), settings));
    StartApp();
    SignIn();
    ConnectDaemon("node-de-1");
    // The record is put in by hand, without a connect run, and names the same node as the daemon's
    // connection.
    AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1", "req-1"));
  }
  void Script(const std::string& replies) {
    standin::Scenario sc;
    sc.connect_delay_ms = 0;
    auto v = json::Parse(replies);
    ASSERT_TRUE(v && v->is_array());
    for (const auto& r : *v) sc.status_replies.push_back(r);
    daemon_->SetScenario(sc);
  }
  void Poll(int times) {
    // One round asks the App twice, so Poll(3) makes six calls that can meet the same reply.
    for (int i = 0; i < times; ++i) {
      (void)app_->GetConnectionState(ctx_);
      ASSERT_TRUE(app_->GetRecoveryStatus(ctx_));
    }
  }
  // Ends the App (its background work finishes first).
  void Stop() { app_.reset(); }
};

TEST_F(AppRecovery, DaemonRecoveryIsShownAndItsResultCountedOnce) {
  Connected();
  Script(R"([{"status":"connecting","recovering":true,"recoveryGeneration":3,"recoveryTrigger":"stall"}])");
  // Generation 3 has to be seen recovering before its result is scripted: the result of a
  // generation never seen starting is passed over without being counted.
  auto recovering = app_->GetRecoveryStatus(ctx_);
  ASSERT_TRUE(recovering);
  EXPECT_TRUE(recovering->recovering);
  EXPECT_FALSE(recovering->serviceUnavailable);
  EXPECT_EQ(*app_->GetConnectionState(ctx_), "connecting");

  Script(R"([{"status":"connected","recoveryGeneration":3,"recoveryTrigger":"stall","recoveryResult":"same_node"}])");
  Poll(3);
  auto back = app_->GetRecoveryStatus(ctx_);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->recovering);
  EXPECT_FALSE(back->failed);
  // Waiting for at least one report and one event proves they arrive. The exact counts are taken
  // after Stop(), when background work is done and a late duplicate would show.
  ASSERT_TRUE(Eventually([&] { return svc_->Count("POST", "/client/activity") >= 1; }));
  ASSERT_TRUE(Eventually([&] { return JournalEvents("connection_recovered").size() >= 1; }));
  Stop();
  EXPECT_EQ(svc_->Count("POST", "/client/activity"), 1);
  ASSERT_EQ(JournalEvents("connection_recovered").size(), 1u);
  // The daemon's result "same_node" is journalled under the method name "same_tunnel".
  EXPECT_EQ(JournalEvents("connection_recovered")[0]["fields"]["method"], "same_tunnel");
}

TEST_F(AppRecovery, SystemTeardownIsReportedOnce) {
  Connected();
  standin::Scenario sc;
  sc.connect_delay_ms = 0;
  sc.system_teardown = true;
  daemon_->SetScenario(sc);
  Poll(3);
  ASSERT_TRUE(desk_->AwaitCalls(standin::ReportDesk::kDisconnect, 1));
  // These polls come after the first report has arrived and meet the same teardown again, so a
  // second report would raise the count checked below.
  Poll(2);
  Stop();
  EXPECT_EQ(desk_->Calls(standin::ReportDesk::kDisconnect), 1);
  // One teardown carries two names: the service gets "system_revoked", the journal
  // "service-teardown:system_disconnect".
  EXPECT_EQ(desk_->Bodies(standin::ReportDesk::kDisconnect)[0]["disconnect_reason"], "system_revoked");
  auto ends = JournalEvents("disconnect");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["fields"]["trigger"], "service-teardown:system_disconnect");
}

TEST_F(AppRecovery, ExhaustedRecoveryWithTheKillSwitchOnEndsTheConnection) {
  Connected(R"({"diagnosticLogsEnabled":true,"keepConnectedEnabled":true,"killSwitchEnabled":true})");
  // Both replies carry generation 5. The first marks it as started, which the failure in the
  // second needs in order to be acted on.
  Script(R"([{"status":"connecting","recovering":true,"recoveryGeneration":5,"recoveryNodeId":"node-de-1"},
             {"status":"failed","recoveryGeneration":5,"recoveryResult":"failed","recoveryNodeId":"node-de-1"}])");
  Poll(3);
  ASSERT_TRUE(desk_->AwaitCalls(standin::ReportDesk::kDisconnect, 1));
  auto status = app_->GetRecoveryStatus(ctx_);
  ASSERT_TRUE(status);
  // The failure is still shown after the connection has ended and its report has gone out.
  EXPECT_TRUE(status->failed);
  Stop();
  EXPECT_EQ(desk_->Calls(standin::ReportDesk::kDisconnect), 1);
  // The service is told "stalled", while the journal keeps the finer trigger "recovery-exhausted"
  // and a separate event for the failed recovery.
  EXPECT_EQ(desk_->Bodies(standin::ReportDesk::kDisconnect)[0]["disconnect_reason"], "stalled");
  auto ends = JournalEvents("disconnect");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["fields"]["trigger"], "recovery-exhausted");
  EXPECT_EQ(JournalEvents("connection_recovery_failed").size(), 1u);
}

TEST_F(AppRecovery, PolicyStopForAnExhaustedQuotaIsShownAndReportedWithItsReason) {
  Connected();
  // The stop is made directly through the peer, so no daemon reply is scripted for it.
  AppTestPeer::policyStopTunnel(*app_, ctx_, DisconnectReason::kQuotaExceeded);
  auto status = app_->GetRecoveryStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->trafficExceeded);
  // A policy stop also sets userDisconnected; trafficExceeded is what tells the two apart here.
  EXPECT_TRUE(status->userDisconnected);
  EXPECT_FALSE(app_->currentActiveConnection());
  ASSERT_TRUE(desk_->AwaitCalls(standin::ReportDesk::kDisconnect, 1));
  EXPECT_EQ(desk_->Bodies(standin::ReportDesk::kDisconnect)[0]["disconnect_reason"], "quota_exceeded");
  auto stops = DaemonCalls("StopTunnel");
  ASSERT_EQ(stops.size(), 1u);
  // The daemon hears just "policy". The quota as the reason goes to the service's report.
  EXPECT_EQ(stops[0]["params"], (json::Value{{"reason", "policy"}}));
  auto ends = JournalEvents("disconnect");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["fields"]["trigger"], "policy");
}

TEST_F(AppRecovery, UnreachableDaemonAnswersServiceUnavailable) {
  StartApp();
  // The daemon goes away after the App has started, and the status call still succeeds: the outage
  // is a field of the answer, not an error.
  daemon_->Stop();
  auto out = app_->GetRecoveryStatus(ctx_);
  ASSERT_TRUE(out);
  // The whole text is compared, which pins the key order and the set of fields as well as the
  // values.
  EXPECT_EQ(json::EncodeValue(*out).dump(),
            R"({"userDisconnected":false,"killSwitchBlocking":false,"trafficExceeded":false,"serviceUnavailable":true,)"
            R"("recovering":false,"stabilityHintVisible":false,"failed":false})");
}

}  // namespace
}  // namespace tavro::desktop
