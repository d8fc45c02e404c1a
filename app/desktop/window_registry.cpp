#include "window_registry.h"

#include <mutex>

namespace tavro::shell {
namespace {

struct Registry {
  std::mutex mu;  // leaf lock
  MainWindowHandle window;
  WindowEventEmitter emitter;
  std::function<void()> shownHook;
  std::function<void()> quit;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void setMainWindow(MainWindowHandle window, WindowEventEmitter emitter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.window = std::move(window);
  r.emitter = std::move(emitter);
}

void setWindowShownHook(std::function<void()> hook) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.shownHook = std::move(hook);
}

void notifyWindowShown() {
  std::function<void()> hook;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    hook = r.shownHook;
  }
  if (hook) hook();
}

void emitMainWindowEvent(std::string_view name) {
  WindowEventEmitter emitter;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    emitter = r.emitter;
  }
  if (emitter) emitter(name);
}

void showMainWindow() {
  std::function<void()> show;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    show = r.window.show;
  }
  if (!show) return;
  show();
  notifyWindowShown();
}

void hideMainWindow() {
  std::function<void()> hide;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    hide = r.window.hide;
  }
  if (hide) hide();
}

void setQuitOperation(std::function<void()> quit) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.quit = std::move(quit);
}

void requestQuit() {
  std::function<void()> quit;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    quit = r.quit;
  }
  if (quit) quit();
}

}  // namespace tavro::shell
