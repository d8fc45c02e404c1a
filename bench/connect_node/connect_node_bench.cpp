// ConnectNode to "connected" against the stand-in service and the stand-in
// daemon, whose tunnel connects at once and runs a real SOCKS5 entry
// (microsocks on a free loopback port), beside the waits that the protocol itself
// imposes on any client: the status polls of the started tunnel until the
// first one that reads "connected", and one probe round through the SOCKS5
// entry to the same targets. Prints both and their ratio.
//
// Each round connects, stops (uncounted), then runs the floor's bare
// sequence, so that the machine's load weighs on both figures alike; the
// figures are medians over the rounds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_vault.h"
#include "daemon.h"
#include "desktop/app.h"
#include "httptransport/transport.h"
#include "ipc/client.h"
#include "ipc/transport.h"
#include "networkstatus/network_status.h"
#include "reachability/prober.h"
#include "standin_service.h"
#include "reachability/fake_socks.h"
#include "desktop/app_test_peer.h"
#include "test_support/temp_dir.h"

namespace {

using namespace tavro;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kRounds = 15;
constexpr const char* kNode = "de-fra-1";

struct Peers {
  test::TempDir dir;
  std::unique_ptr<standin::Service> service;
  std::unique_ptr<standin::Daemon> daemon;
  std::unique_ptr<desktop::App> app;
  std::vector<std::string> targets;
  std::vector<double> probeRounds;  // the floor's probe round alone
  int socksPort = 0;

  std::string socksAddress() const { return "127.0.0.1:" + std::to_string(socksPort); }

  std::string Start() {
    auto s = standin::Service::Start({});
    if (!s) return s.error().Text();
    service = std::move(*s);
    targets = {service->BaseURL() + "probe-a", service->BaseURL() + "probe-b"};

    standin::DaemonOptions d;
    d.socket_path = dir.File("rodudu.sock");
    d.scenario.connect_delay_ms = 0;
    d.run_socks = true;
    socksPort = test::FreePort();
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
    desktop::AppTestPeer::setProbe(*app, service->CACertPEM(), targets, socksAddress());
    return "";
  }

  ~Peers() {
    app.reset();
    if (daemon) daemon->Stop();
    if (service) service->Stop();
  }

  // One ConnectNode to "connected"; negative on failure.
  double Connect(std::string* err) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = app->ConnectNode(base::Background(), kNode);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      *err = r.error().Text();
      return -1;
    }
    return Millis(t1 - t0).count();
  }

  // The protocol's own waits, by a bare client of the same daemon: the
  // tunnel start, its status polled every 250 ms until it reads "connected"
  // (the first poll comes at once), and one probe round (both targets at
  // once) through the SOCKS5 entry. The tunnel is stopped again, uncounted.
  double Floor(std::string* err) {
    ipc::Client daemonClient(std::make_shared<ipc::NamedPipeTransport>(dir.File("rodudu.sock")));
    ipc::StartTunnelParams params;
    params.node_id = kNode;
    params.config_json = "{}";
    const reachability::Prober p({
        .Targets = targets,
        .Dial = reachability::SOCKS5Dialer(socksAddress()),
        .Rounds = 1,
        .caPEM = service->CACertPEM(),
    });

    const auto t0 = std::chrono::steady_clock::now();
    auto started = daemonClient.StartTunnel(base::Background(), params);
    if (!started) {
      *err = started.error().Text();
      return -1;
    }
    for (;;) {
      auto status = daemonClient.GetStatus(base::Background());
      if (!status) {
        *err = status.error().Text();
        return -1;
      }
      if (status->status == ipc::Status::kConnected) break;
      if (!(status->status == ipc::Status::kConnecting)) {
        *err = "floor tunnel did not connect: " + status->status.Text();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto tConnected = std::chrono::steady_clock::now();
    auto result = p.Run(base::Background());
    const auto t1 = std::chrono::steady_clock::now();
    probeRounds.push_back(Millis(t1 - tConnected).count());
    ipc::StopTunnelParams stop;
    stop.attempt_id = started->attempt_id;
    stop.reason = "user";
    (void)daemonClient.StopTunnel(base::Background(), stop);
    if (!result.passed) {
      *err = "floor probe failed";
      return -1;
    }
    return Millis(t1 - t0).count();
  }

  bool Stop(std::string* err) {
    auto s = app->StopTunnel(base::Background(), "user");
    if (!s) *err = s.error().Text();
    return static_cast<bool>(s);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Peers* gPeers = nullptr;
std::vector<double> gConnect;
std::vector<double> gFloor;

void BM_ConnectNodeBesideFloor(benchmark::State& state) {
  std::string err;
  // One connect first warms the session, the server list and the handshakes.
  if (gPeers->Connect(&err) < 0 || !gPeers->Stop(&err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    const double c = gPeers->Connect(&err);
    const double f = c < 0 || !gPeers->Stop(&err) ? -1 : gPeers->Floor(&err);
    if (c < 0 || f < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    gConnect.push_back(c);
    gFloor.push_back(f);
    state.SetIterationTime(c / 1000.0);
  }
  state.counters["floor_ms"] = median(gFloor);
  state.counters["ratio"] = median(gFloor) > 0 ? median(gConnect) / median(gFloor) : 0;
}

BENCHMARK(BM_ConnectNodeBesideFloor)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  Peers peers;
  if (std::string err = peers.Start(); !err.empty()) {
    std::fprintf(stderr, "connect_node bench: %s\n", err.c_str());
    return 1;
  }
  gPeers = &peers;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gConnect.empty()) return 1;
  const double c = median(gConnect);
  const double f = median(gFloor);
  std::printf("\nConnectNode to connected: %.1f ms; floor (tunnel start, status polls until connected, one probe round through SOCKS5): "
              "%.1f ms; ratio %.2fx (goal 1.1x), medians of %zu rounds\n",
              c, f, c / f, gConnect.size());
  std::printf("of the floor, the probe round: %.1f ms\n", median(peers.probeRounds));
  return 0;
}
