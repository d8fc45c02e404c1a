// A new user's first session in the real client window (WebKitGTK under
// Xvfb, a private session bus) against the stand-in service and the stand-in
// daemon, driven through the shell's test hook the way a user clicks: the
// client starts on an empty data folder and comes up as a guest, the user
// picks a server, connects, sees "Protected" with the timer running, and
// disconnects; then the same through automatic selection. Every step leaves
// a screenshot in <build>/artifacts/e2e.
//
// The tunnel probe of the connect is real: it goes through the daemon's
// SOCKS5 entry (microsocks on 127.0.0.1:10808) to a second stand-in service
// that serves HTTPS under its own authority, which the remote configuration
// names as the probe targets and the client trusts through
// TAVRO_PROBE_CA_FILE (dev channel only).
#include <functional>

#include "method_table.h"
#include "shell/client_instance.h"

namespace {

using namespace tavro::shell::test;
using tavro::shell::MethodId;

fs::path shots() {
  fs::path p = fs::path(std::getenv("TAVRO_BIN_DIR")) / "artifacts" / "e2e";
  fs::create_directories(p);
  return p;
}

class Journey : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The probe targets' host: HTTPS under a throw-away authority.
    probeHost_ = std::make_unique<Peer>(
        dir_ / "probe-host.out", std::vector<std::string>{bin("tools/standin-service/tavro-standin-service"),
                                                          "--ca-out", (dir_ / "probe-ca.pem").string()});
    const std::string probeBase = probeHost_->WaitLine("TAVRO_API_BASE_URL=");
    ASSERT_FALSE(probeBase.empty()) << readFile(dir_ / "probe-host.out");
    // The service the client signs in to (plain http on loopback, dev channel).
    std::vector<std::string> serviceArgs{bin("tools/standin-service/tavro-standin-service"), "--http",
                                         "--probe-target", probeBase + "ping", "--probe-target",
                                         probeBase + "client/config"};
    if (autoSelect_) {
      // The pool's nodes are pre-probed with a TLS handshake: the probe host's.
      const std::string hostPort = probeBase.substr(8, probeBase.find('/', 8) - 8);  // after "https://"
      serviceArgs.insert(serviceArgs.end(), {"--auto-select-probe", hostPort});
    }
    service_ = std::make_unique<Peer>(dir_ / "service.out", serviceArgs);
    baseURL_ = service_->WaitLine("TAVRO_API_BASE_URL=");
    ASSERT_FALSE(baseURL_.empty()) << readFile(dir_ / "service.out");
    socket_ = (dir_ / "daemon.sock").string();
    // A connect that stays "connecting" for a moment, so that step is seen.
    daemon_ = std::make_unique<Peer>(dir_ / "daemon.out",
                                     std::vector<std::string>{bin("tools/standin-daemon/standin-daemon"), "--socket",
                                                              socket_, "--connect-delay-ms", "800"});
    ASSERT_FALSE(daemon_->WaitLine("listening on ").empty()) << readFile(dir_ / "daemon.out");
  }
  void TearDown() override {
    app_.reset();
    daemon_.reset();
    service_.reset();
    probeHost_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The client as a new user starts it: an empty data folder.
  void Start() {
    ASSERT_FALSE(fs::exists(dir_ / "data"));
    app_ = std::make_unique<Instance>(
        dir_, std::vector<std::string>{}, true,
        std::vector<std::string>{"TAVRO_API_BASE_URL=" + baseURL_, "TAVRO_DAEMON_SOCKET=" + socket_,
                                 "TAVRO_PROBE_CA_FILE=" + (dir_ / "probe-ca.pem").string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
    app_->waitReady();
    if (HasFatalFailure()) return;
    // A first start asks about reporting; the user answers before anything else.
    app_->answerReportingConsent();
    if (HasFatalFailure()) return;
    // A first start signs in as a guest by itself and lands on home.
    ASSERT_TRUE(waitFor([&] { return Eval("return !!document.querySelector('.frame[data-boot-state=ready] .home');") == json(true); }))
        << Text("body");
  }

  json Call(const char* method, const std::string& args = "[]") { return app_->call(MethodId(method), args); }
  json Eval(const std::string& js) { return app_->eval(js); }
  std::string Text(const std::string& selector) {
    json t = Eval("const e = document.querySelector(" + json(selector).dump() + "); return e ? e.innerText.trim() : null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  // Clicks an element the way the page's own handlers see a click.
  void Click(const std::string& selector) {
    ASSERT_EQ(Eval("const e = document.querySelector(" + json(selector).dump() + ");"
                   " if (!e || e.disabled) return false; e.click(); return true;"),
              json(true))
        << selector << " is not there or disabled; the page shows: " << Text("body");
  }
  std::string HomeState() {
    json s = Eval("const e = document.querySelector('.home'); return e ? e.dataset.state : null;");
    return s.is_string() ? s.get<std::string>() : std::string();
  }
  bool WaitHome(const std::string& state, std::chrono::milliseconds limit = 20s) {
    return waitFor([&] { return HomeState() == state; }, limit);
  }
  std::string TunnelStatus() {
    json r = daemonCall(socket_, "GetStatus");
    return r.is_object() && r.contains("result") ? r["result"].value("status", "") : "";
  }
  // The window's pixels, once the engine has painted what the page shows now
  // (two animation frames after the last change).
  void Shot(const std::string& name) {
    Eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    auto r = app_->hook({{"op", "screenshot"}, {"path", (shots() / (name + ".png")).string()}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << name;
  }

  // Connect with the button, see "Protected" with a running timer, disconnect.
  // whileConnected checks what the view shows once connected.
  void ConnectAndDisconnect(const std::string& prefix, int first, const std::function<void()>& whileConnected = {}) {
    auto step = [&](int n, const char* what) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%02d", n);
      return std::string(buf) + "-" + prefix + what;
    };
    Click(".powerControl");
    ASSERT_TRUE(WaitHome("connecting", 5s)) << Text("body");
    EXPECT_EQ(Text(".stateHeading"), "Connecting…");
    Shot(step(first, "connecting"));

    // (A SOCKS5 entry that another program holds on 10808 fails the daemon's
    // start: its status then says "127.0.0.1:10808 is already in use".)
    ASSERT_TRUE(WaitHome("connected")) << Text("body") << "\ndaemon: " << daemonCall(socket_, "GetStatus").dump();
    EXPECT_EQ(Text(".stateHeading"), "Protected");
    EXPECT_EQ(TunnelStatus(), "connected");
    EXPECT_EQ(Call("GetConnectionState")["body"], "connected");
    // The timer runs: its text moves on from what it first showed.
    const std::string t0 = Text(".connTimer");
    EXPECT_EQ(t0.size(), 8u) << t0;  // hh:mm:ss
    ASSERT_TRUE(waitFor([&] { const auto t = Text(".connTimer"); return !t.empty() && t != t0; }, 5s))
        << "the timer stayed at " << t0;
    EXPECT_NE(Text(".indicator"), "Disconnected");
    if (whileConnected) whileConnected();
    Shot(step(first + 1, "connected"));

    Click(".powerControl");
    ASSERT_TRUE(WaitHome("disconnected")) << Text("body");
    EXPECT_EQ(Text(".stateHeading"), "Not protected");
    EXPECT_EQ(Text(".connTimer"), "");
    EXPECT_EQ(TunnelStatus(), "disconnected");
    Shot(step(first + 2, "disconnected"));
  }

  bool autoSelect_ = false;  // the service offers automatic selection
  fs::path dir_;
  std::string baseURL_, socket_;
  std::unique_ptr<Peer> probeHost_, service_, daemon_;
  std::unique_ptr<Instance> app_;
};

TEST_F(Journey, AGuestPicksAServerConnectsAndDisconnects) {
  Start();
  if (HasFatalFailure()) return;
  json session = Call("GetSessionState")["body"];
  EXPECT_EQ(session["phase"], "ready") << session;
  EXPECT_EQ(session["session"]["isGuest"], true) << session;
  EXPECT_EQ(Text(".stateHeading"), "Not protected");
  EXPECT_NE(Text(".guestCard").find("Bind email"), std::string::npos) << Text("body");
  Shot("01-guest-home");

  // The servers tab lists the stand-in's locations: four of its own nodes,
  // the premium one locked, and one in the free-shared section.
  Click(".tab[data-tab=servers]");
  ASSERT_TRUE(waitFor([&] { return Eval("return document.querySelectorAll('.serverRow').length;") == json(5); }))
      << Text("body");
  EXPECT_EQ(Eval("return document.querySelectorAll('.serverRow.locked').length;"), json(1)) << Text("body");
  EXPECT_NE(Text(".tabView").find("Amsterdam 1"), std::string::npos);
  Shot("02-servers");

  // Picking a row selects it and goes home; it does not connect.
  Click(".serverRow[data-node-id=\"nl-ams-1\"] .rowMain");
  ASSERT_TRUE(waitFor([&] { return Text(".serverCard").find("Amsterdam 1") != std::string::npos; })) << Text("body");
  EXPECT_EQ(HomeState(), "disconnected");
  json mode = Call("GetConnectionMode")["body"];
  EXPECT_EQ(mode["mode"], "manual") << mode;
  EXPECT_EQ(mode["nodeId"], "nl-ams-1") << mode;
  EXPECT_EQ(TunnelStatus(), "disconnected");
  Shot("03-picked");

  ConnectAndDisconnect("", 4);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Call("GetCurrentConnection")["body"].value("nodeId", ""), "") << Call("GetCurrentConnection");
}

// The service's list carries a pool plan and its configuration turns
// automatic selection on.
class AutoJourney : public Journey {
 protected:
  void SetUp() override {
    autoSelect_ = true;
    Journey::SetUp();
  }
};

TEST_F(AutoJourney, AGuestConnectsThroughAutomaticSelection) {
  Start();
  if (HasFatalFailure()) return;
  // Asked with an argument of the wrong type, a method App binds refuses the
  // argument; one it does not bind yet says so.
  json probe = Call("ConnectAuto", "[42]");
  if (probe["body"].contains("cause") && probe["body"]["cause"].value("kind", "") == "not_implemented") {
    GTEST_SKIP() << "App does not answer ConnectAuto yet: automatic selection is not built in this tree";
  }
  ASSERT_EQ(probe["status"], 400) << probe;
  ASSERT_TRUE(WaitHome("disconnected")) << Text("body");
  ASSERT_EQ(Call("GetConnectionMode")["body"]["autoSelectAvailable"], true) << Call("GetConnectionMode");
  Shot("07-auto-home");

  // The automatic-selection row of the servers tab (on already for a new
  // user: the first start turns it on when no server was chosen before).
  Click(".tab[data-tab=servers]");
  ASSERT_TRUE(waitFor([&] { return Eval("return !!document.querySelector('.autoRow');") == json(true); })) << Text("body");
  Shot("08-auto-servers");
  Click(".autoRow");
  ASSERT_TRUE(waitFor([&] { return HomeState() == "disconnected"; })) << Text("body");
  EXPECT_EQ(Call("GetConnectionMode")["body"]["mode"], "auto");
  EXPECT_EQ(Text(".routePill"), "Automatic");
  Shot("09-auto-chosen");

  ConnectAndDisconnect("auto-", 10, [&] {
    // The pill names the route the pool chose.
    const std::string node = Call("GetCurrentConnection")["body"].value("name", "");
    EXPECT_FALSE(node.empty());
    EXPECT_EQ(Text(".routePill"), "Automatic · \u2068" + node + "\u2069") << "the name keeps its own direction";
  });
}

}  // namespace
