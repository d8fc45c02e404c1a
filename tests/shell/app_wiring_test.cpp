// The real client over App against the stand-in service and the stand-in
// daemon, under Xvfb and a private session bus: the page's calls reach App
// and its errors come back as the call-error record, the tray reads App's
// connection state, quitting with a connected tunnel asks the page, and a
// tunnel no run of the client owns is stopped by the page's first check.
#include <sys/socket.h>
#include <sys/un.h>

#include "method_table.h"
#include "shell/client_instance.h"
#include "tray/bus_peer.h"
#include "version/version.h"

namespace {

using namespace tavro::shell::test;
using tavro::shell::MethodId;
using tavro::tray::test::Entry;
using tavro::tray::test::TestWatcher;

std::string tunnelStatus(const std::string& socket) {
  json r = daemonCall(socket, "GetStatus");
  return r.is_object() && r.contains("result") ? r["result"].value("status", "") : "";
}

class AppWiring : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-wiring-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    service_ = std::make_unique<Peer>(dir_ / "service.out",
                                      std::vector<std::string>{bin("tools/standin-service/tavro-standin-service"), "--http"});
    baseURL_ = service_->WaitLine("TAVRO_API_BASE_URL=");
    ASSERT_FALSE(baseURL_.empty()) << readFile(dir_ / "service.out");
    socket_ = (dir_ / "daemon.sock").string();
    daemon_ = std::make_unique<Peer>(dir_ / "daemon.out",
                                     std::vector<std::string>{bin("tools/standin-daemon/standin-daemon"), "--socket",
                                                              socket_, "--no-socks", "--connect-delay-ms", "0"});
    ASSERT_FALSE(daemon_->WaitLine("listening on ").empty()) << readFile(dir_ / "daemon.out");
  }
  void TearDown() override {
    daemon_.reset();
    service_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Instance> Start() {
    auto app = std::make_unique<Instance>(
        dir_, std::vector<std::string>{}, true,
        std::vector<std::string>{"TAVRO_API_BASE_URL=" + baseURL_, "TAVRO_DAEMON_SOCKET=" + socket_,
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
    app->waitReady();
    // A first start asks about reporting; the user answers before anything else.
    app->answerReportingConsent();
    return app;
  }

  // Puts a stand-in daemon that follows `scenario` (read again on SIGHUP, from
  // scriptPath()) in place of the fixture's plain one.
  void ScriptDaemon(const json& scenario) {
    std::ofstream(scriptPath()) << scenario.dump();
    daemon_.reset();  // the fixture's daemon leaves the socket first
    daemon_ = std::make_unique<Peer>(dir_ / "daemon-scripted.out",
                                     std::vector<std::string>{bin("tools/standin-daemon/standin-daemon"), "--socket",
                                                              socket_, "--no-socks", "--scenario", scriptPath().string()});
    ASSERT_FALSE(daemon_->WaitLine("listening on ").empty()) << readFile(dir_ / "daemon-scripted.out");
  }
  fs::path scriptPath() const { return dir_ / "scenario.json"; }

  // A tunnel the stand-in daemon runs. With `owned`, the client's record of
  // it is on disk too, as a run that connected and then quit with "keep"
  // leaves them; without, no run of this client owns it (an orphan).
  void ConnectStandInTunnel(bool owned = true, bool keepConnected = false) {
    json started = daemonCall(socket_, "StartTunnel",
                              {{"nodeId", "n-1"}, {"configJson", "{}"}, {"keepConnected", keepConnected}});
    ASSERT_EQ(started.value("ok", false), true) << started;
    ASSERT_TRUE(waitFor([&] { return tunnelStatus(socket_) == "connected"; }));
    if (!owned) return;
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "active-connection.json")
        << json{{"nodeId", "n-1"},
                {"name", "Stand-in node"},
                {"country", "DE"},
                {"countryCode", "DE"},
                {"protocol", "vless"},
                {"category", "independent_pro"},
                {"connectionId", "conn-wiring-1"},
                {"requestId", "req-wiring-1"},
                {"startedAt", "2026-12-31T10:00:00Z"},
                {"probeSuccess", 1},
                {"generation", 1}}
               .dump(2);
  }

  // The tray menu as a panel reads it over the bus; empty when the call fails.
  static Entry TrayLayout(GDBusConnection* bus, const std::string& sender) {
    const gchar* none[] = {nullptr};
    GVariant* r = g_dbus_connection_call_sync(bus, sender.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return {};
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    Entry e = tavro::tray::test::parseEntry(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return e;
  }

  // The label of the menu's status line ("Status: ..."), empty when absent.
  static std::string StatusLabel(const Entry& e) {
    if (e.Label().rfind("Status: ", 0) == 0) return e.Label();
    for (const Entry& c : e.children) {
      if (std::string l = StatusLabel(c); !l.empty()) return l;
    }
    return {};
  }

  json Call(const Instance& app, const char* method, const std::string& args = "[]") {
    return app.call(MethodId(method), args);
  }

  fs::path dir_;
  std::string baseURL_, socket_;
  std::unique_ptr<Peer> service_, daemon_;
};

TEST_F(AppWiring, ThePageCallsAppAndDecodesItsErrors) {
  auto app = Start();
  json info = Call(*app, "GetAppInfo");
  ASSERT_EQ(info["status"], 200) << info;
  EXPECT_EQ(info["body"]["version"], tavro::version::AppVersion());
  EXPECT_EQ(info["body"]["apiBaseUrl"], baseURL_);
  // The page shows the version it read.
  EXPECT_TRUE(waitFor([&] {
    json t = app->eval("return document.body.innerText;");
    return t.is_string() && t.get<std::string>().find("v" + tavro::version::AppVersion()) != std::string::npos;
  })) << app->eval("return document.body.innerText;");

  EXPECT_EQ(Call(*app, "GetConnectionState")["body"], "disconnected");
  json ctx = Call(*app, "GetLaunchContext");
  EXPECT_EQ(ctx["body"], (json{{"autostart", false}, {"launchAtLoginSupported", true}, {"windowShown", false}}));

  // An AppError crosses as the call-error record; the page reads its kind.
  json err = app->eval(
      "const r = await fetch('/call', {method: 'POST', body: JSON.stringify({id: " +
      std::to_string(MethodId("ConnectOnLaunch")) +
      ", args: []})});"
      "const e = JSON.parse(await r.text());"
      "return {status: r.status, kind: e.kind, causeKind: e.cause && e.cause.kind, causeMessage: e.cause && "
      "e.cause.message, message: e.message};");
  EXPECT_EQ(err["status"], 500);
  EXPECT_EQ(err["kind"], "RuntimeError");
  EXPECT_EQ(err["causeKind"], "cancelled");
  EXPECT_EQ(err["causeMessage"], "launch connection cancelled");
  EXPECT_EQ(json::parse(err["message"].get<std::string>())["kind"], "cancelled");

  // Arguments of the wrong type are refused like a wrong count.
  json bad = Call(*app, "SaveDesktopSettings", "['dark']");
  EXPECT_EQ(bad["status"], 400);
  EXPECT_EQ(bad["body"]["kind"], "TypeError");
  EXPECT_NE(bad["body"]["message"].get<std::string>().find("SaveDesktopSettings: argument 1"), std::string::npos)
      << bad;
  // A method this build does not offer says so.
  json ni = Call(*app, "StartCryptoCheckout", "['premium-month', 'usdt']");
  EXPECT_EQ(ni["status"], 500);
  EXPECT_EQ(ni["body"]["cause"]["kind"], "not_implemented");
}

TEST_F(AppWiring, ASecondLaunchHandsItsDeepLinkToTheRunningClient) {
  auto first = Start();
  EXPECT_EQ(Call(*first, "TakeDeepLinks")["body"], json::array());
  // The desktop opens the link by starting the client again with it.
  Instance second(dir_, {"ZELMAR://checkout/return?result=CANCEL"}, false,
                  {"TAVRO_API_BASE_URL=" + baseURL_, "TAVRO_DAEMON_SOCKET=" + socket_,
                   "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
  EXPECT_EQ(second.wait(), 0) << second.stderrText();
  json links;
  ASSERT_TRUE(waitFor([&] {
    links = Call(*first, "TakeDeepLinks")["body"];
    return links.is_array() && !links.empty();
  })) << first->stderrText();
  ASSERT_EQ(links.size(), 1u) << links;
  // No checkout waits, so the return keeps no result.
  EXPECT_EQ(links[0]["kind"], "checkout_return");
  EXPECT_FALSE(links[0].contains("result")) << links;
  EXPECT_TRUE(links[0].contains("at"));
  // A text outside the scheme is refused by App itself.
  json bad = Call(*first, "HandleDeepLink", "['https://example.com']");
  EXPECT_EQ(bad["body"]["cause"]["kind"], "validation") << bad;
  EXPECT_EQ(bad["body"]["cause"]["message"], "unsupported deep link") << bad;
}

TEST_F(AppWiring, TheTrayShowsAppsConnectionState) {
  TestWatcher watcher;
  auto app = Start();
  ASSERT_TRUE(waitFor([&] { return !watcher.Items().empty(); }));
  GDBusConnection* bus = tavro::tray::test::newConnection();
  ASSERT_NE(bus, nullptr);
  auto layout = [&] { return TrayLayout(bus, watcher.Items()[0].sender); };
  EXPECT_TRUE(waitFor([&] { return layout().Find("Status: Disconnected") != nullptr; }));
  Entry root = layout();
  EXPECT_NE(root.Find("Node: Not connected"), nullptr);
  EXPECT_NE(root.Find("Connect..."), nullptr);
  std::string text;
  tavro::tray::test::dumpEntry(root, 0, text);
  std::ofstream(artifacts() / "tray-layout-app-disconnected.txt") << text;
  g_object_unref(bus);
}

TEST_F(AppWiring, TheHomeScreenShowsTheDaemonsOwnRecoveryThenProtectedAgain) {
  // The daemon follows a script it reads again on SIGHUP.
  const fs::path script = scriptPath();
  ScriptDaemon(json{{"connectDelayMs", 0}});
  if (HasFatalFailure()) return;
  ConnectStandInTunnel(true, true);
  TestWatcher watcher;
  auto app = Start();
  ASSERT_TRUE(waitFor([&] { return !watcher.Items().empty(); }));
  GDBusConnection* bus = tavro::tray::test::newConnection();
  ASSERT_NE(bus, nullptr);
  const auto trayStatus = [&] {
    return StatusLabel(TrayLayout(bus, watcher.Items()[0].sender));
  };
  const auto heading = [&] {
    json t = app->eval("return document.querySelector('.stateHeading')?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  };
  ASSERT_TRUE(waitFor([&] { return heading() == "Protected"; })) << heading();

  // A stall the daemon recovers from by itself, on the same node.
  std::ofstream(script, std::ios::trunc)
      << json{{"connectDelayMs", 0}, {"stall", true},
              {"recovery", {{"trigger", "stall"}, {"result", "same_node"}, {"afterMs", 4000}}}}
             .dump();
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return heading() == "Restoring connection…"; })) << heading();
  app->screenshot("home-recovering");
  // The tray says so too while the daemon recovers.
  EXPECT_TRUE(waitFor([&] { return trayStatus() == "Status: 正在恢复连接…"; }))
      << trayStatus();
  ASSERT_TRUE(waitFor([&] { return heading() == "Protected"; }, 30s)) << heading();
  app->screenshot("home-recovered");
  EXPECT_EQ(tunnelStatus(socket_), "connected");
  EXPECT_TRUE(waitFor([&] { return trayStatus() == "Status: Connected"; })) << trayStatus();
  g_object_unref(bus);
}

// A disconnect the daemon never answers: the home tab says the disconnect
// failed and keeps saying it while the tunnel is still up, and the connected
// time goes on counting instead of starting again.
TEST_F(AppWiring, ADisconnectTheDaemonNeverAnswersSaysSoAndKeepsTheConnectedTime) {
  const fs::path script = scriptPath();
  ScriptDaemon(json{{"connectDelayMs", 0}});
  if (HasFatalFailure()) return;
  ConnectStandInTunnel();
  if (HasFatalFailure()) return;
  auto app = Start();
  const auto text = [&](const char* selector) {
    json t = app->eval(std::string("return document.querySelector('") + selector + "')?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  };
  // "hh:mm:ss" as seconds; -1 when no timer shows.
  const auto timerSeconds = [&] {
    const std::string t = text(".connTimer");
    int h = 0, m = 0, sec = 0;
    return std::sscanf(t.c_str(), "%d:%d:%d", &h, &m, &sec) == 3 ? h * 3600 + m * 60 + sec : -1;
  };
  ASSERT_TRUE(waitFor([&] { return text(".stateHeading") == "Protected" && timerSeconds() >= 0; }))
      << text(".stateHeading");

  std::ofstream(script, std::ios::trunc)
      << json{{"connectDelayMs", 0}, {"faults", json::array({{{"method", "StopTunnel"}, {"noReply", true}}})}}.dump();
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return daemonCall(socket_, "GetStatus").is_object(); }));
  const auto failedShown = [&] { return text(".feedbackSlot .stopFailed span") == "Disconnect failed. Please try again."; };
  // The page takes the click once its boot is done and nothing else is busy.
  ASSERT_TRUE(waitFor([&] {
    if (failedShown()) return true;
    if (text(".stateHeading") == "Protected" &&
        app->eval("return !!document.querySelector('.frame[data-boot-state=\"ready\"]');") == true) {
      app->eval("document.querySelector('.powerControl').click(); return null;");
    }
    return false;
  }, 40s))
      << app->eval("return document.body.innerText;");
  // The tunnel is still up: protected again, the message stays, the time
  // counts on from before the click.
  ASSERT_TRUE(waitFor([&] { return text(".stateHeading") == "Protected" && timerSeconds() >= 10; }, 20s))
      << app->eval("return document.body.innerText;");
  EXPECT_EQ(text(".feedbackSlot .stopFailed span"), "Disconnect failed. Please try again.");
  app->screenshot("home-disconnect-failed");
  EXPECT_EQ(tunnelStatus(socket_), "connected");
}

TEST_F(AppWiring, ARelaunchOverAKeptTunnelNeverShowsItUnprotected) {
  const fs::path script = scriptPath();
  ScriptDaemon(json{{"connectDelayMs", 0}});
  if (HasFatalFailure()) return;
  ConnectStandInTunnel();
  if (HasFatalFailure()) return;
  // The daemon is slow to tell the relaunched client the tunnel's state, so
  // the page stays in its boot for a while.
  std::ofstream(script, std::ios::trunc)
      << json{{"connectDelayMs", 0},
              {"faults", json::array({{{"method", "GetStatus"}, {"delayMs", 1500}, {"times", 3}}})}}
             .dump();
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  auto app = Start();
  const auto text = [&](const char* selector) {
    json t = app->eval(std::string("return document.querySelector('") + selector + "')?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  };
  const auto body = [&] {
    json t = app->eval("return document.body.innerText;");
    return t.is_string() ? t.get<std::string>() : std::string();
  };
  // What a page that does not know the state yet must never say.
  const auto claimsNothing = [&](const std::string& shown) {
    return shown.find("Not protected") == std::string::npos &&
           shown.find("Your IP address is visible") == std::string::npos && shown.find("v0.0.0") == std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return !text(".stateHeading").empty(); })) << body();
  // Every change of the page is watched from here on: the timer and the
  // server of the first frame that says "Protected" are kept.
  ASSERT_TRUE(app->eval(R"(
    window.__firstProtected = null;
    const look = () => {
      if (window.__firstProtected !== null) return;
      if (document.querySelector('.stateHeading')?.textContent !== 'Protected') return;
      window.__firstProtected = { timer: document.querySelector('.connTimer')?.textContent ?? '',
        home: document.querySelector('.home')?.innerText ?? '' };
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    look();
    return true;)") == true);
  const std::string first = body();
  app->screenshot("home-first-frame-kept-tunnel");
  EXPECT_TRUE(claimsNothing(first)) << first;
  EXPECT_NE(first.find("v" + tavro::version::AppVersion()), std::string::npos) << first;
  // Every frame until the state is known says nothing about it; then "Protected",
  // timed from the connection's recorded start (long before this launch).
  ASSERT_TRUE(waitFor([&] {
    const std::string shown = body();
    EXPECT_TRUE(claimsNothing(shown)) << shown;
    return text(".stateHeading") == "Protected";
  }, 40s)) << body();
  int h = 0, m = 0, sec = 0;
  ASSERT_TRUE(waitFor([&] { return std::sscanf(text(".connTimer").c_str(), "%d:%d:%d", &h, &m, &sec) == 3 && h >= 1; }))
      << text(".connTimer");
  app->screenshot("home-kept-tunnel-protected");
  // The first "Protected" frame already counted from the recorded start.
  const json firstProtected = app->eval("return window.__firstProtected;");
  ASSERT_TRUE(firstProtected.is_object()) << firstProtected.dump();
  const std::string firstTimer = firstProtected.value("timer", "");
  h = m = sec = 0;
  ASSERT_EQ(std::sscanf(firstTimer.c_str(), "%d:%d:%d", &h, &m, &sec), 3) << firstTimer;
  EXPECT_NE(firstTimer, "00:00:00");
  EXPECT_GE(h, 1) << firstTimer;
  // ... and named the tunnel's own server.
  EXPECT_NE(firstProtected.value("home", "").find("Stand-in node"), std::string::npos) << firstProtected.dump();
}

TEST_F(AppWiring, QuitWithAConnectedTunnelAsksThePage) {
  ConnectStandInTunnel();
  if (HasFatalFailure()) return;

  auto app = Start();
  ASSERT_TRUE(waitFor([&] { return Call(*app, "GetConnectionState")["body"] == "connected"; }));
  ASSERT_TRUE(app->hook({{"op", "quit"}}));
  json confirm;
  ASSERT_TRUE(waitFor([&] {
    confirm = app->eval("const e = window.__testEvents.find(e => e.name === 'app:quit-confirm'); return e ? e.data : null;");
    return confirm.is_object();
  })) << app->stderrText();
  EXPECT_EQ(confirm, (json{{"message", "Keep the VPN connected after quitting?"},
                           {"disconnect", "Disconnect and quit"},
                           {"keep", "Keep connected and quit"},
                           {"cancel", "Cancel"},
                           {"language", confirm["language"]}}));
  // The page shows the question.
  ASSERT_TRUE(waitFor([&] {
    json t = app->eval("return document.body.innerText;");
    return t.is_string() && t.get<std::string>().find("Keep connected and quit") != std::string::npos;
  })) << app->eval("return document.body.innerText;");
  app->screenshot("quit-question");

  // A second quit asks nothing new; "keep" quits and leaves the tunnel up.
  ASSERT_TRUE(app->hook({{"op", "quit"}}));
  app->postEventMayQuit("app:quit-choice", "keep");
  EXPECT_EQ(app->wait(), 0);
  std::string err = app->stderrText();
  EXPECT_NE(err.find("app exit: reason=tray_quit site=tray connection="), std::string::npos) << err;
  EXPECT_EQ(tunnelStatus(socket_), "connected");

  // The next run answers "cancel" (nothing quits), then "disconnect": the
  // tunnel is stopped before the client quits.
  auto next = Start();
  ASSERT_TRUE(waitFor([&] { return Call(*next, "GetConnectionState")["body"] == "connected"; }));
  // The page's answer reaches the quit flow after the hook's reply, so a quit
  // sent right after "cancel" may still find the first question open (and ask
  // nothing new): the quit is repeated until the next question is shown.
  auto answer = [&](const char* choice) {
    const json asked = json(std::string(choice) == "cancel" ? 1 : 2);
    ASSERT_TRUE(waitFor([&] {
      EXPECT_TRUE(next->hook({{"op", "quit"}}));
      return next->eval("return window.__testEvents.filter(e => e.name === 'app:quit-confirm').length;") == asked;
    })) << next->stderrText();
    next->postEventMayQuit("app:quit-choice", choice);
  };
  answer("cancel");
  answer("disconnect");
  EXPECT_EQ(next->wait(), 0);
  EXPECT_NE(next->stderrText().find("app exit: reason=tray_quit site=tray connection="), std::string::npos)
      << next->stderrText();
  EXPECT_EQ(tunnelStatus(socket_), "disconnected");
}

TEST_F(AppWiring, ThePagesFirstCheckStopsATunnelNoRunOwns) {
  ConnectStandInTunnel(false);
  if (HasFatalFailure()) return;
  auto app = Start();
  EXPECT_TRUE(waitFor([&] { return tunnelStatus(socket_) == "disconnected"; })) << app->stderrText();
  EXPECT_TRUE(waitFor([&] { return Call(*app, "GetConnectionState")["body"] == "disconnected"; }));
  // A later check (once the stop has settled) finds nothing left to clean.
  json later;
  EXPECT_TRUE(waitFor([&] {
    later = Call(*app, "CheckOrphanTunnel", "['cold_start']")["body"];
    return later != json{{"state", "skipped"}};
  }));
  EXPECT_EQ(later, (json{{"state", "none"}}));
}

TEST_F(AppWiring, LaunchAtLoginFollowsTheSavedSetting) {
  auto app = Start();
  const fs::path entry = dir_ / "config" / "autostart" / "zelmar-vpn.desktop";
  json settings = Call(*app, "GetDesktopSettings");
  ASSERT_EQ(settings["status"], 200) << settings;
  json on = settings["body"];
  on["launchAtLoginEnabled"] = true;
  json saved = Call(*app, "SaveDesktopSettings", "[" + on.dump() + "]");
  ASSERT_EQ(saved["status"], 200) << saved;
  EXPECT_EQ(saved["body"]["launchAtLoginEnabled"], true);
  std::string text = readFile(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Zelmar VPN\nExec=", 0), 0u) << text;
  EXPECT_NE(text.find(" --autostart\n"), std::string::npos) << text;

  on["launchAtLoginEnabled"] = false;
  ASSERT_EQ(Call(*app, "SaveDesktopSettings", "[" + on.dump() + "]")["status"], 200);
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AppWiring, TerminateWhileConnectedAsksAndASecondOneEndsWithoutARecord) {
  ConnectStandInTunnel();
  if (HasFatalFailure()) return;
  auto app = Start();
  ASSERT_TRUE(waitFor([&] { return Call(*app, "GetConnectionState")["body"] == "connected"; }));
  kill(app->pid(), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return app->hasEvent("app:quit-confirm"); })) << app->stderrText();
  kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait(), 1);
  EXPECT_EQ(app->stderrText().find("app exit:"), std::string::npos) << app->stderrText();
  EXPECT_EQ(tunnelStatus(socket_), "connected");
}

// A guest binds an e-mail in the login sheet with the stand-in service's code:
// the page sends the code request and the verification through App, and the
// account tab then shows the signed-in account.
TEST_F(AppWiring, SignInWithTheStandInsCodeEndToEnd) {
  auto app = Start();
  auto until = [&](const std::string& condition) {
    return waitFor([&] { return app->eval("return !!(" + condition + ");") == true; }, 20s);
  };
  auto type = [&](const std::string& selector, const std::string& value) {
    app->eval("const el = document.querySelector(" + json(selector).dump() + "); el.value = " + json(value).dump() +
              "; el.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  };
  ASSERT_TRUE(until("document.querySelector('.frame[data-boot-state=\"ready\"]')"))
      << app->eval("return document.body.innerText;") << app->stderrText();
  app->eval("document.querySelector('.tab[data-tab=\"account\"]').click(); return null;");
  ASSERT_TRUE(until("document.querySelector('.bindCard button')")) << app->eval("return document.body.innerText;");
  EXPECT_EQ(app->eval("return document.querySelector('.accountHeading .badge2').textContent;"), "Guest");
  app->eval("document.querySelector('.bindCard button').click(); return null;");
  ASSERT_TRUE(until("document.querySelector('.sheet[data-sheet=\"login\"] .codeForm')"));
  type(".sheet input[type=\"email\"]", "ada@example.com");
  app->eval("document.querySelector('.sheet button[type=\"submit\"]').click(); return null;");
  // The stand-in answers resend_after 60: the resend waits.
  ASSERT_TRUE(until("document.querySelector('.sheet button[data-form-button=\"login.resendIn\"]')"))
      << app->eval("return document.querySelector('.sheet')?.innerText;");
  type(".sheet input[inputmode=\"numeric\"]", "246810");  // the stand-in's code (Service::kLoginCode)
  app->eval("document.querySelector('.sheet button[type=\"submit\"]').click(); return null;");
  ASSERT_TRUE(until("!document.querySelector('.sheet') && document.querySelector('.summaryCard')"))
      << app->eval("return document.body.innerText;") << app->stderrText();
  EXPECT_EQ(app->eval("return document.querySelector('.accountHeading .badge2').textContent;"), "Bound");
  EXPECT_EQ(app->eval("return document.querySelector('[data-setting-id=\"logout\"] .rowTitle').textContent;"), "Sign out");
  json session = Call(*app, "GetSessionState");
  ASSERT_EQ(session["status"], 200) << session;
  EXPECT_EQ(session["body"]["session"]["isGuest"], false) << session;
  EXPECT_EQ(session["body"]["session"]["isLoggedIn"], true) << session;
  fs::path shots = fs::path(std::getenv("TAVRO_BIN_DIR")) / "artifacts" / "page-window";
  fs::create_directories(shots);
  json shot = app->hook({{"op", "screenshot"}, {"path", (shots / "sign-in-end-to-end.png").string()}}).value_or(json());
  EXPECT_EQ(shot.value("ok", false), true) << shot;
}

// A new guest on the free plan: the list comes in its sections with the
// premium node locked, the row shows the lock and opens the upgrade dialog,
// and a connect to that node starts no tunnel.
TEST_F(AppWiring, AFreeGuestSeesThePremiumLockAndCannotConnectToIt) {
  auto app = Start();
  auto until = [&](const std::string& condition) {
    return waitFor([&] { return app->eval("return !!(" + condition + ");") == true; }, 20s);
  };
  ASSERT_TRUE(until("document.querySelector('.frame[data-boot-state=\"ready\"]')"))
      << app->eval("return document.body.innerText;") << app->stderrText();
  json list = Call(*app, "GetGroupedServers");
  ASSERT_EQ(list["status"], 200) << list;
  EXPECT_EQ(list["body"]["legacy"], false) << list;
  std::vector<std::string> keys;
  json premium;
  for (const auto& section : list["body"]["sections"]) {
    keys.push_back(section["key"]);
    for (const auto& server : section["servers"]) {
      if (server["id"] == "jp-tyo-1") premium = server;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"independent_nodes", "free_shared_nodes"})) << list;
  ASSERT_TRUE(premium.is_object()) << list;
  EXPECT_EQ(premium["locked"], true) << premium;
  EXPECT_EQ(premium["lockedReason"], "premium") << premium;

  app->eval("document.querySelector('.tab[data-tab=\"servers\"]').click(); return null;");
  const std::string row = "document.querySelector('.serverRow[data-node-id=\"jp-tyo-1\"]')";
  ASSERT_TRUE(until(row)) << app->eval("return document.body.innerText;");
  EXPECT_EQ(app->eval("return " + row + ".classList.contains('locked');"), true);
  EXPECT_EQ(app->eval("return !!" + row + ".querySelector('.rowEnd svg');"), true);
  EXPECT_EQ(app->eval("return document.querySelector('.serverRow[data-node-id=\"de-fra-1\"]')?.classList.contains('locked');"),
            false);
  app->eval(row + ".querySelector('.rowMain').click(); return null;");
  ASSERT_TRUE(until("document.querySelector('.lockedDialog')")) << app->eval("return document.body.innerText;");
  app->screenshot("servers-premium-locked");

  // Past the page's own check, the client still refuses and no tunnel starts.
  json refused = Call(*app, "ConnectNode", "['jp-tyo-1']");
  EXPECT_NE(refused["status"], 200) << refused;
  EXPECT_NE(tunnelStatus(socket_), "connected");
  EXPECT_EQ(Call(*app, "GetConnectionState")["body"], "disconnected");
}

}  // namespace


// "Disconnect and quit" against a daemon that never answers the stop: the
// client gives up on the stop, stays up with the tunnel connected and asks
// again on the next quit, in English and in Arabic (each run on its own).
// Screenshots of the question and of the window after the failed disconnect
// are kept.
class AppWiringHungStop : public AppWiring, public testing::WithParamInterface<std::string> {};

TEST_P(AppWiringHungStop, DisconnectAndQuitWithAHungDaemonStaysUpAndAsksAgain) {
  ScriptDaemon(json{{"connectDelayMs", 0}, {"faults", json::array({{{"method", "StopTunnel"}, {"noReply", true}}})}});
  if (HasFatalFailure()) return;
  ConnectStandInTunnel();
  if (HasFatalFailure()) return;
  const std::string language = GetParam();
  {
    // The language is saved first; the next start comes up in it.
    auto first = Start();
    if (HasFatalFailure()) return;
    json settings = Call(*first, "GetDesktopSettings")["body"];
    settings["language"] = language;
    ASSERT_EQ(Call(*first, "SaveDesktopSettings", "[" + settings.dump() + "]")["status"], 200);
  }
  auto app = Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitFor([&] {
    return app->eval("return document.querySelector('.frame')?.getAttribute('lang');") == json(language);
  }));
  ASSERT_TRUE(waitFor([&] { return Call(*app, "GetConnectionState")["body"] == "connected"; }));
  const auto asked = [&] {
    return app->eval("return window.__testEvents.filter(e => e.name === 'app:quit-confirm').length;");
  };
  const auto promptShown = "!!document.querySelector('.quitPrompt [data-choice=\"disconnect\"]')";
  ASSERT_TRUE(app->hook({{"op", "quit"}}));
  ASSERT_TRUE(waitFor([&] { return app->eval(std::string("return ") + promptShown + ";") == true; })) << app->stderrText();
  EXPECT_EQ(app->eval("return document.querySelector('.quitPrompt').getAttribute('dir');"), language == "ar" ? "rtl" : "ltr");
  app->screenshot("quit-hung-daemon-prompt-" + language);
  app->eval("document.querySelector('.quitPrompt [data-choice=\"disconnect\"]').click(); return null;");
  // The stop never ends: the client gives up on it and stays, so the next
  // quit asks again.
  ASSERT_TRUE(waitFor([&] {
    if (asked() == json(2)) return true;
    EXPECT_TRUE(app->hook({{"op", "quit"}}));
    return waitFor([&] { return asked() == json(2); }, 2s);
  }, 60s)) << app->stderrText();
  ASSERT_TRUE(waitFor([&] { return app->eval(std::string("return ") + promptShown + ";") == true; }));
  app->eval("document.querySelector('.quitPrompt [data-choice=\"cancel\"]').click(); return null;");
  ASSERT_TRUE(waitFor([&] { return app->eval("return !document.querySelector('.quitPrompt');") == true; }));
  app->screenshot("quit-hung-daemon-after-" + language);
  EXPECT_EQ(tunnelStatus(socket_), "connected");
  EXPECT_EQ(app->stderrText().find("app exit:"), std::string::npos) << app->stderrText();
}

INSTANTIATE_TEST_SUITE_P(Languages, AppWiringHungStop, testing::Values("en", "ar"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });
