// The account's own sheets in the real window against the stand-in service:
// messages whose text looks like markup are shown as text, the account tab's
// devices are renamed and removed through the web view's script dialogs, a
// dedicated node is created, followed until ready and managed, the password
// is changed, a setting that rebuilds the tunnel asks first, and the account
// signs out. Screenshots under <build>/artifacts/engagement-window/.
#include "shell/standin_window.h"

namespace {

using namespace tavro::shell::test;

class EngagementWindow : public StandInWindow {
 protected:
  EngagementWindow() : StandInWindow("engagement-window") {}
};

// The messages sheet and a message's detail show a title and body that look
// like markup as their literal text, with no element made from them; opening
// the message marks it read at the service.
TEST_F(EngagementWindow, MessagesThatLookLikeMarkupAreShownLiterally) {
  StartPeers();
  if (HasFatalFailure()) return;
  const std::string title = "Welcome <img src=x onerror=alert(1)>";
  const std::string body = "<b>Bold?</b> <a href=\"https://evil.example\">link</a> &amp; a line long enough to wrap";
  engagement_->SetMessages({tavro::json::Value{{"id", "m1"},
                                               {"title", title},
                                               {"body", body},
                                               {"is_read", false},
                                               {"created_at", "2026-12-30T10:00:00Z"}},
                            tavro::json::Value{{"id", "m2"},
                                               {"title", "Maintenance"},
                                               {"body", "Frankfurt nodes restart tonight."},
                                               {"is_read", true},
                                               {"created_at", "2026-12-20T10:00:00Z"}}});
  StartClient("en");
  if (HasFatalFailure()) return;
  SignIn();
  if (HasFatalFailure()) return;

  Click(".settingRow:has(.icon-bell)");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"notifications\"] [data-message-id=\"m1\"] .messageBody')"))
      << Page();
  EXPECT_EQ(Text("[data-message-id=\"m1\"] .messageBody"), body);
  EXPECT_EQ(Eval("return document.querySelectorAll('[data-sheet=\"notifications\"] b, [data-sheet=\"notifications\"] a,"
                 " [data-sheet=\"notifications\"] img').length;"),
            0);
  EXPECT_EQ(Overflow(), json::array());
  Shot("messages");

  Click("[data-message-id=\"m1\"]");
  ASSERT_TRUE(Until("document.querySelector('.messageDetail .messageTitle')")) << Page();
  EXPECT_EQ(Text(".messageDetail .messageTitle"), title);
  EXPECT_EQ(Eval("return document.querySelectorAll('.messageDetail img, .messageDetail b, .messageDetail a').length;"), 0);
  ASSERT_TRUE(waitFor([&] { return !Requests("POST", "/client/messages/m1/read").empty(); })) << Page();
  Shot("messages-detail");
}

// The account tab's devices: the current device is renamed through the
// prompt with the name typed on the keyboard, the other one removed after
// the confirmation; the service receives both, and a cancelled prompt sends
// nothing.
TEST_F(EngagementWindow, DevicesAreRenamedAndRemovedThroughTheScriptDialogs) {
  StartPeers();
  if (HasFatalFailure()) return;
  StartClient("en");
  if (HasFatalFailure()) return;
  SignIn();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until("document.querySelector('.deviceList [data-device-id=\"dev-2\"]')")) << Page();
  Eval("document.querySelector('.deviceList').scrollIntoView({block: 'center'}); return null;");
  Shot("devices");

  // Cancelled: nothing reaches the service.
  ClickIntoDialog("[data-device-id=\"dev-1\"] .iconButton", "devices-rename-prompt");
  if (HasFatalFailure()) return;
  Keys({"Escape"});
  AwaitPageAnswers();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Requests("PUT", "/client/devices/dev-1").empty());

  ClickIntoDialog("[data-device-id=\"dev-1\"] .iconButton");
  if (HasFatalFailure()) return;
  // The prompt offers the current name selected: typing replaces it.
  TypeKeys("Home laptop");
  DialogShot("devices-rename-typed");
  Keys({"Return"});
  AwaitPageAnswers();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until("document.querySelector('[data-device-id=\"dev-1\"] strong')?.textContent === 'Home laptop'"))
      << Page();
  const auto puts = Requests("PUT", "/client/devices/dev-1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].body, nullptr, false).value("name", ""), "Home laptop") << puts[0].body;

  ClickIntoDialog("[data-device-id=\"dev-2\"] .iconButton:last-child", "devices-remove-confirm");
  if (HasFatalFailure()) return;
  Keys({"Return"});
  AwaitPageAnswers();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until("!document.querySelector('[data-device-id=\"dev-2\"]')")) << Page();
  EXPECT_EQ(Requests("DELETE", "/client/devices/dev-2").size(), 1u);
  Shot("devices-after");
}

// A paid member creates a dedicated node: the regions (the unavailable one
// cannot be chosen), the confirmation, the creation's steps until the node
// is ready, and its management sheet, whose delete asks first and then
// reaches the service.
TEST_F(EngagementWindow, ADedicatedNodeIsCreatedFollowedAndManaged) {
  StartPeers();
  if (HasFatalFailure()) return;
  commerce_->SetProfile({.paidBeforeUntil = "2099-01-01T00:00:00Z"});
  StartClient("en");
  if (HasFatalFailure()) return;
  SignIn();
  if (HasFatalFailure()) return;

  Tab("servers");
  Click(".dedicatedCard [data-action=\"create-node\"]");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"dedicatedRegions\"] [data-region-id=\"fra\"]')")) << Page();
  EXPECT_EQ(Eval("return document.querySelector('[data-region-id=\"sgp\"]').disabled;"), true);
  Click("[data-region-id=\"fra\"]");
  EXPECT_EQ(Overflow(), json::array());
  Shot("dedicated-regions");
  Click("[data-action=\"next\"]");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"dedicatedConfirm\"] [data-action=\"create\"]')")) << Page();
  EXPECT_NE(Text("[data-sheet=\"dedicatedConfirm\"]").find("Frankfurt"), std::string::npos)
      << Text("[data-sheet=\"dedicatedConfirm\"]");
  Shot("dedicated-confirm");
  Click("[data-sheet=\"dedicatedConfirm\"] [data-action=\"create\"]");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"dedicatedProgress\"] [data-step]')")) << Page();
  const auto creates = dedicated_->Creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].value("region_id", ""), "fra") << tavro::json::Dump(creates[0]);
  EXPECT_FALSE(creates[0].value("idempotency_key", "").empty()) << tavro::json::Dump(creates[0]);
  Shot("dedicated-progress");
  // The page reads the node again every few seconds; each read is a step.
  ASSERT_TRUE(Until("document.querySelectorAll('[data-sheet=\"dedicatedProgress\"] [data-step=\"done\"]').length === 4",
                    90s))
      << Page();
  Shot("dedicated-ready");
  CloseSheet();
  if (HasFatalFailure()) return;

  Click(".dedicatedCard [data-action=\"manage\"]");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"dedicatedManage\"] [data-action=\"delete\"]')")) << Page();
  EXPECT_EQ(Overflow(), json::array());
  Shot("dedicated-manage");
  Click("[data-sheet=\"dedicatedManage\"] [data-action=\"delete\"]");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"dedicatedManage\"] [data-action=\"confirm\"]')")) << Page();
  EXPECT_TRUE(dedicated_->Deletes().empty());
  Shot("dedicated-confirm-delete");
  Click("[data-sheet=\"dedicatedManage\"] [data-action=\"confirm\"]");
  ASSERT_TRUE(waitFor([&] { return dedicated_->Deletes() == std::vector<std::string>{"dn-1"}; })) << Page();
}

// The password sheet sends the new password once both fields agree; after
// signing out the client holds no session and the page asks for a sign-in.
TEST_F(EngagementWindow, ThePasswordIsChangedAndTheAccountSignsOut) {
  StartPeers();
  if (HasFatalFailure()) return;
  StartClient("en");
  if (HasFatalFailure()) return;
  SignIn();
  if (HasFatalFailure()) return;

  Eval("document.querySelector('.tabView').scrollTo(0, 0); return null;");
  Click(".accountView button.smallButton");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"changePassword\"] input[type=\"password\"]')")) << Page();
  Type("[data-sheet=\"changePassword\"] label:nth-of-type(1) input", "correct horse 7");
  Type("[data-sheet=\"changePassword\"] label:nth-of-type(2) input", "correct horse 8");
  Click("[data-sheet=\"changePassword\"] button[type=\"submit\"]");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"changePassword\"] .errorLine')")) << Page();
  EXPECT_EQ(Text("[data-sheet=\"changePassword\"] .errorLine"), "The passwords do not match");
  EXPECT_TRUE(Requests("PUT", "/user/profile").empty());
  Shot("password-mismatch");
  Type("[data-sheet=\"changePassword\"] label:nth-of-type(2) input", "correct horse 7");
  Click("[data-sheet=\"changePassword\"] button[type=\"submit\"]");
  ASSERT_TRUE(Until("!document.querySelector('[data-sheet=\"changePassword\"]')")) << Page();
  const auto puts = Requests("PUT", "/user/profile");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].body, nullptr, false), (json{{"password", "correct horse 7"}})) << puts[0].body;
  Shot("password-changed");

  Click("[data-setting-id=\"logout\"]");
  ASSERT_TRUE(Until("document.querySelector('.gate.signIn')")) << Page();
  const json session = Call("GetSessionState");
  EXPECT_EQ(session["body"]["session"].value("isLoggedIn", true), false) << session;
  Shot("signed-out");
}

// Connected, a change that rebuilds the tunnel asks first: cancelled, the
// setting stays as it was and the daemon hears nothing; confirmed, it is
// saved and the daemon's tunnel takes the new policy.
TEST_F(EngagementWindow, ASettingThatRebuildsTheTunnelAsksFirst) {
  StartPeers();
  if (HasFatalFailure()) return;
  StartClient("en");
  if (HasFatalFailure()) return;
  json connected = Call("ConnectNode", "['de-fra-1']");
  ASSERT_EQ(connected["status"], 200) << connected << Page();
  ASSERT_TRUE(Until("document.querySelector('.home')?.dataset.state === 'connected'", 60s)) << Page();
  Tab("account");
  const std::string row = "[data-setting-id=\"allow-lan\"]";
  ASSERT_TRUE(Until("document.querySelector('[data-setting-id=\"allow-lan\"]')")) << Page();
  const json before = Eval("return document.querySelector('[data-setting-id=\"allow-lan\"]').getAttribute('aria-checked');");
  ASSERT_TRUE(before == "true" || before == "false") << before;
  const bool was = before == "true";
  const fs::path settings = dir_ / "data" / "desktop-settings.json";
  const std::string savedBefore = readFile(settings);

  ClickIntoDialog(row, "rebuild-confirm");
  if (HasFatalFailure()) return;
  Keys({"Escape"});
  AwaitPageAnswers();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Eval("return document.querySelector('[data-setting-id=\"allow-lan\"]').getAttribute('aria-checked');"), before);
  EXPECT_EQ(readFile(settings), savedBefore);
  EXPECT_TRUE(DaemonCalls("UpdateTunnelPolicy").empty());

  ClickIntoDialog(row);
  if (HasFatalFailure()) return;
  Keys({"Return"});
  AwaitPageAnswers();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until("document.querySelector('[data-setting-id=\"allow-lan\"]').getAttribute('aria-checked') === '" +
                    std::string(was ? "false" : "true") + "'"))
      << Page();
  ASSERT_TRUE(waitFor([&] {
    json saved = json::parse(readFile(settings), nullptr, false);
    return saved.is_object() && saved.contains("allowLANEnabled") && saved["allowLANEnabled"] == !was;
  })) << readFile(settings);
  ASSERT_TRUE(Until("document.body.innerText.includes('Applied')")) << Page();
  // The tunnel took the new policy.
  const auto policies = DaemonCalls("UpdateTunnelPolicy");
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["params"], (json{{"allowLAN", !was}, {"killSwitch", false}})) << policies[0];
  Shot("rebuild-applied");
}

}  // namespace
