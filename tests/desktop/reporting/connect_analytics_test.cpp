// Connect analytics of a whole App on the connect road: a successful and a
// failed connect against the stand-in service and daemon reach the
// analytics relay (the stand-in's batch path) with their buckets.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/connect_env.h"
#include "relay_desk.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/reporting/reporting_hooks.h"

namespace tavro::desktop {
namespace {

using connect_env::ConnectEnv;

// Runs one successful and one failed connect to the same node, then flushes once and reads what
// arrived at the relay.
TEST(ConnectAnalytics, ASuccessAndAFailureReachTheRelayWithTheirBuckets) {
  ConnectEnv c;
  standin::RelayDesk relays(c.svc());
  ASSERT_FALSE(c.app().InitializeReporting());
  ReportingHooks& hooks = AppTestPeer::reporting(c.app());
  appconfig::Snapshot snap;
  // The fetch time is required: a snapshot without one leaves analytics disabled, whatever its
  // flags say.
  snap.FetchedAt = base::Time::FromSys(std::chrono::system_clock::now());
  snap.Flags.UsageAnalyticsEnabled = true;
  apirecords::ClientReportingConfig rc;
  // A rate of 1.0 keeps these sampled events from being dropped at random. The connect_failed and
  // first_connect_success events have no entry here and are still expected below.
  rc.AnalyticsSample = {{"connect_start", 1.0}, {"connect_success", 1.0}};
  snap.ClientReporting = rc;
  hooks.ApplyConfig(snap);
  // Events need both the preference and the acknowledged consent, so both come before the first
  // connect.
  ASSERT_FALSE(c.app().SetReportingPreferences(base::Background(), true, false));
  ASSERT_FALSE(c.app().AcknowledgeReportingConsent(base::Background()));

  auto connected = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(connected) << connected.error().Text();
  // The first tunnel is stopped so that the second call makes a fresh connect to the same node.
  ASSERT_TRUE(c.app().StopTunnel(base::Background(), "user"));
  c.ProbePasses(false);
  // A failing probe's second round comes after 50 ms instead of 4 s.
  AppTestPeer::setProbeRoundGap(c.app(), std::chrono::milliseconds(50));
  auto failed = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_FALSE(failed);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
  base::ScopedCancel done(cancel);
  // The explicit flush delivers the queued events before the relay is read, and the 15 second
  // limit keeps a stuck delivery from hanging the test.
  base::Error flushErr = hooks.manager()->Flush(ctx);
  ASSERT_FALSE(flushErr) << flushErr.Text();

  const std::set<std::string> buckets = {"<1s", "1-3s", "3-5s", "5-10s", "10-20s", ">20s"};
  auto starts = relays.Events("connect_start");
  // Both attempts count as started, although one of them fails later.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["mode"], "manual");
  auto success = relays.Events("connect_success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0]["mode"], "manual");
  EXPECT_EQ(success[0]["attempt"], 1);
  EXPECT_EQ(success[0]["net"], "other");
  EXPECT_EQ(success[0]["node_cc"], "DE");
  // The connects take real time, so the test accepts whichever known bucket the duration falls
  // into.
  EXPECT_TRUE(buckets.count(success[0]["ms_b"].get<std::string>()));
  EXPECT_TRUE(success[0].contains("node_type"));
  EXPECT_EQ(relays.Events("first_connect_success").size(), 1u);
  auto failures = relays.Events("connect_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["stage"], "probe");
  EXPECT_EQ(failures[0]["err"], "probe_fail");
  EXPECT_EQ(failures[0]["mode"], "manual");
  EXPECT_TRUE(buckets.count(failures[0]["ms_b"].get<std::string>()));
  // The attempt failed in the probe and not in a connect request, so there is no request id to
  // report.
  EXPECT_FALSE(failures[0].contains("rid"));
}

}  // namespace
}  // namespace tavro::desktop
