// The whole client through a stalled tunnel in the real window: the client
// process (its connect core, stall watcher and recovery switch) against a
// stand-in service and a stand-in daemon that run in this test process, so
// the test reads what each of them received. The daemon confirms a stall on
// the connected node; the home tab says the connection is being restored,
// the client moves the connection to another node and the home tab is
// protected again on the node it moved to.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/time.h"
#include "daemon.h"
#include "method_table.h"
#include "pool_desk.h"
#include "shell/client_instance.h"
#include "standin_service.h"

namespace {

using namespace tavro::shell::test;
namespace standin = tavro::standin;

// The interface's texts the test reads, in the language it runs in.
struct Language {
  const char* code;
  const char* protectedText;
  // The heading while a recovery runs: restoring, or switching routes.
  std::vector<std::string> recoveringTexts;
};

const Language kEnglish{"en", "Protected", {"Restoring connection…", "This route is unavailable. Switching routes for you…"}};
const Language kArabic{"ar", "محمي", {"جارٍ استعادة الاتصال…", "هذا المسار غير متاح. نبدّل المسار لك…"}};

// The stall the daemon confirms for the node, begun 40 s ago: past the time
// the daemon is given, so the client switches once it has seen it. The
// daemon takes a while to stop the stalled tunnel, as a busy one does.
std::string stallScript(const std::string& node) {
  const auto since = tavro::base::Time::FromSys(std::chrono::system_clock::now()).Add(-std::chrono::seconds(40));
  return json{{"connectDelayMs", 0},
              {"switchClaim", "claim"},
              {"faults", json::array({{{"method", "StopTunnel"}, {"params", {{"reason", "auto-switch"}}}, {"delayMs", 2500}}})},
              {"statusReplies", json::array({{{"stallConfirmed", true},
                                              {"stallConfirmedAt", tavro::base::FormatRFC3339Nano(since)},
                                              {"recoveryGeneration", 7},
                                              {"recoveryNodeId", node}}})}}
      .dump();
}

class RecoveryWindow : public testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-recovery-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The tunnel probe's targets: a second service under its own authority,
    // which the client is told to trust.
    auto probe = standin::Service::Start({});
    ASSERT_TRUE(probe) << probe.error().Text();
    probe_ = std::move(*probe);
    std::ofstream(dir_ / "probe-ca.pem") << probe_->CACertPEM();
  }
  void TearDown() override {
    app_.reset();
    if (daemon_) daemon_->Stop();
    daemon_.reset();
    pool_.reset();
    if (svc_) svc_->Stop();
    svc_.reset();
    if (probe_) probe_->Stop();
    probe_.reset();
    fs::remove_all(dir_);
  }

  // The service (plain http on loopback, as the developer channel takes it),
  // with an automatic-selection pool of two nodes when `pool`.
  void StartService(bool pool) {
    standin::Options o;
    o.tls = false;
    o.probe_targets = {probe_->BaseURL() + "ping", probe_->BaseURL() + "client/config"};
    if (pool) o.feature_flags["auto_select_enabled"] = true;
    auto s = standin::Service::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    if (pool) {
      pool_ = std::make_unique<standin::PoolDesk>(*svc_);
      pool_->Serve(Plan({"auto-fra-2", "auto-fra-3"}));
    }
  }

  standin::PoolPlan Plan(const std::vector<std::string>& ids) const {
    standin::PoolPlan plan;
    for (const auto& id : ids) {
      plan.candidates.push_back(
          {id, id == "auto-fra-2" ? "Frankfurt 2" : "Frankfurt 3", "independent_pro", "127.0.0.1", probe_->Port()});
    }
    return plan;
  }

  // The daemon with its engine's SOCKS5 entry on a free port of this run.
  void StartDaemon() {
    socksPort_ = FreeLoopbackPort();
    ASSERT_GT(socksPort_, 0);
    standin::DaemonOptions d;
    d.socket_path = (dir_ / "daemon.sock").string();
    d.scenario = Scenario(R"({"connectDelayMs": 0})");
    d.run_socks = true;
    d.socks_port = socksPort_;
    d.quality_socks_port = 0;
    daemon_ = std::make_unique<standin::Daemon>(std::move(d));
    ASSERT_FALSE(daemon_->Start());
  }

  standin::Scenario Scenario(const std::string& text) {
    const fs::path path = dir_ / "scenario.json";
    std::ofstream(path, std::ios::trunc) << text;
    auto sc = standin::LoadScenario(path.string());
    EXPECT_TRUE(sc) << (sc ? "" : sc.error().Text()) << text;
    return sc ? *sc : standin::Scenario{};
  }

  // The client in the language of the run, the kill switch off.
  void StartClient() {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "desktop-settings.json")
        << json{{"language", GetParam().code}, {"killSwitchEnabled", false}, {"diagnosticLogsEnabled", true}}.dump();
    app_ = std::make_unique<Instance>(
        dir_, std::vector<std::string>{}, true,
        std::vector<std::string>{"TAVRO_API_BASE_URL=" + svc_->BaseURL(),
                                 "TAVRO_DAEMON_SOCKET=" + (dir_ / "daemon.sock").string(),
                                 "TAVRO_PROBE_CA_FILE=" + (dir_ / "probe-ca.pem").string(),
                                 "TAVRO_PROBE_SOCKS5=127.0.0.1:" + std::to_string(socksPort_),
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
    app_->waitReady();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Until("document.querySelector('.frame[data-boot-state=\"ready\"]')")) << Page();
    // A new install asks about usage reports first.
    ASSERT_TRUE(Until("document.querySelector('.consentDialog button.primary:not([disabled])')")) << Page();
    Click(".consentDialog button.primary");
    ASSERT_TRUE(Until("!document.querySelector('.consentOverlay')")) << Page();
  }

  bool Until(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return waitFor([&] { return app_->eval("return !!(" + condition + ");") == true; }, limit);
  }
  std::string Text(const std::string& selector) {
    json t = app_->eval("return document.querySelector(" + json(selector).dump() + ")?.innerText ?? null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  std::string Heading() { return Text(".stateHeading"); }
  std::string HomeState() {
    json t = app_->eval("return document.querySelector('.home')?.dataset.state ?? null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  // The node the home tab's server card names.
  std::string CardName() { return Text(".serverCard strong"); }
  bool Recovering() {
    const auto& texts = GetParam().recoveringTexts;
    return std::find(texts.begin(), texts.end(), Heading()) != texts.end();
  }
  bool ProtectedOn(const std::string& name) {
    return Heading() == GetParam().protectedText && HomeState() == "connected" && CardName() == name;
  }
  std::string Page() { return Text("body") + "\n--- client ---\n" + app_->stderrText(); }
  void Click(const std::string& selector) {
    app_->eval("document.querySelector(" + json(selector).dump() + ")?.click(); return null;");
  }
  void Shot(const std::string& name) { app_->screenshot(name + "-" + GetParam().code); }

  // The daemon's calls of one method, in arrival order.
  std::vector<json> DaemonCalls(const std::string& method) const { return DaemonCallsIn(daemon_->Requests(), method); }
  // The bodies of the service's requests of method + path, in arrival order.
  std::vector<json> ServiceBodies(const std::string& method, const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : svc_->Requests()) {
      if (r.method == method && r.path == path) out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }
  // The client's diagnostics journal, for a failure's message.
  std::string Journal() const { return readFile(dir_ / "data" / "logs" / "diagnostics.jsonl"); }
  // The client's record of its connection, as it keeps it on disk.
  json ActiveConnection() const {
    return json::parse(readFile(dir_ / "data" / "active-connection.json"), nullptr, false);
  }

  // Confirms the stall of the connected node and waits for the switch: the
  // page shows a recovering heading meanwhile. Once the daemon was told the
  // end, its tunnels carry traffic again.
  void StallAndAwaitSwitch(const std::string& node, const std::string& shot) {
    daemon_->SetScenario(Scenario(stallScript(node)));
    ASSERT_TRUE(waitFor([&] { return Recovering(); }, 40s)) << Heading() << Page();
    EXPECT_EQ(HomeState(), "connecting");
    Shot(shot);
    ASSERT_TRUE(waitFor([&] { return !DaemonCalls("EndRecoverySwitch").empty(); }, 60s)) << Page();
    daemon_->SetScenario(Scenario(R"({"connectDelayMs": 0})"));
  }

  // The calls the switch made, in order: claim, stop of the stalled tunnel,
  // the new tunnel, the end with success for the new connection.
  void ExpectOneSwitch(const std::string& from, const std::string& to, const std::string& newConnectionID) {
    const auto begins = DaemonCalls("BeginRecoverySwitch");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]["params"], (json{{"recoveryGeneration", 7}, {"nodeId", from}}));
    const auto ends = DaemonCalls("EndRecoverySwitch");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["params"],
              (json{{"recoveryGeneration", 7}, {"nodeId", from}, {"connectionId", newConnectionID}, {"success", true}}));
    std::vector<std::string> order;
    for (const auto& line : daemon_->Requests()) {
      json v = json::parse(line, nullptr, false);
      const std::string m = v.value("method", "");
      if (m == "StartTunnel") order.push_back("start " + v["params"].value("nodeId", ""));
      if (m == "StopTunnel") order.push_back("stop " + v["params"].value("reason", ""));
      if (m == "BeginRecoverySwitch" || m == "EndRecoverySwitch") order.push_back(m);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"start " + from, "BeginRecoverySwitch", "stop auto-switch", "start " + to,
                                               "EndRecoverySwitch"}));
  }

  // The service heard the stalled connection end for the switch once, before
  // the new connection began.
  void ExpectReports(const std::string& from, const std::string& oldConnectionID, const std::string& to) {
    int switchEnds = 0;
    uint64_t endAt = 0, connectAt = 0;
    std::vector<std::string> connected;
    for (const auto& r : svc_->Requests()) {
      if (r.method != "POST") continue;
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      if (r.path == "/client/disconnect" && body.value("disconnect_reason", "") == "auto_switch") {
        ++switchEnds;
        endAt = r.sequence;
        EXPECT_EQ(body.value("connection_id", ""), oldConnectionID) << body;
        EXPECT_EQ(body.value("node_id", ""), from) << body;
      }
      if (r.path == "/client/connect") {
        connected.push_back(body.value("node_id", ""));
        connectAt = r.sequence;
      }
    }
    EXPECT_EQ(switchEnds, 1);
    EXPECT_EQ(connected, (std::vector<std::string>{from, to}));
    EXPECT_LT(endAt, connectAt);
  }

  fs::path dir_;
  std::unique_ptr<standin::Service> probe_, svc_;
  std::unique_ptr<standin::PoolDesk> pool_;
  std::unique_ptr<standin::Daemon> daemon_;
  int socksPort_ = 0;
  std::unique_ptr<Instance> app_;
};

// Connected through the automatic-selection pool; the daemon confirms a stall
// and the service's pool no longer offers the stalled node: the client stops
// the tunnel, reports the old connection and connects to the pool's other node.
TEST_P(RecoveryWindow, APooledConnectionThatStallsMovesToAnotherNodeOfThePool) {
  StartService(true);
  if (HasFatalFailure()) return;
  StartDaemon();
  if (HasFatalFailure()) return;
  StartClient();
  if (HasFatalFailure()) return;

  Click(".powerControl");
  ASSERT_TRUE(waitFor([&] { return Heading() == GetParam().protectedText && HomeState() == "connected"; }, 60s))
      << Page();
  // Either node of the pool may be the first; the stall moves off it.
  const json before = ActiveConnection();
  const std::string from = before.value("nodeId", "");
  ASSERT_TRUE(from == "auto-fra-2" || from == "auto-fra-3") << before;
  const std::string to = from == "auto-fra-2" ? "auto-fra-3" : "auto-fra-2";
  const auto name = [](const std::string& id) { return id == "auto-fra-2" ? "Frankfurt 2" : "Frankfurt 3"; };
  ASSERT_TRUE(waitFor([&] { return ProtectedOn(name(from)); })) << CardName() << Page();

  pool_->Serve(Plan({to}));
  StallAndAwaitSwitch(from, "recovery-pool-recovering");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(waitFor([&] { return ProtectedOn(name(to)); }, 40s)) << Heading() << " / " << CardName() << Page();
  Shot("recovery-pool-connected");
  const json after = ActiveConnection();
  EXPECT_EQ(after.value("nodeId", ""), to) << after;
  ExpectOneSwitch(from, to, after.value("connectionId", ""));
  ExpectReports(from, before.value("connectionId", ""), to);
  EXPECT_EQ(daemonCall((dir_ / "daemon.sock").string(), "GetStatus")["result"].value("status", ""), "connected");
}

// A node chosen by hand stalls: the client stops the tunnel, reports the old
// connection and connects along the recovery ladder to another node, which
// becomes the one chosen.
TEST_P(RecoveryWindow, AManualConnectionThatStallsMovesToAnotherNode) {
  StartService(false);
  if (HasFatalFailure()) return;
  StartDaemon();
  if (HasFatalFailure()) return;
  StartClient();
  if (HasFatalFailure()) return;

  // The page's own call for a node chosen by hand.
  json connected = app_->call(tavro::shell::MethodId("ConnectNode"), "['de-fra-1']");
  ASSERT_EQ(connected["status"], 200) << connected << Page();
  ASSERT_TRUE(waitFor([&] { return ProtectedOn("Frankfurt 1"); }, 60s)) << Heading() << " / " << CardName() << Page();
  const json before = ActiveConnection();
  ASSERT_EQ(before.value("nodeId", ""), "de-fra-1") << before;

  StallAndAwaitSwitch("de-fra-1", "recovery-manual-recovering");
  if (HasFatalFailure()) return;

  const json after = ActiveConnection();
  const std::string to = after.value("nodeId", "");
  ASSERT_FALSE(to.empty()) << after;
  EXPECT_NE(to, "de-fra-1") << Journal();
  const std::string name = after.value("name", "");
  ASSERT_TRUE(waitFor([&] { return ProtectedOn(name); }, 40s)) << Heading() << " / " << CardName() << Page();
  Shot("recovery-manual-connected");
  ExpectOneSwitch("de-fra-1", to, after.value("connectionId", ""));
  ExpectReports("de-fra-1", before.value("connectionId", ""), to);
  // The node it moved to is the one chosen now.
  json mode = app_->call(tavro::shell::MethodId("GetConnectionMode"), "[]");
  EXPECT_EQ(mode["body"].value("mode", ""), "manual") << mode;
  EXPECT_EQ(mode["body"].value("nodeId", ""), to) << mode;
}

INSTANTIATE_TEST_SUITE_P(Languages, RecoveryWindow, testing::Values(kEnglish, kArabic),
                         [](const testing::TestParamInfo<Language>& i) { return std::string(i.param.code); });

}  // namespace
