// A small Secret Service of our own on a private test bus, for what a real
// keyring will not do on demand: a locked item, a prompt, a secret of the
// wrong size, a call that is never answered.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

// A private session bus for one test binary (no service files, so nothing
// is ever started on it by activation).
class PrivateBus {
 public:
  // The address exists only once the daemon is up, hence the order. It is copied, so address()
  // does not depend on GLib's string.
  PrivateBus() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  const std::string& address() const { return address_; }

 private:
  GTestDBus* bus_;
  std::string address_;
};

// Serves one item at a fixed path. D-Bus calls are handled on thread_, which runs a main loop on a
// context of its own, while the test reads and sets the item from its own thread; mu_ keeps the
// two apart. Because the loop is separate, a test may block in a synchronous call to this service
// without a deadlock.
class FakeSecretService {
 public:
  // kNormal stores and serves the item. kLocked reports the item as locked, even if none was set,
  // and refuses CreateItem. kPrompt answers CreateItem with a prompt instead of an item. kHangOpen
  // leaves OpenSession unanswered.
  enum class Mode { kNormal, kLocked, kPrompt, kHangOpen };

  FakeSecretService(const std::string& address, Mode mode) : mode_(mode) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this push must come before the objects are registered.
    g_main_context_push_thread_default(context_);
    // A connection of its own rather than GLib's shared one, so it can be closed and made anew for
    // each test. The message bus flag makes it say Hello, without which it could not own a name.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Losing the bus must not end the test process.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeSecretService::onCall, nullptr, nullptr, {nullptr}};
    reg_.push_back(g_dbus_connection_register_object(conn_, "/org/freedesktop/secrets",
                                                     g_dbus_node_info_lookup_interface(info_, kService), &vtable, this,
                                                     nullptr, nullptr));
    // The collection exists only under the default alias, so CreateItem succeeds only for a client
    // that addresses that path.
    reg_.push_back(g_dbus_connection_register_object(conn_, "/org/freedesktop/secrets/aliases/default",
                                                     g_dbus_node_info_lookup_interface(info_, kCollection), &vtable,
                                                     this, nullptr, nullptr));
    reg_.push_back(g_dbus_connection_register_object(conn_, kItemPath, g_dbus_node_info_lookup_interface(info_, kItem),
                                                     &vtable, this, nullptr, nullptr));
    // The name is requested after the objects are registered, so a client that sees the name also
    // finds them. Calls that come in before the thread runs wait in context_.
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    // Only one thread can own a context at a time, so it is given up here before the new thread
    // pushes it.
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~FakeSecretService() {
    // Release the name before going, so the next test starts from no service.
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.freedesktop.secrets"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_main_loop_quit(loop_);
    // After the join no handler can run, which is why held_ is read below without mu_.
    thread_.join();
    // Answering an invocation also gives up its reference, so calls parked by kHangOpen are
    // answered here rather than leaked.
    for (GDBusMethodInvocation* inv : held_)
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "gone");
    // The registrations carry a pointer to this object and must go before it does.
    for (guint id : reg_) g_dbus_connection_unregister_object(conn_, id);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Puts an item holding `secret` in place (as if an earlier run stored it).
  void SetItem(const std::string& secret) {
    // The size is not checked, so a test can plant a key of 31 bytes. Label, attributes and call
    // counts stay as they are.
    std::lock_guard<std::mutex> lock(mu_);
    secret_ = secret;
    hasItem_ = true;
  }
  bool HasItem() const {
    // In kLocked this can be false while SearchItems still reports a locked item.
    std::lock_guard<std::mutex> lock(mu_);
    return hasItem_;
  }
  std::string Secret() const {
    std::lock_guard<std::mutex> lock(mu_);
    return secret_;
  }
  // Holds what the last successful CreateItem sent; SetItem does not touch it.
  std::map<std::string, std::string> Attributes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return attributes_;
  }
  std::string Label() const {
    std::lock_guard<std::mutex> lock(mu_);
    return label_;
  }
  // Counts a call before the mode is looked at, so refused and unanswered calls are included.
  int Calls(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(method);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  static constexpr const char* kService = "org.freedesktop.Secret.Service";
  static constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
  static constexpr const char* kItem = "org.freedesktop.Secret.Item";
  static constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/login/7";
  // GDBus checks incoming arguments against these signatures, and the replies built in handle()
  // have to match the out types. A new method needs an entry here as well as a branch there.
  static constexpr const char* kXml =
      "<node>"
      "<interface name='org.freedesktop.Secret.Service'>"
      "<method name='OpenSession'><arg direction='in' type='s'/><arg direction='in' type='v'/>"
      "<arg direction='out' type='v'/><arg direction='out' type='o'/></method>"
      "<method name='SearchItems'><arg direction='in' type='a{ss}'/>"
      "<arg direction='out' type='ao'/><arg direction='out' type='ao'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Collection'>"
      "<method name='CreateItem'><arg direction='in' type='a{sv}'/><arg direction='in' type='(oayays)'/>"
      "<arg direction='in' type='b'/><arg direction='out' type='o'/><arg direction='out' type='o'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Item'>"
      "<method name='GetSecret'><arg direction='in' type='o'/><arg direction='out' type='(oayays)'/></method>"
      "</interface>"
      "</node>";

  // Plain C callback; self is the pointer given at registration. Path and interface are ignored,
  // which works because no method name occurs in two of the interfaces.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer self) {
    static_cast<FakeSecretService*>(self)->handle(method, params, inv);
  }

  static GVariant* bytes(const std::string& s) {
    // Copies the data by length, so a key with zero bytes in it survives. The result is a floating
    // reference that the "@ay" in the caller's format takes over.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
  }

  void handle(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    // Held through the whole call, replies included. Each branch must answer inv once or park it
    // in held_, since an invocation left alone would leave the client waiting and leak.
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_[method];
    if (method == "OpenSession") {
      if (mode_ == Mode::kHangOpen) {
        held_.push_back(inv);  // never answered while the test runs
        return;
      }
      // The algorithm the client asks for is not read. GetSecret names this same session path.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")),
                                                               "/org/freedesktop/secrets/session/s1"));
    } else if (method == "SearchItems") {
      // The reply lists unlocked paths first, locked ones second. The attributes searched for are
      // not compared, so any search finds the item: in kNormal with an item set, the answer is one
      // unlocked path and an empty list.
      GVariantBuilder unlocked, locked;
      g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
      g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
      if (hasItem_ || mode_ == Mode::kLocked)
        g_variant_builder_add(mode_ == Mode::kLocked ? &locked : &unlocked, "o", kItemPath);
      // g_variant_new consumes both builders, so neither needs clearing.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(aoao)", &unlocked, &locked));
    } else if (method == "CreateItem") {
      if (mode_ == Mode::kLocked) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.IsLocked",
                                                   "Cannot create an item in a locked collection");
        return;
      }
      // The path "/" means no object: no item was made and the client is sent to a prompt. Nothing
      // is stored, and no object is registered at the prompt's path.
      if (mode_ == Mode::kPrompt) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", "/", "/org/freedesktop/secrets/prompt/p1"));
        return;
      }
      // Child 0 holds the properties and child 1 the secret. The replace flag, child 2, is not
      // read: with a single slot, a new item always takes the place of the old one.
      GVariant* props = g_variant_get_child_value(params, 0);
      GVariant* secret = g_variant_get_child_value(params, 1);
      GVariant* labelV = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING);
      if (labelV) {
        label_ = g_variant_get_string(labelV, nullptr);
        g_variant_unref(labelV);
      }
      GVariant* attrsV =
          g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
      // Cleared first so that attributes of an earlier item do not linger. The label, by contrast,
      // keeps its old value when none is sent.
      attributes_.clear();
      if (attrsV) {
        GVariantIter it;
        // The &s format lends pointers into attrsV, so the map has to copy the strings before the
        // unref below.
        const gchar *k, *v;
        g_variant_iter_init(&it, attrsV);
        while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) attributes_[k] = v;
        g_variant_unref(attrsV);
      }
      // The secret is (session, parameters, value, content type), so index 2 is the key itself.
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize n = 0;
      const void* p = g_variant_get_fixed_array(value, &n, 1);
      // p points into value and is valid only until value is released.
      secret_.assign(static_cast<const char*>(p), n);
      hasItem_ = true;
      g_variant_unref(value);
      g_variant_unref(secret);
      g_variant_unref(props);
      // The reverse of the prompt case: a real item path, and "/" for no prompt needed.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", kItemPath, "/"));
    } else if (method == "GetSecret") {
      // The outer parentheses are the reply's argument list, the inner ones the secret struct. The
      // value goes out as it was stored, whatever the mode.
      g_dbus_method_invocation_return_value(inv, g_variant_new("((o@ay@ays))", "/org/freedesktop/secrets/session/s1",
                                                               bytes(""), bytes(secret_), "text/plain"));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
    }
  }

  const Mode mode_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* conn_;
  GDBusNodeInfo* info_;
  std::vector<guint> reg_;
  std::thread thread_;
  // Guards the members below, which the loop thread and the test thread share. Those above are set
  // up before the thread starts.
  mutable std::mutex mu_;
  std::vector<GDBusMethodInvocation*> held_;
  std::map<std::string, int> calls_;
  bool hasItem_ = false;
  std::string secret_;
  std::string label_;
  std::map<std::string, std::string> attributes_;
};

}  // namespace tavro::test
