// A lost connection back to "connected" on the next node through the
// recovery ladder's timed retries, against the stand-in service and the
// stand-in daemon (real SOCKS5 entry, real probes), with shortened ladder
// timings: the connected node's probe starts failing, its connection goes,
// and the run is handed to the retry loop as an exhausted daemon recovery
// is. Beside it, the floor: the schedule's own waits (the retry wait, and the
// pause between the two rounds of the origin's failing probe, which the
// round always tries first) plus one plain connect to the next node. Prints
// both, the origin's failed attempt inside the round, and the ratio.
//
// Each round connects the origin (uncounted), loses it, recovers, stops, and
// then runs the floor's connect, so that the machine's load weighs on both
// figures alike; the figures are medians over the rounds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_vault.h"
#include "base/json.h"
#include "daemon.h"
#include "desktop/app.h"
#include "desktop/servers/server_list.h"
#include "httptransport/transport.h"
#include "ipc/transport.h"
#include "ladder_desk.h"
#include "networkstatus/network_status.h"
#include "reachability/fake_socks.h"
#include "reachability/prober.h"
#include "standin_service.h"
#include "desktop/app_test_peer.h"
#include "test_support/temp_dir.h"
#include "desktop/connect_candidates.h"
#include "desktop/recovery/ladder.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/stop/tunnel_stop.h"

namespace {

using namespace tavro;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kRounds = 5;
constexpr const char* kOrigin = "de-o";
constexpr const char* kNext = "de-1";
constexpr auto kRetryDelay = 200ms;

apirecords::GroupedServer node(const std::string& id) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = "DE";
  s.Protocols = {apirecords::ServerProtocolEntry{"vless", id, 443, "online", std::nullopt}};
  return s;
}

struct Peers {
  test::TempDir dir;
  std::unique_ptr<standin::Service> service;
  std::unique_ptr<standin::Daemon> daemon;
  std::unique_ptr<standin::LadderDesk> desk;
  std::unique_ptr<desktop::App> app;
  std::mutex mu;
  std::string passing;  // the node whose probe passes
  std::vector<double> originAttempts;

  std::string lastStarted() {
    std::string out;
    for (const auto& line : daemon->Requests()) {
      auto v = json::Parse(line);
      if (v && v->is_object() && (*v)["method"] == "StartTunnel") out = (*v)["params"].value("nodeId", "");
    }
    return out;
  }

  std::string Start() {
    auto s = standin::Service::Start({});
    if (!s) return s.error().Text();
    service = std::move(*s);
    desk = std::make_unique<standin::LadderDesk>(*service, std::vector<std::string>{kOrigin, kNext, "de-2"});
    standin::LadderDesk::ProbeWhile(*service, [this] {
      std::lock_guard l(mu);
      return lastStarted() == passing;
    });

    standin::DaemonOptions d;
    d.socket_path = dir.File("rodudu.sock");
    d.scenario.connect_delay_ms = 0;
    d.run_socks = true;
    const int socksPort = test::FreePort();
    d.socks_port = socksPort;
    daemon = std::make_unique<standin::Daemon>(std::move(d));
    if (base::Error e = daemon->Start()) return e.Text();

    ::setenv("TAVRO_DATA_DIR", dir.path().c_str(), 1);
    ::setenv("TAVRO_API_BASE_URL", service->BaseURL().c_str(), 1);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = service->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    desktop::AppOptions o;
    o.tokenCodec = std::make_shared<auth::LinuxCodec>(dir.path(), nullptr);
    o.startWatchers = false;
    o.apiTransport = std::make_shared<httptransport::Transport>(cfg);
    o.networkSource = std::make_shared<networkstatus::systemSource>();
    auto a = desktop::NewApp(std::make_shared<ipc::NamedPipeTransport>(dir.File("rodudu.sock")), o);
    if (!a) return a.error().Text();
    app = std::move(*a);
    desktop::AppTestPeer::setProbe(*app, service->CACertPEM(), standin::LadderDesk::ProbeTargets(*service),
                                   "127.0.0.1:" + std::to_string(socksPort));
    desktop::LadderTiming t;
    t.delays = {kRetryDelay};
    t.poll = 20ms;
    desktop::AppTestPeer::setLadderTiming(*app, t);

    if (auto session = app->sessionCoordinator().EnsureSession(base::Background()); !session) {
      return session.error().Text();
    }
    auto snap = std::make_shared<desktop::ServerSnapshot>();
    snap->response.Servers = {node(kOrigin), node(kNext), node("de-2")};
    snap->fetchedAt = base::Time::FromSys(std::chrono::system_clock::now());
    snap->userID = app->sessionCoordinator().Current().UserID;
    standin::LadderDesk::ServeServers(*service, json::EncodeText(snap->response));
    desktop::AppTestPeer::setServers(*app, snap);
    return "";
  }

  ~Peers() {
    app.reset();
    if (daemon) daemon->Stop();
    if (service) service->Stop();
  }

  void Pass(const std::string& id) {
    std::lock_guard l(mu);
    passing = id;
  }

  // A person's connect; negative on failure.
  double Connect(const std::string& id, std::string* err) {
    Pass(id);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = app->ConnectNode(base::Background(), id);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || r->NodeID != id) {
      *err = r ? "connected to " + r->NodeID : r.error().Text();
      return -1;
    }
    return Millis(t1 - t0).count();
  }

  bool Stop(std::string* err) {
    auto s = app->StopTunnel(base::Background(), "user");
    if (!s) *err = s.error().Text();
    return static_cast<bool>(s);
  }

  // The origin's probe starts failing and its connection goes; the ladder
  // takes over. The time until the next node is connected; negative on
  // failure.
  double Recover(std::string* err) {
    Pass(kNext);
    (void)desktop::AppTestPeer::tunnelStop(*app).Stop(base::Background(), desktop::StopTrigger::kStall,
                                                     desktop::DisconnectReason::kStalled);
    (void)desktop::AppTestPeer::takeActiveConnection(*app);
    const auto t0 = std::chrono::steady_clock::now();
    desktop::LadderOrigin origin;
    origin.NodeID = kOrigin;
    const uint64_t id = desktop::AppTestPeer::ladder(*app)
                            .Begin(desktop::LadderTrigger::kServiceExhausted, desktop::LadderLevel::kS0, origin)
                            .id;
    desktop::AppTestPeer::ladder(*app).HandoffS3(id, desktop::AppTestPeer::runs(*app).Epoch(), origin);
    std::chrono::steady_clock::time_point nextStarted{};
    for (;;) {
      auto active = app->currentActiveConnection();
      if (active && active->NodeID == kNext && !desktop::AppTestPeer::ladder(*app).RunActive()) break;
      if (nextStarted == std::chrono::steady_clock::time_point{} && lastStarted() == kNext) {
        nextStarted = std::chrono::steady_clock::now();
      }
      if (std::chrono::steady_clock::now() - t0 > 120s) {
        *err = "the ladder did not recover";
        return -1;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (nextStarted != std::chrono::steady_clock::time_point{}) {
      originAttempts.push_back(Millis(nextStarted - t0).count() - Millis(kRetryDelay).count());
    }
    return Millis(t1 - t0).count();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Peers* gPeers = nullptr;
std::vector<double> gRecover;
std::vector<double> gFloor;

void BM_LostConnectionToNextNode(benchmark::State& state) {
  std::string err;
  // One connect first warms the session, the server list and the handshakes.
  if (gPeers->Connect(kNext, &err) < 0 || !gPeers->Stop(&err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    double r = gPeers->Connect(kOrigin, &err) < 0 ? -1 : gPeers->Recover(&err);
    double c = r < 0 || !gPeers->Stop(&err) ? -1 : gPeers->Connect(kNext, &err);
    if (r < 0 || c < 0 || !gPeers->Stop(&err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    gRecover.push_back(r);
    gFloor.push_back(Millis(kRetryDelay).count() + Millis(tavro::reachability::kDefaultRoundGap).count() + c);
    state.SetIterationTime(r / 1000.0);
  }
  state.counters["floor_ms"] = median(gFloor);
  state.counters["ratio"] = median(gFloor) > 0 ? median(gRecover) / median(gFloor) : 0;
}

BENCHMARK(BM_LostConnectionToNextNode)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  Peers peers;
  if (std::string err = peers.Start(); !err.empty()) {
    std::fprintf(stderr, "ladder_recovery bench: %s\n", err.c_str());
    return 1;
  }
  gPeers = &peers;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gRecover.empty()) return 1;
  const double r = median(gRecover);
  const double f = median(gFloor);
  std::printf("\nLost connection to connected on the next node: %.1f ms; floor (the retry wait of %lld ms, the "
              "failing origin probe's pause of %lld ms, one connect to the next node): %.1f ms; ratio %.2fx (goal 1.1x), "
              "medians of %zu rounds\n",
              r, static_cast<long long>(std::chrono::milliseconds(kRetryDelay).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tavro::reachability::kDefaultRoundGap).count()),
              f, r / f, gRecover.size());
  std::printf("of the recovery, the round's own attempt at the failed origin (tunnel start and its failing probe): "
              "%.1f ms\n",
              median(peers.originAttempts));
  return 0;
}
