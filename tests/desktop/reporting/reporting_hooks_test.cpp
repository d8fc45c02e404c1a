/*
 * Checks how connect errors and durations turn into coarse analytics values, and how the hooks
 * turn app activity into queued events. The fixture feeds the hooks a fake clock, a temporary
 * directory and callbacks that read its own fields, so a test changes a field and the hooks see it
 * at their next call. Initialize creates the manager that owns the queue; before it, the page
 * methods answer with an error. Events then need a config with a fetch time, the user's preference
 * and acknowledged consent. Tests read the queue directly and send nothing.
 */
#include "desktop/reporting/reporting_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "desktop/app_error.h"
#include "desktop/connect_failure.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Builds an application error with just its kind set, since the kind is what the config rows below
// are sorted by.
AppError kind(const std::string& k) {
  AppError e;
  e.Kind = k;
  return e;
}

// Each row gives an error and the stage it arose in, and checks the bucket as well as the stage
// left in the record.
TEST(ReportingBuckets, ConnectFailuresAndDurations) {
  struct Case {
    std::string name;
    std::string stage;
    // A function and not a ready error, so each row builds its error when it runs.
    std::function<base::Error()> err;
    bool cancelContext;
    std::string bucket;
    // The stage can change during classification: a probe_failed error met in "tunnel" moves the
    // record to "probe". The other rows keep their stage.
    std::string stageAfter;
  };
  const std::vector<Case> cases = {
      {"network", "config", [] { return kind("network").AsError(); }, false, "config_net", "config"},
      {"forbidden", "config", [] { return kind("access_denied").AsError(); }, false, "config_403", "config"},
      {"offline", "config", [] { return kind("node_offline").AsError(); }, false, "ext_offline", "config"},
      {"probe app error", "tunnel", [] { return kind("probe_failed").AsError(); }, false, "probe_fail", "probe"},
      {"not found", "config", [] { return kind("node_not_found").AsError(); }, false, "config_404", "config"},
      {"quota", "config", [] { return kind("traffic_exceeded").AsError(); }, false, "traffic_exceeded", "config"},
      {"devices", "config", [] { return kind("device_limit_exceeded").AsError(); }, false, "device_limit", "config"},
      {"user cancel in tunnel", "tunnel", [] { return base::Wrap(base::ErrCanceled, "start: "); }, true, "user_cancel",
       "tunnel"},
      {"probe deadline", "probe", [] { return base::Wrap(base::ErrDeadlineExceeded, "probe: "); }, false,
       "probe_timeout", "probe"},
      {"tunnel deadline", "tunnel", [] { return base::ErrDeadlineExceeded; }, false, "tunnel_timeout", "tunnel"},
      {"probe failure", "probe", [] { return base::Wrap(ErrTunnelProbeFailed, "x: "); }, false, "probe_fail", "probe"},
      {"rate limited in report", "report", [] { return kind("rate_limited").AsError(); }, false, "report_fail", "report"},
      {"other in tunnel", "tunnel", [] { return base::Error::New("daemon refused"); }, false, "tunnel_start_fail",
       "tunnel"},
      {"other in config", "config", [] { return base::Error::New("odd"); }, false, "other", "config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // A user cancel is recognized with the context already cancelled, so this must happen before
    // the classification.
    if (c.cancelContext) cancel();
    ReportingConnectRecord rec;
    rec.Stage = c.stage;
    // The record is passed by reference and may be rewritten, which is why its stage is checked
    // after this call.
    EXPECT_EQ(connectErrorBucket(ctx, c.err(), rec), c.bucket);
    EXPECT_EQ(rec.Stage, c.stageAfter);
    // Releases the context for rows that did not cancel it above.
    cancel();
  }
  using std::chrono::milliseconds;
  // The lower edge belongs to the bucket: 999 ms is still "<1s", while 1000 ms is "1-3s" and 3000
  // ms is already "3-5s".
  const std::vector<std::pair<int, std::string>> durations = {
      {0, "<1s"}, {999, "<1s"}, {1000, "1-3s"}, {3000, "3-5s"}, {5000, "5-10s"}, {10000, "10-20s"}, {20000, ">20s"}};
  for (const auto& [ms, bucket] : durations) EXPECT_EQ(durationBucket(milliseconds(ms)), bucket) << ms;
}

// Holds the inputs the hooks read through their callbacks. Tests create hooks_ themselves, because
// some of them check the behaviour before Initialize.
class HooksTest : public ::testing::Test {
 protected:
  ReportingHooksOptions options() {
    ReportingHooksOptions o;
    o.directory = dir_.File("reporting");
    o.version = "2.0.0";
    o.build = "200";
    o.channel = "release";
    o.clock = &clock_;
    // The active address is the second entry of baseURLs below, so the zero-based API index is 1.
    o.activeBaseURL = [] { return std::string("https://b.example/api/v1/"); };
    o.baseURLs = [] { return std::vector<std::string>{"https://a.example/api/v1/", "https://b.example/api/v1/"}; };
    o.connectedWithProbe = [this] { return connected_; };
    // Text that names no phase, such as the initial empty string, becomes kNone.
    o.progressPhase = [this] { return base::FromWire<ConnectPhase>(phase_).value_or(ConnectPhase::kNone); };
    o.progressAttempt = [this] { return attempt_; };
    o.signedIn = [] { return true; };
    o.daemonCrashFolder = dir_.File("daemon");
    // A fixed draw in place of a random one gives the same result on each run.
    o.uniform = [] { return std::optional<double>(0.0); };
    o.startLoop = false;
    return o;
  }
  // A snapshot that counts as fetched, stamped with the fake clock. Crash reports stay off, so a
  // test that asks for them still gets none from this config.
  appconfig::Snapshot fetched(bool analytics = true) {
    appconfig::Snapshot s;
    s.FetchedAt = base::Time::FromSys(clock_.Now());
    s.Flags.UsageAnalyticsEnabled = analytics;
    s.Flags.CrashReportsEnabled = false;
    apirecords::ClientReportingConfig rc;
    rc.AnalyticsSample = {{"connect_start", 1.0}, {"connect_success", 1.0}};
    rc.AnalyticsUID = "0123456789abcdef";
    s.ClientReporting = rc;
    return s;
  }
  // Returns copies of the queued events with this name, in queue order. It needs the manager, so
  // Initialize must have run.
  std::vector<reporting::Event> queue(const std::string& event) {
    std::vector<reporting::Event> out;
    for (const auto& e : hooks_->manager()->Queue()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  bool connected_ = false;
  std::string phase_;
  int attempt_ = 2;
  // Declared last and so destroyed first: the hooks hold a pointer to clock_ and callbacks that
  // read the fields above.
  std::unique_ptr<ReportingHooks> hooks_;
};

// Initialize is left out on purpose, so there is no manager behind the hooks.
TEST_F(HooksTest, WithoutAManagerThePageMethodsAnswerUnavailable) {
  hooks_ = std::make_unique<ReportingHooks>(options());
  EXPECT_EQ(hooks_->GetPreferences().error().Text(), "reporting unavailable");
  EXPECT_EQ(hooks_->SetPreferences(true, true).Text(), "reporting unavailable");
  EXPECT_EQ(hooks_->AcknowledgeConsent().Text(), "reporting unavailable");
  hooks_->TrackFeatureUse("share");  // nothing happens, nothing fails
  auto a = hooks_->activityRequest("paywall_shown", "t", "", "");
  // Without a manager the refusal is an explicit false, which differs from the unset value sent
  // once consent is given.
  EXPECT_EQ(a.AnalyticsConsent, std::optional<bool>(false));
  EXPECT_TRUE(a.InstallID.empty());
}

TEST_F(HooksTest, ConsentOpensTheColdStartOnceAndActivityCarriesTheInstall) {
  hooks_ = std::make_unique<ReportingHooks>(options());
  // The first snapshot has no fetch time, so initialization works before any config has arrived.
  appconfig::Snapshot unfetched;
  ASSERT_FALSE(hooks_->Initialize(unfetched));
  auto p = hooks_->GetPreferences();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->needs_consent);
  hooks_->ApplyConfig(fetched());
  EXPECT_TRUE(queue("app_open").empty());  // consent pending: the latch is kept
  auto a = hooks_->activityRequest("e", "", "", "");
  EXPECT_EQ(a.AnalyticsConsent, std::optional<bool>(false));
  ASSERT_FALSE(hooks_->SetPreferences(true, false));
  ASSERT_FALSE(hooks_->AcknowledgeConsent());
  // The same config is applied again after consent. Exactly one app_open is queued, so the earlier
  // attempt without consent did not use it up.
  hooks_->ApplyConfig(fetched());
  EXPECT_EQ(queue("app_open").size(), 1u);
  EXPECT_EQ(queue("app_open")[0].properties["cold"], true);
  // The uid_h property takes the AnalyticsUID of the applied config unchanged.
  EXPECT_EQ(queue("app_open")[0].properties["uid_h"], "0123456789abcdef");
  a = hooks_->activityRequest("e", "", "", "");
  EXPECT_FALSE(a.AnalyticsConsent);
  EXPECT_EQ(a.InstallID, hooks_->manager()->InstallID());
  hooks_->TrackFeatureUse("no_such_feature");
  hooks_->TrackFeatureUse("diagnostics_upload");
  // Two features were reported but one event is queued: the unknown name is dropped without an
  // error.
  EXPECT_EQ(queue("feature_use").size(), 1u);
  hooks_->ObserveDomainSwitch(0, 1, "tls");
  EXPECT_EQ(queue("api_domain_switch")[0].properties["reason"], "tls");
  // A missing key reads as null through operator[], so this comparison holds when the property is
  // absent. The lookup touches a copy and not the manager's queue.
  EXPECT_EQ(queue("api_domain_switch")[0].properties["api_idx"], nullptr);  // added only in batches
  hooks_->AuthResult("login_result", "email", base::Error::New("bad code"));
  EXPECT_EQ(queue("login_result")[0].properties["result"], "fail");
  // An error that fits no known bucket is reported as "other", and its text "bad code" does not
  // appear here.
  EXPECT_EQ(queue("login_result")[0].properties["err"], "other");
  hooks_->Shutdown();
}

// Both answers come from the callbacks alone, so the test does not call Initialize.
TEST_F(HooksTest, ConnectionStateAndAPIIndex) {
  hooks_ = std::make_unique<ReportingHooks>(options());
  EXPECT_EQ(hooks_->apiIndex(), 1);
  struct Case {
    bool connected;
    std::string phase;
    std::string want;
  };
  // A probed connection wins over the phase: the first row is "idle" and still reads "connected".
  // An empty phase reads as disconnected.
  for (const auto& c : std::vector<Case>{{true, "idle", "connected"},
                                         {false, "connecting", "connecting"},
                                         {false, "idle", "disconnected"},
                                         {false, "", "disconnected"}}) {
    connected_ = c.connected;
    phase_ = c.phase;
    EXPECT_EQ(hooks_->connectionState(), c.want) << c.phase;
  }
}

TEST_F(HooksTest, AConnectAttemptIsFollowedFromStartToItsEnd) {
  hooks_ = std::make_unique<ReportingHooks>(options());
  ASSERT_FALSE(hooks_->Initialize(fetched()));
  ASSERT_FALSE(hooks_->SetPreferences(true, false));
  ASSERT_FALSE(hooks_->AcknowledgeConsent());

  // A failed attempt: the failed connect request's id travels as "rid".
  base::Context ctx = hooks_->BeginConnect(base::Background(), "manual");
  ASSERT_NE(reportingConnectRecord(ctx), nullptr);
  // This failed request belongs to another route and comes first, which shows that its id is not
  // taken for the attempt's.
  api::RequestObservation other{.Route = "/api/v1/client/servers", .RequestID = "req-other-123", .StatusCode = 500};
  hooks_->ObserveRequest(ctx, other);
  api::RequestObservation connect{.Route = "/api/v1/client/connect", .RequestID = "req-connect-123", .StatusCode = 502};
  // The test sets the stage by hand. In "report" an unclassified error becomes "report_fail",
  // where "config" would give "other".
  reportingConnectRecord(ctx)->Stage = "report";
  hooks_->ObserveRequest(ctx, connect);
  // Exactly three seconds on the fake clock fall into "3-5s", because the lower edge is inclusive.
  clock_.Advance(std::chrono::seconds(3));
  hooks_->ConnectFailed(ctx, base::Error::New("report refused"));
  auto failed = queue("connect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].properties["err"], "report_fail");
  EXPECT_EQ(failed[0].properties["rid"], "req-connect-123");
  EXPECT_EQ(failed[0].properties["ms_b"], "3-5s");
  // The failure reports attempt 1 although the progressAttempt callback answers 2 throughout this
  // test.
  EXPECT_EQ(failed[0].properties["attempt"], 1);
  EXPECT_EQ(queue("connect_start").size(), 1u);

  // A successful one.
  ctx = hooks_->BeginConnect(base::Background(), "quick");
  clock_.Advance(std::chrono::milliseconds(1500));
  apirecords::GroupedServer server;
  server.CountryCode = "gb";
  hooks_->ConnectSucceeded(ctx, server);
  auto ok = queue("connect_success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].properties["mode"], "quick");
  EXPECT_EQ(ok[0].properties["ms_b"], "1-3s");
  EXPECT_EQ(ok[0].properties["attempt"], 2);
  // The country code is sent in upper case: "gb" from the server becomes "GB".
  EXPECT_EQ(ok[0].properties["node_cc"], "GB");
  EXPECT_EQ(ok[0].properties["net"], "other");
  EXPECT_EQ(queue("first_connect_success").size(), 1u);
  hooks_->Shutdown();
}

// Applies the empty snapshot both at start and after consent, to show that the missing fetch time
// alone keeps analytics off.
TEST_F(HooksTest, ASnapshotWithoutAFetchTimeChangesNothing) {
  hooks_ = std::make_unique<ReportingHooks>(options());
  ASSERT_FALSE(hooks_->Initialize(appconfig::Snapshot{}));
  EXPECT_FALSE(hooks_->manager()->CurrentState().AnalyticsEnabled);
  ASSERT_FALSE(hooks_->SetPreferences(true, true));
  ASSERT_FALSE(hooks_->AcknowledgeConsent());
  hooks_->ApplyConfig(appconfig::Snapshot{});
  // The user has agreed to everything by now, so consent is not what holds analytics back.
  EXPECT_FALSE(hooks_->manager()->CurrentState().AnalyticsEnabled);
  // The ignored snapshot also leaves no claims entry in the reporting directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("reporting/service-exit-claims")));
  hooks_->Shutdown();
}

}  // namespace
}  // namespace tavro::desktop
