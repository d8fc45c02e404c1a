// What the tray and the quit flow need of the desktop shell. Every operation
// may be called from any thread; the shell hands window work to its
// interface thread itself.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace tavro::tray {

class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // Shows the main window and gives it focus.
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  // Emits a named event to the page; a null value means no data.
  virtual void Emit(const std::string& name, const json::Value& data) = 0;
  // The shell's quit operation: it asks the should-quit hook and, when that
  // allows it, destroys the application on the interface thread. It hands
  // that work over and returns at once: the tray and the quit flow call it
  // from their own tasks, which the destroy joins.
  virtual void Quit() = 0;
  // Runs fn on the interface thread (the thread that runs the default GLib
  // main context), later or at once when called from it.
  virtual void RunOnUiThread(std::function<void()> fn) = 0;
  // Marks the exit reason of the run (the first mark wins).
  virtual void MarkExitReason(const std::string& reason, const std::string& site) = 0;
};

// A line for the standard error log ("tray disconnect failed: ...").
using LogHook = std::function<void(const std::string& line)>;

}  // namespace tavro::tray
