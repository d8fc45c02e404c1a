// The built page in the client's real window and web engine (WebKitGTK under
// Xvfb): each case starts zelmar-vpn with a scripted backend that puts the
// page into one state (booting, ready, a gate, a notice, a prompt, the update
// panel, a toast), checks what the page shows there and keeps a screenshot
// under <build>/artifacts/page-window/. Keys travel through the window as a
// keyboard's do; the page's events reach the shell and are read back from
// the script's log.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/client_instance.h"
#include "testing/x11_keyboard.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavro::shell::test;

// The pictures go under the build directory and not into the test's own directory, which TearDown
// deletes. Every test writes here, so each picture needs a name of its own.
fs::path shots() {
  fs::path p = fs::path(std::getenv("TAVRO_BIN_DIR")) / "artifacts" / "page-window";
  fs::create_directories(p);
  return p;
}

// Serves both as the loaded list and, in the network notice test, as the cached one. The quick
// connect node is jp-1, which is why the home view is expected to show one Japanese flag.
const json kServers = {
    {"sections",
     {{{"title", "VIP"},
       {"servers",
        {{{"id", "jp-1"}, {"name", "Tokyo"}, {"shortName", "Tokyo"}, {"countryCode", "JP"}},
         {{"id", "sg-1"}, {"name", "Singapore"}, {"shortName", "Singapore"}, {"countryCode", "SG"}}}}}}},
    {"quickConnect", {{"nodeId", "jp-1"}}},
    {"autoSelectAvailable", true}};

// A signed-in guest with a server list, nothing connected; over is laid on top.
json answers(const json& over = json::object()) {
  // Each key is a method the page calls and each value is what the scripted backend answers. Keys
  // starting with "$" inside an answer ask for a behaviour instead of a plain value, such as $hang
  // or $error.
  json a = {
      {"GetAppInfo", {{"name", "Zelmar VPN"}, {"version", "2.3.4"}, {"storageScope", "zelmar.release"}}},
      {"GetReportingPreferences",
       {{"usage_analytics", true}, {"crash_reports", false}, {"consent_version", 1}, {"needs_consent", false}}},
      {"RestoreSession", {{"isLoggedIn", true}, {"userId", "u1"}, {"isGuest", true}}},
      {"CheckOrphanTunnel", {{"state", "none"}}},
      {"GetAppConfig", {{"channel", "release"}}},
      {"GetConnectionState", "disconnected"},
      {"GetRoutingPreferences", {{"mode", "global"}}},
      {"GetDesktopSettings", {{"language", "en"}}},
      {"GetCheckoutStatus", {{"state", "idle"}}},
      {"GetTrafficState", {{"isUnlimited", true}}},
      {"GetUserProfile", {{"id", "u1"}}},
      {"GetCachedServers", {{"sections", json::array()}}},
      {"LoadServersFrom", kServers},
      {"GetSessionState", {{"phase", "ready"}}},
      {"GetConnectionMode", {{"mode", "auto"}, {"nodeId", ""}}},
      {"GetLaunchContext", {{"autostart", false}, {"windowShown", true}}},
      {"GetRecoveryStatus", {{"recovering", false}}},
      {"GetConnectProgress", {{"phase", "idle"}}},
      {"GetNetworkStatus", {{"available", true}}},
      {"GetTrafficStats", {{"bytesSent", 0}, {"bytesRecv", 0}}},
      {"TakeGuestIdentityNotice", false},
  };
  // An override replaces the whole answer of its method; nothing is merged inside it. A test that
  // changes one field must therefore give every other field of that record it still needs.
  for (auto& [k, v] : over.items()) a[k] = v;
  return a;
}

// A configuration whose update is forced from 1.2.0 to 2.0.0; extra joins the update record.
json forcedUpdate(const json& extra) {
  json update = {{"kind", "forced"}, {"currentVersion", "1.2.0"}, {"latestVersion", "2.0.0"},
                 {"url", "https://zelmar.app/download"}};
  // Keys in extra win over the defaults above. The result becomes the entire GetAppConfig answer,
  // so the default "channel" is not part of it.
  update.update(extra);
  return {{"update", update}};
}

// Runs one client per start(). The test drives the page through the client's hook (eval, emit,
// screenshot, quit) or through real key presses, and reads back what the page did from
// calls.jsonl, which the scripted backend writes in dir_. start() must come before any helper that
// uses app_.
class PageWindow : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a literal.
    char tmpl[] = "/tmp/zelmar-page-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The tray and the quit flow still talk to App, over a daemon with no tunnel.
    daemon_ = StartIdleDaemon(dir_);
    ASSERT_TRUE(daemon_);
  }
  // The client must also end properly on SIGTERM, with status 0, in every test that leaves it
  // running. A test that has already waited for the end sets ended_, so the process is not
  // signalled or waited for again. The directory goes last, after the client and the daemon that
  // use it.
  void TearDown() override {
    if (app_ && !ended_) {
      kill(app_->pid(), SIGTERM);
      EXPECT_EQ(app_->wait(), 0) << app_->stderrText();
    }
    app_.reset();
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // Starts the client with the page answered from these answers.
  Instance& start(const json& script) {
    fs::path file = dir_ / "script.json";
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the client is started to read it.
    std::ofstream(file) << json{{"answers", script}, {"log", (dir_ / "calls.jsonl").string()}}.dump();
    app_ = std::make_unique<Instance>(dir_, std::vector<std::string>{}, true,
                                      std::vector<std::string>{"ZELMAR_SHELL_TEST_SCRIPT=" + file.string()});
    // page() gives null while the page isn't ready, and null is not equal to true, so polling just
    // goes on. The protocol is checked as well because a blank initial document also reports
    // itself complete.
    EXPECT_TRUE(waitFor([&] {
      return page("return location.protocol === 'zelmar-ui:' && document.readyState === 'complete';") == true;
    }))
        << app_->stderrText();
    // A loaded page doesn't mean a visible window; key presses and screenshots need it mapped.
    EXPECT_TRUE(waitFor([&] { return app_->window().value("mapped", false); }));
    return *app_;
  }

  // The value of an async function body in the page; null when the hook or
  // the script fails (a page that is still loading).
  json page(const std::string& js) const {
    // A script that itself returns null looks the same as a failed one, so checks should return a
    // definite value such as true, a number or a list.
    auto r = app_->hook({{"op", "eval"}, {"js", js}});
    return r && (*r)["ok"] == true ? (*r)["value"] : json(nullptr);
  }
  // The condition must be a single expression. The double negation turns a found element into
  // true, since an element itself would not come back as a value equal to true.
  bool waitPage(const std::string& condition, std::chrono::milliseconds limit = 20s) const {
    return waitFor([&] { return page("return !!(" + condition + ");") == true; }, limit);
  }
  // Dumping the selector as JSON yields a quoted and escaped script string, so selectors with
  // double quotes, such as [data-setting-id="allow-lan"], can be passed as they are. A missing
  // element gives a text naming the selector, which then shows up in the failed comparison.
  std::string text(const std::string& selector) const {
    json t = page("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : "<none: " + selector + ">";
  }
  std::string attr(const std::string& selector, const std::string& name) const {
    json t = page("return document.querySelector(" + json(selector).dump() + ")?.getAttribute(" + json(name).dump() +
                  ") ?? null;");
    return t.is_string() ? t.get<std::string>() : "<none>";
  }
  // A failed ASSERT returns from this helper only, so the caller's next lines still run. The
  // message adds the state actually reached and the client's stderr.
  void waitBoot(const std::string& state) const {
    ASSERT_TRUE(waitPage("document.querySelector('.frame[data-boot-state=\"" + state + "\"]')"))
        << "boot state " << attr(".frame", "data-boot-state") << "\n"
        << app_->stderrText();
  }
  // Empty when the focus is on anything without a data-choice, so waiting for a named choice also
  // covers the time before the prompt takes the focus.
  std::string focused() const {
    json c = page("return document.activeElement?.getAttribute('data-choice') ?? null;");
    return c.is_string() ? c.get<std::string>() : "";
  }
  // The name is that of a key and not a character, so "." is sent as "period". The window id is
  // asked for on each press because a test may have started another client since the last one.
  void key(const std::string& name, bool shift = false) {
    json w = app_->window();
    ASSERT_TRUE(keyboard_.ok() && w.contains("xid")) << w;
    ASSERT_TRUE(keyboard_.Press(w["xid"].get<unsigned long>(), name, shift)) << name;
  }

  // The page's calls and events as the scripted backend logged them.
  std::vector<json> logged() const {
    // Reads the whole log afresh on each call, so the result is everything logged so far and not
    // just what is new. A line caught half written parses to a discarded value instead of
    // throwing; callNames() and events() pass over it because it contains no keys.
    std::vector<json> out;
    std::istringstream in(readFile(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  // Keeps the log's order and its repeats, which the tests on call order and call counts rely on.
  std::vector<std::string> callNames() const {
    std::vector<std::string> out;
    for (auto& l : logged()) {
      if (l.contains("call")) out.push_back(l["call"]);
    }
    return out;
  }
  // Looks once and does not wait. To expect a call, wrap this in waitFor; to expect none, first
  // wait for a state by which the call would have been made.
  bool called(const std::string& method) const {
    auto n = callNames();
    return std::find(n.begin(), n.end(), method) != n.end();
  }
  // Keeps just the name and the data, so tests can compare whole events however much else a log
  // line carries.
  std::vector<json> events() const {
    std::vector<json> out;
    for (auto& l : logged()) {
      if (l.contains("event")) out.push_back({{"name", l["event"]}, {"data", l["data"]}});
    }
    return out;
  }

  // Waits until finite animations have ended and two frames have been painted.
  void settle() const {
    // Endless animations such as spinners are filtered out, since their finished promise would
    // never resolve and this would hang. A cancelled animation rejects that promise, hence the
    // catch. The nested frame request is needed because the first callback runs before its frame
    // is painted.
    page("await Promise.all(document.getAnimations()"
         "  .filter(a => a.effect?.getTiming().iterations !== Infinity).map(a => a.finished.catch(() => undefined)));"
         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  }
  // Keeps the window's pixels once the page has settled.
  void shot(const std::string& name) const {
    settle();
    auto path = shots() / (name + ".png");
    auto r = app_->hook({{"op", "screenshot"}, {"path", path.string()}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << name;
  }

  fs::path dir_;
  std::unique_ptr<Peer> daemon_;
  std::unique_ptr<Instance> app_;
  bool ended_ = false;  // the client has ended and been waited for
  tavro::shell::testing::X11Keyboard keyboard_;
};

TEST_F(PageWindow, BootingShowsTheHomeViewWithTabsDisabled) {
  // Boot needs the answer to GetAppInfo, and $hang never gives one, so the page stays in the
  // booting state for as long as the checks take.
  start(answers({{"GetAppInfo", {{"$hang", true}}}}));
  // Opened at "#account", the page still shows home until boot ends.
  page("window.__before = true; history.replaceState(null, '', '#account'); location.reload(); return null;");
  // The marker set on the old window is gone once the reload has made a new one. Without it the
  // wait could be satisfied by the old document, which already has the new hash and is complete.
  ASSERT_TRUE(waitPage("!window.__before && location.hash === '#account' && document.readyState === 'complete' && "
                       "document.querySelector('.startup')"));
  waitBoot("booting");
  EXPECT_EQ(page("return document.querySelectorAll('.tab[disabled]').length;"), 3);
  // The location still says #account, so this shows that the hash isn't followed during boot.
  EXPECT_EQ(attr(".tabView", "data-view"), "home");
  EXPECT_EQ(page("return document.title;"), "Tavro");
  shot("booting");
}

TEST_F(PageWindow, ReadyShowsHomeWithFlagsAndTheVersion) {
  start(answers());
  waitBoot("ready");
  ASSERT_TRUE(waitPage("document.querySelector('.tabView[data-view=\"home\"] .powerControl')"));
  // The flag sheet loads with the home view and its image decodes in this engine.
  ASSERT_TRUE(waitPage("[...document.styleSheets].some(s => /flags/.test(s.href ?? ''))"));
  // Takes the image address from the computed style and loads it separately, because a broken
  // background image raises no error on its element. Each failing step returns its own text, so
  // the comparison with true prints which one went wrong.
  json flag = page(
      "const el = document.querySelector('.fi-jp'); if (!el) return 'no flag element';"
      "const m = /url\\(\"?([^\")]+)\"?\\)/.exec(getComputedStyle(el).backgroundImage);"
      "if (!m) return 'no flag image';"
      "return await new Promise(res => { const i = new Image(); i.onload = () => res(i.naturalWidth > 0);"
      "  i.onerror = () => res('flag image failed'); i.src = m[1]; });");
  EXPECT_EQ(flag, true);
  EXPECT_EQ(attr(".frame", "lang"), "en");
  EXPECT_EQ(attr(".frame", "dir"), "ltr");
  // The version comes from the scripted GetAppInfo answer (2.3.4), so finding it here also shows
  // that the answer reached the page.
  EXPECT_NE(text(".statusBar").find("v2.3.4"), std::string::npos) << text(".statusBar");
  EXPECT_EQ(page("return document.querySelectorAll('.fi.fi-jp').length;"), 1);
  // The shell names only the faces this machine has, and the page draws with them.
  EXPECT_EQ(page("const own = getComputedStyle(document.documentElement).getPropertyValue('--ui-font').trim();"
                 "const first = own.split(',')[0].replace(/\"/g, '').trim();"
                 "const used = getComputedStyle(document.querySelector('.frame')).fontFamily.split(',')[0]"
                 "  .replace(/\"/g, '').trim();"
                 "return /system-ui,\\s*sans-serif$/.test(own) && used === first;"),
            true);
  // One policy: the shell's header says what the page's own says, and only
  // adds what a header alone can.
  EXPECT_EQ(page("const r = await fetch('/index.html');"
                 "const meta = new DOMParser().parseFromString(await r.text(), 'text/html')"
                 "  .querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content;"
                 "return r.headers.get('Content-Security-Policy') === meta + \"; frame-ancestors 'none'\";"),
            true);
  shot("ready");
}

TEST_F(PageWindow, ForcedUpdateGateAsksNoSession) {
  // The restored session is signed out, which would normally lead boot to ask for a new one. That
  // makes the absence of EnsureSession below meaningful: the gate has to come before that step.
  start(answers({{"RestoreSession", {{"isLoggedIn", false}}},
                 {"GetAppConfig", forcedUpdate({{"message", "Security fixes."},
                                                {"messageI18n", {{"en", "This release fixes a security problem."}}}})}}));
  waitBoot("forcedUpdate");
  EXPECT_EQ(text(".gate h1"), "Zelmar VPN update required");
  EXPECT_NE(text(".gate").find("Version 1.2.0 is no longer supported. Update to 2.0.0 to continue."), std::string::npos)
      << text(".gate");
  // The text for the interface language in messageI18n wins over the plain message, "Security
  // fixes."
  EXPECT_EQ(text(".gateMessage"), "This release fixes a security problem.");
  EXPECT_EQ(attr(".gate .helpLink", "href"), "https://help.zelmar.app/a/109/");
  EXPECT_FALSE(called("EnsureSession"));
  shot("forced-update");
}

TEST_F(PageWindow, MaintenanceInArabicRightToLeft) {
  // There is no messageI18n here, so the plain message is shown as it stands, while the heading
  // and the retry button come from the page's own Arabic texts.
  start(answers({{"GetDesktopSettings", {{"language", "ar"}}},
                 {"GetAppConfig",
                  {{"maintenance",
                    {{"active", true}, {"message", "نعود قريبًا بعد الصيانة."}}}}}}));
  waitBoot("maintenance");
  EXPECT_EQ(attr(".frame", "dir"), "rtl");
  EXPECT_EQ(attr(".frame", "lang"), "ar");
  // The frame's attribute alone doesn't prove the layout; the computed style shows that the
  // direction reaches the gate.
  EXPECT_EQ(page("return getComputedStyle(document.querySelector('.gate')).direction;"), "rtl");
  EXPECT_EQ(text(".gate h1"), "الصيانة جارية");
  EXPECT_EQ(text(".gateMessage"), "نعود قريبًا بعد الصيانة.");
  EXPECT_EQ(text(".gate button.secondary"), "إعادة المحاولة");
  shot("maintenance-ar");
}

TEST_F(PageWindow, NetworkNoticeInPersianWithPersianDigits) {
  // Every way to the network fails here, yet boot must still end in "ready", with the cached
  // servers and a notice, instead of stopping at a gate. $error makes a call fail with the given
  // error record.
  start(answers({{"RestoreSession", {{"isLoggedIn", false}}},
                 {"EnsureSession", {{"$error", {{"kind", "network"}, {"message", "offline"}, {"networkCode", "N1"}}}}},
                 {"GetCachedServers", kServers},
                 {"GetDesktopSettings", {{"language", "fa"}}},
                 {"GetNetworkStatus", {{"available", false}, {"code", "N1"}}},
                 {"ValidateNetworkRecovery", false},
                 {"GetRecoveryStatus", {{"recovering", false}, {"serviceUnavailable", true}}},
                 {"RepairBackgroundService",
                  {{"$error", {{"kind", "rate_limited"}, {"message", "slow down"}, {"retryAfter", 30}}}}},
                 {"ConnectAuto",
                  {{"$error",
                    {{"kind", "internal"}, {"code", "LOCAL_SERVICE_UNAVAILABLE"}, {"message", "no background service"}}}}}}));
  waitBoot("ready");
  ASSERT_TRUE(waitPage("document.querySelector('.networkNotice[data-network-code=\"N1\"]')"));
  EXPECT_EQ(attr(".networkNotice", "dir"), "rtl");
  EXPECT_EQ(text(".networkNotice strong"), "اتصال اینترنت وجود ندارد");
  ASSERT_TRUE(waitPage("document.querySelector('.serviceNotice button.primary')"));
  // With nothing parked the repair does nothing; a connect that finds no background service parks itself.
  page("document.querySelector('.serviceNotice button.primary').click(); return null;");
  EXPECT_FALSE(called("RepairBackgroundService"));
  page("document.querySelector('.powerControl').click(); return null;");
  ASSERT_TRUE(waitFor([&] { return called("ConnectAuto"); }));
  // The click below does nothing on a disabled button, so wait until the repair can be pressed
  // again after the failed connect.
  ASSERT_TRUE(waitPage("document.querySelector('.serviceNotice button.primary:not([disabled])')"));
  page("document.querySelector('.serviceNotice button.primary').click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('.toast.raised')"));
  // The scripted retryAfter of 30 must come out as ۳۰: numbers placed in a text follow the
  // language's digits too.
  EXPECT_EQ(text(".toastText"), "تلاش‌های زیاد. ۳۰ ثانیه دیگر دوباره تلاش کنید.");
  // The raised toast lies over nothing, and the repair command stays on one line.
  settle();
  // Two boxes share height when each starts above the other's end. With a toast from 100 to 140, a
  // bar from 140 to 180 only touches it and passes, while one from 139 is reported. The class
  // names are returned so that a failure names the covered elements.
  EXPECT_EQ(page("const t = document.querySelector('.toast.raised').getBoundingClientRect();"
                 "return [...document.querySelectorAll('.tabBar, .strip, .serviceNotice, .networkNotice')]"
                 "  .filter(e => { const r = e.getBoundingClientRect(); return r.top < t.bottom && r.bottom > t.top; })"
                 "  .map(e => e.className);"),
            json::array());
  // An inline element has one client rectangle per line it occupies, so 1 means unbroken. A
  // missing element gives 0 and fails as well.
  EXPECT_EQ(page("return document.querySelector('.serviceNotice .command')?.getClientRects().length ?? 0;"), 1);
  bool reported = false;
  // Event lines have no "call", so the default empty name skips them, and the arguments are read
  // only once the name has matched.
  for (auto& l : logged()) {
    if (l.value("call", "") == "ReportNetworkError" && l["args"][0] == "N1" && l["args"][2] == true) reported = true;
  }
  EXPECT_TRUE(reported);
  shot("network-notice-fa");
}

TEST_F(PageWindow, QuitPromptKeepsFocusAndEscapeSendsCancel) {
  start(answers());
  waitBoot("ready");
  // The shell sends all the wording, and the prompt must show exactly these texts. The order on
  // screen is keep, disconnect, cancel, which is also the Tab order checked below.
  json payload = {{"message", "Zelmar VPN is connected. Disconnect before quitting?"},
                  {"disconnect", "Disconnect and quit"},
                  {"keep", "Quit and keep connected"},
                  {"cancel", "Cancel"},
                  {"language", "en"}};
  app_->hook({{"op", "emit"}, {"name", "app:quit-confirm"}, {"data", payload}});
  ASSERT_TRUE(waitPage("document.querySelector('.quitPrompt')"));
  ASSERT_TRUE(waitFor([&] { return focused() == "keep"; })) << focused();
  EXPECT_EQ(page("return [...document.querySelectorAll('.quitActions button')].map(b => b.textContent);"),
            json::array({payload["keep"], payload["disconnect"], payload["cancel"]}));
  // Tab walks the three buttons and wraps inside the dialog; Shift+Tab wraps back.
  key("Tab");
  ASSERT_TRUE(waitFor([&] { return focused() == "disconnect"; })) << focused();
  key("Tab");
  ASSERT_TRUE(waitFor([&] { return focused() == "cancel"; })) << focused();
  key("Tab");
  ASSERT_TRUE(waitFor([&] { return focused() == "keep"; })) << "Tab wraps: " << focused();
  key("Tab", true);
  ASSERT_TRUE(waitFor([&] { return focused() == "cancel"; })) << "Shift+Tab wraps: " << focused();
  shot("quit-prompt");
  key("Escape");
  ASSERT_TRUE(waitPage("!document.querySelector('.quitPrompt')"));
  // The prompt closing and the answer reaching the log are separate steps, so the event is waited
  // for on its own.
  ASSERT_TRUE(waitFor([&] { return !events().empty(); }));
  // The whole list is compared, so this also shows that moving the focus with Tab sent nothing.
  EXPECT_EQ(events(), (std::vector<json>{{{"name", "app:quit-choice"}, {"data", "cancel"}}}));

  // The interface is still English; the prompt must take its direction from the language in its
  // own payload.
  app_->hook({{"op", "emit"},
              {"name", "app:quit-confirm"},
              {"data",
               {{"message", "هل تريد الخروج؟"},
                {"disconnect", "قطع الاتصال"},
                {"keep", "إبقاء الاتصال"},
                {"cancel", "إلغاء"},
                {"language", "ar"}}}});
  ASSERT_TRUE(waitPage("document.querySelector('.quitPrompt[dir=\"rtl\"]')"));
  ASSERT_TRUE(waitFor([&] { return focused() == "keep"; })) << focused();
  shot("quit-prompt-ar");
  key("Return");
  // The log still holds the first prompt's cancel, so the second answer is the second entry.
  ASSERT_TRUE(waitFor([&] { return events().size() == 2; }));
  EXPECT_EQ(events().back(), (json{{"name", "app:quit-choice"}, {"data", "keep"}}));
}

TEST_F(PageWindow, DirectUpdatePanelStopsTheTunnelThenInstallsAndQuits) {
  json downloading = {{"state", "downloading"}, {"version", "2.0.0"}, {"receivedBytes", 20000000}, {"totalBytes", 50000000}};
  json ready = {{"state", "ready"}, {"version", "2.0.0"}, {"receivedBytes", 50000000}, {"totalBytes", 50000000}};
  json installing = {{"state", "installing"}, {"version", "2.0.0"}};
  // The status must change as the test goes on: downloading at first, then ready, and installing
  // once InstallDirectUpdate has been called. The repeated downloading entry keeps that state long
  // enough for the page to be seen in it.
  start(answers(
      {{"GetConnectionState", "connected"},
       {"GetAppConfig", forcedUpdate({{"directUpdate", {{"version", "2.0.0"}, {"sizeBytes", 50000000}}}})},
       {"GetDirectUpdateStatus",
        {{"$after", "InstallDirectUpdate"}, {"then", installing}, {"else", {{"$seq", {downloading, downloading, ready}}}}}},
       {"StopTunnel", {{"status", "disconnected"}}},
       {"InstallDirectUpdate", installing}}));
  waitBoot("forcedUpdate");
  ASSERT_TRUE(waitPage("document.querySelector('.directUpdate[data-update-state=\"downloading\"]')"));
  // 20000000 of 50000000 bytes is 40%.
  EXPECT_NE(text(".directUpdate").find("Downloading… 40%"), std::string::npos) << text(".directUpdate");
  // With a direct update on offer the gate shows no primary button of its own. The child selectors
  // keep the panel's buttons, which lie deeper, out of the count.
  EXPECT_EQ(page("return document.querySelectorAll('.gate > .gateActions button.primary').length;"), 0);
  shot("direct-update-40");
  ASSERT_TRUE(waitPage("document.querySelector('.directUpdate[data-update-state=\"ready\"]')"));
  page("document.querySelector('.directUpdate button.primary').click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('.duConfirm')"));
  shot("direct-update-confirm");
  // Installing takes two presses: the first one only opened this confirmation.
  page("document.querySelector('.duConfirm button.primary').click(); return null;");
  // The page asks the shell to quit for the installer; the shell checks the
  // updater really installs and ends the run with that reason.
  EXPECT_EQ(app_->wait(), 0);
  ended_ = true;
  EXPECT_NE(app_->stderrText().find("app exit: reason=update_install site=direct_update"), std::string::npos)
      << app_->stderrText();
  // Other calls may fall in between, so just these two are kept. Comparing the full list proves
  // both the order and that each was made once; the tunnel has to be down before the installer is
  // started.
  std::vector<std::string> order;
  for (auto& n : callNames()) {
    if (n == "StopTunnel" || n == "InstallDirectUpdate") order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"StopTunnel", "InstallDirectUpdate"}));
  std::vector<json> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["name"], "app:update-install-quit");
}

TEST_F(PageWindow, ToastShowsAndGoesAway) {
  start(answers());
  waitBoot("ready");
  app_->hook({{"op", "emit"}, {"name", "tray:recent-server"}, {"data", {{"key", "free-jp"}, {"action", "unavailable"}}}});
  ASSERT_TRUE(waitPage("document.querySelector('.toast')"));
  EXPECT_EQ(text(".toastText"), "This free location is unavailable right now");
  shot("toast");
  // Without a help article the toast leaves after 2.4 seconds.
  EXPECT_TRUE(waitPage("!document.querySelector('.toast')", 6s));
}

// The account tab, its sheets, the sign-in gate, diagnostics and the
// reporting consent, with the App's record keys.
const json kGuestSession = {{"isLoggedIn", true}, {"isGuest", true}, {"userId", "e3b0c44298fc1c149afbf4c8996fb924b855aa"},
                            {"deviceId", "dev-7f3a"}, {"hasEmail", false}};
const json kSignedInSession = {{"isLoggedIn", true}, {"isGuest", false}, {"userId", "u-48213"},
                               {"userEmail", "mina@example.com"}, {"deviceId", "dev-7f3a"}, {"hasEmail", true}};

// Lays the account answers over the defaults and then the test's own over both. The session
// appears in RestoreSession as well as in GetSessionState, so a test that changes who is signed in
// must override both, and the profile with them.
json accountAnswers(const json& over = json::object()) {
  json a = answers({{"RestoreSession", kGuestSession},
                    {"GetSessionState", {{"phase", "ready"}, {"session", kGuestSession}, {"generation", 3}, {"failures", 0}}},
                    {"GetUserProfile", {{"id", kGuestSession["userId"]}, {"isGuest", true}, {"status", "active"}}},
                    {"GetTrafficState",
                     {{"isUnlimited", false}, {"trafficUsed", 734000000}, {"trafficLimit", 2000000000}, {"stateVersion", 3}}},
                    {"GetLaunchContext", {{"autostart", false}, {"windowShown", true}, {"launchAtLoginSupported", true}}}});
  for (auto& [k, v] : over.items()) a[k] = v;
  return a;
}

TEST_F(PageWindow, AccountAsAGuestThenSignedInInPersian) {
  start(accountAnswers());
  waitBoot("ready");
  page("document.querySelector('.tab[data-tab=\"account\"]').click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('.accountView .supportCard')")) << app_->stderrText();
  EXPECT_EQ(text(".accountHeading .badge2"), "Guest");
  // The long id is shortened to its first eight and last six characters.
  EXPECT_EQ(text(".supportCard .mono"), "e3b0c442...b855aa");
  // Traffic is counted in decimal units: 734000000 bytes is 734.0 MB and 2000000000 is 2.00 GB.
  // Megabytes get one decimal and gigabytes two.
  EXPECT_EQ(text(".usageValue"), "734.0 MB / 2.00 GB");
  EXPECT_EQ(attr("[data-setting-id=\"allow-lan\"]", "aria-checked"), "true");
  shot("account-guest");
  // The second half needs other answers, and those are read from a script given at launch, so the
  // first client is ended and dropped before another one is started in the same directory.
  kill(app_->pid(), SIGTERM);
  ASSERT_EQ(app_->wait(), 0) << app_->stderrText();
  app_.reset();

  start(accountAnswers({{"RestoreSession", kSignedInSession},
                        {"GetSessionState", {{"phase", "ready"}, {"session", kSignedInSession}, {"generation", 4}, {"failures", 0}}},
                        {"GetUserProfile",
                         {{"id", "u-48213"}, {"email", "mina@example.com"}, {"isGuest", false}, {"emailVerified", true},
                          {"isPremium", true}, {"premiumAccessSource", "promo"}}},
                        {"GetDesktopSettings", {{"language", "fa"}}},
                        {"GetDevices",
                         {{"devices",
                           {{{"id", "d1"}, {"name", "<b>Work laptop</b>"}, {"platform", "linux"}, {"isCurrent", true},
                             {"canRename", true}, {"canRemove", false}}}},
                          {"deviceCount", 1},
                          {"deviceLimit", 5}}}}));
  waitBoot("ready");
  page("document.querySelector('.tab[data-tab=\"account\"]').click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('.deviceRow[data-device-id=\"d1\"]')"));
  EXPECT_EQ(attr(".frame", "dir"), "rtl");
  EXPECT_EQ(text(".summaryValue"), "mina@example.com");
  // The device name contains markup on purpose. It must be shown letter by letter: if it were
  // parsed, the tags would vanish from the text and a b element would turn up in the row.
  EXPECT_EQ(text(".deviceRow strong"), "<b>Work laptop</b>");
  EXPECT_EQ(page("return document.querySelectorAll('.deviceRow b').length;"), 0);
  // One device of five, with both numbers in Persian digits.
  EXPECT_EQ(text(".deviceHeader span:last-child"), "۱/۵");
  // Lists visible elements that stick out on either side, with one pixel allowed for rounding: in
  // a window 400 wide a right edge at 401 passes and one at 402 does not. Elements of no width are
  // skipped.
  EXPECT_EQ(page("return [...document.querySelectorAll('.accountView *')].filter(e => {"
                 "  const r = e.getBoundingClientRect(); return r.width > 0 && (r.left < -1 || r.right > innerWidth + 1);"
                 "}).map(e => e.className);"),
            json::array());
  shot("account-signed-in-fa");
}

TEST_F(PageWindow, SignInGateCountsDownTheResend) {
  json state = {{"phase", "login_required"},
                {"session", {{"isLoggedIn", false}, {"isGuest", false}, {"hasEmail", false}}},
                {"generation", 5},
                {"failures", 0},
                {"loginReason", "session_expired"},
                {"lastEmail", "mina@example.com"}};
  // Asking for a session fails with login_required and the session state says the same, so boot
  // has to end at the sign-in gate. The state also supplies the reason shown and the address
  // filled in.
  start(answers({{"RestoreSession", {{"isLoggedIn", false}, {"isGuest", false}, {"hasEmail", false}}},
                 {"EnsureSession", {{"$error", {{"kind", "login_required"}, {"message", "sign in"}}}}},
                 {"GetSessionState", state},
                 {"RequestLoginCode", {{"message", "sent"}, {"resendAfter", 30}}}}));
  waitBoot("loginRequired");
  ASSERT_TRUE(waitPage("document.querySelector('.gate.signIn[data-login-reason=\"session_expired\"]')"));
  EXPECT_EQ(text(".gate.signIn .gateBody"), "Your session expired.");
  ASSERT_TRUE(waitPage("document.querySelector('.codeForm input[type=\"email\"]')?.value === 'mina@example.com'"));
  page("document.querySelector('.codeForm button[type=\"submit\"]').click(); return null;");
  // The countdown starts at the answer's resendAfter of 30 and may already have ticked once by the
  // time it is polled, so 29 is accepted too.
  ASSERT_TRUE(waitPage("/^Resend in (30|29)s$/.test(document.querySelector('.codeForm button[type=\"submit\"]')?.textContent)"));
  EXPECT_EQ(page("return document.querySelector('.codeForm button[type=\"submit\"]').disabled;"), true);
  shot("sign-in-gate-cooldown");
}

TEST_F(PageWindow, RoutingSheetInRuleModeAddsARule) {
  json prefs = {{"mode", "rules"},
                {"selectedTemplateId", "bypass-cn"},
                {"routingEnabled", true},
                {"userRules", {{{"type", "field"}, {"outboundTag", "direct"}, {"domain", {"domain:intranet.example"}}}}},
                {"applied", {{"mode", "rules"}, {"templateId", "bypass-cn"}}}};
  // The scripted answer to the save already contains the new rule whatever the page sends. The row
  // seen later therefore shows only that the answer is displayed; the log check at the end covers
  // what was sent.
  json saved = prefs;
  saved["userRules"].push_back({{"type", "field"}, {"outboundTag", "proxy"}, {"domain", {"domain:example.org"}}});
  start(accountAnswers(
      {{"GetRoutingPreferences", prefs},
       {"SaveRoutingPreferences", saved},
       {"GetRoutingTemplates",
        {{{"id", "builtin.smart-routing"}, {"name", "Smart"}},
         {{"id", "bypass-cn"}, {"name", "China Direct"}, {"displayDescription", "Chinese sites go direct"}, {"recommended", true}}}},
       {"GetGeoAssetStatus", {{"ready", true}, {"files", json::array()}}}}));
  waitBoot("ready");
  page("document.querySelector('.tab[data-tab=\"account\"]').click(); return null;");
  ASSERT_TRUE(waitPage("[...document.querySelectorAll('.settingRow')].find(r => /Routing/.test(r.textContent))"));
  // The row is found by its label, so this depends on the English interface of the default
  // answers.
  page("[...document.querySelectorAll('.settingRow')].find(r => /Routing/.test(r.textContent)).click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('.sheet .choice[data-template-id=\"bypass-cn\"]')"));
  EXPECT_EQ(text(".geoRow .secondaryLine"), "Ready");
  shot("sheet-routing-rules");
  page("document.querySelector('.addRule').click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('[data-panel=\"add-rule\"] input')"));
  // Typed through the window as a keyboard does.
  page("document.querySelector('[data-panel=\"add-rule\"] input').focus(); return null;");
  // The keys reach whichever element has the focus, which is why the input is focused first.
  for (const char* k : {"e", "x", "a", "m", "p", "l", "e", "period", "o", "r", "g"}) key(k);
  ASSERT_TRUE(waitPage("document.querySelector('[data-panel=\"add-rule\"] input').value === 'example.org'"));
  shot("sheet-routing-add-rule");
  page("document.querySelector('[data-panel=\"add-rule\"] > button.primary').click(); return null;");
  ASSERT_TRUE(waitPage("[...document.querySelectorAll('.ruleRow')].some(r => /domain:example\\.org/.test(r.textContent))"));
  // The page must turn the typed example.org into "domain:example.org" with the outbound "proxy"
  // and put it last in the list. The flag is assigned and not accumulated, so the last save in the
  // log decides.
  bool sent = false;
  for (auto& l : logged()) {
    if (l.value("call", "") == "SaveRoutingPreferences")
      sent = l["args"][0]["userRules"].back() == json{{"type", "field"}, {"outboundTag", "proxy"}, {"domain", {"domain:example.org"}}};
  }
  EXPECT_TRUE(sent);
}

TEST_F(PageWindow, DiagnosticsConsentCollectingAndSuccess) {
  // A pending request opens the dialog without any click. Its times lie far in the future so that
  // it can't run out during the test, and the accepted answer repeats the same id.
  start(accountAnswers(
      {{"GetDiagnosticsStatus",
        {{"enabled", true},
         {"request", {{"id", "req-1"}, {"status", "pending"}, {"verboseUntil", "2099-01-01T00:00:00Z"}, {"expiresAt", "2099-01-01T01:00:00Z"}}}}},
       {"RespondDiagnosticsRequest",
        {{"enabled", true},
         {"request", {{"id", "req-1"}, {"status", "accepted"}, {"verboseUntil", "2099-01-01T00:00:00Z"}, {"expiresAt", "2099-01-01T01:00:00Z"}}}}},
       {"UploadDiagnostics", {{"code", "ZX-4411-KQ"}}},
       {"TrackFeatureUse", json::object()}}));
  waitBoot("ready");
  ASSERT_TRUE(waitPage("document.querySelector('.diagnosticsDialog[data-phase=\"consent\"]')"));
  shot("diagnostics-consent");
  page("document.querySelector('.diagnosticsDialog button.primary').click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('.diagnosticsDialog[data-phase=\"collecting\"]')"));
  shot("diagnostics-collecting");
  // The primary button has another job in each phase: it gave consent before, and here it ends the
  // collecting and leads to the upload.
  page("document.querySelector('.diagnosticsDialog button.primary').click(); return null;");
  ASSERT_TRUE(waitPage("document.querySelector('.diagnosticsDialog[data-phase=\"success\"]')"));
  // The code sits in a form field, whose content is its value and not its text.
  EXPECT_EQ(page("return document.querySelector('.codeField').value;"), "ZX-4411-KQ");
  shot("diagnostics-success");
  key("Escape");
  EXPECT_TRUE(waitPage("!document.querySelector('.diagnosticsDialog')"));
}

TEST_F(PageWindow, ReportingConsentInArabic) {
  start(accountAnswers({{"GetDesktopSettings", {{"language", "ar"}}},
                        {"GetReportingPreferences",
                         {{"usage_analytics", false}, {"crash_reports", false}, {"consent_version", 0}, {"needs_consent", true}}},
                        {"AcknowledgeReportingConsent", json::object()}}));
  waitBoot("ready");
  ASSERT_TRUE(waitPage("document.querySelector('.consentDialog')"));
  EXPECT_EQ(attr(".consentDialog", "dir"), "rtl");
  // An inert tab bar can be neither clicked nor focused, so the page can't be used past the open
  // question.
  EXPECT_EQ(page("return document.querySelector('.tabBar').hasAttribute('inert');"), true);
  // Unlike the quit prompt, this dialog needs an explicit answer: Escape must leave it open.
  key("Escape");
  EXPECT_EQ(page("return !!document.querySelector('.consentDialog');"), true);
  shot("reporting-consent-ar");
  page("document.querySelector('.consentDialog button.primary').click(); return null;");
  ASSERT_TRUE(waitFor([&] { return called("AcknowledgeReportingConsent"); }));
}

}  // namespace

// The home screen in each interface language: the texts, the direction and
// the glyphs (the screenshot of each is looked at).
struct LanguageCase {
  const char* language;
  const char* dir;
  const char* homeTab;
  const char* serversTab;
};

// Adds a parameter to the fixture, so the body below can use start(), page() and the other helpers
// while running once per language.
class PageWindowLanguage : public PageWindow, public testing::WithParamInterface<LanguageCase> {};

// A bound method's identifier, as the page computes it.
uint32_t methodID(const std::string& name) {
  // This is 32-bit FNV-1a: xor in a byte, then multiply, with the unsigned product wrapping on
  // overflow. The order of the two steps and the prefix both matter, since any difference gives an
  // id that matches no method.
  uint32_t h = 2166136261u;
  for (unsigned char c : "tavro-win/internal/desktop.App." + name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

TEST_F(PageWindow, QuitRefusesQueuedCallsAndEventsNeverWaitBehindCalls) {
  const struct {
    const char* language;
    json prompt;  // the shell's question, in the interface language
  } cases[] = {
      {"en",
       {{"message", "Keep the VPN connected after quitting?"}, {"disconnect", "Disconnect and quit"},
        {"keep", "Keep connected and quit"}, {"cancel", "Cancel"}, {"language", "en"}}},
      {"ar",
       {{"message", "هل تريد إبقاء الشبكة الافتراضية متصلة بعد الخروج؟"}, {"disconnect", "قطع الاتصال والخروج"},
        {"keep", "الخروج مع إبقاء الاتصال"}, {"cancel", "إلغاء"}, {"language", "ar"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // The previous round ended its client and set this. Left true, a failure in this round would
    // make TearDown skip the proper stop of the new client.
    ended_ = false;
    // Every worker of the page's calls is held by a call that never answers (a
    // hung daemon); more calls and a marker wait behind them.
    start(answers({{"GetXrayVersion", {{"$hang", true}}}, {"GetDesktopSettings", {{"language", c.language}}}}));
    waitBoot("ready");
    const auto count = [&](const std::string& method) {
      auto n = callNames();
      return std::count(n.begin(), n.end(), method);
    };
    // Posts a call straight to the shell without waiting for the reply, so page() returns at once
    // even though the call hangs. The catch swallows the failure that comes when the client goes
    // away.
    const std::string fire = "(id) => fetch('/call', {method: 'POST', headers: {'Content-Type': 'application/json'},"
                             " body: JSON.stringify({id, args: []})}).catch(() => undefined)";
    page("const fire = " + fire + "; for (let i = 0; i < 40; i++) fire(" + std::to_string(methodID("GetXrayVersion")) +
         "); return null;");
    // Of the 40 calls 32 get through to the backend, which means that all workers are taken and 8
    // calls are queued. Going on before that count is reached could let the marker call find a
    // free worker.
    ASSERT_TRUE(waitFor([&] { return count("GetXrayVersion") == 32; })) << count("GetXrayVersion");
    // GetDebugInfo is the marker: it joins the queue behind those 8, so seeing it in the log would
    // mean that queued work was run.
    page("(" + fire + ")(" + std::to_string(methodID("GetDebugInfo")) + "); return null;");

    // The quit question shows over the held calls; its answer, a page event,
    // still reaches its listener at once.
    app_->hook({{"op", "emit"}, {"name", "app:quit-confirm"}, {"data", c.prompt}});
    ASSERT_TRUE(waitPage("document.querySelector('.quitPrompt [data-choice=\"cancel\"]')"));
    EXPECT_EQ(attr(".quitPrompt", "dir"), std::string(c.language) == "ar" ? "rtl" : "ltr");
    shot(std::string("quit-held-calls-prompt-") + c.language);
    page("document.querySelector('.quitPrompt [data-choice=\"cancel\"]').click(); return null;");
    // The held calls never end, so an event that needed one of their workers would not arrive at
    // all; the short limit keeps that failure quick.
    ASSERT_TRUE(waitFor([&] { return !events().empty(); }, 5s)) << "the event waited behind the held calls";
    EXPECT_EQ(events().back(), (json{{"name", "app:quit-choice"}, {"data", "cancel"}}));
    ASSERT_TRUE(waitPage("!document.querySelector('.quitPrompt')"));
    shot(std::string("quit-held-calls-after-cancel-") + c.language);

    // The quit ends the process within seconds; nothing queued reaches the backend.
    const auto quitAt = std::chrono::steady_clock::now();
    app_->hook({{"op", "quit"}});
    // The wait allows more than the 5 seconds asserted next, so a slow but working quit fails on
    // its time while its exit status is still checked.
    EXPECT_EQ(app_->wait(10s), 0) << app_->stderrText();
    ended_ = true;
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 5s);
    // The process has ended, so the log is final and a single look is enough. The hanging calls
    // must still number 32: none of the 8 queued ones was started during the quit.
    EXPECT_EQ(count("GetDebugInfo"), 0) << "a call queued before the quit ran after it";
    EXPECT_EQ(count("GetXrayVersion"), 32);
    app_.reset();
    // The next language starts with an empty log. Otherwise the old 32 calls and the old cancel
    // would satisfy its waits before anything had happened.
    fs::remove(dir_ / "calls.jsonl");
  }
}

TEST_F(PageWindow, NamesOfTheOtherDirectionKeepTheirOrder) {
  // Each name mixes in what could upset its order: the Arabic one has a digit and a Latin code,
  // the English one has digits and brackets.
  const json mixed = {
      {"sections",
       {{{"title", "VIP"},
         {"servers",
          {{{"id", "ae-1"}, {"name", "خادم دبي 2 Dubai-DXB"}, {"countryCode", "AE"}, {"city", "دبي"}},
           {{"id", "de-1"}, {"name", "Frankfurt Premium Backbone Node 12 (Equinix FR5)"}, {"countryCode", "DE"},
            {"city", "Frankfurt"}}}}}}},
      {"quickConnect", {{"nodeId", "de-1"}}}};
  const struct {
    const char* language;
    const char* node;       // the row whose name runs against the interface's direction
    const char* direction;  // the direction that name is laid out in
  } cases[] = {{"en", "ae-1", "rtl"}, {"ar", "de-1", "ltr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    start(answers({{"GetDesktopSettings", {{"language", c.language}}}, {"LoadServersFrom", mixed}}));
    waitBoot("ready");
    page("document.querySelector('.tab[data-tab=\"servers\"]').click(); return null;");
    const std::string row = std::string(".serverRow[data-node-id=\"") + c.node + "\"] .rowName";
    ASSERT_TRUE(waitPage("document.querySelector('" + row + "')"));
    // The direction has to follow the name and not the interface, and "isolate" keeps the name and
    // the text around it from reordering each other.
    EXPECT_EQ(page("const el = document.querySelector('" + row + "'); const st = getComputedStyle(el);"
                   "return [st.direction, st.unicodeBidi];"),
              json::array({c.direction, "isolate"}));
    shot(std::string("servers-mixed-") + c.language);
    // Ends this client so that the next round can start one with the other language. After the
    // last round app_ is empty, so TearDown has nothing left to stop.
    kill(app_->pid(), SIGTERM);
    EXPECT_EQ(app_->wait(), 0) << app_->stderrText();
    app_.reset();
  }
}

TEST_P(PageWindowLanguage, HomeIsInTheLanguage) {
  const LanguageCase& c = GetParam();
  start(answers({{"GetDesktopSettings", {{"language", c.language}}}}));
  waitBoot("ready");
  ASSERT_TRUE(waitPage("document.querySelector('.tabView[data-view=\"home\"] .powerControl')"));
  EXPECT_EQ(attr(".frame", "lang"), c.language);
  EXPECT_EQ(attr(".frame", "dir"), c.dir);
  EXPECT_EQ(text(".tab[data-tab=\"home\"]"), c.homeTab);
  // The tab labels are the page's own texts, so they show that the language was really applied and
  // not just written to the lang attribute.
  EXPECT_EQ(text(".tab[data-tab=\"servers\"]"), c.serversTab);
  // Nothing of the screen runs past the window's width.
  EXPECT_EQ(page("return [...document.querySelectorAll('.frame *')].filter(e => {"
                 "  const r = e.getBoundingClientRect(); return r.width > 0 && (r.left < -1 || r.right > innerWidth + 1);"
                 "}).map(e => e.className);"),
            json::array());
  // Fonts and layout differ by language, so the picture is taken only after the width check has
  // looked at the whole frame, not just one view.
  settle();
  shot(std::string("home-") + c.language);
}

// A new language needs one row here, with its direction and the exact labels of its home and
// servers tabs.
INSTANTIATE_TEST_SUITE_P(Languages, PageWindowLanguage,
                         testing::Values(LanguageCase{"en", "ltr", "Home", "Servers"},
                                         LanguageCase{"zh-Hans", "ltr", "首页", "服务器"},
                                         LanguageCase{"ar", "rtl", "الرئيسية", "الخوادم"},
                                         LanguageCase{"fa", "rtl", "خانه", "سرورها"},
                                         LanguageCase{"tr", "ltr", "Ana sayfa", "Sunucular"}),
                         [](const testing::TestParamInfo<LanguageCase>& i) {
                           std::string n = i.param.language;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so zh-Hans becomes zh_Hans.
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });
