// Every screen and sheet of the page in the client's real window (WebKitGTK
// under Xvfb), in each interface language: home, servers, the account tab and
// its settings sheets, routing, diagnostics, feedback, the promo code,
// referral, messages and devices sheets, the plans sheet with a purchase that
// ends in the payment-recovery panel, the debug-log sheet, a guest's sign-in
// sheet before and after a code is sent, and the dedicated node's sheets. The
// page is answered by the scripted backend. On every stop the whole page is
// walked for text that runs past its box or past the 416-pixel window, and
// a screenshot is kept under <build>/artifacts/sheets/<language>/.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/client_instance.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavro::shell::test;

// Both RestoreSession and GetSessionState return this object, so the two session calls agree, and
// the profiles take their e-mail from it. The address is long on purpose of the walk: it has to
// fit the account tab without running past its box.
const json kSignedIn = {{"isLoggedIn", true}, {"isGuest", false}, {"userId", "u-48213"},
                        {"userEmail", "mina.karimi-long-address@example.com"}, {"deviceId", "dev-7f3a"}, {"hasEmail", true}};

// A one-time price in yuan. The amount counts hundredths: 8290 is what the plans sheet has to show
// as ¥82.90.
json cny(const char* variant, int amount) {
  return {{"variant", variant}, {"unitAmount", amount}, {"currency", "CNY"}, {"interval", "one_time"},
          {"intervalCount", 1}, {"recurring", false}};
}
// A price that renews monthly, in dollars. The variant name ties an option to its plan's
// checkoutVariants and to the pay button the test clicks, so the spelling has to match in all
// three places.
json card(const char* variant, int amount) {
  return {{"variant", variant}, {"unitAmount", amount}, {"currency", "USD"}, {"interval", "month"},
          {"intervalCount", 1}, {"recurring", true}};
}

// Three plans, the number of cards the test waits for. The monthly plan carries markup in its
// plain name and a separate Chinese name, so one entry covers both the fallback and the translated
// case. The quarter plan leaves out nameI18n and description, which the page has to cope with.
const json kPlans = json::array({
    {{"id", "vip-month"}, {"name", "VIP <b>Monthly</b>"}, {"nameI18n", {{"zh-Hans", "月度 VIP"}}}, {"description", ""},
     {"durationDays", 30}, {"deviceLimit", 5}, {"popular", false},
     {"checkoutVariants", {"alipay_30_day", "card_subscription_monthly"}},
     {"checkoutOptions", {card("card_subscription_monthly", 1200), cny("alipay_30_day", 3000)}}},
    {{"id", "vip-year"}, {"name", "VIP Annual"}, {"nameI18n", {{"zh-Hans", "年度 VIP"}}}, {"description", ""},
     {"durationDays", 365}, {"deviceLimit", 5}, {"popular", true}, {"checkoutVariants", {"alipay_365_day"}},
     {"checkoutOptions", {cny("alipay_365_day", 24000)}}},
    {{"id", "vip-quarter"}, {"name", "VIP Quarter"}, {"durationDays", 90}, {"deviceLimit", 5}, {"popular", false},
     {"checkoutVariants", {"alipay_90_day"}}, {"checkoutOptions", {cny("alipay_90_day", 8290)}}},
});

// The first server has a name far longer than its short name, to strain the row's width. The
// second has no tier. The test waits for the row of jp-1, so that id has to stay.
const json kServers = {
    {"sections",
     {{{"key", "vip"},
       {"title", "VIP"},
       {"hasUnlocked", true},
       {"servers",
        {{{"id", "jp-1"}, {"name", "Tokyo Premium Backbone Node 12 (Equinix TY8)"}, {"shortName", "Tokyo"},
          {"countryCode", "JP"}, {"tier", "pro"}},
         {{"id", "sg-1"}, {"name", "Singapore"}, {"shortName", "Singapore"}, {"countryCode", "SG"}}}}}}},
    {"quickConnect", {{"nodeId", "jp-1"}}},
    {"autoSelectAvailable", true}};

// Works on a copy, so the shared kServers keeps its single section for the accounts that have no
// dedicated node.
json withDedicated(const json& list) {
  json l = list;
  // The explicit json around the braces makes the section one object. Bare braces would pick the
  // insert overload that takes a list and would add the four pairs as separate elements. The new
  // section goes in front of the VIP one, and its server id ded-1 is the serverId that node()
  // reports.
  l["sections"].insert(l["sections"].begin(),
                       json{{"key", "dedicated_nodes"},
                            {"title", "Dedicated"},
                            {"hasUnlocked", true},
                            {"servers",
                             {{{"id", "ded-1"}, {"name", "My Tokyo"}, {"countryCode", "JP"}, {"sectionKey", "dedicated_nodes"},
                               {"category", "dedicated"}, {"shared", false}, {"access", json::object()}}}}});
  return l;
}

// The first message is unread and has tags in both title and body; the test opens it and expects
// the tags as plain characters. GetNotification returns element 0 whatever id is asked for, so m1
// has to stay first. The second message is dated by createdAt in place of publishedAt.
const json kMessages = json::array({
    {{"id", "m1"}, {"title", "Welcome <img src=x onerror=alert(1)>"},
     {"body", "<b>Bold?</b> <a href=\"https://evil.example\">link</a> and a long line that has to wrap inside the window"},
     {"isRead", false}, {"publishedAt", "2026-12-01T10:00:00Z"}, {"actionUrl", "https://zelmar.app/status"},
     {"ctaDeeplink", "zelmar://paywall?trigger=winback_d7"}, {"ctaLabel", " See plans "}},
    {{"id", "m2"}, {"title", "Maintenance"}, {"body", "Tokyo nodes restart tonight."}, {"isRead", true},
     {"createdAt", "2026-11-20T10:00:00Z"}},
});

// The device in use may be renamed but not removed, the reverse of d2 in the device list. That is
// why the test renames d1 and removes d2.
const json kDevice1 = {{"id", "d1"}, {"name", "Work laptop"}, {"platform", "linux"}, {"deviceModel", "ThinkPad X1 Carbon Gen 11"},
                       {"osVersion", "Debian GNU/Linux 12 (bookworm)"}, {"isCurrent", true}, {"status", "active"},
                       {"canRename", true}, {"canRemove", false}};

// A dedicated node in the given status. Only "ready" gives the step "done"; another status, such
// as "creating", gives "deploying". The quota is 500 GiB (500 × 1073741824 bytes) with 3 GiB used,
// and the expiry lies far ahead so that the node does not lapse as the calendar moves on.
json node(const char* status) {
  const bool ready = std::string(status) == "ready";
  return {{"id", "n1"}, {"status", status}, {"progressStep", ready ? "done" : "deploying"},
          {"regionId", "jp"}, {"protocol", ""}, {"serverId", "ded-1"}, {"ipChangesRemaining", 2},
          {"trafficQuotaBytes", 536870912000LL}, {"trafficUsedBytes", 3221225472LL}, {"trafficExhausted", false},
          {"expiresAt", "2099-03-01T00:00:00Z"}};
}

// A signed-in account on the free plan that may buy, with every sheet's data.
json buyerAnswers(const std::string& language) {
  // GetUserProfile and RefreshEntitlements both return this profile, so a refresh cannot change
  // what the account may do. kSignedIn is const, and reading a key it lacks would be undefined, so
  // userEmail has to stay in it.
  json profile = {{"id", "u-48213"}, {"email", kSignedIn["userEmail"]}, {"isGuest", false}, {"emailVerified", true},
                  {"status", "active"}, {"isPremium", false}};
  // The reply to a rename: the first device under the name the test types, without the surrounding
  // spaces. It is fixed, so it fits a rename of d1 to that name and no other.
  json renamed = kDevice1;
  renamed["name"] = "Home laptop";
  // Answers keyed by the name of the call. The language reaches the page through
  // GetDesktopSettings alone. The checkout entries depend on each other: before
  // StartDirectCheckout the status is idle and there is no deep link; after it the status is
  // pending and a cancelled return is waiting. The plan, variant, key-2 and attempt number 9 have
  // to agree between these entries for the return to belong to the purchase.
  return {
      {"GetAppInfo", {{"name", "Zelmar VPN"}, {"version", "2.3.4"}, {"storageScope", "zelmar.release"}}},
      {"GetReportingPreferences",
       {{"usage_analytics", true}, {"crash_reports", false}, {"consent_version", 1}, {"needs_consent", false}}},
      {"RestoreSession", kSignedIn},
      {"GetSessionState", {{"phase", "ready"}, {"session", kSignedIn}, {"generation", 3}, {"failures", 0}}},
      {"CheckOrphanTunnel", {{"state", "none"}}},
      {"GetAppConfig",
       {{"channel", "release"},
        {"flags",
         {{"stripeDirectAppCheckoutEnabled", true}, {"stripeCustomerPortalEnabled", true}, {"referralEnabled", true},
          {"dedicatedNodesEnabled", true}}}}},
      {"GetConnectionState", "disconnected"},
      {"GetRoutingPreferences",
       {{"mode", "rules"},
        {"selectedTemplateId", "bypass-cn"},
        {"routingEnabled", true},
        {"userRules", {{{"type", "field"}, {"outboundTag", "direct"}, {"domain", {"domain:intranet.corporate-example.org"}}}}},
        {"applied", {{"mode", "rules"}, {"templateId", "bypass-cn"}}}}},
      {"GetRoutingTemplates",
       {{{"id", "builtin.smart-routing"}, {"name", "Smart"}},
        {{"id", "bypass-cn"}, {"name", "China Direct"}, {"displayDescription", "Chinese sites go direct"}, {"recommended", true}}}},
      {"GetGeoAssetStatus", {{"ready", true}, {"files", json::array()}}},
      {"GetDesktopSettings", {{"language", language}}},
      {"GetTrafficState",
       {{"isUnlimited", false}, {"trafficUsed", 734000000}, {"trafficLimit", 2000000000}, {"stateVersion", 3}}},
      {"GetUserProfile", profile},
      {"RefreshEntitlements", profile},
      {"GetCachedServers", kServers},
      {"LoadServersFrom", kServers},
      {"GetConnectionMode", {{"mode", "auto"}, {"nodeId", ""}}},
      {"GetLaunchContext", {{"autostart", false}, {"windowShown", true}, {"launchAtLoginSupported", true}}},
      {"GetRecoveryStatus", {{"recovering", false}}},
      {"GetConnectProgress", {{"phase", "idle"}}},
      {"GetNetworkStatus", {{"available", true}}},
      {"GetTrafficStats", {{"bytesSent", 0}, {"bytesRecv", 0}}},
      {"TakeGuestIdentityNotice", false},
      {"GetDiagnosticsStatus", {{"enabled", true}}},
      {"GetDebugInfo",
       {{"logFileCount", 3}, {"logTotalSizeBytes", 1234567}, {"logDirectory", "/home/mina/.local/share/zelmar-vpn/logs"},
        {"connectionState", "disconnected"}, {"killSwitchState", "off"}, {"xrayVersion", "1.8.24"},
        {"apiBaseUrl", "https://api.zelmar-example.net/api/v1/"}, {"channel", "release"},
        {"capabilities", {"tun", "socks5", "kill_switch"}}, {"tokenProtection", "secret_service"},
        {"dataDir", "/home/mina/.local/share/zelmar-vpn"},
        {"sessionPath", "/home/mina/.local/share/zelmar-vpn/session.json"},
        {"routingPath", "/home/mina/.local/share/zelmar-vpn/routing-preferences.json"},
        {"settingsPath", "/home/mina/.local/share/zelmar-vpn/desktop-settings.json"},
        {"pendingDisconnectCount", 2},
        {"disconnectQueuePath", "/home/mina/.local/share/zelmar-vpn/pending-disconnect-reports.json"}}},
      {"TrackFeatureUse", json::object()},
      // The plans, and a purchase opened in the browser and then cancelled there.
      {"GetSubscriptionPlans", kPlans},
      {"StartDirectCheckout",
       {{"url", "https://checkout.stripe.com/c/pay/cs_2"}, {"idempotencyKey", "key-2"},
        {"variant", "card_subscription_monthly"}, {"planId", "vip-month"}}},
      {"GetCheckoutStatus",
       {{"$after", "StartDirectCheckout"},
        {"then",
         {{"state", "pending"}, {"planId", "vip-month"}, {"variant", "card_subscription_monthly"},
          {"idempotencyKey", "key-2"}, {"attempts", 0}, {"checkoutAttempt", 9}, {"startedAt", "2020-01-01T00:00:00Z"}}},
        {"else", {{"state", "idle"}, {"attempts", 0}}}}},
      {"TakeDeepLinks",
       {{"$after", "StartDirectCheckout"},
        {"then", json::array({{{"kind", "checkout_return"}, {"result", "cancel"}, {"checkoutAttempt", 9}}})},
        {"else", json::array()}}},
      // The account's other sheets.
      {"RedeemCode", {{"$error", {{"kind", "rate_limited"}, {"message", "slow down"}}}}},
      {"GetReferralStatus",
       {{"referralCode", "MINA<42>"}, {"referralLink", "https://zelmar.app/r/MINA42-a-rather-long-invitation-link"},
        {"completedReferralCount", 2}, {"pendingReferralCount", 1}, {"canBindReferral", true}, {"hasBoundReferral", false},
        {"milestones",
         {{{"count", 3}, {"rewardDays", 7}, {"status", "locked"}, {"claimable", true}},
          {{"count", 1}, {"rewardDays", 3}, {"status", "claimed"}, {"claimable", false}}}},
        {"totalEarnedDays", 3}}},
      {"GetNotifications", {{"messages", kMessages}, {"nextCursor", "page-2"}, {"unreadCount", 1}}},
      {"GetNotification", kMessages[0]},
      {"MarkNotificationRead", {{"message", "ok"}, {"unreadCount", 0}}},
      // A connect refused for the device limit opens the devices sheet.
      {"ConnectAuto",
       {{"$error", {{"kind", "device_limit_exceeded"}, {"message", "device limit"}, {"deviceLimit", 2}, {"activeCount", 2}}}}},
      {"GetDevices",
       {{"devices",
         {kDevice1,
          {{"id", "d2"}, {"name", "<i>Old phone</i>"}, {"platform", "android"}, {"status", "active"}, {"canRename", false},
           {"canRemove", true}}}},
        {"deviceCount", 2},
        {"deviceLimit", 2}}},
      {"RenameDevice", renamed},
      {"RemoveDevice", {{"message", "ok"}}},
      // Without premium the dedicated card introduces the offer.
      {"GetDedicatedNodes", {{"enabled", true}, {"promoUntil", "2099-01-01T00:00:00Z"}, {"nodes", json::array()}}},
  };
}

// A premium account that creates a dedicated node which turns ready.
json premiumAnswers(const std::string& language) {
  // Takes the buyer's answers and replaces single entries. An assignment swaps the whole answer
  // and merges nothing, so entries not named here stay as the buyer has them. Among these is
  // GetDedicatedNodes with its empty list, which leaves the account free to create a node.
  json a = buyerAnswers(language);
  json profile = {{"id", "u-48213"}, {"email", kSignedIn["userEmail"]}, {"isGuest", false}, {"emailVerified", true},
                  {"isPremium", true}, {"premiumAccessSource", "paid"}};
  // Both profile calls are replaced together; with one left over, a refresh would turn the account
  // back to the free plan.
  a["GetUserProfile"] = profile;
  a["RefreshEntitlements"] = profile;
  // One region can be chosen and one cannot: the test expects the button of de to be disabled and
  // goes on with jp. The quota and the number of address changes are those node() reports.
  a["GetDedicatedRegions"] = {
      {"regions",
       {{{"regionId", "jp"}, {"name", "Tokyo <Japan>"}, {"countryCode", "JP"}, {"recommended", true}, {"available", true},
         {"estimatedReadySeconds", 240}},
        {{"regionId", "de"}, {"name", "Frankfurt am Main"}, {"countryCode", "DE"}, {"recommended", false},
         {"available", false}, {"estimatedReadySeconds", 0}}}},
      {"protocols", {"vless", "wireguard"}},
      {"maxPerUser", 1},
      {"ipChangeLimit", 2},
      {"trafficQuotaBytes", 536870912000LL}};
  a["CreateDedicatedNode"] = node("creating");
  // The first query still finds the node being created, and a later one finds it ready. Without
  // the first step the progress sheet could be finished before its picture is taken.
  a["GetDedicatedNode"] = {{"$seq", {node("creating"), node("ready")}}};
  // The loaded and the cached list both hold ded-1 from the start, so it makes no difference which
  // of them the page shows first.
  a["LoadServersFrom"] = withDedicated(kServers);
  a["GetCachedServers"] = withDedicated(kServers);
  return a;
}

// A guest on the free plan, who may bind an e-mail.
json guestAnswers(const std::string& language) {
  json a = buyerAnswers(language);
  // The guest has no userEmail and hasEmail is false, which goes with the card that offers to bind
  // an address.
  const json guest = {{"isLoggedIn", true}, {"isGuest", true}, {"userId", "guest-7f3a"}, {"deviceId", "dev-7f3a"},
                      {"hasEmail", false}};
  a["RestoreSession"] = guest;
  // The session state has to name the same guest as RestoreSession; the buyer's entry would
  // otherwise stay and contradict it.
  a["GetSessionState"] = {{"phase", "ready"}, {"session", guest}, {"generation", 2}, {"failures", 0}};
  const json profile = {{"id", "guest-7f3a"}, {"isGuest", true}, {"status", "active"}, {"isPremium", false}};
  a["GetUserProfile"] = profile;
  a["RefreshEntitlements"] = profile;
  // The wait of 60 seconds keeps the resend button in its countdown while the test looks for it
  // under login.resendIn.
  a["RequestLoginCode"] = {{"message", "code sent"}, {"resendAfter", 60}, {"deliveryTarget", "m***@example.com"}};
  return a;
}

// Holds one client at a time and one idle daemon that outlives the clients. A test calls start()
// with an account's answers, drives the page through the helpers and may call start() again for
// another account. The helpers that use ASSERT return only from themselves, so a caller that must
// not go on checks HasFatalFailure().
class Sheets : public testing::TestWithParam<const char*> {
 protected:
  // mkdtemp writes the final name into its argument, hence the writable array. A failed ASSERT
  // here skips the test body, but TearDown still runs and has to cope with members that were never
  // set.
  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-sheets-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    daemon_ = StartIdleDaemon(dir_);
    ASSERT_TRUE(daemon_);
    language_ = GetParam();
    // TAVRO_BIN_DIR has to be set for the run, as its value goes straight into a path. The
    // pictures lie outside dir_ and so survive TearDown, and the folder per language keeps the
    // runs from overwriting one another.
    shots_ = fs::path(std::getenv("TAVRO_BIN_DIR")) / "artifacts" / "sheets" / language_;
    fs::create_directories(shots_);
  }
  // The client ends before the daemon it was started beside. stop() comes ahead of the
  // HasFailure() check, so a bad exit code also keeps the directory with its scripts and call
  // logs. The check also covers a failed mkdtemp, where dir_ is still empty.
  void TearDown() override {
    stop();
    daemon_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs a new client on the given answers and returns once its home tab can be used. The counter
  // gives each start its own files: the first writes script-1.json and calls-1.jsonl, the third
  // script-3.json and calls-3.jsonl. callArgs() therefore sees the calls of the current client
  // alone. The directory itself is shared by all starts of a test.
  void start(const json& answers) {
    stop();
    ++runs_;
    const fs::path file = dir_ / ("script-" + std::to_string(runs_) + ".json");
    log_ = dir_ / ("calls-" + std::to_string(runs_) + ".jsonl");
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before the client starts.
    std::ofstream(file) << json{{"answers", answers}, {"log", log_.string()}}.dump();
    app_ = std::make_unique<Instance>(dir_, std::vector<std::string>{}, true,
                                      std::vector<std::string>{"ZELMAR_SHELL_TEST_SCRIPT=" + file.string()});
    // While the page cannot be reached page() gives null, which counts as not yet. The protocol
    // check keeps a blank first document, which may be complete too, from passing for the
    // interface.
    ASSERT_TRUE(waitFor([&] {
      return page("return location.protocol === 'zelmar-ui:' && document.readyState === 'complete';") == true;
    }, 60s))
        << app_->stderrText();
    ASSERT_TRUE(waitFor([&] { return app_->window().value("mapped", false); }));
    ASSERT_TRUE(until("document.querySelector('.frame[data-boot-state=\"ready\"] .tabView[data-view=\"home\"] .powerControl')"))
        << page("return document.body.innerText;");
    // Proves that the scripted language took effect; otherwise the pictures of another language
    // could land in this folder unnoticed.
    ASSERT_EQ(page("return document.querySelector('.frame').getAttribute('lang');"), language_);
  }
  // Ends the client as a session would, with SIGTERM, and expects exit code 0 within 30 seconds.
  // Without a client it does nothing, which the first start() and a failed SetUp rely on. The
  // check is an EXPECT so that app_ is released even after a bad exit.
  void stop() {
    if (!app_) return;
    kill(app_->pid(), SIGTERM);
    EXPECT_EQ(app_->wait(30s), 0) << app_->stderrText();
    app_.reset();
  }

  // The value of an async function body in the page; null when it fails.
  json page(const std::string& js) const {
    auto r = app_->hook({{"op", "eval"}, {"js", js}});
    // A script that throws and one that returns null look the same here. Scripts run for their
    // effect return null and their result is ignored, so a failure shows up only at the next wait
    // or check.
    return r && (*r)["ok"] == true ? (*r)["value"] : json(nullptr);
  }
  // The double negation turns an element into true, since the comparison needs a boolean and not a
  // page object. A condition that throws counts as not yet met and is tried again until the limit.
  bool until(const std::string& condition, std::chrono::milliseconds limit = 30s) const {
    return waitFor([&] { return page("return !!(" + condition + ");") == true; }, limit);
  }
  std::string body() const {
    json t = page("return document.body.innerText;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // Clicks what the selector finds once it is there and enabled.
  void click(const std::string& selector) {
    // Dumping the selector as JSON gives a quoted script string with its inner quotes escaped, so
    // selectors such as .tab[data-tab="home"] can be passed as they are.
    const std::string el = "document.querySelector(" + json(selector).dump() + ")";
    // An element without a disabled property counts as enabled, so rows and cards can be clicked
    // like buttons.
    ASSERT_TRUE(until(el + " && !" + el + ".disabled")) << selector << " is not there; the page shows:\n" << body();
    page(el + ".click(); return null;");
  }
  // Replaces the whole value. Setting it from script raises no event, so the input event is sent
  // by hand, and it bubbles to reach listeners further up. There is no wait here: the field has to
  // be on the page already, or nothing is typed and nothing is reported.
  void type(const std::string& selector, const std::string& value) {
    page("const i = document.querySelector(" + json(selector).dump() + "); i.value = " + json(value).dump() +
         "; i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  }
  // The row of the account tab with this icon.
  void clickRow(const std::string& icon) { click(".settingRow:has(.icon-" + icon + ")"); }
  // Waits until no sheet or dialog is left, so the next step's selectors cannot match the one
  // being closed.
  void closeSheet() {
    click(".overlay .sheetClose, .dialog .sheetClose");
    ASSERT_TRUE(until("!document.querySelector('.sheet, .dialog')")) << body();
  }
  void tab(const std::string& name) {
    click(".tab[data-tab=\"" + name + "\"]");
    ASSERT_TRUE(until("document.querySelector('.tabView[data-view=\"" + name + "\"]')"));
  }
  // Reads textContent, which keeps the characters as stored, where innerText depends on styling. A
  // missing element gives a text that names the selector, so a failed comparison explains itself.
  std::string text(const std::string& selector) const {
    json t = page("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : "<none: " + selector + ">";
  }
  // Returns the argument lists of one method in the order logged. The client may be writing while
  // this reads: parsing without exceptions turns a half-written last line into a non-object, which
  // is skipped and picked up by a later read.
  std::vector<json> callArgs(const std::string& method) const {
    std::vector<json> out;
    std::istringstream in(readFile(log_));
    for (std::string line; std::getline(in, line);) {
      json l = json::parse(line, nullptr, false);
      if (l.is_object() && l.value("call", "") == method) out.push_back(l["args"]);
    }
    return out;
  }

  // Once finite animations have ended and two frames are painted: nothing
  // runs past its box or the window; the window's pixels are kept.
  void visit(const std::string& name) {
    // Endless animations are left out because their finished promise never settles and the wait
    // would hang. A cancelled animation rejects its promise, and the catch keeps that from failing
    // the whole script. The nested frame request is needed because the first callback runs before
    // its frame is painted.
    page("await Promise.all(document.getAnimations()"
         "  .filter(a => a.effect?.getTiming().iterations !== Infinity).map(a => a.finished.catch(() => undefined)));"
         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    // An empty array means nothing overflowed. If the walk itself fails, page() gives null, which
    // is not an empty array, so that fails the check as well.
    EXPECT_EQ(page(kOverflowWalk), json::array()) << name << " in " << language_;
    auto r = app_->hook({{"op", "screenshot"}, {"path", (shots_ / (name + ".png")).string()}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << name;
  }

  fs::path dir_, shots_, log_;
  std::string language_;
  int runs_ = 0;
  std::unique_ptr<Peer> daemon_;
  std::unique_ptr<Instance> app_;
};

// One long walk over three clients: the free buyer, a guest and a premium account. The order
// matters within a client, since each sheet is closed before the next opens and the scripted
// checkout answers change once a purchase has been started.
TEST_P(Sheets, EveryScreenAndSheetFitsTheWindow) {
  const bool rtl = language_ == "ar" || language_ == "fa";
  start(buyerAnswers(language_));
  if (HasFatalFailure()) return;
  EXPECT_EQ(page("return document.querySelector('.frame').getAttribute('dir');"), rtl ? "rtl" : "ltr");
  visit("home");

  tab("servers");
  // The intro kind of the dedicated card follows from an account without premium and an empty node
  // list.
  ASSERT_TRUE(until("document.querySelector('.serverRow[data-node-id=\"jp-1\"]') && "
                    "document.querySelector('.dedicatedCard[data-kind=\"intro\"]')"))
      << body();
  visit("servers");
  click(".dedicatedCard .linkButton");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"dedicatedIntro\"]')"));
  visit("dedicated-intro");
  closeSheet();

  tab("account");
  ASSERT_TRUE(until("document.querySelector('.accountView .membershipCard')"));
  visit("account");
  // The distance is larger than the tab, and the browser stops at its end. The tab is scrolled
  // back afterwards so that the sheets open over its top.
  page("document.querySelector('.tabView').scrollTo(0, 100000); return null;");
  visit("account-end");
  page("document.querySelector('.tabView').scrollTo(0, 0); return null;");

  // The settings sheets, diagnostics, feedback and the promo code.
  const struct {
    // The icon finds the row, the name labels the picture and the failure trace, and the ready
    // selector tells when the sheet has its content.
    const char* icon;
    const char* name;
    const char* ready;
  } sheets[] = {
      {"dns", "settings-dns", "[data-sheet] .choice"},
      {"protocol", "settings-protocol", "[data-sheet]"},
      {"globe", "settings-language", "[data-sheet]"},
      {"route", "routing", ".sheet .choice[data-template-id]"},
      {"chat", "feedback", ".sheet, .dialog"},
      {"pulse", "diagnostics", ".diagnosticsDialog"},
      {"gift", "promo", "[data-sheet=\"redeem\"] input"},
  };
  for (const auto& s : sheets) {
    SCOPED_TRACE(s.name);
    clickRow(s.icon);
    ASSERT_TRUE(until(std::string("document.querySelector('") + s.ready + "')")) << body();
    visit(s.name);
    // The rule panel opens inside the routing sheet, so the single closeSheet() at the end of the
    // loop closes both.
    if (std::string(s.icon) == "route") {
      click(".addRule");
      ASSERT_TRUE(until("document.querySelector('[data-panel=\"add-rule\"] input')"));
      visit("routing-add-rule");
    }
    if (std::string(s.icon) == "gift") {
      // A rate-limited redeem waits out its cooldown, saying for how long.
      type("[data-sheet=\"redeem\"] input", "ZEL-2027");
      click("[data-sheet=\"redeem\"] button[type=\"submit\"]");
      // The rate_limited answer to RedeemCode has to leave both signs: a submit button that is
      // blocked and a line of text beside it.
      ASSERT_TRUE(until("document.querySelector('[data-sheet=\"redeem\"] button[type=\"submit\"]').disabled && "
                        "document.querySelector('[data-sheet=\"redeem\"] .messageLine')?.textContent"));
      visit("promo-cooldown");
    }
    closeSheet();
  }

  clickRow("users");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"referral\"] [data-copy=\"code\"]')"));
  EXPECT_EQ(text("[data-copy=\"code\"] .mono"), "MINA<42>");
  visit("referral");
  closeSheet();

  // Messages: a body that looks like markup is shown as its text.
  clickRow("bell");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"notifications\"] [data-message-id=\"m1\"]')"));
  // Had the body been parsed as markup, its textContent would begin "Bold? link" with the tags
  // gone, so finding them shows that it was inserted as text. The count of elements that follows
  // checks the same from the other side.
  EXPECT_NE(text("[data-message-id=\"m1\"] .messageBody").find("<b>Bold?</b> <a href=\"https://evil.example\">link</a>"),
            std::string::npos);
  EXPECT_EQ(page("return document.querySelectorAll('[data-sheet=\"notifications\"] b, [data-sheet=\"notifications\"] a,"
                 " [data-sheet=\"notifications\"] img').length;"),
            0);
  visit("messages");
  click("[data-message-id=\"m1\"]");
  ASSERT_TRUE(until("document.querySelector('.messageDetail .messageTitle')"));
  EXPECT_EQ(text(".messageDetail .messageTitle"), "Welcome <img src=x onerror=alert(1)>");
  EXPECT_EQ(page("return document.querySelectorAll('.messageDetail img, .messageDetail b').length;"), 0);
  // The click returns before the call reaches the log, hence the polling.
  ASSERT_TRUE(waitFor([&] { return !callArgs("MarkNotificationRead").empty(); }));
  visit("messages-detail");
  closeSheet();

  // The plans: yuan prices in Chinese; a purchase opened and then cancelled
  // in the browser ends in the payment-recovery panel.
  click(".membershipCard .cardActions .primary");
  ASSERT_TRUE(until("document.querySelectorAll('[data-sheet=\"plans\"] .planCard').length === 3")) << body();
  // In Chinese the name comes from nameI18n; the other four languages fall back to the plain name,
  // with its tags shown as characters.
  EXPECT_EQ(text("[data-plan-id=\"vip-month\"] .planName"), language_ == "zh-Hans" ? "月度 VIP" : "VIP <b>Monthly</b>");
  if (language_ == "zh-Hans") {
    EXPECT_NE(text("[data-plan-id=\"vip-quarter\"] .planPrice").find("¥82.90"), std::string::npos)
        << text("[data-plan-id=\"vip-quarter\"] .planPrice");
  }
  visit("plans");
  click("[data-plan-id=\"vip-month\"]");
  click(".payButton[data-variant=\"card_subscription_monthly\"]");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"plans\"] [data-action=\"check\"]') && "
                    "document.querySelector('[data-sheet=\"plans\"] .messageLine')"))
      << body();
  // One inner list is one call, holding the plan and then the variant; a second checkout from the
  // same click would fail this.
  EXPECT_EQ(callArgs("StartDirectCheckout"), (std::vector<json>{{"vip-month", "card_subscription_monthly"}}));
  visit("plans-checkout-opened");
  // Stands for the user coming back from the browser. By now the scripted deep link reports
  // attempt 9 as cancelled, and the page has to pick that up for the recovery panel to appear.
  page("window.dispatchEvent(new Event('focus')); return null;");
  ASSERT_TRUE(until("document.querySelector('[data-recovery=\"payment\"] .primary')")) << body();
  visit("plans-payment-recovery");
  closeSheet();

  // A connect refused for the device limit opens the devices sheet: rename, remove.
  tab("home");
  click(".powerControl");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"devices\"] [data-device-id=\"d2\"]')")) << body();
  EXPECT_EQ(text("[data-device-id=\"d2\"] .deviceName"), "<i>Old phone</i>");
  // The count is in the interface language's digits.
  EXPECT_EQ(text("[data-sheet=\"devices\"] .messageToolbar .secondaryLine"), language_ == "fa" ? "۲ / ۲" : "2 / 2");
  visit("devices");
  click("[data-device-id=\"d1\"] [data-action=\"rename\"]");
  ASSERT_TRUE(until("document.querySelector('[data-device-id=\"d1\"] input')"));
  type("[data-device-id=\"d1\"] input", "  Home laptop ");
  visit("devices-rename");
  click("[data-device-id=\"d1\"] button[type=\"submit\"]");
  ASSERT_TRUE(until("document.querySelector('[data-device-id=\"d1\"] .deviceName')?.textContent === 'Home laptop'"));
  // The name was typed with spaces around it, and the call has to carry it trimmed.
  EXPECT_EQ(callArgs("RenameDevice"), (std::vector<json>{{"d1", "Home laptop"}}));
  click("[data-device-id=\"d2\"] [data-action=\"remove\"]");
  // The scripted device list is fixed and still names d2, so the row has to go because of the
  // removal itself and not through a reload.
  ASSERT_TRUE(until("!document.querySelector('[data-device-id=\"d2\"]')"));
  EXPECT_EQ(callArgs("RemoveDevice"), (std::vector<json>{{"d2"}}));
  visit("devices-after");
  closeSheet();

  // The debug-log sheet: the App's files and paths, each row copying its value.
  tab("account");
  // The extra condition picks the row without a setting id, which clickRow() cannot express.
  click(".settingRow:has(.icon-bug):not([data-setting-id])");
  // Waits for a value from the GetDebugInfo answer and not just for the sheet, so the picture
  // shows filled rows. Only the end of the long path is compared.
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"debug\"]') && "
                    "[...document.querySelectorAll('[data-sheet=\"debug\"] .debugValue')]"
                    ".some(e => e.textContent.endsWith('pending-disconnect-reports.json'))"))
      << body();
  visit("debug-log");
  closeSheet();

  // A guest binds an e-mail in the sign-in sheet; the code is sent.
  start(guestAnswers(language_));
  if (HasFatalFailure()) return;
  tab("account");
  click(".bindCard .primary");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"login\"] input[type=\"email\"]')")) << body();
  visit("sign-in");
  type("[data-sheet=\"login\"] input[type=\"email\"]", "mina.karimi-long-address@example.com");
  click("[data-sheet=\"login\"] button[type=\"submit\"]");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"login\"] [data-form-button=\"login.resendIn\"]')")) << body();
  EXPECT_EQ(callArgs("RequestLoginCode"), (std::vector<json>{{"mina.karimi-long-address@example.com"}}));
  visit("sign-in-code-sent");
  closeSheet();

  // A premium account creates its dedicated node, follows it until ready and manages it.
  start(premiumAnswers(language_));
  if (HasFatalFailure()) return;
  tab("servers");
  click(".dedicatedCard [data-action=\"create-node\"]");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"dedicatedRegions\"] [data-region-id=\"jp\"]')")) << body();
  EXPECT_EQ(page("return document.querySelector('[data-region-id=\"de\"]').disabled;"), true);
  click("[data-region-id=\"jp\"]");
  visit("dedicated-regions");
  // click() waits until the button is enabled, so the choice of region has time to take effect.
  click("[data-action=\"next\"]");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"dedicatedConfirm\"]')"));
  visit("dedicated-confirm");
  click("[data-sheet=\"dedicatedConfirm\"] [data-action=\"create\"]");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"dedicatedProgress\"] [data-step]')")) << body();
  visit("dedicated-progress");
  ASSERT_TRUE(until("document.querySelectorAll('[data-sheet=\"dedicatedProgress\"] [data-step=\"done\"]').length === 4"))
      << body();
  visit("dedicated-ready");
  closeSheet();
  click(".dedicatedCard [data-action=\"manage\"]");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"dedicatedManage\"] [data-action=\"delete\"]')")) << body();
  visit("dedicated-manage");
  // The walk stops at the question and never confirms: the script has no answer for deleting a
  // node. The open sheet is left to TearDown, which ends the client.
  click("[data-sheet=\"dedicatedManage\"] [data-action=\"delete\"]");
  ASSERT_TRUE(until("document.querySelector('[data-sheet=\"dedicatedManage\"] [data-action=\"confirm\"]')")) << body();
  visit("dedicated-confirm-delete");
}

INSTANTIATE_TEST_SUITE_P(Languages, Sheets, testing::Values("en", "ar", "fa", "tr", "zh-Hans"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           // Test names may hold only letters, digits and underscores, so zh-Hans
                           // becomes zh_Hans here. The folder of pictures keeps the hyphen, as it
                           // is built from the parameter itself.
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
