/*
 * Keeps a status-notifier icon and its menu in step with the VPN state. Install builds the icon
 * and the menu on the interface thread and exports them, then a background task computes the first
 * view and goes on to poll. A refresh reads the backend into a TrayView off the interface thread,
 * compares it with applied_, and only on a difference posts applyView back through onUi. Menu
 * choices travel the other way: the item's handler starts a task, which calls the backend and then
 * refreshes. The shared alive_ flag lets a function posted earlier find the controller gone.
 */
#include "app/desktop/tray/tray_controller.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <condition_variable>
#include <cstdio>

#include "app/desktop/tray/tray_labels.h"
#include "base/gobject_ptr.h"
#include "base/strings.h"

namespace tavro::tray {

using base::Context;
using base::Error;
using namespace std::chrono_literals;

namespace {

// In ComputeView the state read has kStateReadTimeout to itself, while kReadTimeout is one budget
// shared by a group of reads on the same context. kStopTimeout bounds the StopTunnel call.
constexpr auto kStateReadTimeout = 6s;
constexpr auto kReadTimeout = 2s;
constexpr auto kStopTimeout = 12s;
// A refresh hands its changes to the interface thread and waits for them at
// most this long (the loop may be gone at shutdown).
constexpr auto kApplyWait = 10s;

// Set once: the tray's own actions wait for the interface thread.
class Completion {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Returns on Set, when ctx is done, or after bound, whichever comes first, and does not say
  // which it was.
  void Wait(const Context& ctx, base::Duration bound) {
    // Registered before mu_ is taken, because the callback locks mu_ itself. Taking the lock there
    // means that a cancellation cannot slip in between the predicate check and the sleep and be
    // missed.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return done_ || ctx.Done(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Writes only on a difference, so a refresh with the same text sets no property. An item that has
// no label yet reads as null and counts as different.
void setLabel(DbusmenuMenuitem* item, const std::string& label) {
  const gchar* now = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
  if (!now || label != now) dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
}

void setBool(DbusmenuMenuitem* item, const char* prop, bool value) {
  if (dbusmenu_menuitem_property_get_bool(item, prop) != value) dbusmenu_menuitem_property_set_bool(item, prop, value);
}

void makeCheck(DbusmenuMenuitem* item, bool checked) {
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
  dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                     checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                             : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

// The returned pointer is borrowed: the local reference goes at return and the parent's reference
// keeps the item alive.
DbusmenuMenuitem* addSeparator(DbusmenuMenuitem* parent) {
  base::GObjectPtr<DbusmenuMenuitem> sep(dbusmenu_menuitem_new());
  dbusmenu_menuitem_property_set(sep.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
  DbusmenuMenuitem* held = sep.get();
  dbusmenu_menuitem_child_append(parent, held);  // the parent holds it from here
  return held;
}

}  // namespace

// A menu item's action, owned by the item's signal connection.
struct TrayController::Handler {
  std::function<void()> fn;
  static void onActivated(DbusmenuMenuitem*, guint, gpointer p) { static_cast<Handler*>(p)->fn(); }
  // GLib calls this when the signal connection's closure is released, so the std::function and its
  // captures live as long as the connection.
  static void destroy(gpointer p, GClosure*) { delete static_cast<Handler*>(p); }
};

TrayController::TrayController(TrayOptions opts)
    : opts_(std::move(opts)), alive_(std::make_shared<std::atomic<bool>>(true)) {
  if (!opts_.log) opts_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

// The order matters. Clearing alive_ turns functions still queued for the interface thread into
// no-ops. Tasks are shut down next, since they use the members below. The adapter goes before
// item_, which it holds as a raw host pointer, and the server before the root it serves.
TrayController::~TrayController() {
  alive_->store(false);
  // This runs on the interface thread, so a task waiting in onUi cannot be served now; its wait
  // ends with its context or after kApplyWait.
  tasks_.Shutdown();
  adapter_.reset();
  item_.reset();
  server_.reset();
  root_.reset();
}

void TrayController::log(const std::string& line) { opts_.log(line); }

void TrayController::go(std::function<void(const Context&)> fn) { tasks_.Go(std::move(fn)); }

// Runs fn on the interface thread and waits for it, so it must be called from another thread;
// otherwise the wait would hold up the thread that has to run fn. Completion is shared and fn is
// owned by the posted function because both may be used after the wait has timed out.
void TrayController::onUi(std::function<void()> fn, const Context& ctx) {
  auto done = std::make_shared<Completion>();
  opts_.shell->RunOnUiThread([alive = alive_, fn = std::move(fn), done] {
    if (alive->load()) fn();
    // Set even when fn was skipped, so that the waiting task is released at once.
    done->Set();
  });
  done->Wait(ctx, kApplyWait);
}

// A null onChoose connects no handler, as for the status line, the headers and the nodes sub-menu.
// The returned pointer is borrowed and is valid while the parent keeps the item.
DbusmenuMenuitem* TrayController::addItem(DbusmenuMenuitem* parent, const std::string& label,
                                          std::function<void()> onChoose) {
  base::GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
  dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
  if (onChoose) {
    g_signal_connect_data(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Handler::onActivated),
                          new Handler{std::move(onChoose)}, &Handler::destroy, GConnectFlags(0));
  }
  DbusmenuMenuitem* held = item.get();
  dbusmenu_menuitem_child_append(parent, held);  // the parent holds it from here
  return held;
}

// installIcon must come before exportMenu, which ends by exporting item_, and buildMenu must too,
// as it creates the root handed to the menu server. The returned error covers only a missing bus;
// a later export failure arrives through reportNoTray.
Error TrayController::Install() {
  installIcon();
  buildMenu();
  Error exported = exportMenu();
  // The first view reads App (a daemon call among them) on a task and is
  // applied here on the interface thread; the poller follows it.
  go([this](const Context& ctx) {
    TrayView v = ComputeView(ctx);
    opts_.shell->RunOnUiThread([this, alive = alive_, v = std::move(v)] {
      if (!alive->load()) return;
      applyView(v);
      firstViewShown_ = true;
    });
    // The poller shares this task, so its first refresh comes one pollInterval after the first
    // view was posted, 3 s by default.
    if (opts_.startPoller) poll(ctx);
  });
  return exported;
}

// The item over the bus, the adapter over the item, and the controller that
// applies icon keys through the adapter.
void TrayController::installIcon() {
  StatusNotifierItemOptions so;
  so.connection = opts_.connection;
  so.menuPath = opts_.menuPath;
  so.tooltip = kTooltip;
  so.onActivate = [this] { onClick(); };
  // The adapter is created after the item and destroyed before it, hence the null check.
  so.onRegistration = [this](const RegistrationReport& r) {
    if (adapter_) adapter_->OnRegistration(r);
  };
  item_ = std::make_unique<StatusNotifierItem>(std::move(so));
  TrayAdapterOptions ao;
  ao.host = item_.get();
  ao.log = opts_.log;
  ao.record = opts_.record;
  ao.clock = opts_.clock;
  if (!opts_.registrationDelays.empty()) ao.delays = opts_.registrationDelays;
  adapter_ = std::make_unique<TrayAdapter>(std::move(ao));
  icons_ = std::make_unique<TrayIconController>(&ReadTaskbarLightTheme,
                                                [this](const std::string& key) { adapter_->SetIcon(key); });
  // Refresh stores the first key, such as "dark-disconnected", as the adapter's wanted icon. The
  // adapter passes nothing on until a registration succeeds, so Prime hands the key straight to
  // the item, which then has an icon before it is exported.
  icons_->Refresh("disconnected");
  adapter_->Prime();
}

// Builds the fixed part of the menu. The items kept in members are the ones applyView changes
// later; the nodes sub-menu stays empty until a view brings node lists.
void TrayController::buildMenu() {
  root_.reset(dbusmenu_menuitem_new());
  // Opening the menu counts as a click on the icon.
  g_signal_connect_data(root_.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(+[](DbusmenuMenuitem*, gpointer p) {
                          static_cast<Handler*>(p)->fn();
                          return gboolean(FALSE);
                        }),
                        new Handler{[this] { onClick(); }}, &Handler::destroy, GConnectFlags(0));
  g_signal_connect_data(root_.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT,
                        G_CALLBACK(+[](DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer p) {
                          // Other events on the root are ignored, and g_strcmp0 accepts a null
                          // name.
                          if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0) static_cast<Handler*>(p)->fn();
                          return gboolean(FALSE);
                        }),
                        new Handler{[this] { onClick(); }}, &Handler::destroy, GConnectFlags(0));

  statusItem_ = addItem(root_.get(), kInitialStatus, nullptr);
  // Status and route are plain text lines, so they are disabled and cannot be chosen.
  dbusmenu_menuitem_property_set_bool(statusItem_, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
  routeItem_ = addItem(root_.get(), kInitialRoute, nullptr);
  dbusmenu_menuitem_property_set_bool(routeItem_, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
  nodesMenu_ = addItem(root_.get(), kNodesLabel, nullptr);
  dbusmenu_menuitem_property_set(nodesMenu_, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, "submenu");
  addSeparator(root_.get());
  addItem(root_.get(), kOpenLabel, [this] { onClick(); });
  // Shows the window, then tells the page.
  auto showAndEmit = [this](const char* event) {
    // The event name is captured as a bare pointer, so callers must pass a string that outlives
    // the menu, as the literals below do.
    return [this, event] {
      // ShowWindow waits for the interface thread, where menu choices arrive, so it has to run on
      // a task.
      go([this, event](const Context&) {
        ShowWindow();
        opts_.shell->Emit(event, json::Value());
      });
    };
  };
  addItem(root_.get(), kUpgradeLabel, showAndEmit("tray:upgrade"));
  diagnosticsItem_ = addItem(root_.get(), DiagnosticsTrayLabel(""), showAndEmit("diagnostics:open"));
  // Hidden until a view reports diagnostics as enabled.
  dbusmenu_menuitem_property_set_bool(diagnosticsItem_, DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
  actionItem_ = addItem(root_.get(), kConnectLabel, [this] { go([this](const Context&) { HandleConnectionAction(); }); });
  addSeparator(root_.get());
  addItem(root_.get(), kQuitLabel, [this] {
    go([this](const Context&) {
      if (opts_.quit) opts_.quit();
    });
  });
}

// The menu server finishes its export from the main loop, after a bus lookup
// of its own; the item (and with it the registration that makes panels read
// the menu) follows once the menu is there.
Error TrayController::exportMenu() {
  // Without a bus the icon objects and the menu tree still exist, so refreshes go on working
  // against a menu that is not exported.
  if (!opts_.connection) {
    Error err = Error::New("tray: no session bus");
    reportNoTray(err);
    return err;
  }
  server_.reset(dbusmenu_server_new(opts_.menuPath.c_str()));
  dbusmenu_server_set_root(server_.get(), root_.get());
  exportWhenMenuReady(0);
  return {};
}

// Tells whether the menu server has its object on the bus by trying to register another at the
// same path and interface.
bool TrayController::menuExported() const {
  // Registering a second com.canonical.dbusmenu object at the menu's path
  // fails exactly when the menu server's own is there.
  static GDBusInterfaceInfo probe = {-1, const_cast<gchar*>("com.canonical.dbusmenu"), nullptr, nullptr, nullptr,
                                     nullptr};
  static const GDBusInterfaceVTable vtable = {nullptr, nullptr, nullptr, {nullptr}};
  GError* raw = nullptr;
  const guint id =
      g_dbus_connection_register_object(opts_.connection, opts_.menuPath.c_str(), &probe, &vtable, nullptr, nullptr, &raw);
  base::GErrorPtr err(raw);
  // A non-zero id means the place was still free. The probe is removed at once, since leaving it
  // there would make the menu server's own registration fail.
  if (id) {
    g_dbus_connection_unregister_object(opts_.connection, id);
    return false;
  }
  // Only "already exists" counts as exported; after another error the caller keeps trying.
  return g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_EXISTS);
}

// Checks again every 10 ms through one-shot timers, which leaves the main loop free to finish the
// menu server's export. With tries at 200 it stops waiting and exports the item even if the menu
// has not been seen.
void TrayController::exportWhenMenuReady(int tries) {
  constexpr int kMaxTries = 200;  // 10 ms apart: at most two seconds
  if (!menuExported() && tries < kMaxTries) {
    // g_timeout_add_full takes a plain function and a pointer, so the capturing job lives on the
    // heap and is deleted by the source's destroy notifier.
    auto* job = new std::function<void()>([this, alive = alive_, tries] {
      if (alive->load()) exportWhenMenuReady(tries + 1);
    });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          // Removes this timer; a further try adds a new one.
          return gboolean(G_SOURCE_REMOVE);
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return;
  }
  // The first argument lets the item run work on this controller's tasks. The second receives an
  // export failure, and checks alive because it may come after the destructor has begun.
  item_->Export([this](std::function<void()> fn) { go([fn = std::move(fn)](const Context&) { fn(); }); },
                [this, alive = alive_](const Error& e) {
                  if (alive->load()) reportNoTray(e);
                });
}

// Uses the event name that TrayAdapter uses for a failed registration, so both kinds of failure
// read alike in the log and the journal.
void TrayController::reportNoTray(const Error& err) {
  // The client runs without a tray; the support log says why.
  json::Value f = json::Value::object();
  f["source"] = "register";
  f["attempt"] = 0;
  f["error"] = err.Text();
  log(TrayRecordLine("tray_add_failed", f));
  if (opts_.record) opts_.record("warn", "tray_add_failed", f);
}

// Sleep returns true once ctx is done, which ends the loop. The quit check follows the sleep, so a
// quit confirmed meanwhile prevents another refresh. RefreshStatus waits for its view, so the
// poller's own refreshes do not overlap.
void TrayController::poll(const Context& ctx) {
  while (!opts_.clock->Sleep(ctx, opts_.pollInterval)) {
    if (opts_.quitting && opts_.quitting()) return;
    RefreshStatus();
  }
}

void TrayController::presentWindow() {
  opts_.shell->ShowWindow();
  announceShown();
}

// MarkWindowShown decides whether this showing is to be announced, so the repeated calls from
// clicks and menu choices do no harm.
void TrayController::announceShown() {
  if (opts_.backend->MarkWindowShown()) opts_.shell->Emit("app:window-shown", json::Value());
}

void TrayController::onClick() {
  // The window comes up at once; the first-show notice and the refresh
  // (App calls) follow on a background task.
  opts_.shell->ShowWindow();
  go([this](const Context&) {
    announceShown();
    RefreshStatus();
  });
}

void TrayController::ShowWindow() {
  presentWindow();
  RefreshStatus();
}

bool SameMenu(const TrayView& a, const TrayView& b) {
  // Two views without node lists compare equal here, but a view with lists differs from one
  // without.
  const auto signature = [](const TrayView& v) { return v.nodes ? std::optional(v.nodes->signature) : std::nullopt; };
  return a.iconState == b.iconState && a.status == b.status && a.route == b.route && a.action == b.action &&
         a.diagnosticsVisible == b.diagnosticsVisible && a.diagnosticsLabel == b.diagnosticsLabel &&
         signature(a) == signature(b);
}

// Reads under the task group's context, so shutdown ends both the reads and the wait for the
// interface thread.
void TrayController::RefreshStatus() {
  TrayView v = ComputeView(tasks_.context());
  {
    // The lock is dropped before onUi. applyView takes the same mutex on the interface thread and
    // would otherwise block until this wait timed out.
    std::lock_guard lock(appliedMu_);
    if (applied_ && SameMenu(*applied_, v)) return;
  }
  onUi([this, v = std::move(v)] { applyView(v); }, tasks_.context());
}

// A failed read counts as not recovering.
bool TrayController::recovering(const Context& ctx) {
  auto r = opts_.backend->GetRecoveryStatus(ctx);
  return r && r->recovering;
}

// Gives the text after "Node: ". For example, automatic mode gives "Automatic selection" while
// disconnected, and "Automatic · " plus the route once connected through automatic selection.
std::string TrayController::routeLabel(const Context& ctx, const std::string& state) {
  auto mode = opts_.backend->GetConnectionMode(ctx);
  bool automatic = mode && mode->mode == "auto" && mode->autoSelectAvailable;
  auto progress = opts_.backend->GetConnectProgress(ctx);
  // While connecting, the attempt in progress decides, not the saved mode: with mode "manual" and
  // progress->autoSelect true, the label is "Choosing the best route…". If progress cannot be
  // read, the attempt counts as not automatic.
  if (state == "connecting") automatic = progress && progress->autoSelect;
  if (automatic) {
    if (state == "connecting") return "Choosing the best route…";
    if (state != "connected") return "Automatic selection";
  }
  if (state != "connected" && state != "connecting") return "Not connected";
  // Also reached when connected in automatic mode; the prefix then depends on how the current
  // connection was made.
  auto current = opts_.backend->GetCurrentConnection(ctx);
  if (!current) return "Unknown";
  if (current->autoSelect) return "Automatic · " + ConnectionRouteLabel(*current);
  return ConnectionRouteLabel(*current);
}

// Besides filling the view it refreshes the icon directly, so the icon can change even when
// RefreshStatus finds the menu unchanged. Failed optional reads leave their fields unset, and
// applyView then keeps what the menu shows.
TrayView TrayController::ComputeView(const Context& parent) {
  TrayView v;
  auto [stateCtx, cancelState] = base::WithTimeout(parent, kStateReadTimeout, *opts_.clock);
  base::ScopedCancel stopState(cancelState);
  auto state = opts_.backend->GetConnectionState(stateCtx);

  {
    // Has its own time budget and runs before the state is checked, so the diagnostics item is
    // kept up to date even if the state cannot be read.
    auto [dctx, cancel] = base::WithTimeout(parent, kReadTimeout, *opts_.clock);
    base::ScopedCancel stop(cancel);
    if (auto d = opts_.backend->GetDiagnosticsStatus(dctx)) {
      v.diagnosticsVisible = d->enabled;
      if (auto s = opts_.backend->GetDesktopSettings(dctx)) v.diagnosticsLabel = DiagnosticsTrayLabel(s->language);
    }
  }

  // The action offered is disconnect, which matches HandleConnectionAction: it also treats an
  // unreadable state as something to stop.
  if (!state) {
    v.iconState = "disconnected";
    v.status = kStatusUnavailable;
    v.route = kRouteUnavailable;
    v.action = kDisconnectLabel;
    if (icons_) icons_->Refresh(v.iconState);
    return v;
  }
  // This one budget covers the recovery, server list, recents and route reads together.
  auto [ctx, cancel] = base::WithTimeout(parent, kReadTimeout, *opts_.clock);
  base::ScopedCancel stop(cancel);
  const bool rec = recovering(ctx);
  // With state "disconnected" during recovery, display is "connecting": the icon shows connecting,
  // the action is disconnect and the route reads kFindingRoute. With state "connected" during
  // recovery, the icon stays connected and the route is named, but the status still reads
  // kRecoveringStatus.
  const std::string display = (rec && *state != "connected") ? "connecting" : *state;
  v.iconState = display;
  if (icons_) icons_->Refresh(display);

  // Both lists are needed; if either read fails, nodes stays empty and the existing sub-menu is
  // kept.
  if (auto servers = opts_.backend->GetCachedServers(ctx)) {
    if (auto recents = opts_.backend->GetRecentServers(ctx)) {
      TrayView::Nodes n;
      // Computed before the lists are moved from.
      n.signature = NodesSignature(*servers, *recents);
      n.servers = std::move(*servers);
      n.recents = std::move(*recents);
      v.nodes = std::move(n);
    }
  }
  v.status = std::string("Status: ") + (rec ? kRecoveringStatus : TrayStatusLabel(*state));
  v.route = (!rec || *state == "connected") ? "Node: " + routeLabel(ctx, *state) : kFindingRoute;
  v.action = (display == "connected" || display == "connecting") ? kDisconnectLabel : kConnectLabel;
  return v;
}

void TrayController::applyView(const TrayView& v) {
  // The root is null until buildMenu has run, and so are the item pointers used below.
  if (!root_) return;
  {
    std::lock_guard lock(appliedMu_);
    applied_ = v;
  }
  if (v.diagnosticsVisible) setBool(diagnosticsItem_, DBUSMENU_MENUITEM_PROP_VISIBLE, *v.diagnosticsVisible);
  if (v.diagnosticsLabel) setLabel(diagnosticsItem_, *v.diagnosticsLabel);
  setLabel(statusItem_, v.status);
  setLabel(routeItem_, v.route);
  setLabel(actionItem_, v.action);
  setBool(actionItem_, DBUSMENU_MENUITEM_PROP_ENABLED, true);
  // Compared with the signature last built, not with applied_, because a view in between may have
  // had no lists. For views with signatures A, none, A, the sub-menu is built once.
  if (v.nodes && v.nodes->signature != nodesSignature_) {
    nodesSignature_ = v.nodes->signature;
    rebuildNodes(*v.nodes);
  }
}

void TrayController::rebuildNodes(const TrayView::Nodes& n) {
  ++rebuilds_;
  // Taking the children detaches them and hands over their references, so they are released here;
  // their handlers go with them once nobody else holds the items.
  GList* old = dbusmenu_menuitem_take_children(nodesMenu_);
  g_list_free_full(old, g_object_unref);

  const ServerListInfo& list = n.servers;
  if (list.autoSelectAvailable) {
    // The mode change runs on a task with its own refresh, and the refresh follows even a failed
    // change so that the menu shows what is in force.
    DbusmenuMenuitem* item = addItem(nodesMenu_, kAutoItemLabel, [this] {
      go([this](const Context& ctx) {
        if (Error err = opts_.backend->SetConnectionMode(ctx, "auto", ""))
          log("tray: set connection mode auto failed: " + err.Text());
        RefreshStatus();
      });
    });
    makeCheck(item, list.connectionMode == "auto");
    addSeparator(nodesMenu_);
  }
  if (!n.recents.empty()) {
    DbusmenuMenuitem* header = addItem(nodesMenu_, kRecentHeader, nullptr);
    dbusmenu_menuitem_property_set_bool(header, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    for (const RecentServerInfo& r : n.recents) {
      // The entry is copied into the handler and again into the task, since n does not outlive
      // this call and a later rebuild may free the item while the task is still running.
      DbusmenuMenuitem* item = addItem(nodesMenu_, RecentTrayLabel(r), [this, r] {
        go([this, r](const Context&) { connectRecent(r); });
      });
      makeCheck(item, r.connected);
    }
    addItem(nodesMenu_, kClearRecent, [this] {
      go([this](const Context& ctx) {
        if (Error e = opts_.backend->ClearRecentServers(ctx)) log("tray clear recent history failed: " + e.Text());
        RefreshStatus();
      });
    });
    addSeparator(nodesMenu_);
  }
  for (const ServerSectionInfo& section : list.sections) {
    for (const ServerInfo& s : section.servers) {
      const std::string id = s.id;
      DbusmenuMenuitem* item = addItem(nodesMenu_, ServerTrayLabel(s), [this, id] {
        go([this, id](const Context& ctx) {
          if (Error err = opts_.backend->SetConnectionMode(ctx, "manual", id))
            log("tray: set connection mode manual failed: " + err.Text());
          RefreshStatus();
        });
      });
      // Needs manual mode as well as the matching id, so in automatic mode a remembered
      // selectedNodeId is not ticked.
      makeCheck(item, list.connectionMode == "manual" && list.selectedNodeId == s.id);
      // A locked or disallowed server stays listed but cannot be chosen.
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, !s.locked && s.access.allowed);
    }
  }
}

// The window is shown before the event is emitted, so the page has a visible window in which to
// explain the outcome.
void TrayController::reportRecent(const std::string& key, const std::string& action) {
  presentWindow();
  json::Value data = json::Value::object();
  data["key"] = key;
  data["action"] = action;
  opts_.shell->Emit("tray:recent-server", data);
}

void TrayController::connectRecent(const RecentServerInfo& entry) {
  // An entry that is locked and not offline goes straight to the window without a connection
  // attempt. One that is both locked and offline is still tried, and the error kind decides what
  // is reported.
  if (entry.locked && !entry.offline) {
    reportRecent(entry.key, "locked");
  } else {
    auto r = opts_.backend->ConnectRecentServer(tasks_.context(), entry.key);
    if (!r) {
      // Denied access or a needed upgrade is reported as "locked", and a missing node as
      // "unavailable" only if the entry is shared. Other failures go to the log alone, without
      // raising the window.
      const std::string kind = opts_.backend->ErrorKind(r.error());
      if (kind == "access_denied" || kind == "upgrade_required") {
        reportRecent(entry.key, "locked");
      } else if (kind == "node_not_found" && entry.shared) {
        reportRecent(entry.key, "unavailable");
      }
      log("tray recent connection failed: " + r.error().Text());
    }
  }
  RefreshStatus();
}

Error TrayController::disconnect(const std::string& reason) {
  auto [ctx, cancel] = base::WithTimeout(tasks_.context(), kStopTimeout, *opts_.clock);
  base::ScopedCancel stop(cancel);
  auto r = opts_.backend->StopTunnel(ctx, reason);
  Error err = r ? Error() : r.error();
  if (err) log("tray disconnect failed: " + err.Text());
  // Refreshes under the task group's context, so it still works when the stop has used up its own
  // time.
  RefreshStatus();
  return err;
}

// Reads the state afresh and does not rely on the item's label, which may be out of date by the
// time it is chosen.
void TrayController::HandleConnectionAction() {
  auto [ctx, cancel] = base::WithTimeout(tasks_.context(), kReadTimeout, *opts_.clock);
  base::ScopedCancel stop(cancel);
  auto state = opts_.backend->GetConnectionState(ctx);
  // Anything but a clear "disconnected" leads to a stop: an unreadable state, "connecting",
  // "connected", or a recovery under way. Recovery is asked about only when the state is
  // "disconnected".
  if (!state || *state != "disconnected" || recovering(ctx)) {
    // A failed stop is already in the support log and the menu's next
    // refresh shows the state that remains.
    (void)disconnect("tray-disconnect");
    return;
  }
  auto mode = opts_.backend->GetConnectionMode(ctx);
  if (mode && mode->mode == "auto" && mode->autoSelectAvailable) {
    // Connecting uses the task group's context because ctx expires after kReadTimeout. On failure
    // the window comes up.
    auto r = opts_.backend->ConnectAuto(tasks_.context(), "list");
    if (!r) presentWindow();
    RefreshStatus();
    return;
  }
  // Without usable automatic selection there is no server to pick here, so the choice is left to
  // the window.
  ShowWindow();
}

}  // namespace tavro::tray
