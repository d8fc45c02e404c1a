// What the whole-process benchmarks observe from outside the programs they
// measure: the X server's own view of their windows (map, unmap, damage), a
// status-notifier watcher on the session bus that items register with, the
// stand-in peers of a connected client, and the client's test hook.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace tavro::bench {

// A connection to the display that sees every top-level window come and go.
class XWatch {
 public:
  XWatch();
  ~XWatch();
  XWatch(const XWatch&) = delete;
  XWatch& operator=(const XWatch&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  // The monotonic time the next top-level window of pid is mapped; -1 after
  // the time-out. *window receives it.
  long long WaitMap(int pid, int timeout_ms, Window* window = nullptr);
  // True once the window is unmapped.
  bool WaitUnmap(Window window, int timeout_ms);
  // A top-level window of pid that is mapped now; 0 when there is none.
  Window MappedWindowOf(int pid);
  // What a window manager sends when the user closes the window.
  void Close(Window window);
  // Damage reports on the window (each a repaint that changed pixels) over
  // the time given; -1 when the server has no damage extension.
  long long CountDamage(Window window, int ms);
  // Drops the events read so far.
  void Drain();

 private:
  int pidOf(Window w);
  bool next(XEvent* ev, long long until_ns);
  Display* dpy_ = nullptr;
  Atom pidAtom_ = 0, protocols_ = 0, deleteAtom_ = 0;
  int damageEvent_ = -1;
};

// org.kde.StatusNotifierWatcher on the session bus, served on its own thread.
class TrayWatcher {
 public:
  TrayWatcher();
  ~TrayWatcher();
  // The bus name of the first item registered by a process with this pid
  // (or any item when pid is 0); empty after the time-out.
  std::string WaitItem(int pid, int timeout_ms);
  // Sends Activate(0, 0) to the item without waiting for the answer.
  void Activate(const std::string& item);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The stand-in service (with its probe host) and daemon a connected client
// needs; Env() is what the client's environment adds.
class StandIns {
 public:
  explicit StandIns(const std::string& dir);
  ~StandIns();
  bool ok() const { return ok_; }
  std::vector<std::string> Env() const;
  const std::string& error() const { return error_; }

 private:
  std::string dir_, base_, socket_, error_;
  Peer probe_, service_, daemon_;
  bool ok_ = false;
};

// Evaluates the body of an async function in the client's page through its
// test hook; the JSON text of the value, empty when there is no answer.
std::string HookEval(const std::string& socket, const std::string& js);
// Waits until the page's expression (a function body returning a boolean)
// is true.
bool WaitPage(const std::string& socket, const std::string& js, int timeout_ms);

// How the client and the floor are started for a measurement. The client
// runs on the given data folder with its start-up marks on (and its test
// hook when hook_socket is set); --autostart keeps its window hidden.
std::vector<std::string> ClientArgv(bool hidden);
std::vector<std::string> ClientEnv(const std::string& data_dir, const std::string& hook_socket,
                                   const std::vector<std::string>& extra);
std::vector<std::string> FloorArgv(bool polls, bool hidden, bool tray);
std::vector<std::string> FloorEnv(const std::string& dir);
// The mark the client prints once its home screen is drawn with the boot done.
inline constexpr const char* kHomeReady = "page:home-ready";

// One line of the table bench/run.sh prints, and the same for a reader.
void Row(const std::string& figure, const std::string& project, const std::string& floor, const std::string& ratio,
         const std::string& goal);
std::string Fmt(const char* format, double value);

}  // namespace tavro::bench
