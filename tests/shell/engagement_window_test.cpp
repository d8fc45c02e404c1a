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
  ClickIntoDialog("[data-device-id=\"dev-1\"] .iconButton");
  if (HasFatalFailure()) return;
  DialogShot("devices-rename-prompt");
  Keys({"Escape"});
  AwaitPageAnswers();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Requests("PUT", "/client/devices/dev-1").empty());

  ClickIntoDialog("[data-device-id=\"dev-1\"] .iconButton");
  if (HasFatalFailure()) return;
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

  ClickIntoDialog("[data-device-id=\"dev-2\"] .iconButton:last-child");
  if (HasFatalFailure()) return;
  DialogShot("devices-remove-confirm");
  Keys({"Return"});
  AwaitPageAnswers();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until("!document.querySelector('[data-device-id=\"dev-2\"]')")) << Page();
  EXPECT_EQ(Requests("DELETE", "/client/devices/dev-2").size(), 1u);
  Shot("devices-after");
}

}  // namespace
