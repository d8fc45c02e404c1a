// The tray controller: a status-notifier icon with a com.canonical.dbusmenu
// menu that shows the connection at a glance and offers connect, disconnect,
// server choice, recent servers, the window, upgrade, diagnostics and quit.
//
// Threads: Install and the destructor run on the interface thread (the one
// that runs the default GLib main context). Menu choices and clicks arrive
// there and are handed to background tasks; those read App through the
// backend and hand every menu change back to the interface thread, so the
// menu is only ever touched there and node sub-menu rebuilds are serialised.
//
// Wiring, in the entry's order:
//   QuitFlow quit({backend, shell, .showWindow = [&] { tray->ShowWindow(); },
//                  .allowQuit = <exit tracker's shouldQuit>, ...});
//   tray = TrayController({backend, shell, <session bus>, .quit = [&] { quit.Quit(); },
//                          .quitting = [&] { return quit.QuitConfirmed(); }, .log, .record = <journal>});
//   tray->Install();                        // on the interface thread
//   shell: should-quit hook -> quit.ShouldQuit(); window delete-event ->
//   quit.OnWindowClosing(); "app:quit-choice" -> quit.OnQuitChoice(data);
//   "app:update-install-quit" -> quit.OnUpdateInstallQuit(); exit-signal
//   watcher -> quit.OnExitSignal(sig).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/tray/status_notifier_item.h"
#include "app/desktop/tray/tray_backend.h"
#include "app/desktop/tray/tray_icons.h"
#include "app/desktop/tray/tray_shell.h"
#include "base/clock.h"
#include "base/gobject_ptr.h"
#include "base/task_group.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace tavro::tray {

inline constexpr const char* kMenuPath = "/MenuBar";

struct TrayOptions {
  TrayBackend* backend = nullptr;
  TrayShell* shell = nullptr;
  // The session bus the item and menu live on; without one the client runs
  // without a tray and says so through `record`.
  GDBusConnection* connection = nullptr;
  // The quit item's work (the quit flow's quit), run on a background task.
  std::function<void()> quit;
  // Whether the quit is confirmed: the poller stops then.
  std::function<bool()> quitting;
  std::string menuPath = kMenuPath;
  base::Clock* clock = &base::SystemClock();  // never null
  base::Duration pollInterval = std::chrono::seconds(3);
  bool startPoller = true;
  LogHook log;        // the standard error log by default
  RecordHook record;  // the diagnostics journal: registration outcomes (also logged)
  // Tray-adapter retry delays (the adapter's defaults when empty).
  std::vector<base::Duration> registrationDelays;
};

// What one status refresh shows.
struct TrayView {
  std::string iconState;
  std::string status;
  std::string route;
  std::string action;
  std::optional<bool> diagnosticsVisible;
  std::optional<std::string> diagnosticsLabel;
  struct Nodes {
    std::string signature;
    ServerListInfo servers;
    std::vector<RecentServerInfo> recents;
  };
  std::optional<Nodes> nodes;
};

// Whether two views put the same things on the menu (the node lists by their
// signature).
bool SameMenu(const TrayView& a, const TrayView& b);

class TrayController {
 public:
  explicit TrayController(TrayOptions opts);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Builds the icon and the menu and exports them; the first refresh (and
  // after it the poller) runs on a task, so nothing here waits for App or
  // the bus. The first view is on the menu once FirstViewShown.
  base::Error Install();
  bool FirstViewShown() const { return firstViewShown_.load(); }

  // Shows the window (the first showing also emits "app:window-shown"),
  // then refreshes. Not on the interface thread.
  void ShowWindow();
  // Reads App and applies what it shows; returns once the menu shows it.
  // Not on the interface thread.
  void RefreshStatus();
  // The connection action item's work.
  void HandleConnectionAction();

  // Works out what a refresh shows (App reads only, any thread).
  TrayView ComputeView(const base::Context& ctx);

  // For diagnostics and tests.
  int NodesRebuilds() const { return rebuilds_.load(); }
  TrayAdapter* Adapter() { return adapter_.get(); }
  StatusNotifierItem* Item() { return item_.get(); }

 private:
  struct Handler;
  // Shows the window; the first showing of the run emits "app:window-shown".
  void presentWindow();
  void announceShown();
  // A click on the icon, the opening of the menu or "Open Zelmar VPN", on the
  // interface thread.
  void onClick();
  std::string routeLabel(const base::Context& ctx, const std::string& state);
  bool recovering(const base::Context& ctx);
  base::Error disconnect(const std::string& reason);
  void connectRecent(const RecentServerInfo& entry);
  void reportRecent(const std::string& key, const std::string& action);
  void applyView(const TrayView& v);        // interface thread
  void rebuildNodes(const TrayView::Nodes& n);  // interface thread
  DbusmenuMenuitem* addItem(DbusmenuMenuitem* parent, const std::string& label, std::function<void()> onChoose);
  void onUi(std::function<void()> fn, const base::Context& ctx);
  void go(std::function<void(const base::Context&)> fn);
  void poll(const base::Context& ctx);
  void installIcon();
  void buildMenu();
  base::Error exportMenu();
  void reportNoTray(const base::Error& err);
  bool menuExported() const;               // interface thread
  void exportWhenMenuReady(int tries);     // interface thread
  void log(const std::string& line);

  TrayOptions opts_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::unique_ptr<StatusNotifierItem> item_;
  std::unique_ptr<TrayAdapter> adapter_;
  std::unique_ptr<TrayIconController> icons_;

  // Interface thread only.
  base::GObjectPtr<DbusmenuServer> server_;
  base::GObjectPtr<DbusmenuMenuitem> root_;
  DbusmenuMenuitem* statusItem_ = nullptr;
  DbusmenuMenuitem* routeItem_ = nullptr;
  DbusmenuMenuitem* nodesMenu_ = nullptr;
  DbusmenuMenuitem* diagnosticsItem_ = nullptr;
  DbusmenuMenuitem* actionItem_ = nullptr;
  std::string nodesSignature_;

  std::atomic<int> rebuilds_{0};
  std::atomic<bool> firstViewShown_{false};
  // The view on the menu: a refresh that computes the same one leaves the
  // interface thread asleep.
  std::mutex appliedMu_;  // leaf lock over applied_
  std::optional<TrayView> applied_;
  base::TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace tavro::tray
