#include "app/desktop/tray/status_notifier_item.h"

#include <unistd.h>

#include <cstdio>

namespace tavro::tray {

using base::Error;

namespace {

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

GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

std::atomic<int> itemCounter{0};

}  // namespace

StatusNotifierItem::StatusNotifierItem(StatusNotifierItemOptions opts) : opts_(std::move(opts)) {
  if (opts_.connection) g_object_ref(opts_.connection);
}

StatusNotifierItem::~StatusNotifierItem() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (opts_.connection) {
    if (registration_) g_dbus_connection_unregister_object(opts_.connection, registration_);
    if (!busName_.empty()) {
      GVariant* r = g_dbus_connection_call_sync(opts_.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", busName_.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    g_object_unref(opts_.connection);
  }
}

Error StatusNotifierItem::Export(std::function<void(std::function<void()>)> registerNow) {
  if (!opts_.connection) return Error::New("tray: no session bus");
  registerNow_ = std::move(registerNow);
  const int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.callTimeout).count());

  const std::string name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemCounter);
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(opts_.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &err);
  if (!r) {
    Error e = base::Errorf("tray: request name: {}", err ? err->message : "failed");
    if (err) g_error_free(err);
    return e;
  }
  guint32 reply = 0;
  g_variant_get(r, "(u)", &reply);
  g_variant_unref(r);
  if (reply != 1 /* PRIMARY_OWNER */) return base::Errorf("tray: name {} is taken", name);
  busName_ = name;

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::onMethodCall, &StatusNotifierItem::onGetProperty,
                                              nullptr, {nullptr}};
  registration_ =
      g_dbus_connection_register_object(opts_.connection, kItemPath, node->interfaces[0], &vtable, this, nullptr, &err);
  g_dbus_node_info_unref(node);
  if (!registration_) {
    Error e = base::Errorf("tray: export item: {}", err ? err->message : "failed");
    if (err) g_error_free(err);
    return e;
  }

  exported_ = true;
  // Appeared: register with the new watcher. Vanished (also at once when no
  // watcher runs): the tray is not added.
  watch_ = g_bus_watch_name_on_connection(
      opts_.connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        auto* self = static_cast<StatusNotifierItem*>(p);
        const std::string source = self->watcherSeen_.exchange(true) ? "watcher" : "register";
        self->registerNow_([self, source] { self->RegisterWithSource(source); });
      },
      [](GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<StatusNotifierItem*>(p);
        const bool seen = self->watcherSeen_.exchange(true);
        RegistrationReport rep;
        rep.added = false;
        rep.source = seen ? "watcher_lost" : "register";
        rep.attempt = ++self->attempts_;
        if (self->opts_.onRegistration) self->opts_.onRegistration(rep);
      },
      this, nullptr);
  return {};
}

bool StatusNotifierItem::RegisterWithSource(const std::string& source) {
  const int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.callTimeout).count());
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(opts_.connection, kWatcherName, kWatcherPath, kWatcherName,
                                            "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &err);
  RegistrationReport rep;
  rep.added = r != nullptr;
  rep.source = source;
  rep.attempt = ++attempts_;
  if (err) {
    rep.errnum = static_cast<uint32_t>(err->code);
    g_error_free(err);
  }
  if (r) g_variant_unref(r);
  if (opts_.onRegistration) opts_.onRegistration(rep);
  return rep.added;
}

bool StatusNotifierItem::Register() { return opts_.connection && !busName_.empty() && RegisterWithSource("retry"); }

void StatusNotifierItem::SetIcon(const std::string& key) {
  std::vector<IconPixmap> pixmaps;
  for (int size : kPixmapSizes) {
    auto png = TrayIconImage(key, size);
    if (!png) continue;
    auto px = DecodeIconPixmap(*png);
    if (px) pixmaps.push_back(std::move(*px));
  }
  {
    std::lock_guard lock(mu_);
    iconKey_ = key;
    pixmaps_ = std::move(pixmaps);
  }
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
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, px.argb.data(), px.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", px.width, px.height, bytes);
  }
  return g_variant_builder_end(&b);
}

void StatusNotifierItem::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant*, GDBusMethodInvocation* inv, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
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
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(self->opts_.menuPath.c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return nullptr;
}

}  // namespace tavro::tray
