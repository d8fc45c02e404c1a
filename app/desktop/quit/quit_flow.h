// The quit flow: every quit request (the tray's quit item, a signal, the
// shell) goes through one decision. With nothing connected and nothing
// blocked by the kill switch the client detaches from the daemon and quits at
// once; otherwise the page is asked, in the interface language, whether to
// disconnect and quit, keep the connection and quit, or cancel. Closing the
// window only hides it.
//
// The decision never waits long on the daemon: its three reads run side by
// side and whatever has not answered within the decision bound counts as
// failed (the connection state then falls back to what App already holds).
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

namespace tavro::shell {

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
  // The connection state App holds without asking the daemon ("connecting"
  // while a connect runs, "connected" with an active connection); nothing
  // when it knows none. Used when the state read does not answer in time;
  // a connection it knows of needs the question, so the decision then waits
  // only for the language.
  std::function<std::optional<std::string>()> knownState;
  // Ends the process at once, without any record (a second exit signal).
  std::function<void(int code)> exitNow;
  tray::LogHook log;
  base::Clock* clock = &base::SystemClock();  // never null; every deadline below is on it
  // The reads' own deadlines: the connection state, then the recovery status
  // and the settings' language.
  base::Duration stateReadTimeout = std::chrono::seconds(6);
  base::Duration readTimeout = std::chrono::seconds(2);
  // How long the decision waits for the reads, from the quit request.
  base::Duration decisionBound = std::chrono::seconds(2);
  base::Duration stopTimeout = std::chrono::seconds(10);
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
  // Opens the quit question or quits at once; waits at most the decision
  // bound (plus the detach on the question-free path). Not on the interface
  // thread.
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
  // Whether an answer other than "cancel" is being carried out or the quit
  // is confirmed: this process is on its way out, so a second launch belongs
  // to the next instance.
  bool QuitUnderWay() const;

 private:
  struct Decision {
    bool stateKnown = false;
    std::string state;
    bool blocking = false;
    std::string language = "en";
  };
  Decision decide();
  void finishQuit(bool disconnect);
  void showWindow();
  void log(const std::string& line);

  QuitFlowOptions opts_;
  mutable std::mutex mu_;  // guards the flags below; never held across a call into App or the shell
  bool quitting_ = false;
  bool quitPrompt_ = false;
  bool quitHandling_ = false;
  std::atomic<int> signals_{0};
  base::TaskGroup tasks_;
};

}  // namespace tavro::shell
