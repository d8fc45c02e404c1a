// Peers of the tray on a session bus for tests: a connection of the test's
// own, a StatusNotifierWatcher that records each item registering, and the
// com.canonical.dbusmenu layout as a tree of entries.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::tray::test {

// Returns null when there is no bus address or connecting fails; otherwise the caller owns the
// reference. Being a private connection and not the shared one of the process, it gets a unique
// bus name of its own, so a peer looks like another program.
inline GDBusConnection* newConnection() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      addr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A StatusNotifierWatcher on a connection and thread of its own; records
// each item that registers.
class TestWatcher {
 public:
  TestWatcher() {
    // The thread uses this promise by reference, so the constructor must not return before it is
    // set. Waiting also means that the loop and connection pointers are written before another
    // thread reads them.
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      ctx_ = g_main_context_new();
      // GDBus delivers method calls to the context that was the thread's default at registration,
      // so the push has to come before the object is registered.
      g_main_context_push_thread_default(ctx_);
      loop_ = g_main_loop_new(ctx_, FALSE);
      conn_ = newConnection();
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
          [](GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer p) {
            auto* self = static_cast<TestWatcher*>(p);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              // "&s" borrows the string from params; the push below copies it before params can go
              // away.
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              {
                // Calls arrive on the watcher's thread while Items runs on the test's. The lock
                // ends before the signal is emitted.
                std::lock_guard l(self->mu_);
                self->items_.push_back({service, sender});
              }
              g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                            "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
            }
            // Host registrations are not recorded but still get this empty reply, without which
            // the caller would wait until its timeout.
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
             gpointer) -> GVariant* {
            if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // The list of registered items reads as an empty array whatever has been recorded; a
            // test gets the records from Items.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {nullptr}};
      reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vt, this,
                                               nullptr, nullptr);
      // The registration keeps its own reference to the interface description, so the parsed node
      // can be released.
      g_dbus_node_info_unref(node);
      // The name is requested after the object is exported, so a client that reacts to the name
      // appearing finds the methods in place.
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      ready.set_value();
      g_main_loop_run(loop_);
      // Cleanup runs on the thread that built these objects, once the loop has ended.
      g_dbus_connection_unregister_object(conn_, reg_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    ready.get_future().wait();
  }
  ~TestWatcher() {
    g_main_loop_quit(loop_);
    // The callbacks use this object, so the thread has to end before the members are destroyed.
    thread_.join();
  }
  struct Item {
    std::string service, sender;
  };
  std::vector<Item> Items() {
    std::lock_guard l(mu_);
    return items_;
  }

 private:
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint reg_ = 0;
  std::mutex mu_;
  std::vector<Item> items_;
};

// One menu entry as GetLayout reports it.
struct Entry {
  int id = 0;
  // Values are kept as text whatever their D-Bus type, and a property missing from the reply is
  // missing here, which lets Prop supply the default.
  std::map<std::string, std::string> props;
  std::vector<Entry> children;

  std::string Prop(const std::string& k, const std::string& dflt = "") const {
    auto it = props.find(k);
    return it == props.end() ? dflt : it->second;
  }
  std::string Label() const { return Prop("label"); }
  // The menu protocol leaves out properties that have their default value, so an absent "visible"
  // or "enabled" counts as true.
  bool Visible() const { return Prop("visible", "true") == "true"; }
  bool Enabled() const { return Prop("enabled", "true") == "true"; }
  // Only "1" counts as checked; an absent state or any other value does not.
  bool Checked() const { return Prop("toggle-state") == "1"; }
  bool Separator() const { return Prop("type") == "separator"; }
  // Searches depth first, starting with this entry, and returns the first match when labels
  // repeat. The pointer leads into this tree and is valid only as long as the tree is.
  const Entry* Find(const std::string& label) const {
    if (Label() == label) return this;
    for (const Entry& c : children) {
      if (const Entry* f = c.Find(label)) return f;
    }
    return nullptr;
  }
};

// The text forms must match what Entry compares with: a boolean becomes "true" or "false", and an
// int32 of 1 becomes "1" for Checked. Other types get GVariant's printed form.
inline std::string propText(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) ? "true" : "false";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(v));
  gchar* s = g_variant_print(v, FALSE);
  std::string out = s;
  g_free(s);
  return out;
}

inline Entry parseEntry(GVariant* v) {
  Entry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // Each "@" hands out a new reference to the container itself, released at the end of the
  // function.
  g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &children);
  GVariantIter it;
  const gchar* key;
  GVariant* val;
  g_variant_iter_init(&it, props);
  // The key is borrowed from props, while val is a new reference that has to be released in each
  // round.
  while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
    e.props[key] = propText(val);
    g_variant_unref(val);
  }
  g_variant_iter_init(&it, children);
  GVariant* child;
  // Array elements are boxed as variants; "v" unwraps one, so the recursive call sees the same
  // (ia{sv}av) shape as this one.
  while (g_variant_iter_next(&it, "v", &child)) {
    e.children.push_back(parseEntry(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

// Writes one line per entry, indented two spaces for each level. A disabled entry labelled Connect
// at depth 1 gives "  [Connect] disabled".
inline void dumpEntry(const Entry& e, int depth, std::string& out) {
  out += std::string(depth * 2, ' ');
  if (e.Separator()) {
    out += "----\n";
    return;
  }
  out += "[" + e.Label() + "]";
  if (!e.Enabled()) out += " disabled";
  if (!e.Visible()) out += " hidden";
  if (e.Prop("toggle-type") == "checkmark") out += e.Checked() ? " (x)" : " ( )";
  out += "\n";
  for (const Entry& c : e.children) dumpEntry(c, depth + 1, out);
}

}  // namespace tavro::tray::test
