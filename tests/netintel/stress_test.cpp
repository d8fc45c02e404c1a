// Requests, probes, probe invalidations, DNS preparations and tunnel-removal
// closes running at once against loopback peers, a bounded number of times.
// Built and run under ThreadSanitizer as well (label tsan).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "api/client.h"
#include "apirecords/errors.h"
#include "netintel/network_intel_gate.h"
#include "netintel/servers.h"
#include "test_support/temp_dir.h"

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;

// Six request threads do a fixed amount of work while three background threads loop until `done`
// is set. Each request has to succeed or fail with the closed-connection error; any other error
// fails the test.
TEST(NetworkStressTest, ConcurrentRequestsProbesInvalidationsAndCloses) {
  ::unsetenv("TAVRO_API_BASE_URL");
  test::TempDir dir;
  const auto certs = test::MakeTestCertificates(dir.path());
  test::APIServer a(certs), b(certs);
  for (auto* s : {&a, &b}) {
    s->On("/api/v1/client/slow", [](const httplib::Request&, httplib::Response& res) {
      // The delay keeps requests in flight long enough for a close to catch some of them.
      std::this_thread::sleep_for(20ms);
      res.set_content("{}", "application/json");
    });
  }
  test::Running<httplib::Server> page;
  page.srv().Get("/connecttest.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Microsoft Connect Test", "text/plain");
  });
  page.Start();

  httptransport::TransportConfig cfg;
  cfg.ca_file = certs.ca_file;
  cfg.proxy = [](const std::string&) { return std::string(); };
  // Declared before the client because the transition callback reads it by reference and must not
  // outlive it.
  std::atomic<bool> tunnel{false};
  NetworkIntelligence intel;
  auto made = api::NewClient(
      {intel.Install(), api::WithTransport(std::make_shared<httptransport::Transport>(cfg)), api::WithBuiltInBaseURLs({a.BaseURL(), b.BaseURL()}),
       api::WithTunnelTransition([&] { return tunnel.load(); }), api::WithNetworkProbeLogger([](const std::string&) {})});
  ASSERT_TRUE(made);
  std::shared_ptr<api::Client> c = *made;
  IntelGate* g = intel.gate().get();
  ASSERT_TRUE(g);
  // Points the neutral check at the local page, with the same body that the page serves, so it
  // needs no outside host.
  g->SetNeutralCheckPage(
      {"http://127.0.0.1:" + std::to_string(page.port()) + "/connecttest.txt", "Microsoft Connect Test"});
  g->SetControlDNSLookupForTesting([](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  });

  constexpr int kRequestThreads = 6;
  constexpr int kRequestsEach = 15;
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequestThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        // Path and method vary independently. In thread 0, i = 0 posts to servers, i = 1 gets slow
        // and i = 3 posts to slow; five of each thread's 15 requests are POSTs.
        const std::string path = (i + t) % 2 ? "/client/slow" : "/client/servers";
        base::Error err = c->Do(base::Background(), api::Endpoint{path}, (i % 3 == 0) ? api::kPOST : api::kGET,
                          (i % 3 == 0) ? api::RequestBody(json::Value::object()) : std::nullopt, nullptr);
        if (!err) {
          ++ok;
        } else if (base::Is(err, api::ErrControlPlaneConnectionClosed)) {
          ++closed;
          // A request cut off by a tunnel close must also be recognised as suppressed, not merely
          // as failed.
          EXPECT_TRUE(IsSuppressedNetwork(err)) << err.Text();
        } else {
          ++other;
          ADD_FAILURE() << err.Text();
        }
      }
    });
  }
  std::thread closer([&] {
    while (!done) {
      intel.CloseTunnelConnections();
      // A separate load and store, which is enough because no other thread writes the flag.
      tunnel = !tunnel;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread prober([&] {
    int rounds = 0;
    while (!done) {
      intel.ValidateNetworkRecovery(base::Background());
      g->intel().neutral().NeutralInternet(base::Background());
      // Drops the probe result each round, so later validations keep having probe work to do
      // instead of living off one cached answer.
      intel.InvalidateNetworkProbe();
      (void)intel.LastNetworkEvidence();
      if (++rounds % 10 == 0) intel.NotifyClockChanged();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread preparer([&] {
    while (!done) {
      intel.PrepareControlPlaneDNS(base::Background());
      (void)c->gate().ClassifyFailure(base::Background(), base::Error::New("connection refused"));
      std::this_thread::sleep_for(10ms);
    }
  });
  // The request threads end by themselves, so they are joined first and the background work covers
  // their whole run. Setting `done` has to come before the other joins, or those loops would never
  // end.
  for (auto& t : threads) t.join();
  done = true;
  closer.join();
  prober.join();
  preparer.join();
  // 6 threads times 15 requests is 90, and each must be counted exactly once.
  EXPECT_EQ(ok + closed + other, kRequestThreads * kRequestsEach);
  EXPECT_EQ(other, 0);
  // Without this, a run in which every request was closed would pass.
  EXPECT_GT(ok, 0) << closed.load() << " closed";
}

}  // namespace
}  // namespace tavro::netintel
