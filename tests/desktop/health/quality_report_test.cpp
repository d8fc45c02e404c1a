// Quality reports against the stand-in service: the token goes back only
// through the engine's quality entry (a real microsocks), over HTTPS with a
// verified certificate; failures become node observations; a free shared
// node's core failure is read from the daemon's status and reported later.
#include "desktop/health/quality_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "api/client.h"
#include "api/endpoints.h"
#include "health_desk.h"
#include "reachability/fake_socks.h"
#include "socks_entry.h"
#include "standin_service.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using standin::HealthDesk;

constexpr const char* kSessionToken = "session-token-1";
constexpr const char* kDevice = "7a1c2d3e-1111-2222-3333-444455556666";

apirecords::QualityProbe probe() {
  apirecords::QualityProbe p;
  p.Endpoint = "/api/v1/client/node-probe";
  p.Token = "qp-token-1";
  p.ConnectionID = "conn-1";
  p.NodeID = "de-1";
  p.ConfigFingerprint = "fp-1";
  p.ExpiresAt = "2026-01-01T00:10:00Z";  // ten minutes after the fake clock's start
  return p;
}

class Quality : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Service::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    desk_ = std::make_unique<HealthDesk>(*svc_);
    ASSERT_FALSE(entry_.Start());
    base_ = svc_->BaseURL();
    ca_ = svc_->CACertPEM();
    entryAddress_ = "127.0.0.1:" + std::to_string(entry_.port());
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    auto c = api::NewClient({
        api::WithTokenProvider(
            [](const base::Context&) -> base::Result<std::string> { return std::string(kSessionToken); }),
        api::WithTransport(std::make_shared<httptransport::Transport>(cfg)),
        api::WithBuiltInBaseURLs({svc_->BaseURL()}),
    });
    ASSERT_TRUE(c);
    client_ = *c;
    Build();
  }

  void Build() {
    QualityReportsOptions o;
    o.clock = &clock_;
    o.token = [this](const base::Context&) -> base::Result<std::string> { return token_; };
    o.activeBaseURL = [this] { return base_; };
    o.product = "tavro";
    o.platform = "linux";
    o.appVersion = "1.2.3";
    o.capabilities = [] { return std::vector<std::string>{"quality_probe", "routing"}; };
    o.socksAddress = [this] { return entryAddress_; };
    o.caPEM = [this] { return ca_; };
    o.deviceNetworkUnavailable = [this] { return offline_.load(); };
    api::ConnectionService service(client_);
    o.sendObservation = [service](const base::Context& ctx, const apirecords::NodeObservationRequest& r) {
      return service.ReportNodeObservation(ctx, r);
    };
    o.daemonStatus = [this](const base::Context&) -> base::Result<ipc::StatusResult> {
      ++statusCalls_;
      return status_;
    };
    o.attemptID = [](uint64_t index) { return index == 3 ? std::string("attempt-3") : std::string(); };
    o.withGeneration = [this](const base::Context& ctx, uint64_t generation) {
      seenGeneration_ = generation;
      return ctx;
    };
    o.newEventID = [] { return std::string("evt-quality-1"); };
    quality_ = std::make_unique<QualityReports>(std::move(o));
  }

  int ProbeCalls() { return desk_->Calls(HealthDesk::kProbe); }

 public:
  base::FakeClock clock_;
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<HealthDesk> desk_;
  standin::SocksEntry entry_{"/usr/bin/microsocks", test::FreePort()};
  std::shared_ptr<api::Client> client_;
  std::string base_, ca_, entryAddress_;
  std::string token_ = kSessionToken;
  std::atomic<bool> offline_{false};
  std::atomic<int> statusCalls_{0};
  std::atomic<uint64_t> seenGeneration_{0};
  base::Result<ipc::StatusResult> status_ = ipc::StatusResult{};
  std::unique_ptr<QualityReports> quality_;
};

TEST_F(Quality, TheTokenGoesBackThroughTheQualityEntry) {
  quality_->ReportSuccess(base::Background(), probe(), "conn-1", "de-1", kDevice);
  const auto calls = desk_->Requests(HealthDesk::kProbe);
  ASSERT_EQ(calls.size(), 1u);
  const auto& r = calls[0];
  EXPECT_EQ(r.body,
            R"({"token":"qp-token-1","connection_id":"conn-1","node_id":"de-1","device_id":")" + std::string(kDevice) +
                R"(","config_fingerprint":"fp-1"})");
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kSessionToken);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Client-Product"), "tavro");
  EXPECT_EQ(r.Header("X-Client-Platform"), "linux");
  EXPECT_EQ(r.Header("X-Client-Version"), "1.2.3");
  EXPECT_EQ(r.Header("X-Client-Channel"), "direct");
  EXPECT_EQ(r.Header("X-Client-Capabilities"), "quality_probe,routing");
  EXPECT_EQ(r.Header("X-Device-ID"), kDevice);
  EXPECT_EQ(r.Header("X-Device-Anchor"), api::DeviceAnchor(kDevice));

  // With the entry gone the token never takes the system's own route.
  entry_.Stop();
  quality_->ReportSuccess(base::Background(), probe(), "conn-1", "de-1", kDevice);
  EXPECT_EQ(ProbeCalls(), 1);
}

TEST_F(Quality, NothingIsSentWithoutAValidProbeOrAVerifiedService) {
  struct Case {
    const char* name;
    std::function<void(Quality&, apirecords::QualityProbe&)> change;
  } cases[] = {
      {"expired", [](Quality&, apirecords::QualityProbe& p) { p.ExpiresAt = "2025-12-31T23:59:59Z"; }},
      {"endpoint off by one", [](Quality&, apirecords::QualityProbe& p) { p.Endpoint = "/api/v1/client/node-probes"; }},
      {"another node", [](Quality&, apirecords::QualityProbe& p) { p.NodeID = "de-2"; }},
      {"another connection", [](Quality&, apirecords::QualityProbe& p) { p.ConnectionID = "conn-2"; }},
      {"no token", [](Quality&, apirecords::QualityProbe& p) { p.Token.clear(); }},
      {"no fingerprint", [](Quality&, apirecords::QualityProbe& p) { p.ConfigFingerprint.clear(); }},
      {"unparsable expiry", [](Quality&, apirecords::QualityProbe& p) { p.ExpiresAt = "tomorrow"; }},
      {"no session token", [](Quality& q, apirecords::QualityProbe&) { q.token_.clear(); }},
      {"plain http base",
       [](Quality& q, apirecords::QualityProbe&) { q.base_ = "http://127.0.0.1:" + std::to_string(q.svc_->Port()) + "/api/v1/"; }},
      {"certificate not trusted", [](Quality& q, apirecords::QualityProbe&) { q.ca_.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apirecords::QualityProbe p = probe();
    c.change(*this, p);
    quality_->ReportSuccess(base::Background(), p, "conn-1", "de-1", kDevice);
    EXPECT_EQ(ProbeCalls(), 0);
    token_ = kSessionToken;
    base_ = svc_->BaseURL();
    ca_ = svc_->CACertPEM();
  }
  EXPECT_FALSE(validQualityProbe(std::nullopt, "conn-1", "de-1", base::Time::FromSys(clock_.Now())));
}

TEST_F(Quality, FailureReportsTheStageAsAnObservation) {
  quality_->ReportFailure(base::Background(), probe(), "conn-1", "de-1", kDevice, "dns_failed");
  quality_->ReportFailure(base::Background(), probe(), "conn-1", "de-2", kDevice, "https_probe_failed");
  offline_ = true;
  quality_->ReportFailure(base::Background(), probe(), "conn-1", "de-1", kDevice, "https_probe_failed");
  offline_ = false;
  EXPECT_EQ(desk_->Calls(HealthDesk::kObservations), 0);
  quality_->ReportFailure(base::Background(), probe(), "conn-1", "de-1", kDevice, "https_probe_failed");
  const auto calls = desk_->Requests(HealthDesk::kObservations);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body,
            R"({"event_id":"evt-quality-1","connection_id":"conn-1","node_id":"de-1","config_fingerprint":"fp-1",)"
            R"("failure_stage":"https_probe_failed","device_id":")" + std::string(kDevice) + R"("})");
}

TEST_F(Quality, SharedNodeStageFromTheDaemon) {
  ipc::StatusResult own;
  own.attempt_id = "attempt-3";
  own.core_failure = "tcp_timeout";
  struct Case {
    const char* name;
    std::function<void(ipc::StatusResult&)> change;
    const char* stage;
  } cases[] = {
      {"this attempt, nothing carried", [](ipc::StatusResult&) {}, "tcp_timeout"},
      {"reality", [](ipc::StatusResult& s) { s.core_failure = "reality_handshake_failed"; }, "reality_handshake_failed"},
      {"another attempt", [](ipc::StatusResult& s) { s.attempt_id = "attempt-2"; }, ""},
      {"payload seen", [](ipc::StatusResult& s) { s.last_payload_at = "2026-01-01T00:00:00Z"; }, ""},
      {"a probe passed", [](ipc::StatusResult& s) { s.last_probe_ok_at = "2026-01-01T00:00:00Z"; }, ""},
      {"another failure", [](ipc::StatusResult& s) { s.core_failure = "dns_failed"; }, ""},
  };
  for (const auto& c : cases) {
    ipc::StatusResult s = own;
    c.change(s);
    EXPECT_EQ(sharedFailureStage(s, "attempt-3"), c.stage) << c.name;
  }

  status_ = own;
  SharedFailure unknownAttempt =
      quality_->SharedFailureAfterTeardown(base::Background(), probe(), "conn-1", "de-1", 2, kDevice, 7);
  EXPECT_TRUE(unknownAttempt.stage.empty());
  EXPECT_EQ(statusCalls_.load(), 0) << "no attempt identifier, no question";

  SharedFailure found = quality_->SharedFailureAfterTeardown(base::Background(), probe(), "conn-1", "de-1", 3, kDevice, 7);
  EXPECT_EQ(found.stage, "tcp_timeout");
  ASSERT_TRUE(found.report);
  EXPECT_EQ(desk_->Calls(HealthDesk::kObservations), 0) << "nothing before the tunnel is cleaned up";
  found.report();
  quality_->Wait();
  ASSERT_EQ(desk_->Calls(HealthDesk::kObservations), 1);
  EXPECT_NE(desk_->Requests(HealthDesk::kObservations)[0].body.find(R"("failure_stage":"tcp_timeout")"),
            std::string::npos);
  EXPECT_EQ(seenGeneration_.load(), 7u) << "the report carries the connect's session generation";

  // A connect that ended meanwhile skips the deferred report.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  SharedFailure later = quality_->SharedFailureAfterTeardown(ctx, probe(), "conn-1", "de-1", 3, kDevice, 7);
  ASSERT_TRUE(later.report);
  cancel();
  later.report();
  quality_->Wait();
  EXPECT_EQ(desk_->Calls(HealthDesk::kObservations), 1);

  status_ = base::Fail(base::Error::New("background service unavailable"));
  EXPECT_TRUE(quality_->SharedFailureAfterTeardown(base::Background(), probe(), "conn-1", "de-1", 3, kDevice, 7)
                  .stage.empty());
}

}  // namespace
}  // namespace tavro::desktop
