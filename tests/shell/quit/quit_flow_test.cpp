// The quit flow with a fake App and a fake shell: the question-free quit, the
// question in the user's language, the three answers, a failed stop, the
// closing hook, and the decision's bound over reads that never answer, on a
// fake clock.
#include "app/desktop/quit/quit_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tray/fakes.h"

namespace tavro::shell {
namespace {

using tray::test::AppError;
using tray::test::FakeBackend;
using tray::test::FakeShell;

// Reads that wait until their context ends, as against a daemon that never
// answers; the others answer from the fake.
class SlowBackend : public FakeBackend {
 public:
  // Set by the test before the quit starts and read on whatever thread makes the read, hence
  // atomics.
  std::atomic<bool> slowState{false}, slowRecovery{false}, slowSettings{false};
  // Number of reads parked in hang at this moment. The bounded test uses it twice: to know that
  // the silent reads have really started, and to see that none is left once the flow is gone.
  std::atomic<int> waiting{0};

  base::Result<std::string> GetConnectionState(const base::Context& ctx) override {
    // A slow read returns before it reaches the fake, so the fake never sees the call. Tests can
    // wait for a read's name only when that read is not slow.
    if (slowState) return hang<std::string>(ctx);
    return FakeBackend::GetConnectionState(ctx);
  }
  base::Result<tray::RecoveryStatusInfo> GetRecoveryStatus(const base::Context& ctx) override {
    if (slowRecovery) return hang<tray::RecoveryStatusInfo>(ctx);
    return FakeBackend::GetRecoveryStatus(ctx);
  }
  base::Result<tray::DesktopSettingsInfo> GetDesktopSettings(const base::Context& ctx) override {
    if (slowSettings) return hang<tray::DesktopSettingsInfo>(ctx);
    return FakeBackend::GetDesktopSettings(ctx);
  }

 private:
  // Blocks until the caller's context ends, by deadline or by cancellation, then reports the
  // context's error as a failed read. A caller that passed a context which never ends would hang
  // here for good.
  template <class T>
  base::Result<T> hang(const base::Context& ctx) {
    ++waiting;
    ctx.Wait();
    --waiting;
    return base::Fail(ctx.Err());
  }
};

// Wires one QuitFlow to fakes. The flow is declared last so that it is destroyed first, while the
// backend, shell, clock and mutex its tasks may use still exist. The hooks capture this, so a Rig
// has to stay where it was built.
struct Rig {
  SlowBackend backend;
  FakeShell shell;
  base::FakeClock clock;
  // -1 means that exitNow was never called; the hook records the code instead of ending the test
  // process.
  int exitCode = -1;
  // Guards known, which a test writes on its own thread while the flow may ask for it from
  // another.
  std::mutex knownMu;
  std::optional<std::string> known;
  std::unique_ptr<QuitFlow> flow;

  Rig() {
    QuitFlowOptions o;
    o.backend = &backend;
    o.shell = &shell;
    o.clock = &clock;
    o.exitNow = [this](int code) { exitCode = code; };
    o.log = [](const std::string&) {};
    o.knownState = [this]() -> std::optional<std::string> {
      std::lock_guard l(knownMu);
      return known;
    };
    flow = std::make_unique<QuitFlow>(std::move(o));
    // Set only after the flow exists, because the hook dereferences it. For the same reason the
    // shell must not ask again after a test resets flow.
    shell.shouldQuit = [this] { return flow->ShouldQuit(); };
  }
};

TEST(QuitFlow, DisconnectedAndNotBlockingDetachesAndQuitsWithoutAQuestion) {
  Rig r;
  // Quit decides on the calling thread, so the counts below can be read at once without waiting.
  r.flow->Quit();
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
    // Changes one thing on a fake that would otherwise quit without asking, so each case shows
    // that its own condition is enough to raise the question.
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
    // The window is shown along with the question, since it may be hidden when the quit is
    // requested.
    EXPECT_EQ(r.shell.Count("show"), 1);
    // Nothing may be detached before the user has answered.
    EXPECT_EQ(r.backend.Count("DetachServiceOwner"), 0);
    EXPECT_TRUE(r.flow->QuestionOpen());
    EXPECT_FALSE(r.flow->QuitConfirmed());
  }
}

// Chinese tags share one text but keep the tag they came with. A language without texts, "de",
// gets the English wording and still reports "de". When the settings can't be read, the stored
// "fa" counts for nothing and both wording and tag are English.
TEST(QuitFlow, QuestionTextsFollowTheLanguage) {
  struct Case {
    std::string language;
    bool readable;
    std::string message, keep, wantLanguage;
  };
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
      if (!c.readable) b.settingsErr = base::Error::New("settings unreadable");
    });
    r.flow->Quit();
    auto ev = r.shell.Events(QuitFlow::kConfirmEvent);
    // Has to stop the test on failure, as ev[0] below would index an empty list.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data["message"], c.message);
    EXPECT_EQ(ev[0].data["keep"], c.keep);
    EXPECT_EQ(ev[0].data["language"], c.wantLanguage);
    EXPECT_EQ(ev[0].data.size(), 5u);
  }
}

TEST(QuitFlow, TwoQuickQuitsGiveOneQuestion) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  // Through the should-quit hook, as a signal and the tray would.
  EXPECT_FALSE(r.flow->ShouldQuit());
  // Both calls return false at once and leave the decision to run elsewhere, so the second may
  // arrive while the first is still reading. It must join that decision and not start another.
  EXPECT_FALSE(r.flow->ShouldQuit());
  ASSERT_TRUE(r.shell.WaitFor("emit app:quit-confirm"));
  // By now the question is known to be open, which covers the other moment at which a repeated
  // request can come in.
  r.flow->Quit();
  EXPECT_TRUE(r.backend.WaitFor("GetConnectionState", 1));
  EXPECT_EQ(r.shell.Events(QuitFlow::kConfirmEvent).size(), 1u);
}

// Only the first valid answer to an open question counts. With "keep", "keep" there is one detach;
// with "cancel", "keep" the cancel has closed the question and the keep does nothing; values such
// as "later", 3 or null are ignored. A failed stop still counts as one stop call, but does not
// quit.
TEST(QuitFlow, Answers) {
  struct Case {
    const char* name;
    std::vector<json::Value> answers;
    bool stopFails;
    bool quits;
    int detaches, stops;
  };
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
    // Answers are given back to back without waiting for their effect, so a second one can arrive
    // while the first is still being carried out.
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
      // Two in total: the question from the first quit and the one just asked.
      EXPECT_EQ(r.shell.Events(QuitFlow::kConfirmEvent).size(), 2u);
    }
    r.flow.reset();  // joins the answer's task
    // The counts are taken after the join, when no task can add to them, so an expected zero
    // really means that the call was never made.
    EXPECT_EQ(r.backend.Count("DetachServiceOwner"), c.detaches);
    EXPECT_EQ(r.backend.Count("StopTunnel(tray-quit)"), c.stops);
    EXPECT_EQ(r.shell.Count("destroy"), c.quits ? 1 : 0);
  }
}

TEST(QuitFlow, ClosingTheWindowHidesUntilTheQuitIsConfirmed) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  r.flow->Quit();
  // False tells the shell not to close the window; the flow hides it instead, because the process
  // must live on until a quit is confirmed.
  EXPECT_FALSE(r.flow->OnWindowClosing());
  EXPECT_EQ(r.shell.Count("hide"), 1);
  EXPECT_TRUE(r.flow->QuestionOpen());  // the question stays open in the page
  r.flow->OnQuitChoice("keep");
  ASSERT_TRUE(r.shell.WaitFor("destroy"));
  // Once confirmed, the close is let through and the hide count stays at 1.
  EXPECT_TRUE(r.flow->OnWindowClosing());
  EXPECT_EQ(r.shell.Count("hide"), 1);
}

TEST(QuitFlow, AnOpenQuestionHasNoTimeLimit) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  r.flow->Quit();
  // An hour on the fake clock is far beyond the two seconds allowed for the decision, which shows
  // that the bound covers the reads and not the user's answer.
  r.clock.Advance(std::chrono::hours(1));
  EXPECT_TRUE(r.flow->QuestionOpen());
  r.flow->Quit();
  EXPECT_EQ(r.shell.Events(QuitFlow::kConfirmEvent).size(), 1u);
  r.flow->OnQuitChoice("keep");
  ASSERT_TRUE(r.shell.WaitFor("destroy"));
}

// Reads that never answer hold the decision for the decision bound on the
// injected clock, and not a moment longer; what they would have said counts
// as failed, and the state falls back to what App holds.
TEST(QuitFlow, TheDecisionIsBoundedOverReadsThatNeverAnswer) {
  struct Case {
    const char* name;
    bool slowState, slowRecovery, slowSettings;
    // What App itself holds as the state; nullopt when it holds nothing. It matters only in the
    // cases where the state read is silent.
    std::optional<std::string> known;
    std::string state;  // what the fake answers when it answers
    bool asks;
    // False where the outcome is settled without the silent read, so the clock is never moved and
    // the quit must still finish.
    bool waitsForBound = true;
  };
  // With the state silent, the known state decides: "disconnected" quits without asking,
  // "connecting" asks, and nothing known asks as well, since an unknown state may be a live
  // tunnel. A silent recovery read does not raise the question by itself.
  const Case cases[] = {
      {"state silent, nothing known", true, false, false, std::nullopt, "disconnected", true},
      {"state silent, known disconnected", true, false, false, "disconnected", "disconnected", false},
      // A connect App knows of needs the question: only the language is read.
      {"state silent, known connecting", true, false, false, "connecting", "disconnected", true, false},
      {"recovery silent counts as not blocking", false, true, false, std::nullopt, "disconnected", false},
      {"all silent", true, true, true, std::nullopt, "disconnected", true},
      {"settings silent: English", false, false, true, std::nullopt, "connected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.backend.slowState = c.slowState;
    r.backend.slowRecovery = c.slowRecovery;
    r.backend.slowSettings = c.slowSettings;
    r.backend.With([&](FakeBackend& b) {
      b.state = c.state;
      b.settings.language = "tr";
    });
    {
      std::lock_guard l(r.knownMu);
      r.known = c.known;
    }
    std::atomic<bool> decided{false};
    // Quit blocks until it has decided, so it needs its own thread while this one moves the clock.
    std::thread quit([&] {
      r.flow->Quit();
      decided = true;
    });
    // Between 1 and 3 reads that will not answer; it is both the number of parked reads and the
    // number of deadlines left on the clock.
    const int silent = int(c.slowState) + int(c.slowRecovery) + int(c.slowSettings);
    ASSERT_TRUE(tray::test::WaitUntil([&] { return r.backend.waiting == silent; }));
    // The reads that answer have answered before the bound runs out.
    if (!c.slowSettings) {
      ASSERT_TRUE(r.backend.WaitFor("GetDesktopSettings"));
    }
    if (!c.slowRecovery) {
      ASSERT_TRUE(r.backend.WaitFor("GetRecoveryStatus"));
    }
    if (!c.slowState) {
      ASSERT_TRUE(r.backend.WaitFor("GetConnectionState"));
    }
    // ... and given up their deadlines: only the silent reads' remain.
    ASSERT_TRUE(tray::test::WaitUntil([&] { return r.clock.PendingTimers() == silent; }));
    if (c.waitsForBound) {
      // The clock may move only once someone sleeps on it; an earlier advance could pass before
      // the wait had begun.
      ASSERT_TRUE(r.clock.AwaitSleepers(1));
      // Stops at 1999 ms, where the decision must still be open; the last millisecond below
      // reaches the bound of 2000 ms exactly.
      r.clock.Advance(std::chrono::seconds(2) - std::chrono::milliseconds(1));
      EXPECT_FALSE(decided);
      EXPECT_EQ(r.backend.Count("DetachServiceOwner"), 0);
      r.clock.Advance(std::chrono::milliseconds(1));
    }
    quit.join();
    if (c.asks) {
      auto ev = r.shell.Events(QuitFlow::kConfirmEvent);
      ASSERT_EQ(ev.size(), 1u);
      // The fake holds "tr" in every case, so "en" can only come from the fallback for settings
      // that did not answer in time.
      EXPECT_EQ(ev[0].data["language"], c.slowSettings ? "en" : "tr");
      EXPECT_EQ(r.backend.Count("DetachServiceOwner"), 0);
      EXPECT_TRUE(r.flow->QuestionOpen());
    } else {
      EXPECT_TRUE(r.shell.Events(QuitFlow::kConfirmEvent).empty());
      EXPECT_EQ(r.backend.Count("DetachServiceOwner"), 1);
      EXPECT_EQ(r.shell.Count("destroy"), 1);
    }
    r.flow.reset();  // ends the reads still waiting
    // Destroying the flow must end the contexts of its reads and wait for them, or a read would
    // still be parked in hang here.
    EXPECT_EQ(r.backend.waiting, 0);
  }
}

// From an answer other than "cancel" the process is on its way out, until a
// failed stop brings it back.
TEST(QuitFlow, AQuitIsUnderWayFromTheAnswerUntilAFailedStop) {
  Rig r;
  r.backend.With([](FakeBackend& b) {
    b.state = "connected";
    b.stopErr = base::Error::New("stop timed out");
  });
  r.flow->Quit();
  EXPECT_FALSE(r.flow->QuitUnderWay());  // asking
  r.backend.mu.lock();                   // the stop waits on the fake
  // Returns although the stop is held up on the locked fake, so the stop runs on another thread
  // and the state in between can be observed.
  r.flow->OnQuitChoice("disconnect");
  EXPECT_TRUE(r.flow->QuitUnderWay());
  r.backend.mu.unlock();
  // The second show marks the end of the failed stop; checking before it would race with the task.
  ASSERT_TRUE(r.shell.WaitFor("show", 2));
  EXPECT_FALSE(r.flow->QuitUnderWay());

  r.backend.With([](FakeBackend& b) { b.stopErr = {}; });
  r.flow->Quit();
  r.flow->OnQuitChoice("keep");
  ASSERT_TRUE(r.shell.WaitFor("destroy"));
  EXPECT_TRUE(r.flow->QuitUnderWay());
}

TEST(QuitFlow, ExitSignals) {
  Rig r;
  r.backend.With([](FakeBackend& b) { b.state = "connected"; });
  r.flow->OnExitSignal(ExitSignal::kTerminate);
  ASSERT_TRUE(r.shell.WaitFor("emit app:quit-confirm"));
  EXPECT_EQ(r.shell.ExitReason(), "signal_terminate");
  // The first signal only asks, like a tray quit, but its reason is already recorded before any
  // answer.
  EXPECT_EQ(r.exitCode, -1);
  // A second signal while the question is open does not ask again: it exits at once with code 1.
  // The fake exitNow returns, which lets the test go on and answer the question.
  r.flow->OnExitSignal(ExitSignal::kInterrupt);
  EXPECT_EQ(r.exitCode, 1);
  // The signal's reason wins over a later tray quit.
  r.flow->OnQuitChoice("keep");
  ASSERT_TRUE(r.shell.WaitFor("destroy"));
  EXPECT_EQ(r.shell.ExitReason(), "signal_terminate");
}

// Outside an installation the request does nothing at all: no destroy and no exit reason. During
// one it quits without a question, and in both cases the tunnel is neither detached nor stopped.
TEST(QuitFlow, UpdateInstallQuitOnlyWhileInstalling) {
  for (bool installing : {false, true}) {
    FakeBackend backend;
    FakeShell shell;
    QuitFlowOptions o;
    o.backend = &backend;
    o.shell = &shell;
    o.updaterInstalling = [installing] { return installing; };
    // Declared after the fakes it points to, so it is destroyed before them.
    QuitFlow flow(std::move(o));
    shell.shouldQuit = [&] { return flow.ShouldQuit(); };
    flow.OnUpdateInstallQuit();
    EXPECT_EQ(shell.Count("destroy"), installing ? 1 : 0);
    EXPECT_EQ(shell.ExitReason(), installing ? "update_install" : "");
    // Counts can't be negative, so a sum of 0 means that neither call was made.
    EXPECT_EQ(backend.Count("DetachServiceOwner") + backend.Count("StopTunnel(tray-quit)"), 0);
  }
}

}  // namespace
}  // namespace tavro::shell
