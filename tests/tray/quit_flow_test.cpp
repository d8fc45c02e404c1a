// The quit flow with a fake App and a fake shell: the question-free quit, the
// question in the user's language, the three answers, a failed stop, the
// closing hook and the unanswered question on a fake clock.
#include "app/desktop/quit_flow.h"

#include <gtest/gtest.h>

#include "tray/fakes.h"

namespace tavro::desktop {
namespace {

using tray::test::AppError;
using tray::test::FakeBackend;
using tray::test::FakeShell;

// Wires a QuitFlow to a fake backend, shell and clock and closes the loop between them: the flow
// asks the shell to quit, and the shell asks the flow's ShouldQuit whether it may. A test starts a
// quit, answers through OnQuitChoice and reads the calls that the fakes recorded. A "destroy" in
// the shell's record means that the quit was let through. Some work runs on a task of the flow, so
// tests wait for its effects or reset the flow, which joins that task. The flow is the last member
// and so is destroyed before the fakes it points to.
struct Rig {
  FakeBackend backend;
  FakeShell shell;
  base::FakeClock clock;
  // Stays -1 until the flow calls exitNow, so the tests can tell "not called" from any real exit
  // code.
  int exitCode = -1;
  std::unique_ptr<QuitFlow> flow;

  Rig() {
    QuitFlowOptions o;
    o.backend = &backend;
    o.shell = &shell;
    o.clock = &clock;
    o.exitNow = [this](int code) { exitCode = code; };
    o.log = [](const std::string&) {};
    flow = std::make_unique<QuitFlow>(std::move(o));
    // Set only once the flow exists, because the hook dereferences it.
    shell.shouldQuit = [this] { return flow->ShouldQuit(); };
  }
};

TEST(QuitFlow, DisconnectedAndNotBlockingDetachesAndQuitsWithoutAQuestion) {
  Rig r;
  // The checks below follow without a wait, so Quit has to finish this path before it returns.
  r.flow->Quit();
  // Exactly one detach, although the shell runs the hook a second time on its way out.
  EXPECT_EQ(r.backend.Count("DetachServiceOwner"), 1);
  EXPECT_EQ(r.backend.Count("StopTunnel(tray-quit)"), 0);
  EXPECT_TRUE(r.shell.Events(QuitFlow::kConfirmEvent).empty());
  EXPECT_EQ(r.shell.ExitReason(), "tray_quit");
  EXPECT_TRUE(r.flow->QuitConfirmed());
  // The shell asked the hook again and was let through.
  EXPECT_EQ(r.shell.Count("destroy"), 1);
}

TEST(QuitFlow, AsksWhenConnectedBlockingOrUnreadable) {
  struct Case {
    const char* name;
    // Puts the backend into the state under test before the quit reads it.
    std::function<void(FakeBackend&)> set;
  };
  const Case cases[] = {
      {"connected", [](FakeBackend& b) { b.state = "connected"; }},
      {"kill switch blocks", [](FakeBackend& b) { b.recovery.killSwitchBlocking = true; }},
      {"state unreadable", [](FakeBackend& b) { b.stateErr = base::Error::New("daemon down"); }},
      {"failed", [](FakeBackend& b) { b.state = "failed"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.backend.With(c.set);
    r.flow->Quit();
    EXPECT_EQ(r.shell.Events(QuitFlow::kConfirmEvent).size(), 1u);
    EXPECT_EQ(r.shell.Count("show"), 1);
    // Nothing is detached before an answer, so a cancel has nothing to undo.
    EXPECT_EQ(r.backend.Count("DetachServiceOwner"), 0);
    EXPECT_TRUE(r.flow->QuestionOpen());
    EXPECT_FALSE(r.flow->QuitConfirmed());
  }
}

TEST(QuitFlow, QuestionTextsFollowTheLanguage) {
  struct Case {
    std::string language;
    bool readable;
    // The reported language is listed apart from the stored one, because the two differ when the
    // settings cannot be read.
    std::string message, keep, wantLanguage;
  };
  // "de" has no texts of its own and gets the English ones, yet is still reported as "de". Both
  // Chinese tags share one set of texts and keep their own tag.
  const Case cases[] = {
      {"en", true, "Keep the VPN connected after quitting?", "Keep connected and quit", "en"},
      {"zh-CN", true, "退出后是否保持 VPN 连接？", "保持连接并退出", "zh-CN"},
      {"zh-Hans", true, "退出后是否保持 VPN 连接？", "保持连接并退出", "zh-Hans"},
      {"tr", true, "Çıkarken VPN bağlantısı korunsun mu?", "Bağlantıyı koru ve çık", "tr"},
      {"ar", true, "هل تريد إبقاء اتصال VPN بعد الخروج؟", "إبقاء الاتصال والخروج", "ar"},
      {"fa", true, "پس از خروج، اتصال VPN حفظ شود؟", "حفظ اتصال و خروج", "fa"},
      {"de", true, "Keep the VPN connected after quitting?", "Keep connected and quit", "de"},
      {"fa", false, "Keep the VPN connected after quitting?", "Keep connected and quit", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + (c.readable ? "" : " unreadable"));
    Rig r;
    r.backend.With([&](FakeBackend& b) {
      b.state = "connected";
      b.settings.language = c.language;
      // The language stays set to "fa" here, so the case shows that the read error decides and the
      // report falls back to "en".
      if (!c.readable) b.settingsErr = base::Error::New("settings unreadable");
    });
    r.flow->Quit();
    auto ev = r.shell.Events(QuitFlow::kConfirmEvent);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data["message"], c.message);
    EXPECT_EQ(ev[0].data["keep"], c.keep);
    EXPECT_EQ(ev[0].data["language"], c.wantLanguage);
    // Three entries are checked by name; the count catches an entry that is added or dropped.
    EXPECT_EQ(ev[0].data.size(), 5u);
  }
}

TEST(QuitFlow, TwoQuickQuitsGiveOneQuestion) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  // Through the should-quit hook, as a signal and the tray would.
  EXPECT_FALSE(r.flow->ShouldQuit());
  EXPECT_FALSE(r.flow->ShouldQuit());
  // The hook answers false at once and the question follows later, so it has to be awaited here.
  ASSERT_TRUE(r.shell.WaitFor("emit app:quit-confirm"));
  r.flow->Quit();
  EXPECT_TRUE(r.backend.WaitFor("GetConnectionState", 1));
  EXPECT_EQ(r.shell.Events(QuitFlow::kConfirmEvent).size(), 1u);
}

TEST(QuitFlow, Answers) {
  struct Case {
    const char* name;
    // Given in order to a single question.
    std::vector<json::Value> answers;
    bool stopFails;
    bool quits;
    // Expected calls: "keep" detaches once and stops nothing, "disconnect" stops once and detaches
    // nothing, "cancel" does neither.
    int detaches, stops;
  };
  // The first valid answer closes the question, so "keep" after "cancel" is ignored. An unknown
  // word, a number and a null value are no answers at all. A failed stop is tried once and does
  // not quit.
  const Case cases[] = {
      {"keep", {"keep"}, false, true, 1, 0},
      {"disconnect", {"disconnect"}, false, true, 0, 1},
      {"cancel", {"cancel"}, false, false, 0, 0},
      {"keep twice", {"keep", "keep"}, false, true, 1, 0},
      {"keep after cancel", {"cancel", "keep"}, false, false, 0, 0},
      {"not a choice", {"later", 3, json::Value()}, false, false, 0, 0},
      {"failed stop", {"disconnect"}, true, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.backend.With([&](FakeBackend& b) {
      b.state = "connected";
      if (c.stopFails) b.stopErr = base::Error::New("stop timed out");
    });
    r.flow->Quit();
    // The answers arrive back to back, so a second "keep" can come while the first is still being
    // carried out and must not detach again.
    for (const auto& a : c.answers) r.flow->OnQuitChoice(a);
    if (c.quits) {
      ASSERT_TRUE(r.shell.WaitFor("destroy"));
      EXPECT_EQ(r.shell.ExitReason(), "tray_quit");
    }
    if (c.stops) {
      ASSERT_TRUE(r.backend.WaitFor("StopTunnel(tray-quit)"));
    }
    if (c.stopFails) {
      // The window comes back (once for the question, once after the stop).
      ASSERT_TRUE(r.shell.WaitFor("show", 2));
      EXPECT_FALSE(r.flow->QuestionOpen());
      EXPECT_FALSE(r.flow->QuitConfirmed());
      // A later request asks again.
      r.flow->Quit();
      EXPECT_EQ(r.shell.Events(QuitFlow::kConfirmEvent).size(), 2u);
    }
    // The counts below include zeros, which prove nothing while the task could still make a call;
    // that is why the reset comes first.
    r.flow.reset();  // joins the answer's task
    EXPECT_EQ(r.backend.Count("DetachServiceOwner"), c.detaches);
    EXPECT_EQ(r.backend.Count("StopTunnel(tray-quit)"), c.stops);
    EXPECT_EQ(r.shell.Count("destroy"), c.quits ? 1 : 0);
  }
}

TEST(QuitFlow, ClosingTheWindowHidesUntilTheQuitIsConfirmed) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  r.flow->Quit();
  // False keeps the window alive and hides it instead.
  EXPECT_FALSE(r.flow->OnWindowClosing());
  EXPECT_EQ(r.shell.Count("hide"), 1);
  EXPECT_TRUE(r.flow->QuestionOpen());  // the question stays open in the page
  r.flow->OnQuitChoice("keep");
  ASSERT_TRUE(r.shell.WaitFor("destroy"));
  // After the confirmation the hook returns true and no longer hides. If it went on refusing, the
  // window could never close for the quit.
  EXPECT_TRUE(r.flow->OnWindowClosing());
  EXPECT_EQ(r.shell.Count("hide"), 1);
}

TEST(QuitFlow, AnUnansweredQuestionTimesOutToCancel) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  r.flow->Quit();
  // The question's timer has to be asleep before the clock moves, or the two minutes would start
  // late.
  ASSERT_TRUE(r.clock.AwaitSleepers(1));
  // 119 seconds: one short of the limit, so the question must still be open.
  r.clock.Advance(std::chrono::minutes(2) - std::chrono::seconds(1));
  EXPECT_TRUE(r.flow->QuestionOpen());
  r.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(tray::test::WaitUntil([&] { return !r.flow->QuestionOpen(); }));
  // A late answer changes nothing, and the next request asks again.
  r.flow->OnQuitChoice("keep");
  r.flow->Quit();
  EXPECT_EQ(r.shell.Events(QuitFlow::kConfirmEvent).size(), 2u);
  EXPECT_TRUE(r.flow->QuestionOpen());
  r.flow.reset();
  // Checked after the reset, so the late "keep" has had its chance to detach and did not.
  EXPECT_EQ(r.backend.Count("DetachServiceOwner"), 0);
}

TEST(QuitFlow, ExitSignals) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  r.flow->OnExitSignal(ExitSignal::kTerminate);
  ASSERT_TRUE(r.shell.WaitFor("emit app:quit-confirm"));
  // The reason is noted with the signal, before any answer is given.
  EXPECT_EQ(r.shell.ExitReason(), "signal_terminate");
  EXPECT_EQ(r.exitCode, -1);
  // A second signal while the question is open does not ask again but exits at once with code 1.
  // The rig's exitNow only records the code, so the test can go on to answer the question.
  r.flow->OnExitSignal(ExitSignal::kInterrupt);
  EXPECT_EQ(r.exitCode, 1);
  // The signal's reason wins over a later tray quit.
  r.flow->OnQuitChoice("keep");
  ASSERT_TRUE(r.shell.WaitFor("destroy"));
  EXPECT_EQ(r.shell.ExitReason(), "signal_terminate");
}

TEST(QuitFlow, UpdateInstallQuitOnlyWhileInstalling) {
  for (bool installing : {false, true}) {
    FakeBackend backend;
    FakeShell shell;
    // The clock, the log and exitNow stay unset; this path has to do without them.
    QuitFlowOptions o;
    o.backend = &backend;
    o.shell = &shell;
    o.updaterInstalling = [installing] { return installing; };
    QuitFlow flow(std::move(o));
    shell.shouldQuit = [&] { return flow.ShouldQuit(); };
    flow.OnUpdateInstallQuit();
    EXPECT_EQ(shell.Count("destroy"), installing ? 1 : 0);
    EXPECT_EQ(shell.ExitReason(), installing ? "update_install" : "");
    // An update quit leaves the VPN alone: it neither gives up the service nor stops the tunnel,
    // whether or not it goes through.
    EXPECT_EQ(backend.Count("DetachServiceOwner") + backend.Count("StopTunnel(tray-quit)"), 0);
  }
}

}  // namespace
}  // namespace tavro::desktop
