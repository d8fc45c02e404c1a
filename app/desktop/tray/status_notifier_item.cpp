/*
 * Puts a tray item on the session bus in steps, each started by the one before. Export requests a
 * unique bus name, its reply leads to exportObject, and that registers the object and watches for
 * the tray watcher. When a watcher appears, a blocking registration is handed to the caller's
 * runner, and its outcome goes to onRegistration. The panel then reads the properties and calls
 * the methods through the two static handlers. The icon may be set from another thread than the
 * one serving the panel, so a mutex guards it; the attempt count and the flags are atomic.
 */
#include "app/desktop/tray/status_notifier_item.h"

#include <unistd.h>

#include <cstdio>

#include "base/gobject_ptr.h"

namespace tavro::tray {

using base::Error;

namespace {

// GDBus checks traffic against these signatures, so each type here must match the variant
// onGetProperty builds: Menu is declared "o" and needs an object path, not a plain string.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The sizes given to the panel: the 16-pixel image the tray asks for, and
// larger ones for large panels and panels drawn at a higher scale.
constexpr int kPixmapSizes[] = {16, 32, 48, 64, 128};

// An empty array has no element to take its type from, so the element type is given explicitly.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

std::atomic<int> itemCounter{0};

}  // namespace

// opts_ is declared before connection_ and so is initialized first, which lets connection_ read
// the pointer from opts_ after the parameter has been moved from.
StatusNotifierItem::StatusNotifierItem(StatusNotifierItemOptions opts)
    : opts_(std::move(opts)), connection_(base::RefGObject(opts_.connection)), cancel_(g_cancellable_new()) {}

StatusNotifierItem::~StatusNotifierItem() {
  // A name request still on its way ends without reaching this item.
  g_cancellable_cancel(cancel_.get());
  // The ids stay zero and busName_ stays empty until their step succeeds, so an item that got only
  // part of the way undoes just what it did.
  if (watch_) g_bus_unwatch_name(watch_);
  if (opts_.connection) {
    if (registration_) g_dbus_connection_unregister_object(opts_.connection, registration_);
    if (!busName_.empty()) {
      // Sent, not waited for: the bus drops the name with the connection anyway.
      g_dbus_connection_call(opts_.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             1000, nullptr, nullptr, nullptr);
    }
  }
}

void StatusNotifierItem::Export(std::function<void(std::function<void()>)> registerNow,
                                std::function<void(const Error&)> onFailed) {
  // Stored before the connection check, because without a session bus the failure is reported from
  // inside this call.
  onExportFailed_ = std::move(onFailed);
  if (!opts_.connection) {
    exportFailed(Error::New("tray: no session bus"));
    return;
  }
  registerNow_ = std::move(registerNow);
  const int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.callTimeout).count());
  // The counter is shared by the whole process and raised before use: in process 4321 the first
  // item asks for org.kde.StatusNotifierItem-4321-1 and the second for the same name ending in -2.
  pendingName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemCounter);
  g_dbus_connection_call(
      opts_.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", pendingName_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancel_.get(),
      [](GObject* src, GAsyncResult* res, gpointer p) {
        GError* raw = nullptr;
        base::GVariantPtr r(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &raw));
        base::GErrorPtr err(raw);
        // This check must come before p is used: the destructor cancels the request, so after a
        // cancellation p may point to a destroyed item.
        if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the item is gone
        auto* self = static_cast<StatusNotifierItem*>(p);
        if (!r) {
          self->exportFailed(base::Errorf("tray: request name: {}", err ? err->message : "failed"));
          return;
        }
        guint32 reply = 0;
        g_variant_get(r.get(), "(u)", &reply);
        // Since the request does not queue, a name owned by someone else is refused here instead
        // of being granted at some later time.
        if (reply != 1 /* PRIMARY_OWNER */) {
          self->exportFailed(base::Errorf("tray: name {} is taken", self->pendingName_));
          return;
        }
        // Only a granted name is copied to busName_. Register and the destructor take a non-empty
        // value as proof that the name is owned.
        self->busName_ = self->pendingName_;
        self->exportObject();
      },
      this);
}

void StatusNotifierItem::exportFailed(const Error& err) {
  if (onExportFailed_) onExportFailed_(err);
}

void StatusNotifierItem::exportObject() {
  GError* raw = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // There is no handler for setting properties because the interface declares all of them
  // read-only.
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::onMethodCall, &StatusNotifierItem::onGetProperty,
                                              nullptr, {nullptr}};
  registration_ =
      g_dbus_connection_register_object(opts_.connection, kItemPath, node->interfaces[0], &vtable, this, nullptr, &raw);
  // The registration keeps its own reference to the interface description, so the node can be
  // released whether or not it succeeded.
  g_dbus_node_info_unref(node);
  base::GErrorPtr err(raw);
  if (!registration_) {
    exportFailed(base::Errorf("tray: export item: {}", err ? err->message : "failed"));
    return;
  }

  // Set before the watch starts, so the mark says that the object is on the bus, not that a
  // watcher has accepted it.
  exported_ = true;
  // Appeared: register with the new watcher. Vanished (also at once when no
  // watcher runs): the tray is not added.
  watch_ = g_bus_watch_name_on_connection(
      opts_.connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        auto* self = static_cast<StatusNotifierItem*>(p);
        // Whichever callback comes first reports as "register". If no watcher runs at the start,
        // the vanished callback reports that, and a watcher appearing later reports as "watcher".
        const std::string source = self->watcherSeen_.exchange(true) ? "watcher" : "register";
        // The call blocks, so it is handed off to keep the main loop running. The task holds a
        // plain pointer, so the item must outlive it.
        self->registerNow_([self, source] { self->RegisterWithSource(source); });
      },
      [](GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<StatusNotifierItem*>(p);
        const bool seen = self->watcherSeen_.exchange(true);
        RegistrationReport rep;
        rep.added = false;
        rep.source = seen ? "watcher_lost" : "register";
        // A missing watcher counts as an attempt too: with none at the start this is attempt 1,
        // and the first real registration is attempt 2.
        rep.attempt = ++self->attempts_;
        if (self->opts_.onRegistration) self->opts_.onRegistration(rep);
      },
      this, nullptr);
}

// Blocks the calling thread for up to callTimeout, 3000 ms by default, and reports the outcome
// before returning it.
bool StatusNotifierItem::RegisterWithSource(const std::string& source) {
  const int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.callTimeout).count());
  GError* raw = nullptr;
  // Without auto-start the bus does not launch a watcher just to take this call; it fails and is
  // reported as not added.
  base::GVariantPtr r(g_dbus_connection_call_sync(opts_.connection, kWatcherName, kWatcherPath, kWatcherName,
                                                  "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &raw));
  base::GErrorPtr err(raw);
  RegistrationReport rep;
  rep.added = r != nullptr;
  rep.source = source;
  rep.attempt = ++attempts_;
  if (err) rep.errnum = static_cast<uint32_t>(err->code);
  if (opts_.onRegistration) opts_.onRegistration(rep);
  return rep.added;
}

// Before the name is granted this returns false without counting an attempt or sending a report.
bool StatusNotifierItem::Register() { return opts_.connection && !busName_.empty() && RegisterWithSource("retry"); }

void StatusNotifierItem::SetIcon(const std::string& key) {
  std::vector<IconPixmap> pixmaps;
  for (int size : kPixmapSizes) {
    auto png = TrayIconImage(key, size);
    // A size that is missing or cannot be decoded is left out and the others are still offered. If
    // none works, the list becomes empty and the former images go too.
    if (!png) continue;
    auto px = DecodeIconPixmap(*png);
    if (px) pixmaps.push_back(std::move(*px));
  }
  {
    // Loading and decoding are done by now, so a panel reading the icon waits only for this short
    // exchange.
    std::lock_guard lock(mu_);
    iconKey_ = key;
    pixmaps_ = std::move(pixmaps);
  }
  // Before the export the icon is just stored. The signal carries no image; it tells the panel to
  // read IconPixmap again.
  if (opts_.connection && registration_) {
    g_dbus_connection_emit_signal(opts_.connection, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, nullptr);
  }
}

std::string StatusNotifierItem::IconKey() const {
  std::lock_guard lock(mu_);
  return iconKey_;
}

GVariant* StatusNotifierItem::pixmapsVariant() const {
  std::lock_guard lock(mu_);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const IconPixmap& px : pixmaps_) {
    // The bytes are copied into the variant, so pixmaps_ may be replaced once the lock is
    // released. The builder takes over the new variant, and "@" in the format marks it as
    // ready-made.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, px.argb.data(), px.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", px.width, px.height, bytes);
  }
  return g_variant_builder_end(&b);
}

void StatusNotifierItem::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant*, GDBusMethodInvocation* inv, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  // The callback runs before the reply is sent, so the panel's call stays open until it returns.
  if (g_strcmp0(method, "Activate") == 0 && self->opts_.onActivate) self->opts_.onActivate();
  // ContextMenu, SecondaryActivate and Scroll do nothing: the panel opens the
  // menu itself, and opening it is reported through the menu.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* StatusNotifierItem::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* prop, GError** error, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  const std::string name = prop;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->opts_.id.c_str());
  if (name == "Title") return g_variant_new_string(self->opts_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return self->pixmapsVariant();
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return emptyPixmaps();
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), self->opts_.tooltip.c_str(), "");
  }
  // False tells the panel that a click should call Activate; true would present the item as
  // nothing but a menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(self->opts_.menuPath.c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return nullptr;
}

}  // namespace tavro::tray
