/*
 * Carries a quit request through three flags guarded by one mutex: quitPrompt_ is claimed by the
 * Quit that gets in first, quitHandling_ by an accepted answer other than cancel, and quitting_
 * once the exit is confirmed. ShouldQuit turns an unconfirmed request away and starts Quit on a
 * task, which calls decide and then either finishes or emits the question. The answer returns
 * through OnQuitChoice, which finishes on another task. An exit signal sets none of these flags.
 */
#include "app/desktop/quit/quit_flow.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tavro::shell {

using base::Context;

namespace {

struct ChoiceName {
  QuitChoice choice;
  std::string_view text;
};
constexpr ChoiceName kChoices[] = {
    {QuitChoice::kCancel, "cancel"},
    {QuitChoice::kDisconnect, "disconnect"},
    {QuitChoice::kKeep, "keep"},
};

}  // namespace

std::string_view QuitChoiceText(QuitChoice c) {
  for (const auto& n : kChoices) {
    if (n.choice == c) return n.text;
  }
  return "";
}

std::optional<QuitChoice> ParseQuitChoice(std::string_view text) {
  for (const auto& n : kChoices) {
    if (n.text == text) return n.choice;
  }
  return std::nullopt;
}

QuitDialogTexts QuitDialogText(std::string_view language) {
  // Tags are compared exactly, so "zh-TW" or "tr-TR" gets the English texts at the end.
  if (language == "zh" || language == "zh-CN" || language == "zh-Hans") {
    return {"退出后是否保持 VPN 连接？", "断开并退出", "保持连接并退出", "取消"};
  }
  if (language == "tr") {
    return {"Çıkarken VPN bağlantısı korunsun mu?", "Bağlantıyı kes ve çık", "Bağlantıyı koru ve çık", "İptal"};
  }
  if (language == "ar") {
    return {"هل تريد إبقاء اتصال VPN بعد الخروج؟", "قطع الاتصال والخروج", "إبقاء الاتصال والخروج", "إلغاء"};
  }
  if (language == "fa") return {"پس از خروج، اتصال VPN حفظ شود؟", "قطع اتصال و خروج", "حفظ اتصال و خروج", "لغو"};
  return {"Keep the VPN connected after quitting?", "Disconnect and quit", "Keep connected and quit", "Cancel"};
}

QuitFlow::QuitFlow(QuitFlowOptions opts) : opts_(std::move(opts)) {
  // _Exit skips destructors and atexit handlers, so a shutdown that hangs cannot hold up this
  // exit.
  if (!opts_.exitNow) opts_.exitNow = [](int code) { std::_Exit(code); };
  if (!opts_.log) opts_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

// The tasks capture this and use the mutex and the options, so the group is shut down before any
// member is destroyed.
QuitFlow::~QuitFlow() { tasks_.Shutdown(); }

void QuitFlow::log(const std::string& line) { opts_.log(line); }

void QuitFlow::showWindow() {
  if (opts_.showWindow) {
    opts_.showWindow();
  } else {
    opts_.shell->ShowWindow();
  }
}

bool QuitFlow::QuitConfirmed() const {
  std::lock_guard lock(mu_);
  return quitting_;
}

bool QuitFlow::QuestionOpen() const {
  std::lock_guard lock(mu_);
  return quitPrompt_;
}

bool QuitFlow::ShouldQuit() {
  // finishQuit and OnUpdateInstallQuit set the flag before they ask the shell to quit, so the
  // request they cause takes this branch instead of starting another decision.
  if (QuitConfirmed()) return opts_.allowQuit ? opts_.allowQuit() : true;
  tasks_.Go([this](const Context&) { Quit(); });
  return false;
}

bool QuitFlow::QuitUnderWay() const {
  std::lock_guard lock(mu_);
  return quitting_ || quitHandling_;
}

namespace {

// The decision's reads, shared with the tasks that make them: a read that
// answers after the decision bound writes here unseen.
struct QuitReads {
  std::mutex mu;
  std::optional<base::Result<std::string>> state;
  std::optional<base::Result<tray::RecoveryStatusInfo>> recovery;
  std::optional<base::Result<tray::DesktopSettingsInfo>> settings;
  int pending = 3;
  // App already knows a connection is up or on its way: the question is
  // asked whatever the daemon says, and only its language is waited for.
  bool languageOnly = false;
  base::CancelFunc wake;  // ends the decision's wait once every needed read answered

  template <class T>
  void Put(std::optional<T>& slot, T value) {
    bool all = false;
    {
      std::lock_guard lock(mu);
      slot = std::move(value);
      // Normally the third answer ends the wait: pending goes 3, 2, 1, 0. With languageOnly the
      // settings answer is enough, even if it comes first and pending is still 2.
      all = --pending == 0 || (languageOnly && settings.has_value());
    }
    if (all) wake();
  }
};

}  // namespace

QuitFlow::Decision QuitFlow::decide() {
  // Shared ownership, because a read may outlive this call: with the default limits the state read
  // may run 6 seconds while the decision stops waiting after 2.
  auto reads = std::make_shared<QuitReads>();
  const std::optional<std::string> known = opts_.knownState ? opts_.knownState() : std::nullopt;
  reads->languageOnly = known && *known != "disconnected";
  auto [waitCtx, wake] = base::WithCancel(tasks_.context());
  base::ScopedCancel stopWait(wake);
  reads->wake = wake;
  tray::TrayBackend* backend = opts_.backend;
  base::Clock* clock = opts_.clock;
  const base::Duration stateTimeout = opts_.stateReadTimeout, readTimeout = opts_.readTimeout;
  const auto go = [&](std::function<void(const Context&)> fn) {
    // A group that refuses work is shutting down: the read counts as failed.
    if (!tasks_.Go(std::move(fn))) reads->wake();
  };
  // The reads capture copies and the shared record, not the locals of decide, which may be gone
  // when they answer.
  go([reads, backend, clock, stateTimeout](const Context& ctx) {
    auto [c, cancel] = base::WithTimeout(ctx, stateTimeout, *clock);
    base::ScopedCancel done(cancel);
    reads->Put(reads->state, backend->GetConnectionState(c));
  });
  go([reads, backend, clock, readTimeout](const Context& ctx) {
    auto [c, cancel] = base::WithTimeout(ctx, readTimeout, *clock);
    base::ScopedCancel done(cancel);
    reads->Put(reads->recovery, backend->GetRecoveryStatus(c));
  });
  go([reads, backend, clock, readTimeout](const Context& ctx) {
    auto [c, cancel] = base::WithTimeout(ctx, readTimeout, *clock);
    base::ScopedCancel done(cancel);
    reads->Put(reads->settings, backend->GetDesktopSettings(c));
  });
  (void)clock->Sleep(waitCtx, opts_.decisionBound);

  Decision d;
  {
    std::lock_guard lock(reads->mu);
    // Two tests: the optional tells whether the read answered at all, the Result whether it
    // succeeded.
    if (reads->state && *reads->state) {
      d.stateKnown = true;
      d.state = **reads->state;
    }
    d.blocking = reads->recovery && *reads->recovery && (*reads->recovery)->killSwitchBlocking;
    if (reads->settings && *reads->settings) d.language = (*reads->settings)->language;
  }
  // A successful read wins over what App holds. If the read fails while App says "connecting", the
  // state becomes "connecting" and the question is asked.
  if (!d.stateKnown && known) {
    d.stateKnown = true;
    d.state = *known;
  }
  return d;
}

void QuitFlow::Quit() {
  {
    std::lock_guard lock(mu_);
    // Claimed under the lock before the slow reads, so a second request during the decision or an
    // open question returns here and the page is asked once.
    if (quitting_ || quitPrompt_) return;
    quitPrompt_ = true;
  }
  const Decision d = decide();
  // An unknown state does not count as disconnected; it leads to the question.
  if (d.stateKnown && d.state == "disconnected" && !d.blocking) {
    finishQuit(false);
    return;
  }

  const QuitDialogTexts t = QuitDialogText(d.language);
  showWindow();
  json::Value data = json::Value::object();
  data["message"] = t.message;
  data["disconnect"] = t.disconnect;
  data["keep"] = t.keep;
  data["cancel"] = t.cancel;
  data["language"] = d.language;
  opts_.shell->Emit(kConfirmEvent, data);
}

void QuitFlow::OnQuitChoice(const json::Value& data) {
  // Page data is checked before use: a value that is no string or no known choice is dropped and
  // the question stays open.
  if (!data.is_string()) return;
  auto choice = ParseQuitChoice(data.get<std::string>());
  if (!choice) return;
  {
    std::lock_guard lock(mu_);
    // A second click finds quitHandling_ set and is ignored, so one answer is carried out. Cancel
    // clears quitPrompt_, which lets a later request ask again.
    const bool open = quitPrompt_ && !quitting_ && !quitHandling_;
    if (!open) return;
    if (*choice == QuitChoice::kCancel) {
      quitPrompt_ = false;
      return;
    }
    quitHandling_ = true;
  }
  const bool disconnect = *choice == QuitChoice::kDisconnect;
  tasks_.Go([this, disconnect](const Context&) { finishQuit(disconnect); });
}

void QuitFlow::finishQuit(bool disconnect) {
  if (disconnect) {
    // Detached from the group's cancellation, so shutting the group down does not cut the stop
    // short; stopTimeout alone bounds it.
    auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(tasks_.context()), opts_.stopTimeout, *opts_.clock);
    base::ScopedCancel stop(cancel);
    auto r = opts_.backend->StopTunnel(ctx, "tray-quit");
    if (!r) {
      {
        // A failed stop abandons the quit: both flags are cleared so that a new request can start
        // over, and the window is shown again.
        std::lock_guard lock(mu_);
        quitPrompt_ = false;
        quitHandling_ = false;
      }
      showWindow();
      return;
    }
  } else {
    opts_.backend->DetachServiceOwner();
  }
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
    quitPrompt_ = false;
  }
  // The reason is marked before the quit is requested, and both calls are made after the lock is
  // released, since the shell's hooks take the same mutex.
  opts_.shell->MarkExitReason("tray_quit", "tray");
  opts_.shell->Quit();
}

void QuitFlow::OnUpdateInstallQuit() {
  // The event alone is not enough: without a hook that confirms an installation, it is ignored.
  if (!opts_.updaterInstalling || !opts_.updaterInstalling()) return;
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
    quitPrompt_ = false;
  }
  opts_.shell->MarkExitReason("update_install", "direct_update");
  opts_.shell->Quit();
}

bool QuitFlow::OnWindowClosing() {
  if (QuitConfirmed()) return true;
  opts_.shell->HideWindow();
  return false;
}

void QuitFlow::OnExitSignal(ExitSignal sig) {
  // fetch_add returns the earlier count: 0 for the first signal, which goes on to the shell, and 1
  // for the second, which exits at once.
  if (signals_.fetch_add(1) > 0) {
    opts_.exitNow(1);
    return;
  }
  opts_.shell->MarkExitReason(sig == ExitSignal::kInterrupt ? "signal_interrupt" : "signal_terminate", "");
  opts_.shell->Quit();
}

}  // namespace tavro::shell
