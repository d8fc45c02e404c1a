// The quit flow: every quit request (the tray's quit item, a signal, the
// shell) goes through one decision. With nothing connected and nothing
// blocked by the kill switch the client detaches from the daemon and quits at
// once; otherwise the page is asked, in the interface language, whether to
// disconnect and quit, keep the connection and quit, or cancel. Closing the
// window only hides it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/tray/tray_backend.h"
#include "app/desktop/tray/tray_shell.h"
#include "base/clock.h"
#include "base/task_group.h"

namespace tavro::desktop {

// The answers of "app:quit-choice".
enum class QuitChoice { kCancel, kDisconnect, kKeep };
std::string_view QuitChoiceText(QuitChoice c);
std::optional<QuitChoice> ParseQuitChoice(std::string_view text);

// The two exit signals the shell's watcher hands over.
enum class ExitSignal { kInterrupt, kTerminate };

// The texts of the quit question for an interface language.
struct QuitDialogTexts {
  std::string message;
  std::string disconnect;
  std::string keep;
  std::string cancel;
};
QuitDialogTexts QuitDialogText(std::string_view language);

struct QuitFlowOptions {
  tray::TrayBackend* backend = nullptr;
  tray::TrayShell* shell = nullptr;
  // Shows the window as the tray's open item does; the shell's ShowWindow
  // when absent.
  std::function<void()> showWindow;
  // The exit tracker's shouldQuit (records a reason when none is marked);
  // allows the quit when absent.
  std::function<bool()> allowQuit;
  // Whether the updater's state is "installing"; never when absent.
  std::function<bool()> updaterInstalling;
  // Ends the process at once, without any record (a second exit signal).
  std::function<void(int code)> exitNow;
  tray::LogHook log;
  base::Clock* clock = &base::SystemClock();  // never null
  // An unanswered question counts as "cancel" after this long.
  base::Duration questionTimeout = std::chrono::minutes(2);
};

class QuitFlow {
 public:
  static constexpr const char* kConfirmEvent = "app:quit-confirm";
  static constexpr const char* kChoiceEvent = "app:quit-choice";

  explicit QuitFlow(QuitFlowOptions opts);
  ~QuitFlow();
  QuitFlow(const QuitFlow&) = delete;
  QuitFlow& operator=(const QuitFlow&) = delete;

  // The shell's should-quit hook, on the interface thread; never blocks.
  bool ShouldQuit();
  // Opens the quit question or quits at once (blocks on App reads).
  void Quit();
  bool QuitConfirmed() const;
  // Listener of "app:quit-choice".
  void OnQuitChoice(const json::Value& data);
  // Listener of "app:update-install-quit".
  void OnUpdateInstallQuit();
  // The main window's closing hook: true lets the close happen.
  bool OnWindowClosing();
  // The exit-signal watcher's hook: the first signal marks its reason and
  // asks the shell to quit; the second ends the process with code 1.
  void OnExitSignal(ExitSignal sig);

  // Whether a question is open (or an answer is being carried out).
  bool QuestionOpen() const;

 private:
  void finishQuit(bool disconnect);
  void expireQuestion(const base::Context& ctx, uint64_t question);
  void showWindow();
  void log(const std::string& line);

  QuitFlowOptions opts_;
  mutable std::mutex mu_;  // guards the flags below; never held across a call into App or the shell
  bool quitting_ = false;
  bool quitPrompt_ = false;
  bool quitHandling_ = false;
  uint64_t question_ = 0;  // counts opened questions
  std::atomic<int> signals_{0};
  base::TaskGroup tasks_;
};

}  // namespace tavro::desktop
