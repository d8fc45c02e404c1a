/*
 * Runs real API clients against local servers to check that the network gate steers what is sent,
 * dropped, repeated or switched. The fixture's client() installs the gate through
 * NetworkIntelligence, which from then on reaches the gate of the newest client; get() sends a
 * request through it. Tests then remove the tunnel, reset connections, silence addresses or
 * replace the lookup, and look at both the returned error and the request counts on the servers.
 * Most waits here use real time, so the bounds leave slack and threads are joined before results
 * are read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "api/client.h"
#include "apirecords/errors.h"
#include "netintel/network_intel_gate.h"
#include "netintel/servers.h"
#include "base/strings.h"
#include "test_support/temp_dir.h"
#include "test_support/eventually.h"

using tavro::test::Eventually;

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;

// Remembers nothing and counts saves, so a test can prove that a switch of address was not stored.
class MemoryStore : public api::BaseURLStore {
 public:
  std::string LoadBaseURL() override { return {}; }
  void SaveBaseURL(const std::string&) override { ++saves; }
  std::atomic<int> saves{0};
};

struct ControlPlaneTest : ::testing::Test {
  // An address left in the developer's environment must not reach the clients under test.
  static void SetUpTestSuite() { ::unsetenv("TAVRO_API_BASE_URL"); }
  // Declared before certs, whose initializer writes into this directory; members are initialized
  // in order of declaration.
  test::TempDir dir;
  test::TestCertificates certs = test::MakeTestCertificates(dir.path());
  NetworkIntelligence intel;  // reaches the gate of the client made last

  // Each call makes a separate transport with its own connections, given the CA file that signed
  // the test servers' certificates.
  std::shared_ptr<httptransport::Transport> transport() {
    httptransport::TransportConfig cfg;
    cfg.ca_file = certs.ca_file;
    cfg.proxy = [](const std::string&) { return std::string(); };
    return std::make_shared<httptransport::Transport>(cfg);
  }
  // Extra options follow the basic ones. The check is EXPECT and not ASSERT because gtest's ASSERT
  // macros return without a value and so cannot be used in a function that returns one.
  std::shared_ptr<api::Client> client(std::vector<std::string> bases, std::vector<api::Option> extra = {}) {
    std::vector<api::Option> opts{intel.Install(), api::WithTransport(transport()),
                             api::WithBuiltInBaseURLs(std::move(bases))};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = api::NewClient(opts);
    EXPECT_TRUE(c);
    return *c;
  }
  // Returns the bare error, so EXPECT_FALSE(get(...)) reads "the request succeeded" and
  // EXPECT_TRUE(get(...)) "it failed".
  static base::Error get(api::Client& c, const std::string& path, const base::Context& ctx = base::Background()) {
    return c.Do(ctx, api::Endpoint{path}, api::kGET, std::nullopt, nullptr);
  }
};

TEST_F(ControlPlaneTest, TheGateIsInstalledOnTheClientsTransport) {
  test::APIServer a(certs);
  auto c = client({a.BaseURL()});
  IntelGate* g = intel.gate().get();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->Installed());
  EXPECT_EQ(intel.CloseTunnelConnections(), 0u) << "nothing open";
  // A NetworkIntelligence that was never installed has no gate to reach and must still answer 0.
  EXPECT_EQ(NetworkIntelligence().CloseTunnelConnections(), 0u);
  EXPECT_FALSE(get(*c, "/client/servers"));
  EXPECT_EQ(g->tracker()->Registered(), 1u) << "the kept-alive connection is tracked";
}

// A device source that knows the state: the state-driven rules of the gate.
class KnownSource : public networkstatus::Source {
 public:
  explicit KnownSource(networkstatus::State s) : state_(std::move(s)) {}
  // Needs no lock, as the state is fixed at construction.
  networkstatus::State Snapshot() override { return state_; }
  std::unique_ptr<networkstatus::Subscription> Subscribe(const base::Context& ctx) override {
    return networkstatus::watch(ctx, *this, base::SystemClock());
  }

 private:
  networkstatus::State state_;
};

// The hooks that the application plugs in (VPN context, event observer,
// device source) reach the gate that every request of the client passes.
TEST_F(ControlPlaneTest, TheApplicationsHooksSteerTheGateOfEveryRequest) {
  test::APIServer a(certs);
  // Starts at 503 so that the service's own address counts as silent; otherwise its answer would
  // outweigh the missing internet.
  std::atomic<int> pingStatus{503};
  a.OnPing([&](httplib::Response& res) { res.status = pingStatus.load(); });
  const networkstatus::State noInternet{true, true, false, "wlan0", "wifi"};
  std::atomic<bool> vpn{true};
  std::mutex mu;
  std::vector<api::NetworkEvent> events;
  auto c = client({a.BaseURL()}, {api::WithNetworkStatus(std::make_shared<KnownSource>(noInternet)),
                                  api::WithVPNConnected([&] { return vpn.load(); }),
                                  api::WithNetworkEventObserver([&](const api::NetworkEvent& e) {
                                    std::lock_guard<std::mutex> g(mu);
                                    events.push_back(e);
                                  })});
  const base::Context ctx = WithNetworkTrigger(base::Background(), "pull_refresh");

  // In a VPN context the missing internet is only heard of.
  EXPECT_FALSE(get(*c, "/client/servers", ctx));
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(base::ToWire(events[0].Code), "N2");
    EXPECT_EQ(base::ToWire(events[0].Reason), "tunnel_present");
    EXPECT_EQ(events[0].Trigger, "pull_refresh");
  }

  // Outside it, and with the service's own addresses silent, nothing is sent.
  vpn = false;
  intel.InvalidateNetworkProbe();  // forget the API success just made
  // The count before the refused request. That it stays the same shows the refusal came before
  // anything was sent, which the error alone would not prove.
  const int sent = a.Count("GET /api/v1/client/servers");
  const base::Error refused = get(*c, "/client/servers", ctx);
  networkstatus::FailurePtr f = networkstatus::AsFailure(refused);
  ASSERT_TRUE(f) << refused.Text();
  EXPECT_EQ(base::ToWire(f->Code), "N2");
  EXPECT_EQ(f->State, noInternet);
  EXPECT_EQ(f->Entry, a.BaseURL());
  EXPECT_FALSE(f->Cause);
  EXPECT_EQ(a.Count("GET /api/v1/client/servers"), sent);

  // An own address that answers lets the request through.
  pingStatus = 200;
  // The failed ping is remembered, so changing the server's status is not enough; the old result
  // must be forgotten before the address is asked again.
  intel.InvalidateNetworkProbe();
  EXPECT_FALSE(get(*c, "/client/servers", ctx));
  EXPECT_EQ(a.Count("GET /api/v1/client/servers"), sent + 1);
}

// A server certificate that the device's clock finds expired or not yet valid
// is a wrong clock, in a VPN context too.
TEST_F(ControlPlaneTest, ACertificateOutsideItsValidityIsAClockFailure) {
  // Offsets in seconds from now: -7200 to -3600 is a certificate that ran out an hour ago, 3600 to
  // 7200 one that becomes valid in an hour.
  struct Case {
    const char* name;
    long notBefore, notAfter;
  };
  const Case cases[] = {{"expired", -7200, -3600}, {"not yet valid", 3600, 7200}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempDir d;
    test::TestCertificates timed = test::MakeTestCertificates(d.path(), tc.notBefore, tc.notAfter);
    test::APIServer a(timed);
    httptransport::TransportConfig cfg;
    cfg.ca_file = timed.ca_file;
    cfg.proxy = [](const std::string&) { return std::string(); };
    auto made = api::NewClient({WithNetworkIntelligence(), api::WithTransport(std::make_shared<httptransport::Transport>(cfg)), api::WithBuiltInBaseURLs({a.BaseURL()}),
                           api::WithVPNConnected([] { return true; })});
    ASSERT_TRUE(made);
    const base::Error err = get(**made, "/client/servers");
    networkstatus::FailurePtr f = networkstatus::AsFailure(err);
    ASSERT_TRUE(f) << err.Text();
    EXPECT_EQ(base::ToWire(f->Code), "T1");
    // Both cases give the same evidence, the certificate that is not yet valid included.
    EXPECT_EQ(f->Evidence, "cert_date x509.Expired");
    EXPECT_TRUE(IsCertificateTimeError(f->Cause)) << f->Cause.Text();
  }
}

// The dropped request ends as a suppressed tunnel_closed error. Failover would be wrong here,
// since the address itself did not fail: the second server sees nothing and the first gets no
// ping.
TEST_F(ControlPlaneTest, AnInFlightRequestDroppedByATunnelRemovalIsSuppressedAndNotFailedOver) {
  test::APIServer a(certs), b(certs);
  test::Latch release;
  std::atomic<bool> entered{false};
  a.On("/api/v1/client/slow", [&](const httplib::Request&, httplib::Response& res) {
    entered = true;
    // Holds the answer back so that the request is surely in flight when the tunnel is removed.
    release.Wait(10s);
    res.set_content("{}", "application/json");
  });
  auto c = client({a.BaseURL(), b.BaseURL()});
  base::Error err;
  std::thread req([&] { err = get(*c, "/client/slow"); });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  EXPECT_EQ(intel.CloseTunnelConnections(), 1u);
  req.join();
  // Opened only after the request has returned, so the drop ended it and not a late answer.
  release.Open();
  EXPECT_TRUE(base::Is(err, api::ErrControlPlaneConnectionClosed)) << err.Text();
  const SuppressedNetworkError* s = AsSuppressedNetwork(err);
  ASSERT_TRUE(s) << err.Text();
  EXPECT_EQ(base::ToWire(s->Reason), "tunnel_closed");
  EXPECT_EQ(base::ToWire(s->Code), "N2");
  EXPECT_EQ(b.Total(), 0) << "no other address is tried";
  EXPECT_EQ(a.Count("/ping"), 0);
  EXPECT_FALSE(get(*c, "/client/servers")) << "the next request gets a fresh connection";
}

// Two transports each keep a connection to the same server open. The close must count 1, not 2,
// because it goes by the gate's tracker and not by the server's address.
TEST_F(ControlPlaneTest, CloseTunnelConnectionsClosesTheClientsConnectionsAndNothingElse) {
  test::APIServer a(certs);
  auto c = client({a.BaseURL()});
  ASSERT_FALSE(get(*c, "/client/servers"));
  auto relay = transport();  // another user of HTTP, such as a relay
  httptransport::HTTPRequest r;
  r.url = a.BaseURL() + "client/servers";
  ASSERT_TRUE(relay->Do(base::Background(), r));
  EXPECT_EQ(intel.CloseTunnelConnections(), 1u);
  auto again = relay->Do(base::Background(), r);
  ASSERT_TRUE(again);
  // A reused connection proves that the relay's socket survived; success alone could also come
  // from a new one.
  EXPECT_TRUE(again->timings.reused) << "the relay's connection stays open";
  EXPECT_EQ(intel.gate().get()->tracker()->Registered(), 0u);
  EXPECT_FALSE(get(*c, "/client/servers"));
}

// The server resets just the first request. In a tunnel change a GET is sent again and succeeds,
// making two requests. A POST is not, since the server may already have acted on it, and it
// reports the changed route. Without a tunnel change the reset is an ordinary network error and
// nothing is repeated.
TEST_F(ControlPlaneTest, AResetDuringATunnelChangeRepeatsAGetOnceButNotAPost) {
  struct Case {
    const char* name;
    api::Method method;
    bool tunnelChange;
    int wantRequests;
    bool wantOK;
    bool wantRouteChanged;
  };
  const Case cases[] = {
      {"GET in a tunnel change", api::kGET, true, 2, true, false},
      {"POST in a tunnel change", api::kPOST, true, 1, false, true},
      {"GET without a tunnel change", api::kGET, false, 1, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::ResetServer srv([](int n) { return n == 1; });
    std::atomic<bool> tunnel{tc.tunnelChange};
    // The hook refers to the local flag, so the flag is declared before the client and outlives
    // it.
    auto c = client({srv.BaseURL()}, {api::WithTunnelTransition([&tunnel] { return tunnel.load(); })});
    api::RequestBody body;
    if (tc.method == api::kPOST) body = json::Value::object();
    const base::Error err = c->Do(base::Background(), api::Endpoint{"/client/connect"}, tc.method, body, nullptr);
    EXPECT_EQ(srv.Requests(), tc.wantRequests);
    EXPECT_EQ(!err, tc.wantOK) << err.Text();
    EXPECT_EQ(base::Is(err, api::errControlPlaneRouteChanged), tc.wantRouteChanged) << err.Text();
    if (tc.wantRouteChanged) {
      ASSERT_TRUE(AsSuppressedNetwork(err));
      EXPECT_EQ(base::ToWire(AsSuppressedNetwork(err)->Reason), "tunnel_closed");
    }
    if (!tc.wantOK && !tc.wantRouteChanged) {
      EXPECT_FALSE(IsSuppressedNetwork(err));
      EXPECT_TRUE(apirecords::IsNetworkError(err));
    }
  }
}

// The active address answers 503, the second hangs for 3 s and the third is fine. The probe must
// settle on the third without waiting for the second to finish, which the bound of 2600 ms shows.
TEST_F(ControlPlaneTest, OwnDomainProbeSwitchesToTheAnsweringAddressWithinItsBudget) {
  test::APIServer a(certs), b(certs), cc(certs);
  a.OnPing([](httplib::Response& res) { res.status = 503; });
  b.OnPing([](httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.status = 200;
  });
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::tuple<int, int, std::string>> switches;
  auto store = std::make_shared<MemoryStore>();
  auto c = client({a.BaseURL(), b.BaseURL(), cc.BaseURL()},
                  {api::WithBaseURLStore(store), api::WithNetworkProbeLogger([&](const std::string& l) {
                     std::lock_guard<std::mutex> g(mu);
                     lines.push_back(l);
                   }),
                   api::WithDomainSwitchObserver([&](int from, int to, const std::string& reason) {
                     std::lock_guard<std::mutex> g(mu);
                     switches.emplace_back(from, to, reason);
                   })});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(intel.ValidateNetworkRecovery(base::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2600ms) << "the hanging address costs at most the 2 s budget";
  EXPECT_EQ(c->ActiveBaseURL(), cc.BaseURL());
  EXPECT_EQ(store->saves, 0) << "the switch is not stored";
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(switches.size(), 1u);
  // The observer gets positions in the address list: from 0 to 2, passing over the hanging address
  // at 1.
  EXPECT_EQ(std::get<0>(switches[0]), 0);
  EXPECT_EQ(std::get<1>(switches[0]), 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(lines[0], "network r8 probe ok=true domains=3 entry=" + cc.BaseURL() + " elapsed="))
      << lines[0];
  // The line also names the error of the address that was active when the probe began, here the
  // 503.
  EXPECT_TRUE(base::HasSuffix(lines[0], " active_err=api error: status 503")) << lines[0];
  EXPECT_EQ(intel.LastNetworkEvidence().APIProbe, "skipped") << "a verdict of the gate is no classifier evidence";
}

// Reachability is judged by the page's text and not by the status alone, because a sign-in portal
// also answers with a page of its own. A redirect and a refused connection count as failed too.
TEST_F(ControlPlaneTest, TheNeutralPageIsJudgedByItsFixedBody) {
  test::Running<httplib::Server> page;
  // One hour behind, so that the page's Date header gives a skew that cannot be mistaken for a
  // missing reading.
  const std::string hourBehind =
      base::FormatHTTPDate(base::Time::FromSys(std::chrono::system_clock::now() - std::chrono::hours(1)));
  page.srv().Get("/ok/connecttest.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", hourBehind);
    res.set_content("Microsoft Connect Test", "text/plain");
  });
  page.srv().Get("/portal/connecttest.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>Sign in to the network</html>", "text/html");
  });
  page.srv().Get("/redirect/connecttest.txt",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/login"); });
  page.Start();
  // Taken from a listener that is gone after the block, so a connect to this port is refused.
  int closedPort;
  {
    test::Listener l;
    closedPort = l.port();
  }
  struct Case {
    std::string url;
    bool want;
    const char* evidence;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(page.port());
  const Case cases[] = {
      {base + "/ok/connecttest.txt", true, "ok"},
      {base + "/portal/connecttest.txt", false, "failed"},
      {base + "/redirect/connecttest.txt", false, "failed"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/connecttest.txt", false, "failed"},
  };
  test::APIServer a(certs);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    // A new client brings a new gate, so no neutral result from the previous case is reused.
    auto c = client({a.BaseURL()});
    IntelGate* g = intel.gate().get();
    g->SetNeutralCheckPage(NeutralCheckPage{tc.url, "Microsoft Connect Test"});
    EXPECT_EQ(g->intel().neutral().NeutralInternet(base::Background()), tc.want);
    EXPECT_EQ(intel.LastNetworkEvidence().NeutralProbe, tc.evidence);
    if (tc.want) {
      ServerSkew s = g->intel().serverClock().Skew();
      EXPECT_TRUE(s.ok);
      EXPECT_EQ(base::ToWire(s.source), "neutral_probe");
      // Server minus device time is about -3600 s. The 5 s of slack cover the run time and the
      // whole-second resolution of HTTP dates.
      EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(s.skew).count(), -3600, 5);
    }
  }
}

TEST_F(ControlPlaneTest, PreparedAddressesCarryRequestsToTheAPIHost) {
  test::APIServer a(certs);
  std::atomic<int> lookups{0};
  const std::string base = "https://localhost:" + std::to_string(a.port()) + "/api/v1/";
  auto c = client({base});
  IntelGate* g = intel.gate().get();
  // The server has a random port, so the cache has to be told to use it; the authority checked
  // below is then host and port together.
  g->SetControlDNSPortForTesting(a.port());
  g->SetControlDNSLookupForTesting([&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    ++lookups;
    if (host != "localhost") return base::Fail(base::Error::New("unexpected host " + host));
    return std::vector<std::string>{"127.0.0.1"};
  });
  EXPECT_EQ(g->ControlDNSAuthorities(), (std::vector<std::string>{"localhost:" + std::to_string(a.port())}));
  intel.PrepareControlPlaneDNS(base::Background());
  intel.PrepareControlPlaneDNS(base::Background());
  EXPECT_EQ(lookups, 1);
  base::Error err = get(*c, "/client/servers");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(a.Count("GET /api/v1/client/servers"), 1) << "dialled by the cached address";
}

// The lookup would wait 10 s, but WaitFor also returns when its context ends, and the preparation
// bounds that context. It must be back within 2500 ms and leave no entry behind.
TEST_F(ControlPlaneTest, PreparingAgainstAHangingResolverTakesAtMostItsBudget) {
  auto c = client({"https://localhost/api/v1/"});
  IntelGate* g = intel.gate().get();
  g->SetControlDNSLookupForTesting([](const base::Context& ctx, const std::string&) -> base::Result<std::vector<std::string>> {
    ctx.WaitFor(10s);
    return base::Fail(base::Error::New("lookup timed out"));
  });
  const auto start = std::chrono::steady_clock::now();
  intel.PrepareControlPlaneDNS(base::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(g->dns()->Entries().empty());
}

}  // namespace
}  // namespace tavro::netintel

namespace tavro::netintel {
namespace {

// A transport that already has a dial hook keeps it. The gate then counts as not installed:
// requests still work, but nothing is tracked, so closing finds 0 connections, and preparing the
// lookup must do no harm.
TEST_F(ControlPlaneTest, ATransportThatDialsByItselfGetsNoCacheAndNoTracking) {
  test::APIServer a(certs);
  auto t = transport();
  httptransport::TransportHooks own;
  own.dial = [](const httptransport::DialRequest& d) -> base::Result<httptransport::DialResult> {
    // The hook hands over a socket that it has not connected; the request below succeeds because
    // the connecting is done after the hook returns.
    const int fd = ::socket(d.family, d.socktype | SOCK_CLOEXEC, d.protocol);
    return httptransport::DialResult{fd, false};
  };
  t->SetHooks(own);
  auto made = api::NewClient({intel.Install(), api::WithTransport(t), api::WithBuiltInBaseURLs({a.BaseURL()})});
  ASSERT_TRUE(made);
  auto c = *made;
  IntelGate* g = intel.gate().get();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Installed());
  EXPECT_FALSE(get(*c, "/client/servers"));
  EXPECT_EQ(intel.CloseTunnelConnections(), 0u);
  intel.PrepareControlPlaneDNS(base::Background());
  g->SetNeutralCheckPage(NeutralCheckPage{"http://127.0.0.1:1/connecttest.txt", "Microsoft Connect Test"});
  EXPECT_FALSE(g->intel().neutral().NeutralInternet(base::Background()));
  EXPECT_TRUE(static_cast<bool>(t->Hooks().dial)) << "the transport's own hooks stay";
}

}  // namespace
}  // namespace tavro::netintel

namespace tavro::netintel {
namespace {

TEST_F(ControlPlaneTest, TheCheckPageCanComeFromTheEnvironmentOutsideRelease) {
  test::Running<httplib::Server> page;
  page.srv().Get("/connecttest.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Microsoft Connect Test", "text/plain");
  });
  page.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/connecttest.txt";
  const char* before = std::getenv("TAVRO_NEUTRAL_CHECK_URL");
  // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("TAVRO_NEUTRAL_CHECK_URL", url.c_str(), 1);
  test::APIServer a(certs);
  // The variable is set before the client is made and restored right after, before the skip and
  // the check. The check can pass only if the page was read while the client was being made, and
  // no later test sees the changed value.
  auto c = client({a.BaseURL()});
  if (before) {
    ::setenv("TAVRO_NEUTRAL_CHECK_URL", saved.c_str(), 1);
  } else {
    ::unsetenv("TAVRO_NEUTRAL_CHECK_URL");
  }
  if (c->channel() == "release") GTEST_SKIP() << "release builds keep the built-in page";
  EXPECT_TRUE(intel.gate().get()->intel().neutral().NeutralInternet(base::Background()));
}

}  // namespace
}  // namespace tavro::netintel

namespace tavro::netintel {
namespace {

// Ten requests hang on ten connections. The drop has to wake them together, and its wait is
// shared, so the whole takes less than 2 s although the handler would hold each for up to 15 s.
TEST_F(ControlPlaneTest, TenStuckRequestsAreDroppedWithinTheCloseBoundNotTheirTimeLimit) {
  test::APIServer a(certs);
  test::Latch release;
  std::atomic<int> entered{0};
  a.On("/api/v1/client/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++entered;
    release.Wait(15s);
    res.set_content("{}", "application/json");
  });
  auto c = client({a.BaseURL()});
  constexpr int kStuck = 10;
  // Sized before the threads start, so each writes its own element and the vector never moves; no
  // lock is needed.
  std::vector<base::Error> errs(kStuck);
  std::vector<std::thread> reqs;
  for (int i = 0; i < kStuck; ++i) reqs.emplace_back([&, i] { errs[i] = get(*c, "/client/slow"); });
  // All ten must have reached the handler, or the count of closed connections could come out
  // lower.
  ASSERT_TRUE(Eventually([&] { return entered.load() == kStuck; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(intel.CloseTunnelConnections(), static_cast<size_t>(kStuck));
  for (auto& t : reqs) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "bounded by the 500 ms wait, not the 20 s limit";
  release.Open();
  for (const auto& e : errs) {
    EXPECT_TRUE(base::Is(e, api::ErrControlPlaneConnectionClosed)) << e.Text();
    EXPECT_TRUE(IsSuppressedNetwork(e));
  }
}

}  // namespace
}  // namespace tavro::netintel

namespace tavro::netintel {
namespace {

// The cached address is taken at its word: the dial does not fall back to another one. The refusal
// costs the first request but removes the entry, so the second resolves localhost normally and
// arrives. The server therefore counts 1 for two requests.
TEST_F(ControlPlaneTest, ACachedAddressThatRefusesIsDroppedAndTheNextRequestResolvesAnew) {
  test::APIServer a(certs);  // listens on 127.0.0.1 only
  const std::string base = "https://localhost:" + std::to_string(a.port()) + "/api/v1/";
  auto c = client({base});
  IntelGate* g = intel.gate().get();
  g->SetControlDNSPortForTesting(a.port());
  g->SetControlDNSLookupForTesting([](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    // The server listens on IPv4 only, so this loopback address refuses at once instead of timing
    // out.
    return std::vector<std::string>{"::1"};  // loopback, but nobody listens there
  });
  intel.PrepareControlPlaneDNS(base::Background());
  ASSERT_EQ(g->dns()->Entries().size(), 1u);
  // An error is expected from this one.
  EXPECT_TRUE(get(*c, "/client/servers"));
  EXPECT_TRUE(g->dns()->Entries().empty()) << "no fallback within the dial, and the entry is gone";
  EXPECT_FALSE(get(*c, "/client/servers"));
  EXPECT_EQ(a.Count("GET /api/v1/client/servers"), 1);
}

}  // namespace
}  // namespace tavro::netintel

namespace tavro::netintel {
namespace {

// The tracker counts a dial from its start, so a tunnel removal must also end a request whose
// connect is still hanging. The request gets the same suppressed "closed" error as one dropped in
// flight.
TEST_F(ControlPlaneTest, ADialInProgressIsWokenByTheCloseAndCountsAsDropped) {
  // A listener with a full backlog leaves further connects hanging.
  test::Listener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so filling the backlog cannot itself get stuck on a connect that never
    // completes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(full.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  auto c = client({"http://127.0.0.1:" + std::to_string(full.port()) + "/api/v1/"});
  base::Error err;
  std::atomic<bool> finished{false};
  std::thread req([&] {
    err = get(*c, "/client/servers");
    finished = true;
  });
  IntelGate* g = intel.gate().get();
  ASSERT_TRUE(Eventually([&] { return g->tracker()->Registered() == 1; }));
  // Leaves time for a connect that does not hang to finish, so the check below can tell this apart
  // and skip.
  std::this_thread::sleep_for(100ms);
  if (finished) {
    // Joined before the skip returns, since destroying a thread that is still joinable ends the
    // program.
    req.join();
    for (int fd : fillers) ::close(fd);
    GTEST_SKIP() << "the connect did not hang on this kernel: " << err.Text();
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(intel.CloseTunnelConnections(), 1u);
  req.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(base::Is(err, api::ErrControlPlaneConnectionClosed)) << err.Text();
  EXPECT_TRUE(IsSuppressedNetwork(err));
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace tavro::netintel
