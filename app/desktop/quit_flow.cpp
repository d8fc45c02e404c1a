/*
 * Runs the decision to quit as a small state machine over three flags under one mutex. Quit reads
 * the connection from the backend and either finishes at once or emits a question to the page; the
 * answer comes back through OnQuitChoice, and a timer closes a question left open. finishQuit
 * stops the tunnel or detaches, sets quitting_, then asks the shell to quit. The shell's own
 * check, ShouldQuit, goes ahead only once that flag is set, so the flag has to come before the
 * shell call.
 */
#include "app/desktop/quit_flow.h"

#include <cstdio>
#include <cstdlib>

namespace tavro::desktop {

using base::Context;
using namespace std::chrono_literals;

namespace {

constexpr auto kStateReadTimeout = 6s;
// One budget shared by the recovery and settings reads, which use the same context; the connection
// state has its own.
constexpr auto kReadTimeout = 2s;
constexpr auto kStopTimeout = 10s;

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

// Matches exactly, case included: "keep" gives kKeep, while "Keep" gives nullopt, which
// OnQuitChoice ignores.
std::optional<QuitChoice> ParseQuitChoice(std::string_view text) {
  for (const auto& n : kChoices) {
    if (n.text == text) return n.choice;
  }
  return std::nullopt;
}

// Compares whole tags, so "zh-CN" gets Chinese but "tr-TR" falls through to English.
QuitDialogTexts QuitDialogText(std::string_view language) {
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
  // _Exit skips destructors and atexit handlers, so a stuck shutdown cannot hold it up.
  if (!opts_.exitNow) opts_.exitNow = [](int code) { std::_Exit(code); };
  if (!opts_.log) opts_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

// Tasks capture a bare this, so the group is shut down while the other members still exist.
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
  if (QuitConfirmed()) return opts_.allowQuit ? opts_.allowQuit() : true;
  // Quit blocks on backend reads, so it runs as a task and this attempt is refused; finishQuit
  // asks the shell again later.
  tasks_.Go([this](const Context&) { Quit(); });
  return false;
}

void QuitFlow::Quit() {
  {
    std::lock_guard lock(mu_);
    if (quitting_ || quitPrompt_) return;
    // Claimed before the slow reads, so a second request arriving meanwhile returns above instead
    // of asking twice.
    quitPrompt_ = true;
  }
  auto [stateCtx, cancelState] = base::WithTimeout(tasks_.context(), kStateReadTimeout);
  base::ScopedCancel stopState(cancelState);
  auto state = opts_.backend->GetConnectionState(stateCtx);

  auto [ctx, cancel] = base::WithTimeout(tasks_.context(), kReadTimeout);
  base::ScopedCancel stop(cancel);
  auto recovery = opts_.backend->GetRecoveryStatus(ctx);
  const bool blocking = recovery && recovery->killSwitchBlocking;
  // A failed state read is not taken as disconnected: it leads to the question. A failed recovery
  // read counts as not blocking.
  if (state && *state == "disconnected" && !blocking) {
    finishQuit(false);
    return;
  }

  std::string language = "en";
  if (auto s = opts_.backend->GetDesktopSettings(ctx)) language = s->language;
  const QuitDialogTexts t = QuitDialogText(language);
  uint64_t question = 0;
  {
    std::lock_guard lock(mu_);
    question = ++question_;
  }
  showWindow();
  json::Value data = json::Value::object();
  data["message"] = t.message;
  data["disconnect"] = t.disconnect;
  data["keep"] = t.keep;
  data["cancel"] = t.cancel;
  data["language"] = language;
  opts_.shell->Emit(kConfirmEvent, data);
  tasks_.Go([this, question](const Context& c) { expireQuestion(c, question); });
}

void QuitFlow::expireQuestion(const Context& ctx, uint64_t question) {
  if (opts_.clock->Sleep(ctx, opts_.questionTimeout)) return;
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    // The number ties a timer to its own question. If question 1 is cancelled and question 2
    // opens, timer 1 wakes with 1 against 2 and leaves the new one alone.
    if (question_ == question && quitPrompt_ && !quitHandling_ && !quitting_) {
      quitPrompt_ = false;
      expired = true;
    }
  }
  if (expired) log("quit question unanswered; treated as cancel");
}

void QuitFlow::OnQuitChoice(const json::Value& data) {
  if (!data.is_string()) return;
  auto choice = ParseQuitChoice(data.get<std::string>());
  if (!choice) return;
  {
    std::lock_guard lock(mu_);
    const bool open = quitPrompt_ && !quitting_ && !quitHandling_;
    if (!open) return;
    if (*choice == QuitChoice::kCancel) {
      quitPrompt_ = false;
      return;
    }
    // The first answer wins: later ones find this set and are dropped, and the timer no longer
    // expires the question.
    quitHandling_ = true;
  }
  const bool disconnect = *choice == QuitChoice::kDisconnect;
  tasks_.Go([this, disconnect](const Context&) { finishQuit(disconnect); });
}

void QuitFlow::finishQuit(bool disconnect) {
  if (disconnect) {
    // Detached from the group's cancellation, so only kStopTimeout bounds the stop.
    auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(tasks_.context()), kStopTimeout);
    base::ScopedCancel stop(cancel);
    auto r = opts_.backend->StopTunnel(ctx, "tray-quit");
    // The tunnel may still be up, so the quit is abandoned; clearing both flags lets the user ask
    // again.
    if (!r) {
      {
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
  opts_.shell->MarkExitReason("tray_quit", "tray");
  opts_.shell->Quit();
}

void QuitFlow::OnUpdateInstallQuit() {
  // An event received while no install is running must not skip the question.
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
  // fetch_add returns the earlier count: 0 for the first signal, 1 for the second, which ends the
  // process.
  if (signals_.fetch_add(1) > 0) {
    opts_.exitNow(1);
    return;
  }
  opts_.shell->MarkExitReason(sig == ExitSignal::kInterrupt ? "signal_interrupt" : "signal_terminate", "");
  opts_.shell->Quit();
}

}  // namespace tavro::desktop
