// The main window as the rest of the process sees it: show it, emit a named
// event without data to the page, and the hook that runs when the window is
// shown by the tray or a second launch. Safe from any thread; the registry's
// mutex is held only to read or write the values, never while calling out.
#pragma once

#include <functional>
#include <string_view>

namespace tavro::shell {

struct MainWindowHandle {
  std::function<void()> show;  // shows and focuses; callable from any thread
  std::function<void()> hide;  // callable from any thread
};
using WindowEventEmitter = std::function<void(std::string_view name)>;

void setMainWindow(MainWindowHandle window, WindowEventEmitter emitter);
void setWindowShownHook(std::function<void()> hook);
void notifyWindowShown();
void emitMainWindowEvent(std::string_view name);
void showMainWindow();
void hideMainWindow();

// The shell's quit operation (it asks the should-quit hook first).
void setQuitOperation(std::function<void()> quit);
void requestQuit();

}  // namespace tavro::shell
