// ConnectAuto("list") to "connected" over a plan of 20 nodes, each with a
// pre-probe endpoint, against the stand-in service and the stand-in daemon
// with instant tunnels and a real SOCKS5 entry (microsocks on 127.0.0.1:10808).
//
// The floor is what the protocol itself waits for, measured on the same
// stand-ins: "StartTunnel", the daemon's status polled as the client polls it
// (every 250 ms) until "connected", and one probe round through the SOCKS5
// entry to the same targets. Everything beyond that (session, server list,
// pre-probes, preparation, reports, records) is the client's own cost.
//
// Needs port 10808 free. Run: build/bench/connect_auto/bench_connect_auto [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_vault.h"
#include "base/files.h"
#include "daemon.h"
#include "desktop/app.h"
#include "httptransport/transport.h"
#include "ipc/client.h"
#include "ipc/transport.h"
#include "pool_desk.h"
#include "probe_endpoint.h"
#include "reachability/prober.h"
#include "standin_service.h"
#include "desktop/app_test_peer.h"
#include "test_support/temp_dir.h"

namespace {

using namespace tavro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_connect_auto: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TempDir dir;

  auto svc = standin::Service::Start({});
  if (!svc) die(svc.error().Text());
  standin::PoolDesk desk(**svc);
  std::vector<std::unique_ptr<standin::ProbeEndpoint>> endpoints;
  standin::PoolPlan plan;
  plan.probe_count = 3;
  for (int i = 0; i < 20; ++i) {
    auto e = standin::ProbeEndpoint::Start(0ms);
    if (!e) die(e.error().Text());
    standin::PoolNode n;
    n.id = "node-" + std::to_string(i);
    n.name = "Node " + std::to_string(i);
    n.probe_host = "127.0.0.1";
    n.probe_port = (*e)->Port();
    plan.candidates.push_back(n);
    endpoints.push_back(std::move(*e));
  }
  desk.Serve(plan);

  standin::DaemonOptions d;
  d.socket_path = dir.File("rodudu.sock");
  d.scenario.connect_delay_ms = 0;
  d.run_socks = true;
  standin::Daemon daemon(d);
  if (base::Error e = daemon.Start()) die(e.Text());

  ::setenv("TAVRO_DATA_DIR", dir.File("data").c_str(), 1);
  ::setenv("TAVRO_API_BASE_URL", (*svc)->BaseURL().c_str(), 1);
  if (base::Error e = base::MakeDirs(dir.File("data"), 0700)) die(e.Text());
  (void)base::WriteFileInPlace(dir.File("data/app-config.json"), R"({"rawFlags":{"auto_select_enabled":true}})");
  httptransport::TransportConfig cfg;
  cfg.ca_pem = (*svc)->CACertPEM();
  cfg.proxy = [](const std::string&) { return std::string(); };
  desktop::AppOptions o;
  o.apiTransport = std::make_shared<httptransport::Transport>(cfg);
  o.tokenCodec = std::make_shared<auth::LinuxCodec>(dir.File("data"), nullptr);
  o.startWatchers = false;
  o.executablePath = std::string();
  auto transport = std::make_shared<ipc::NamedPipeTransport>(d.socket_path);
  auto app = desktop::NewApp(transport, o);
  if (!app) die(app.error().Text());
  const std::vector<std::string> targets = {(*svc)->BaseURL() + "probe-a", (*svc)->BaseURL() + "probe-b"};
  desktop::AppTestPeer::setProbe(**app, (*svc)->CACertPEM(), targets);

  // One warm-up run: the guest session, TLS sessions and the first list.
  if (auto r = (*app)->ConnectAuto(base::Background(), "list"); !r) die(r.error().Text());
  (void)(*app)->StopTunnel(base::Background(), "user");

  std::vector<double> ours;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto r = (*app)->ConnectAuto(base::Background(), "list");
    const auto t1 = Clock::now();
    if (!r) die(r.error().Text());
    ours.push_back(ms(t1 - t0));
    (void)(*app)->StopTunnel(base::Background(), "user");
  }

  // The floor on the same daemon and targets.
  ipc::Client daemonClient(transport);
  const reachability::Prober prober({
      .Targets = targets,
      .Dial = reachability::SOCKS5Dialer(desktop::App::kLocalSOCKS5),
      .caPEM = (*svc)->CACertPEM(),
  });
  std::vector<double> floor;
  for (int i = 0; i < rounds; ++i) {
    ipc::StartTunnelParams p;
    p.node_id = "node-0";
    p.config_json = "{}";
    const auto t0 = Clock::now();
    if (auto s = daemonClient.StartTunnel(base::Background(), p); !s) die(s.error().Text());
    for (;;) {
      auto s = daemonClient.GetStatus(base::Background());
      if (!s) die(s.error().Text());
      if (s->status == ipc::Status::kConnected) break;
      std::this_thread::sleep_for(250ms);
    }
    const auto result = prober.Run(base::Background());
    const auto t1 = Clock::now();
    if (!result.passed) die("floor probe failed");
    floor.push_back(ms(t1 - t0));
    ipc::StopTunnelParams stop;
    stop.reason = "bench";
    (void)daemonClient.StopTunnel(base::Background(), stop);
  }

  const double a = median(ours);
  const double f = median(floor);
  std::printf("ConnectAuto over %zu nodes to connected (median of %d): %.1f ms\n", plan.candidates.size(), rounds, a);
  std::printf("floor: StartTunnel, status polls to connected, one probe round through SOCKS5: %.1f ms\n", f);
  std::printf("ratio: %.2fx\n", f > 0 ? a / f : 0.0);
  app->reset();
  daemon.Stop();
  return 0;
}
