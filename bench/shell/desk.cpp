/*
 * Drives a desktop client from outside and watches what it does: X events show its windows, a
 * D-Bus object receives its tray item, helper processes act as its peers, and a test socket
 * evaluates script in its page. The waits measure their limits against MonotonicNs and report
 * failure by -1, false or an empty string. XWatch reads one event queue and drops what the current
 * wait does not look for, so its calls must follow the order of the things they observe.
 * TrayWatcher serves D-Bus on a thread of its own and shares the list of items with callers under
 * a mutex. StandIns starts its processes in order of dependency, and its Env leads a client to
 * them.
 */
#include "desk.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>

#include <nlohmann/json.hpp>

#include "testing/hook_client.h"

namespace tavro::bench {

// ---- the display ------------------------------------------------------------

XWatch::XWatch() {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  pidAtom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
  protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  deleteAtom_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
  int error = 0;
  // A base of -1 marks the extension as absent, and CountDamage then declines to count.
  if (!XDamageQueryExtension(dpy_, &damageEvent_, &error)) damageEvent_ = -1;
  // Asks for map and unmap events of the root's direct children. A window nested inside another
  // one is not reported.
  XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  XSync(dpy_, False);
}

XWatch::~XWatch() {
  if (dpy_) XCloseDisplay(dpy_);
}

// Returns the process id the window's owner has published, or -1 if the property is absent or of
// another shape.
int XWatch::pidOf(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int pid = -1;
  if (XGetWindowProperty(dpy_, w, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32) {
    // Xlib hands over 32-bit properties as an array of unsigned long, even where that type has 64
    // bits, so the value is read as such.
    pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
  }
  // Xlib can allocate the buffer even when the property does not pass the check, so it is freed on
  // both paths.
  if (data) XFree(data);
  return pid;
}

// Hands out queued events first, even once the deadline has passed, and sleeps only when the queue
// is empty. XPending also flushes pending requests, so the server has them before the wait.
bool XWatch::next(XEvent* ev, long long until_ns) {
  for (;;) {
    if (XPending(dpy_) > 0) {
      XNextEvent(dpy_, ev);
      return true;
    }
    // Whole milliseconds, rounded down: with 2.5 ms left it polls for 2, and a remainder below 1
    // ms counts as expired. A wait of 250 ms is cut into polls of at most 100.
    long long left = (until_ns - MonotonicNs()) / 1000000;
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

void XWatch::Drain() {
  // The round trip brings in the events the server has already produced, so the loop below
  // discards those too.
  XSync(dpy_, False);
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
  }
}

// Returns the moment at which the map event of the process's window was read, or -1 on timeout.
// The window is stored only on success. Override-redirect windows, such as menus and tooltips, do
// not count.
long long XWatch::WaitMap(int pid, int timeout_ms, Window* window) {
  const long long until = MonotonicNs() + static_cast<long long>(timeout_ms) * 1000000;
  XEvent ev;
  while (next(&ev, until)) {
    if (ev.type != MapNotify || ev.xmap.override_redirect) continue;
    // Taken before pidOf, whose round trip to the server would otherwise be part of the measured
    // time.
    const long long at = MonotonicNs();
    if (pidOf(ev.xmap.window) != pid) continue;
    if (window) *window = ev.xmap.window;
    return at;
  }
  return -1;
}

bool XWatch::WaitUnmap(Window window, int timeout_ms) {
  const long long until = MonotonicNs() + static_cast<long long>(timeout_ms) * 1000000;
  XWindowAttributes a{};
  // An earlier wait may have consumed the unmap event, so the present state is checked before
  // waiting for a new one.
  if (XGetWindowAttributes(dpy_, window, &a) && a.map_state == IsUnmapped) return true;
  XEvent ev;
  while (next(&ev, until)) {
    if (ev.type == UnmapNotify && ev.xunmap.window == window) return true;
  }
  return false;
}

// Finds a window that is already on screen, where WaitMap would wait for a new event. Returns 0 if
// there is none.
Window XWatch::MappedWindowOf(int pid) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      XWindowAttributes a{};
      // The cheap tests on the fetched attributes come first, which spares windows that fail them
      // the extra property request.
      if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && !a.override_redirect &&
          pidOf(children[i]) == pid) {
        found = children[i];
      }
    }
  }
  if (children) XFree(children);
  return found;
}

// Asks the client to close the window, as a window manager's close button does, and returns
// without waiting for it to react. WaitUnmap can follow the result.
void XWatch::Close(Window window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = protocols_;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(deleteAtom_);
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  XSendEvent(dpy_, window, False, NoEventMask, &ev);
  XFlush(dpy_);
}

// Counts the damage reports of a window over the given time. Drawing that happens between a report
// and its subtraction merges into one report, so this is not a count of single draw calls.
long long XWatch::CountDamage(Window window, int ms) {
  if (damageEvent_ < 0) return -1;
  Damage damage = XDamageCreate(dpy_, window, XDamageReportNonEmpty);
  XSync(dpy_, False);
  const long long until = MonotonicNs() + static_cast<long long>(ms) * 1000000;
  long long count = 0;
  XEvent ev;
  while (next(&ev, until)) {
    if (ev.type == damageEvent_ + XDamageNotify) {
      ++count;
      // At this report level the server speaks up only when the damaged region goes from empty to
      // non-empty. Without emptying it here, no second report would come.
      XDamageSubtract(dpy_, damage, None, None);
    }
  }
  XDamageDestroy(dpy_, damage);
  XSync(dpy_, False);
  return count;
}

// ---- the status-notifier watcher --------------------------------------------

struct TrayWatcher::Impl {
  std::thread thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint reg = 0;
  // Guards items, which the D-Bus thread appends to and WaitItem reads. The other fields are set
  // before the constructor returns.
  std::mutex mu;
  std::vector<std::string> items;
};

TrayWatcher::TrayWatcher() : impl_(std::make_unique<Impl>()) {
  std::promise<void> ready;
  Impl* im = impl_.get();
  im->thread = std::thread([im, &ready] {
    im->ctx = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration. Without this push they would go to the global context, which is not run here.
    g_main_context_push_thread_default(im->ctx);
    im->loop = g_main_loop_new(im->ctx, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      im->conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (im->conn) {
      static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      </interface></node>)xml";
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt = {
          [](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer p) {
            auto* self = static_cast<Impl*>(p);
            // The name the item sends is kept as it stands, since WaitItem returns it and Activate
            // uses it as the bus name.
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              {
                std::lock_guard l(self->mu);
                self->items.emplace_back(service);
              }
              g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                            "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
            }
            // Both methods get an empty answer. Without one the caller would wait until its call
            // timed out.
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
             gpointer) -> GVariant* {
            if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {nullptr}};
      // The object is registered before the bus name is requested, so a client that sees the name
      // finds the object in place.
      im->reg = g_dbus_connection_register_object(im->conn, "/StatusNotifierWatcher", node->interfaces[0], &vt, im,
                                                  nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(im->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    } else {
      std::fprintf(stderr, "tray watcher: no session bus\n");
    }
    // Signalled with or without a bus, so the constructor does not hang in a session that has
    // none. Calls that arrive before the loop runs wait in the context's queue.
    ready.set_value();
    g_main_loop_run(im->loop);
    if (im->conn) {
      g_dbus_connection_unregister_object(im->conn, im->reg);
      g_dbus_connection_close_sync(im->conn, nullptr, nullptr);
      g_object_unref(im->conn);
    }
    g_main_loop_unref(im->loop);
    g_main_context_pop_thread_default(im->ctx);
    g_main_context_unref(im->ctx);
  });
  ready.get_future().wait();
}

TrayWatcher::~TrayWatcher() {
  g_main_loop_quit(impl_->loop);
  // The handlers and the thread's clean-up use the bare Impl pointer, so the thread must end
  // before impl_ is destroyed.
  impl_->thread.join();
}

std::string TrayWatcher::WaitItem(int pid, int timeout_ms) {
  // The closing dash keeps process 12 from matching an item of process 123.
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
  const long long until = MonotonicNs() + static_cast<long long>(timeout_ms) * 1000000;
  while (MonotonicNs() < until) {
    {
      std::lock_guard l(impl_->mu);
      for (const auto& item : impl_->items) {
        // A pid of 0 accepts whichever item registered first.
        if (pid == 0 || item.rfind(prefix, 0) == 0) return item;
      }
    }
    usleep(10000);
  }
  return "";
}

// Sends the call without asking for its result, and does nothing without a bus connection.
void TrayWatcher::Activate(const std::string& item) {
  if (!impl_->conn) return;
  g_dbus_connection_call(impl_->conn, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr,
                         nullptr);
  // The call above is only queued, so the flush makes sure it has left before returning.
  g_dbus_connection_flush_sync(impl_->conn, nullptr, nullptr);
}

// ---- the stand-in peers -----------------------------------------------------

StandIns::StandIns(const std::string& dir) : dir_(dir) {
  const std::string bin = BinDir();
  const std::string service = bin + "/tools/standin-service/tavro-standin-service";
  // The probe host comes first because the service takes its address on the command line. "ping"
  // is joined on directly, so that address has to end in a slash.
  probe_ = StartPeer({service, "--ca-out", dir_ + "/probe-ca.pem"}, dir_ + "/probe-host.out");
  const std::string probeBase = WaitLine(probe_, "TAVRO_API_BASE_URL=", 20000);
  if (probeBase.empty()) {
    error_ = "the probe host did not start (" + dir_ + "/probe-host.out)";
    return;
  }
  service_ = StartPeer({service, "--http", "--probe-target", probeBase + "ping", "--probe-target",
                        probeBase + "client/config"},
                       dir_ + "/service.out");
  base_ = WaitLine(service_, "TAVRO_API_BASE_URL=", 20000);
  if (base_.empty()) {
    error_ = "the stand-in service did not start (" + dir_ + "/service.out)";
    return;
  }
  socket_ = dir_ + "/daemon.sock";
  daemon_ = StartPeer({bin + "/tools/standin-daemon/standin-daemon", "--socket", socket_}, dir_ + "/daemon.out");
  if (WaitLine(daemon_, "listening on ", 20000).empty()) {
    error_ = "the stand-in daemon did not start (" + dir_ + "/daemon.out)";
    return;
  }
  // Reached only when all three peers have reported ready. An early return leaves the reason in
  // error_ along with the path of the peer's output.
  ok_ = true;
}

StandIns::~StandIns() {
  // Stops in reverse order of starting. This also runs after a start that broke off, so StopPeer
  // has to accept a peer that was never started.
  StopPeer(daemon_);
  StopPeer(service_);
  StopPeer(probe_);
}

std::vector<std::string> StandIns::Env() const {
  return {"TAVRO_API_BASE_URL=" + base_, "TAVRO_DAEMON_SOCKET=" + socket_, "TAVRO_PROBE_CA_FILE=" + dir_ + "/probe-ca.pem",
          "XDG_CONFIG_HOME=" + dir_ + "/config"};
}

// ---- the client's test hook -------------------------------------------------

std::string HookEval(const std::string& socket, const std::string& js) {
  nlohmann::json cmd{{"op", "eval"}, {"js", js}};
  auto r = nlohmann::json::parse(tavro::shell::testing::HookCommand(socket, cmd.dump()), nullptr, false);
  if (r.is_discarded() || !r.is_object() || r.value("ok", false) != true) return "";
  // The value is returned as JSON text: a boolean gives true, while a string keeps its quotes. An
  // empty result therefore means the evaluation failed.
  return r["value"].dump();
}

bool WaitPage(const std::string& socket, const std::string& js, int timeout_ms) {
  const long long until = MonotonicNs() + static_cast<long long>(timeout_ms) * 1000000;
  while (MonotonicNs() < until) {
    // The script must yield a real boolean, as the string "true" would come back with quotes and
    // not match. A failed evaluation counts as not yet, so waiting can begin before the hook
    // answers.
    if (HookEval(socket, js) == "true") return true;
    usleep(50000);
  }
  return false;
}

// ---- launches and rows -------------------------------------------------------

std::vector<std::string> ClientArgv(bool hidden) {
  std::vector<std::string> argv{BinDir() + "/app/desktop/zelmar-vpn"};
  if (hidden) argv.emplace_back("--autostart");
  return argv;
}

std::vector<std::string> ClientEnv(const std::string& data_dir, const std::string& hook_socket,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> env{"TAVRO_DATA_DIR=" + data_dir, "ZELMAR_SHELL_BENCH=1", "NO_AT_BRIDGE=1"};
  // Without a socket path the variable is left out altogether, not set to an empty value.
  if (!hook_socket.empty()) env.push_back("ZELMAR_SHELL_TEST_SOCKET=" + hook_socket);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> FloorArgv(bool polls, bool hidden, bool tray) {
  std::vector<std::string> argv{BinDir() + "/bench/shell/bench_shell_floor"};
  if (polls) argv.emplace_back("--polls");
  if (hidden) argv.emplace_back("--hidden");
  if (tray) argv.emplace_back("--tray");
  return argv;
}

std::vector<std::string> FloorEnv(const std::string& dir) { return {"FLOOR_DATA_DIR=" + dir, "NO_AT_BRIDGE=1"}; }

std::string Fmt(const char* format, double value) {
  char buf[64];
  // The format must take exactly one double. Text beyond 63 characters is cut off.
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

void Row(const std::string& figure, const std::string& project, const std::string& floor, const std::string& ratio,
         const std::string& goal) {
  std::printf("bench-row|%s|%s|%s|%s|%s\n", figure.c_str(), project.c_str(), floor.c_str(), ratio.c_str(),
              goal.c_str());
  // Flushed row by row, so finished figures get out even if a later measurement ends the process.
  std::fflush(stdout);
}

}  // namespace tavro::bench
