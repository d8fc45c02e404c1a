// A whole App in a private data folder, wired to the stand-in service over
// loopback HTTPS (with its report desk for connect and disconnect reports)
// and to the stand-in daemon over its Unix socket.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httptransport/transport.h"
#include "auth/token_vault.h"
#include "base/files.h"
#include "base/strings.h"
#include "daemon.h"
#include "desktop/app.h"
#include "desktop/stores/disconnect_queue.h"
#include "report_desk.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"
#include "desktop/app_test_peer.h"
#include "test_support/eventually.h"

namespace tavro::desktop {



namespace testing {

using ::tavro::test::Eventually;

inline ActiveConnection Record(const std::string& node, const std::string& conn, const std::string& req = "") {
  ActiveConnection a;
  a.NodeID = node;
  a.Name = "Node " + node;
  a.Country = "DE";
  a.CountryCode = "DE";
  a.Protocol = "vless";
  a.Category = "independent_pro";
  a.ConnectionID = conn;
  a.RequestID = req;
  a.DeviceID = "device-1";
  a.StartedAt = base::Time::FromUnix(1767225000);
  a.Generation = 2;
  return a;
}

class RecordsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVRO_API_BASE_URL");
    auto s = standin::Service::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    desk_ = std::make_unique<standin::ReportDesk>(*svc_);
    StartDaemon(base::SystemClock());
  }

  // (Re)starts the stand-in daemon on the socket, its per-call waits (a
  // fault's "delayMs") on the given clock.
  void StartDaemon(base::Clock& clock) {
    daemon_.reset();
    standin::DaemonOptions d;
    d.socket_path = dir_.File("daemon.sock");
    d.run_socks = false;
    d.scenario.connect_delay_ms = 0;
    d.clock = &clock;
    daemon_ = std::make_unique<standin::Daemon>(d);
    ASSERT_FALSE(daemon_->Start());
  }

  void TearDown() override {
    app_.reset();
    daemon_.reset();
    desk_.reset();
    svc_.reset();
  }

  // Builds the App on the given clock, with diagnostic logs on.
  void StartApp(base::Clock& clock = base::SystemClock()) {
    const std::string data = dir_.File("data");
    ASSERT_FALSE(base::MakeDirs(data, 0700));
    if (!base::FileExists(base::JoinPath(data, "desktop-settings.json"))) {
      ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(data, "desktop-settings.json"),
                                         R"({"diagnosticLogsEnabled":true})"));
    }
    ::setenv("TAVRO_DATA_DIR", data.c_str(), 1);
    ::setenv("TAVRO_API_BASE_URL", svc_->BaseURL().c_str(), 1);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    AppOptions opts;
    opts.apiTransport = std::make_shared<httptransport::Transport>(cfg);
    opts.tokenCodec = std::make_shared<auth::LinuxCodec>(data, nullptr);
    opts.clock = &clock;
    opts.startWatchers = false;
    auto app = NewApp(std::make_shared<ipc::NamedPipeTransport>(dir_.File("daemon.sock")), opts);
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
  }

  // How often the service was asked for the traffic state. A new session's
  // own refresh asks once, inside SignIn.
  size_t TrafficStateFetches() const { return svc_->Count("GET", "/client/traffic-state"); }

  // A guest session, so the reports carry a bearer token.
  void SignIn() {
    auto s = app_->sessionCoordinator().EnsureSession(ctx_);
    ASSERT_TRUE(s) << s.error().Text();
  }

  // A tunnel the stand-in daemon reports as connected.
  void ConnectDaemon(const std::string& node = "node-de-1") {
    ipc::StartTunnelParams p;
    p.node_id = node;
    p.config_json = R"({"outbounds":[]})";
    auto r = app_->daemon().StartTunnel(ctx_, p);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(Eventually([&] { return daemon_->TunnelStatus() == ipc::Status::kConnected; }));
  }

  std::string DataFile(const std::string& name) const { return dir_.File("data/" + name); }
  std::string ReadData(const std::string& name) const { return base::ReadFile(DataFile(name)).value_or(""); }
  bool Exists(const std::string& name) const { return base::FileExists(DataFile(name)); }

  // Lines of the support log and of the journal.
  std::string SupportLog() const { return ReadData("logs/zelmar-desktop.log"); }
  std::vector<json::Value> JournalEvents(const std::string& event) const {
    std::vector<json::Value> out;
    for (const auto& line : base::Split(ReadData("logs/diagnostics.jsonl"), "\n")) {
      json::Value v;
      if (json::ParseValue(line, v) && v.value("event", "") == event) out.push_back(v);
    }
    return out;
  }
  std::vector<std::string> DaemonMethods() const {
    std::vector<std::string> out;
    for (const auto& line : daemon_->Requests()) {
      json::Value v;
      if (json::ParseValue(line, v)) out.push_back(v.value("method", ""));
    }
    return out;
  }
  std::vector<json::Value> DaemonCalls(const std::string& method) const {
    std::vector<json::Value> out;
    for (const auto& line : daemon_->Requests()) {
      json::Value v;
      if (json::ParseValue(line, v) && v.value("method", "") == method) out.push_back(v);
    }
    return out;
  }
  std::vector<PendingDisconnect> Queue() {
    auto q = AppTestPeer::disconnectQueue(*app_).Entries();
    EXPECT_TRUE(q) << q.error().Text();
    return q ? *q : std::vector<PendingDisconnect>{};
  }

  test::TempDir dir_;
  base::Context ctx_;
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<standin::ReportDesk> desk_;
  // A clock for the daemon where a test holds its replies back (it outlives
  // the daemon).
  base::FakeClock daemonClock_;
  std::unique_ptr<standin::Daemon> daemon_;
  std::unique_ptr<App> app_;
};

}  // namespace testing
}  // namespace tavro::desktop
