// The connect road's health reports end to end: a whole App against the
// stand-in service and daemon (see connect_env.h). A failed first probe
// queues one observation per node and sends it after the next connect; a
// passed probe hands the quality token back through the daemon's second
// SOCKS5 entry; a free shared node that never answered is reported with the
// daemon's core failure once its tunnel is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect_env.h"
#include "health_desk.h"
#include "report_desk.h"
#include "test_support/eventually.h"
#include "desktop/health/node_observations.h"
#include "desktop/health/quality_report.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"

using tavro::test::Eventually;

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using connect_env::ConnectEnv;
using connect_env::daemonCalls;
using connect_env::node;
using standin::HealthDesk;

// The category is what sets this node apart from a plain node(). Display needs a value of its own
// before its members can be set through the arrow.
apirecords::GroupedServer freeShared(const std::string& id) {
  auto s = node(id, "NL");
  s.Display = apirecords::ServerDisplay{};
  s.Display->SchemaVersion = 1;
  s.Display->Category = "free_shared";
  return s;
}

// Grants shared and independent nodes alike, so that a connect that fails in the test fails on its
// probe and not on a refused access.
apirecords::NetworkAccess sharedAllowed() {
  apirecords::NetworkAccess a;
  a.Allowed = true;
  a.Mode = "full";
  a.SharedNodesAllowed = true;
  a.IndependentNodesAllowed = true;
  return a;
}

// The connect answer with a quality probe for the node.
std::string connectAnswer(const std::string& nodeID) {
  // The connection identifier stands both in the answer and inside the probe, and the two must
  // match. The far-off expiry keeps the token valid whenever the test runs.
  return R"({"connection_id":"conn-q-1","status":"connected","quality_probe":{"endpoint":"/api/v1/client/node-probe",)"
         R"("token":"qp-1","connection_id":"conn-q-1","node_id":")" +
         nodeID + R"(","config_fingerprint":"fp-9","expires_at":"2099-01-01T00:00:00Z"}})";
}

std::vector<std::string> queuedIDs(App& app) {
  std::vector<std::string> out;
  for (const auto& e : AppTestPeer::observations(app).Pending()) out.push_back(e.request.EventID);
  return out;
}

TEST(HealthRoad, AFailedFirstProbeIsQueuedOncePerNodeAndSentAfterTheNextConnect) {
  ConnectEnv c({.scenario = R"({"connectDelayMs": 0, "coreFailure": {"stage": "tcp_timeout", "afterMs": 0}})"});
  HealthDesk desk(c.svc());
  // The 503 answers keep the observation in the queue: it is sent, refused and kept for a later
  // connect.
  desk.Queue(HealthDesk::kObservations, {503, false}, 50);
  c.ProbePasses(false);
  // A failing probe's second round comes after 50 ms instead of 4 s.
  AppTestPeer::setProbeRoundGap(c.app(), std::chrono::milliseconds(50));
  // Two failed connects to the same node: the first queues an observation, the second must not add
  // another.
  for (int i = 0; i < 2; ++i) {
    auto r = AppTestPeer::road(c.app()).Prepared(base::Background(), c.snapshot(), false, 30s, node("de-fra-1"));
    ASSERT_FALSE(r);
    // Sending runs in the background. Waiting here lets one round's attempts end before the next
    // connect starts and before the requests are counted.
    AppTestPeer::observations(c.app()).Wait();
  }
  auto queued = queuedIDs(c.app());
  ASSERT_EQ(queued.size(), 1u) << "one observation per node in 10 minutes";
  auto ids = desk.EventIDs();
  ASSERT_FALSE(ids.empty());
  // The same observation may be sent more than once, but each attempt has to carry the identifier
  // from the queue, so the service can recognise a repeat.
  EXPECT_THAT(ids, ::testing::Each(queued[0]));
  auto body = json::Parse(desk.Requests(HealthDesk::kObservations)[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["node_id"], "de-fra-1");
  EXPECT_EQ((*body)["failure_stage"], "tcp_timeout");
  EXPECT_EQ((*body)["phase"], "initial_connect");
  // An ordinary node's observation names no connection, unlike the report of a free shared node
  // further down.
  EXPECT_FALSE(body->contains("connection_id"));
  // The queue is also kept on disk. The file goes away again once the queue has been sent, as the
  // last check of this test shows.
  EXPECT_TRUE(base::FileExists(c.env().dir().File(kPendingObservationsFile)));
  EXPECT_THAT(c.env().SupportLog(), ::testing::HasSubstr("node observation queued event=" + queued[0].substr(0, 8)));

  // The next connect succeeds and sends the queue.
  c.env().daemon().SetScenario(daemon_fixture::ScenarioFrom(c.env().dir(), R"({"connectDelayMs": 0})"));
  // A new desk on the same service starts its own record of requests, so the refused attempts from
  // before do not count in the checks below.
  HealthDesk fresh(c.svc());
  c.ProbePasses(true);
  // The connect goes to another node on purpose: an observation about de-fra-1 is sent once any
  // working connection exists, here through nl-ams-1.
  auto ok = AppTestPeer::road(c.app()).Prepared(base::Background(), c.snapshot(), false, 30s, node("nl-ams-1"));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Both halves are needed: the desk has received the event, and the App has taken it off its
  // queue after the answer.
  ASSERT_TRUE(Eventually([&] { return !fresh.EventIDs().empty() && queuedIDs(c.app()).empty(); }, 20s));
  EXPECT_EQ(fresh.EventIDs(), std::vector<std::string>{queued[0]}) << "resent with the identifier it was made with";
  EXPECT_TRUE(Eventually([&] { return !base::FileExists(c.env().dir().File(kPendingObservationsFile)); }, 20s));
}

TEST(HealthRoad, APassedProbeHandsTheQualityTokenBackThroughTheSecondEntry) {
  ConnectEnv c({.qualityEntry = true});
  // Port 0 would mean that there is no second entry, and the test would then say nothing about the
  // route.
  ASSERT_NE(c.qualityPort(), 0);
  HealthDesk desk(c.svc());
  standin::ReportDesk reports(c.svc());
  reports.SetDefault(standin::ReportDesk::kConnect, {200, connectAnswer("de-fra-1")});
  auto r = AppTestPeer::road(c.app()).Prepared(base::Background(), c.snapshot(), false, 30s, node("de-fra-1"));
  ASSERT_TRUE(r) << r.error().Text();
  // Read without any waiting, so a report sent only after Prepared() returned could be missed and
  // fail the count.
  const auto calls = desk.Requests(HealthDesk::kProbe);
  ASSERT_EQ(calls.size(), 1u) << "the report is sent before the connect returns";
  auto body = json::Parse(calls[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["token"], "qp-1");
  EXPECT_EQ((*body)["connection_id"], "conn-q-1");
  EXPECT_EQ((*body)["node_id"], "de-fra-1");
  // All four values come from the probe in connectAnswer() and must be returned unchanged.
  EXPECT_EQ((*body)["config_fingerprint"], "fp-9");
  // The bearer token is the session's, as on the connect report.
  std::string connectAuth;
  for (const auto& req : c.svc().Requests()) {
    if (req.path == "/client/connect") connectAuth = req.Header("Authorization");
  }
  // Checked first, because two missing headers would compare as equal.
  EXPECT_FALSE(connectAuth.empty());
  EXPECT_EQ(calls[0].Header("Authorization"), connectAuth);
}

TEST(HealthRoad, WithoutTheSecondEntryTheTokenStaysHome) {
  ConnectEnv c;
  // Nothing listens on this port, so the second entry cannot be reached. The connect must still
  // succeed; only the report is dropped.
  AppTestPeer::setQualitySOCKS(c.app(), test::ClosedPort());
  HealthDesk desk(c.svc());
  standin::ReportDesk reports(c.svc());
  reports.SetDefault(standin::ReportDesk::kConnect, {200, connectAnswer("de-fra-1")});
  auto r = AppTestPeer::road(c.app()).Prepared(base::Background(), c.snapshot(), false, 30s, node("de-fra-1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(desk.Calls(HealthDesk::kProbe), 0) << "never through the system's own route";
}

TEST(HealthRoad, AFreeSharedNodeWithoutAnswersReportsTheCoreFailureAfterTeardown) {
  ConnectEnv c({.scenario = R"({"connectDelayMs": 0, "coreFailure": {"stage": "tcp_timeout", "afterMs": 0}})",
                .flags = R"({"free_shared_nodes_enabled": true})"});
  c.SetServers({freeShared("nl-ams-1")}, sharedAllowed());
  HealthDesk desk(c.svc());
  standin::ReportDesk reports(c.svc());
  reports.SetDefault(standin::ReportDesk::kConnect, {200, connectAnswer("nl-ams-1")});
  c.ProbePasses(false);
  // A failing probe's second round comes after 50 ms instead of 4 s.
  AppTestPeer::setProbeRoundGap(c.app(), std::chrono::milliseconds(50));
  auto r = AppTestPeer::road(c.app()).Prepared(base::Background(), c.snapshot(), false, 30s, freeShared("nl-ams-1"));
  ASSERT_FALSE(r);
  // Free shared nodes are reported by the quality reporter, so this is the one to wait for, not
  // the observation queue.
  AppTestPeer::quality(c.app()).Wait();
  EXPECT_THAT(c.env().SupportLog(), ::testing::HasSubstr("connect probe_failed node_id=nl-ams-1 failure_stage=tcp_timeout"));
  const auto calls = desk.Requests(HealthDesk::kObservations);
  ASSERT_EQ(calls.size(), 1u);
  auto body = json::Parse(calls[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["node_id"], "nl-ams-1");
  // The connection and the fingerprint come from the connect answer, while the failure stage comes
  // from the daemon's scenario.
  EXPECT_EQ((*body)["connection_id"], "conn-q-1");
  EXPECT_EQ((*body)["config_fingerprint"], "fp-9");
  EXPECT_EQ((*body)["failure_stage"], "tcp_timeout");
  EXPECT_FALSE(daemonCalls(c.env(), "StopTunnel").empty());
  EXPECT_TRUE(queuedIDs(c.app()).empty()) << "free shared nodes do not go through the observation queue";
}

TEST(HealthRoad, ProbeFailureDiagnosticsAreWrittenBeforeTheTunnelStops) {
  ConnectEnv c;
  c.ProbePasses(false);
  // A failing probe's second round comes after 50 ms instead of 4 s.
  AppTestPeer::setProbeRoundGap(c.app(), std::chrono::milliseconds(50));
  auto r = AppTestPeer::road(c.app()).Prepared(base::Background(), c.snapshot(), false, 30s, node("de-fra-1"));
  ASSERT_FALSE(r);
  const std::string log = c.env().SupportLog();
  EXPECT_THAT(log, ::testing::HasSubstr("connect capture=before_probe_stop proxy=127.0.0.1:10808"));
  // Round 2 in the log shows that a failed first round is repeated before the probe is given up.
  EXPECT_THAT(log, ::testing::HasSubstr("connect probe round=2 target_index=1 target=configured ok=false"));
  // The status still reads "connected", which places this snapshot before the tunnel was stopped.
  // Taken later, it could not describe the failing connection.
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "connect before_probe_stop service_status=connected recovering=false service_error=none"));
}

}  // namespace
}  // namespace tavro::desktop
