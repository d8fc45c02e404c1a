// The account tab in the real window against the stand-in service and
// daemon: the reporting question of a first start, the tab as a guest and
// signed in (in Persian), the code form's resend countdown, the routing
// sheet in rule mode with a rule added on the keyboard, and a diagnostics
// request accepted, collected and sent. Screenshots under
// <build>/artifacts/account-window/.
#include "diagnostics_desk.h"
#include "shell/standin_window.h"

namespace {

using namespace tavro::shell::test;

class AccountWindow : public StandInWindow {
 protected:
  AccountWindow() : StandInWindow("account-window") {}
};

// A first start in Persian: the reporting question, mirrored, answered;
// the account tab as the guest the client registered, then signed in with
// the stand-in's code; nothing past the window's edge.
TEST_F(AccountWindow, TheAccountTabAsAGuestThenSignedInInPersian) {
  StartPeers();
  if (HasFatalFailure()) return;
  StartClient("fa", "reporting-consent-fa");
  if (HasFatalFailure()) return;
  Tab("account");
  ASSERT_TRUE(Until("document.querySelector('.accountView .bindCard')")) << Page();
  EXPECT_EQ(Eval("return document.querySelector('.frame').getAttribute('dir');"), "rtl");
  EXPECT_EQ(Overflow(), json::array());
  Shot("account-guest-fa");

  SignIn();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until("document.querySelector('.summaryValue')?.textContent === 'ada@example.com'")) << Page();
  EXPECT_EQ(Call("GetSessionState")["body"]["session"].value("isLoggedIn", false), true);
  EXPECT_EQ(Overflow(), json::array());
  Shot("account-signed-in-fa");
}

// The code form counts down the resend the service asked for: after the
// code is sent its button says so and cannot send again.
TEST_F(AccountWindow, TheCodeFormCountsDownTheResend) {
  StartPeers();
  if (HasFatalFailure()) return;
  StartClient("en");
  if (HasFatalFailure()) return;
  Tab("account");
  Click(".bindCard button");
  ASSERT_TRUE(Until("document.querySelector('.sheet[data-sheet=\"login\"] .codeForm input[type=\"email\"]')")) << Page();
  Type(".sheet input[type=\"email\"]", "ada@example.com");
  Click(".sheet button[type=\"submit\"]");
  // The stand-in asks for 60 s between codes.
  ASSERT_TRUE(Until("/^Resend in (60|59|58|57)s$/.test(document.querySelector('.sheet button[type=\"submit\"]')"
                    "?.textContent ?? '')"))
      << Page();
  EXPECT_EQ(Eval("return document.querySelector('.sheet button[type=\"submit\"]').disabled;"), true);
  Shot("sign-in-cooldown");
}

// The routing sheet in rule mode: a domain rule typed on the keyboard is
// added, shown in the list and kept in the routing preferences file.
TEST_F(AccountWindow, TheRoutingSheetInRuleModeAddsARuleTypedOnTheKeyboard) {
  StartPeers({{"routing_enabled", true}});
  if (HasFatalFailure()) return;
  StartClient("en");
  if (HasFatalFailure()) return;
  Tab("account");
  const std::string routingRow = "[...document.querySelectorAll('.settingRow')].find(r => /Routing/.test(r.textContent))";
  ASSERT_TRUE(Until(routingRow)) << Page();
  Eval(routingRow + ".click(); return null;");
  ASSERT_TRUE(Until("document.querySelector('.sheet[data-sheet=\"routing\"] .choice[data-mode=\"rules\"]')")) << Page();
  Click(".sheet .choice[data-mode=\"rules\"]");
  ASSERT_TRUE(Until("document.querySelector('.sheet .addRule')")) << Page();
  Shot("routing-rules");
  Click(".sheet .addRule");
  ASSERT_TRUE(Until("document.querySelector('[data-panel=\"add-rule\"] input')")) << Page();
  Eval("document.querySelector('[data-panel=\"add-rule\"] input').focus(); return null;");
  Keys({"e", "x", "a", "m", "p", "l", "e", "period", "o", "r", "g"});
  ASSERT_TRUE(Until("document.querySelector('[data-panel=\"add-rule\"] input').value === 'example.org'")) << Page();
  EXPECT_EQ(Overflow(), json::array());
  Shot("routing-add-rule");
  Click("[data-panel=\"add-rule\"] > button.primary");
  ASSERT_TRUE(Until("[...document.querySelectorAll('.ruleRow')].some(r => /example\\.org/.test(r.textContent))")) << Page();
  ASSERT_TRUE(waitFor([&] { return readFile(dir_ / "data" / "routing-preferences.json").find("example.org") != std::string::npos; }))
      << readFile(dir_ / "data" / "routing-preferences.json");
  const json saved = json::parse(readFile(dir_ / "data" / "routing-preferences.json"), nullptr, false);
  EXPECT_EQ(saved.value("mode", ""), "rules") << saved;
  Shot("routing-rule-added");
}

// A diagnostics request of the service: the consent, the collecting step
// and the code the service answered for the archive it received.
TEST_F(AccountWindow, ADiagnosticsRequestIsAcceptedCollectedAndSent) {
  StartPeers();
  if (HasFatalFailure()) return;
  tavro::standin::DiagnosticsDesk diagnostics(*svc_);
  diagnostics.Edit([](tavro::standin::DiagnosticsDeskState& s) {
    s.requestID = "req-1";
    s.verboseUntil = "2099-01-01T00:00:00Z";
  });
  StartClient("en");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until("document.querySelector('.diagnosticsDialog[data-phase=\"consent\"]')", 40s)) << Page();
  EXPECT_EQ(Overflow(), json::array());
  Shot("diagnostics-consent");
  Click(".diagnosticsDialog button.primary");
  ASSERT_TRUE(Until("document.querySelector('.diagnosticsDialog[data-phase=\"collecting\"]')")) << Page();
  Shot("diagnostics-collecting");
  Click(".diagnosticsDialog button.primary");
  ASSERT_TRUE(Until("document.querySelector('.diagnosticsDialog[data-phase=\"success\"]')", 40s)) << Page();
  EXPECT_EQ(Eval("return document.querySelector('.codeField').value;"), "D-7001");
  ASSERT_EQ(diagnostics.Uploads().size(), 1u);
  EXPECT_FALSE(diagnostics.Actions().empty());  // the request was accepted at the service
  Shot("diagnostics-success");
}

}  // namespace
