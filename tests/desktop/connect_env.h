// A whole App on the connect road: the stand-in service answers the session,
// node configurations and reports, the stand-in daemon runs the tunnel with a
// real SOCKS5 entry (microsocks, on a free loopback port of its own rather
// than 10808, so that runs beside each other do not meet), and the probe goes
// through it to loopback HTTPS targets on the service itself.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "desktop/app_error.h"
#include "desktop/app_fixture.h"
#include "desktop/servers/server_list.h"
#include "desktop/connect/progress_board.h"
#include "httptransport/transport.h"
#include "reachability/fake_socks.h"
#include "data_set.h"
#include "standin_service.h"
#include "test_support/eventually.h"

namespace tavro::desktop::connect_env {

using daemon_fixture::AppWithDaemon;

// A node of the test's server list (its configuration comes from the
// service's data set under the same identifier).
inline apirecords::GroupedServer node(const std::string& id, const std::string& country = "DE") {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = country;
  s.Protocols = {apirecords::ServerProtocolEntry{"vless", id, 443, "online", std::nullopt}};
  return s;
}

inline bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The daemon's requests of one method, parsed, in arrival order.
inline std::vector<json::Value> daemonCalls(AppWithDaemon& env, const std::string& method) {
  std::vector<json::Value> out;
  for (const auto& line : env.daemon().Requests()) {
    auto v = json::Parse(line);
    if (v && v->is_object() && (*v)["method"] == method) out.push_back(*v);
  }
  return out;
}

struct ConnectEnvOptions {
  std::string scenario = R"({"connectDelayMs": 0})";
  // Remote feature flags the App starts with (the remote configuration's
  // cached answer), as a JSON object text; empty: none.
  std::string flags;
  // The daemon runs the engine's second SOCKS5 entry (on a free port of its
  // own) and the App's quality report goes through it.
  bool qualityEntry = false;
  // The daemon's per-call waits on this clock (outliving the environment).
  base::Clock* daemonClock = nullptr;
  // The App's clock (outliving the environment); null: the system clock.
  base::Clock* appClock = nullptr;
};

// A stand-in service, an App in front of it, a snapshot of three nodes of one
// section and probe targets on the service's own HTTPS listener. Every
// progress record the App writes is kept, in order.
class ConnectEnv {
 public:
  explicit ConnectEnv(ConnectEnvOptions o = {}) {
    auto s = standin::Service::Start({});
    EXPECT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    testing_support::ScopedEnv apiBase("TAVRO_API_BASE_URL", svc_->BaseURL());
    const int socksPort = test::FreePort();
    const int qualityPort = o.qualityEntry ? test::FreePort() : 0;
    env_ = std::make_unique<AppWithDaemon>(AppWithDaemon::Options{.fakeClock = false,
                                                                  .scenario = std::move(o.scenario),
                                                                  .socks = true,
                                                                  .socksPort = socksPort,
                                                                  .qualitySocksPort = qualityPort,
                                                                  .apiTransport = std::make_shared<httptransport::Transport>(cfg),
                                                                  .daemonClock = o.daemonClock,
                                                                  .appClock = o.appClock});
    if (!o.flags.empty()) {
      EXPECT_FALSE(base::WriteFileInPlace(env_->dir().File("app-config.json"), R"({"rawFlags": )" + o.flags + "}"));
      env_->Build();
    }
    AppTestPeer::setProbeSOCKS(app(), socksPort);
    if (qualityPort) AppTestPeer::setQualitySOCKS(app(), qualityPort);
    qualityPort_ = qualityPort;
    // The account here may use all three nodes: the stand-in's premium node
    // is served to it as well.
    svc_->Respond("GET", "/client/config/jp-tyo-1", [](const standin::RecordedRequest&) {
      standin::Action a;
      a.body = json::Dump(
          standin::VlessNodeRecord("jp-tyo-1", "Tokyo 1", "JP", "Tokyo", "tyo1.nodes.tavro.test", 1));
      return std::optional<standin::Action>(a);
    });
    SetServers({node("de-fra-1"), node("nl-ams-1"), node("jp-tyo-1")});
    ProbePasses(true);
    AppTestPeer::progress(app()).SetWatch([this](const ConnectProgressOutput& p) {
      std::lock_guard r(recordsMu_);
      records_.push_back(p);
    });
  }
  ~ConnectEnv() {
    AppTestPeer::progress(app()).SetWatch(nullptr);
  }

  App& app() { return env_->app(); }
  // The daemon's second SOCKS5 entry; 0: none.
  int qualityPort() const { return qualityPort_; }
  AppWithDaemon& env() { return *env_; }
  standin::Service& svc() { return *svc_; }

  // The server list the App holds, fresh and of the signed-in account, with
  // the account's network access.
  void SetServers(std::vector<apirecords::GroupedServer> servers, std::optional<apirecords::NetworkAccess> access = std::nullopt) {
    auto session = AppTestPeer::session(app()).EnsureSession(base::Background());
    EXPECT_TRUE(session) << session.error().Text();
    auto snap = std::make_shared<ServerSnapshot>();
    snap->response.Servers = std::move(servers);
    snap->response.NetworkAccess = std::move(access);
    snap->fetchedAt = base::Time::FromSys(std::chrono::system_clock::now());
    snap->userID = AppTestPeer::session(app()).Current().UserID;
    snapshot_ = snap;
    AppTestPeer::servers(app()).Publish(snap);
  }
  const ServerSnapshot& snapshot() const { return *snapshot_; }

  // Targets on the service (any answer below 500 passes) or on a closed port.
  void ProbePasses(bool pass) {
    if (pass) {
      AppTestPeer::setProbe(app(), svc_->CACertPEM(), {svc_->BaseURL() + "probe-a", svc_->BaseURL() + "probe-b"});
    } else {
      AppTestPeer::setProbe(app(), svc_->CACertPEM(), {"https://127.0.0.1:9/a", "https://127.0.0.1:9/b"});
    }
  }

  // Each change of phase the progress record went through, "*" marking a
  // record of a later candidate ("switching" true).
  std::vector<std::string> Phases() {
    std::lock_guard l(recordsMu_);
    std::vector<std::string> out;
    for (const auto& p : records_) {
      const std::string phase =
          std::string(base::ToWire(p.Phase)) + (p.Switching && p.Phase != ConnectPhase::kSwitching ? "*" : "");
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }
  // The diagnostics journal's text.
  std::string Journal() {
    std::ifstream in(env_->dir().File("logs/diagnostics.jsonl"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // True once the progress record reads the phase (as the interface's poll
  // would see it); false when it has not within the limit.
  bool AwaitPhase(const std::string& phase, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return ::tavro::test::Eventually(
        [&] {
          auto p = app().GetConnectProgress(base::Background());
          return p && base::ToWire(p->Phase) == phase;
        },
        limit, std::chrono::milliseconds(1));
  }
  std::vector<ConnectProgressOutput> Records() {
    std::lock_guard l(recordsMu_);
    return records_;
  }
  void ClearRecords() {
    std::lock_guard l(recordsMu_);
    records_.clear();
  }

 private:
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<AppWithDaemon> env_;
  int qualityPort_ = 0;
  std::shared_ptr<ServerSnapshot> snapshot_;
  std::mutex recordsMu_;  // a leaf, taken under the App's progressMu
  std::vector<ConnectProgressOutput> records_;
};

}  // namespace tavro::desktop::connect_env
