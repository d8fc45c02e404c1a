// The real client in its window against a stand-in service and a stand-in
// daemon that run in the test process: the page is driven through the
// shell's test hook, the web view's script dialogs are answered through the
// X server's keyboard, and what the service and the daemon received is read
// from their recordings. A recording opener stands in for the browser: it
// writes each address the client hands it to a file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <map>

#include "commerce_desk.h"
#include "daemon.h"
#include "dedicated_desk.h"
#include "engagement_desk.h"
#include "shell/client_instance.h"
#include "standin_service.h"
#include "testing/x11_keyboard.h"

namespace tavro::shell::test {

namespace standin = tavro::standin;

class StandInWindow : public ::testing::Test {
 protected:
  // The folder of this suite's screenshots under <build>/artifacts/.
  explicit StandInWindow(std::string shots) : shotsName_(std::move(shots)) {}

  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-standin-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    shots_ = fs::path(std::getenv("TAVRO_BIN_DIR")) / "artifacts" / shotsName_;
    fs::create_directories(shots_);
    // The tunnel probe's targets: a second service under its own authority,
    // which the client is told to trust.
    auto probe = standin::Service::Start({});
    ASSERT_TRUE(probe) << probe.error().Text();
    probe_ = std::move(*probe);
    std::ofstream(dir_ / "probe-ca.pem") << probe_->CACertPEM();
    // The browser: records the address it was given, one a line. It is the
    // session's handler of https addresses (what xdg-open starts for one)
    // and the shell's opener.
    opener_ = dir_ / "opener.sh";
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "opened.txt").string() << "'\n";
    ::chmod(opener_.c_str(), 0700);
    fs::create_directories(dir_ / "xdg-data" / "applications");
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "xdg-data" / "applications" / "recording-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << opener_.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(dir_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n";
  }

  void TearDown() override {
    if (app_) {
      // A connected tunnel makes a quit ask the page first: it is stopped.
      auto state = [&] { return Call("GetConnectionState")["body"]; };
      if (state() != "disconnected") {
        (void)Call("StopTunnel", "['user']");
        EXPECT_TRUE(waitFor([&] { return state() == "disconnected"; }, 30s)) << state();
      }
      kill(app_->pid(), SIGTERM);
      // A quit whose reads of the daemon run late falls back to the state
      // App holds and may still ask the page: answered as a user would.
      int code = app_->wait(5s);
      if (code == -1 && app_->hasEvent("app:quit-confirm")) {
        app_->postEventMayQuit("app:quit-choice", "disconnect");
        code = app_->wait(30s);
      } else if (code == -1) {
        code = app_->wait(25s);
      }
      EXPECT_EQ(code, 0) << app_->stderrText();
    }
    app_.reset();
    if (daemon_) daemon_->Stop();
    daemon_.reset();
    dedicated_.reset();
    engagement_.reset();
    commerce_.reset();
    if (svc_) svc_->Stop();
    svc_.reset();
    if (probe_) probe_->Stop();
    probe_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The service over plain http on loopback (as the developer channel takes
  // it) with the flags the sheets need, its commerce and engagement desks,
  // and the daemon with its SOCKS5 entry on a free port.
  void StartPeers(std::map<std::string, bool> flags = {}) {
    standin::Options o;
    o.tls = false;
    o.probe_targets = {probe_->BaseURL() + "ping", probe_->BaseURL() + "client/config"};
    o.feature_flags = {{"stripe_direct_app_checkout_enabled", true}, {"dedicated_nodes_enabled", true}};
    for (const auto& [k, v] : flags) o.feature_flags[k] = v;
    auto s = standin::Service::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    commerce_ = std::make_unique<standin::CommerceDesk>(*svc_);
    engagement_ = std::make_unique<standin::EngagementDesk>(*svc_);
    dedicated_ = std::make_unique<standin::DedicatedDesk>(*svc_);

    socksPort_ = FreeLoopbackPort();
    ASSERT_GT(socksPort_, 0);
    const fs::path scenario = dir_ / "scenario.json";
    std::ofstream(scenario) << R"({"connectDelayMs": 0})";
    auto sc = standin::LoadScenario(scenario.string());
    ASSERT_TRUE(sc) << sc.error().Text();
    standin::DaemonOptions d;
    d.socket_path = (dir_ / "daemon.sock").string();
    d.scenario = *sc;
    d.run_socks = true;
    d.socks_port = socksPort_;
    d.quality_socks_port = 0;
    daemon_ = std::make_unique<standin::Daemon>(std::move(d));
    ASSERT_FALSE(daemon_->Start());
  }

  // The client in `language`, the kill switch off; the first-run reporting
  // question answered (its screenshot taken first when `consentShot` names one).
  void StartClient(const std::string& language, const std::string& consentShot = "") {
    language_ = language;
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "desktop-settings.json")
        << json{{"language", language}, {"killSwitchEnabled", false}}.dump();
    app_ = std::make_unique<Instance>(
        dir_, std::vector<std::string>{}, true,
        std::vector<std::string>{"TAVRO_API_BASE_URL=" + svc_->BaseURL(),
                                 "TAVRO_DAEMON_SOCKET=" + (dir_ / "daemon.sock").string(),
                                 "TAVRO_PROBE_CA_FILE=" + (dir_ / "probe-ca.pem").string(),
                                 "TAVRO_PROBE_SOCKS5=127.0.0.1:" + std::to_string(socksPort_),
                                 "ZELMAR_SHELL_TEST_OPENER=" + opener_.string(),
                                 "BROWSER=" + opener_.string(),
                                 "XDG_DATA_HOME=" + (dir_ / "xdg-data").string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
    app_->waitReady();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return app_->window().value("mapped", false); })) << app_->stderrText();
    ASSERT_TRUE(Until("document.querySelector('.frame[data-boot-state=\"ready\"]')", 40s)) << Page();
    ASSERT_TRUE(Until("document.querySelector('.consentDialog button.primary:not([disabled])')")) << Page();
    if (!consentShot.empty()) Shot(consentShot);
    Click(".consentDialog button.primary");
    ASSERT_TRUE(Until("!document.querySelector('.consentOverlay, .consentDialog')")) << Page();
    ASSERT_EQ(Eval("return document.querySelector('.frame').getAttribute('lang');"), language);
    // The stand-in names a newer version: "later", so that the sheets are
    // seen without the banner.
    Eval("document.querySelector('.updateBanner button.secondary')?.click(); return null;");
  }

  // The guest the client registered binds the stand-in's e-mail with its
  // one-time code; the account tab then shows the signed-in account.
  void SignIn() {
    Tab("account");
    Click(".bindCard button");
    ASSERT_TRUE(Until("document.querySelector('.sheet[data-sheet=\"login\"] .codeForm input[type=\"email\"]')")) << Page();
    Type(".sheet input[type=\"email\"]", "ada@example.com");
    Click(".sheet button[type=\"submit\"]");
    ASSERT_TRUE(Until("document.querySelector('.sheet input[inputmode=\"numeric\"]')")) << Page();
    Type(".sheet input[inputmode=\"numeric\"]", standin::Service::kLoginCode);
    Click(".sheet button[type=\"submit\"]");
    ASSERT_TRUE(Until("!document.querySelector('.sheet') && document.querySelector('[data-setting-id=\"logout\"]')"))
        << Page();
  }

  // ---- The page ----
  json Eval(const std::string& js) const {
    auto r = app_->hook({{"op", "eval"}, {"js", js}});
    return r && (*r)["ok"] == true ? (*r)["value"] : json(nullptr);
  }
  bool Until(const std::string& condition, std::chrono::milliseconds limit = 30s) const {
    return waitFor([&] { return Eval("return !!(" + condition + ");") == true; }, limit);
  }
  std::string Text(const std::string& selector) const {
    json t = Eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : "<none: " + selector + ">";
  }
  std::string Body() const {
    json t = Eval("return document.body.innerText;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  std::string Page() const { return Body() + "\n--- client ---\n" + (app_ ? app_->stderrText() : ""); }
  // Clicks the element once it is there and enabled.
  void Click(const std::string& selector) {
    const std::string el = "document.querySelector(" + json(selector).dump() + ")";
    ASSERT_TRUE(Until(el + " && !" + el + ".disabled")) << selector << " is not there; the page shows:\n" << Page();
    Eval(el + ".click(); return null;");
  }
  void Type(const std::string& selector, const std::string& value) {
    Eval("const i = document.querySelector(" + json(selector).dump() + "); i.value = " + json(value).dump() +
         "; i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  }
  void Tab(const std::string& name) {
    Click(".tab[data-tab=\"" + name + "\"]");
    ASSERT_TRUE(Until("document.querySelector('.tabView[data-view=\"" + name + "\"]')")) << Page();
  }
  void CloseSheet() {
    Click(".overlay .sheetClose, .dialog .sheetClose");
    ASSERT_TRUE(Until("!document.querySelector('.sheet, .dialog')")) << Page();
  }
  // A bound call as the page makes it.
  json Call(const char* method, const std::string& args = "[]") const { return app_->call(MethodHash(method), args); }

  // ---- Script dialogs ----
  // Clicks an element whose handler opens a script dialog and waits until
  // the dialog is painted; its pixels go to the screenshot `shot` when
  // named. The page's script stops until the dialog is answered, so the
  // click's own call gets no answer: the dialog counts as open once the page
  // stops answering and the window's pixels have changed and settled.
  void ClickIntoDialog(const std::string& selector, const std::string& shot = "") {
    const std::string el = "document.querySelector(" + json(selector).dump() + ")";
    ASSERT_TRUE(Until(el + " && !" + el + ".disabled")) << selector << " is not there; the page shows:\n" << Page();
    const fs::path before = dir_ / "before-dialog.png";
    (void)app_->hook({{"op", "screenshot"}, {"path", before.string()}});
    lastDialogShot_ = readFile(before);
    const std::string answer = tavro::shell::testing::HookCommand(
        socketPath(), json{{"op", "eval"}, {"js", el + ".click(); return null;"}}.dump(), 2);
    ASSERT_TRUE(answer.empty() && !PageAnswers(1)) << "no dialog stopped the page: " << answer << "\n" << Page();
    DialogShot(shot.empty() ? std::string() : shot);
  }
  // Whether the page answers a call within the time.
  bool PageAnswers(int seconds) const {
    return !tavro::shell::testing::HookCommand(socketPath(), json{{"op", "eval"}, {"js", "return 1;"}}.dump(), seconds)
                .empty();
  }
  // Presses keys (X keysym names) in the window.
  void Keys(const std::vector<std::string>& keys, bool shift = false) {
    const json w = app_->window();
    ASSERT_TRUE(w.contains("xid")) << w;
    ASSERT_TRUE(keyboard_.ok());
    for (const auto& k : keys) ASSERT_TRUE(keyboard_.Press(w["xid"].get<unsigned long>(), k, shift)) << k;
  }
  // Types letters, digits and spaces.
  void TypeKeys(const std::string& text) {
    for (char c : text) {
      if (c == ' ') Keys({"space"});
      else if (std::isupper(static_cast<unsigned char>(c))) Keys({std::string(1, static_cast<char>(std::tolower(c)))}, true);
      else Keys({std::string(1, c)});
    }
  }
  // Waits until the page answers again (the dialog closed).
  void AwaitPageAnswers() {
    ASSERT_TRUE(waitFor([&] { return PageAnswers(2); })) << "the page stays stopped";
  }
  std::string socketPath() const { return (dir_ / "hook.sock").string(); }

  // ---- Artefacts ----
  // The window once animations have ended and two frames were painted.
  void Shot(const std::string& name) {
    Eval("await Promise.all(document.getAnimations()"
         "  .filter(a => a.effect?.getTiming().iterations !== Infinity).map(a => a.finished.catch(() => undefined)));"
         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    auto r = app_->hook({{"op", "screenshot"}, {"path", (shots_ / (name + ".png")).string()}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << name;
  }
  // While a dialog stops the page: the window's pixels once they differ from
  // the last such take (the dialog or what was typed is painted) and two
  // takes in a row agree; kept as the screenshot `name` when named.
  void DialogShot(const std::string& name) {
    const fs::path path = name.empty() ? dir_ / "dialog.png" : shots_ / (name + ".png");
    std::string previous;
    ASSERT_TRUE(waitFor([&] {
      auto r = app_->hook({{"op", "screenshot"}, {"path", path.string()}});
      if (!r || (*r)["ok"] != true) return false;
      std::string now = readFile(path);
      const bool settled = now == previous && now != lastDialogShot_;
      previous = std::move(now);
      return settled;
    })) << "the window did not change: " << name;
    lastDialogShot_ = previous;
  }
  // Elements cut at the window's edge or past it (none in a sheet that fits).
  json Overflow() const { return Eval(kOverflowWalk); }

  // ---- Recordings ----
  std::vector<standin::RecordedRequest> Requests(const std::string& method, const std::string& path) const {
    std::vector<standin::RecordedRequest> out;
    for (auto& r : svc_->Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // The daemon's calls of one method, in arrival order.
  std::vector<json> DaemonCalls(const std::string& method) const { return DaemonCallsIn(daemon_->Requests(), method); }
  std::string TunnelStatus() const {
    const json r = daemonCall((dir_ / "daemon.sock").string(), "GetStatus");
    return r.is_object() && r.contains("result") ? r["result"].value("status", "") : "";
  }
  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_ / "opened.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string lastDialogShot_;
  fs::path dir_, shots_, opener_;
  std::string shotsName_, language_;
  std::unique_ptr<standin::Service> probe_, svc_;
  std::unique_ptr<standin::CommerceDesk> commerce_;
  std::unique_ptr<standin::EngagementDesk> engagement_;
  std::unique_ptr<standin::DedicatedDesk> dedicated_;
  std::unique_ptr<standin::Daemon> daemon_;
  int socksPort_ = 0;
  std::unique_ptr<Instance> app_;
  tavro::shell::testing::X11Keyboard keyboard_;
};

}  // namespace tavro::shell::test
