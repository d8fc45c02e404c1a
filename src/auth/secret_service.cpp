/*
 * Keeps a secret key for each release channel in the desktop's Secret Service, over a private
 * D-Bus connection. Load and Store each open a new SecretSession, make their calls through it and
 * let its destructor close the connection, so no connection is shared between calls. Deadline
 * turns the caller's context and a timeout into the cancellable and the millisecond limit that GIO
 * takes. Opening the session has one deadline and the work after it another, so with the default
 * of 3 s a whole Load can take about 6 s.
 */
#include "auth/secret_service.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/gobject_ptr.h"
#include "base/strings.h"

namespace tavro::auth {

using base::Error;
using base::Result;

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// An alias path, which the service resolves to the user's default collection, so no collection
// name is assumed.
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";

const Error ErrItemLocked = Error::New("secret service item is locked");

// A deadline (and the caller's cancellation) that cancels the GIO calls made
// under it.
class Deadline {
 public:
  Deadline(const base::Context& parent, base::Duration d) : cancellable_(g_cancellable_new(), g_object_unref) {
    auto [ctx, cancel] = base::WithTimeout(parent, d);
    ctx_ = ctx;
    cancel_ = cancel;
    // The callback holds its own reference: it may run on the thread that
    // cancels the caller's context, after this deadline has ended.
    reg_ = ctx_.OnDone([c = cancellable_] { g_cancellable_cancel(c.get()); });
  }
  ~Deadline() {
    // Stopped before cancel_, so an ordinary end does not set off the callback.
    reg_.Stop();
    cancel_();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  int RemainingMs() const {
    auto left = ctx_.Remaining().value_or(base::Duration::zero());
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // A spent deadline gives 1, not a negative number, because GDBus reads -1 as its own default
    // timeout and would wait past the deadline. With 2.7 ms left the result is 2, with 0.4 ms it
    // is 1.
    return ms < 1 ? 1 : static_cast<int>(ms);
  }

 private:
  std::shared_ptr<GCancellable> cancellable_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::DoneRegistration reg_;
};

// Takes the error a GIO call set (null: none) and frees it.
Error fromGError(std::string_view what, GError* err) {
  // Owns the error until the message has been copied into the result, so callers must not use or
  // free err afterwards.
  const base::GErrorPtr owned(err);
  return base::Errorf("secret service {}: {}", what, owned ? owned->message : "unknown failure");
}

using VariantIterPtr = std::unique_ptr<GVariantIter, decltype(&g_variant_iter_free)>;

// One connection with an open "plain" session; closed when it ends.
class SecretSession {
 public:
  // Secret Service sessions end with their client's connection, so the open session needs no
  // separate close call.
  ~SecretSession() {
    if (conn_) g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
  }

  Error Open(const base::Context& ctx, const std::string& address, base::Duration timeout) {
    // Covers the connect and OpenSession together; callers make their own deadline for what
    // follows.
    Deadline dl(ctx, timeout);
    GError* err = nullptr;
    conn_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, dl.cancellable(), &err));
    if (!conn_) return fromGError("connect", err);
    // With exit-on-close set, GIO would end the whole process when the bus drops the connection.
    g_dbus_connection_set_exit_on_close(conn_.get(), FALSE);
    base::GVariantPtr reply(Call(dl, kServicePath, kServiceIface, "OpenSession",
                                 g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", &err));
    if (!reply) {
      // Nobody owns the service's name and the bus cannot start one: there
      // is no Secret Service on this session at all.
      const bool absent = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      // The absence test comes first because fromGError frees err.
      Error e = fromGError("open session", err);
      return absent ? e.Tagged(ErrKeyStoreAbsent) : e;
    }
    const gchar* path = nullptr;
    GVariant* out = nullptr;
    // path points into reply and is copied into session_ below before reply goes; out is a new
    // reference and needs its own owner.
    g_variant_get(reply.get(), "(v&o)", &out, &path);
    const base::GVariantPtr output(out);
    session_ = path;
    return {};
  }

  // Takes over args when it is floating, as a fresh g_variant_new result is; the reply belongs to
  // the caller. A reply of another type than replyType comes back as null with err set. The time
  // limit is worked out per call: if a search used 1.2 s of a 3 s deadline, the read after it gets
  // about 1.8 s.
  GVariant* Call(const Deadline& dl, const char* path, const char* iface, const char* method, GVariant* args,
                 const char* replyType, GError** err) {
    return g_dbus_connection_call_sync(conn_.get(), kBusName, path, iface, method, args, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NONE, dl.RemainingMs(), dl.cancellable(), err);
  }

  const std::string& session() const { return session_; }

 private:
  base::GObjectPtr<GDBusConnection> conn_;
  std::string session_;
};

// Load finds what Store wrote because both take their attributes from here; changing a name or
// value would leave keys already stored unfound. The result is floating, for the enclosing
// g_variant_new to take over.
GVariant* attributesVariant(const std::string& channel) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&b, "{ss}", "application", "zelmar-vpn");
  g_variant_builder_add(&b, "{ss}", "channel", channel.c_str());
  return g_variant_builder_end(&b);
}

// GVariant copies the bytes, so the view need not outlive the call.
GVariant* bytesVariant(std::string_view bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

}  // namespace

std::string SessionBusAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The variable may list several addresses separated by semicolons, hence the search through the
  // whole text. An empty variable counts as unset.
  if (env && *env) {
    // An "autolaunch:" address would make GIO start a bus of its own.
    if (base::Contains(env, "autolaunch:")) return "";
    return env;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    const std::string socket = base::JoinPath(runtime, "bus");
    if (base::FileExists(socket)) {
      // Characters such as a comma have a meaning in D-Bus addresses, so a path like /run/a,b must
      // be escaped to stay one value.
      const base::GMallocPtr<gchar> escaped(g_dbus_address_escape_value(socket.c_str()));
      return std::string("unix:path=") + escaped.get();
    }
  }
  return "";
}

SecretServiceStore::SecretServiceStore(SecretServiceStoreOptions opts)
    : channel_(std::move(opts.channel)), address_(std::move(opts.busAddress)), timeout_(opts.callTimeout) {}

Result<SecretKeyStore::Loaded> SecretServiceStore::Load(const base::Context& ctx) {
  if (Error e = ctx.Err()) return base::Fail(e);
  SecretSession s;
  if (Error e = s.Open(ctx, address_, timeout_)) return base::Fail(e);
  Deadline dl(ctx, timeout_);
  GError* err = nullptr;
  base::GVariantPtr found(s.Call(dl, kServicePath, kServiceIface, "SearchItems",
                                 g_variant_new("(@a{ss})", attributesVariant(channel_)), "(aoao)", &err));
  if (!found) return base::Fail(fromGError("search items", err));
  GVariantIter* unlockedIter = nullptr;
  GVariantIter* lockedIter = nullptr;
  g_variant_get(found.get(), "(aoao)", &unlockedIter, &lockedIter);
  const VariantIterPtr unlocked(unlockedIter, g_variant_iter_free);
  const VariantIterPtr locked(lockedIter, g_variant_iter_free);
  std::string first;
  const gchar* path = nullptr;
  // If several items match, the first one listed is used. The format borrows from found, so the
  // path is copied.
  if (g_variant_iter_next(unlocked.get(), "&o", &path)) first = path;
  const bool anyLocked = g_variant_iter_n_children(locked.get()) > 0;
  // An unlocked match is used even when locked ones exist. Locked matches alone are an error and
  // no match is an empty Loaded, so a caller does not take a locked key for a missing one and
  // create another.
  if (first.empty()) {
    if (anyLocked) return base::Fail(ErrItemLocked);
    return Loaded{};
  }
  base::GVariantPtr secret(s.Call(dl, first.c_str(), kItemIface, "GetSecret",
                                  g_variant_new("(o)", s.session().c_str()), "((oayays))", &err));
  if (!secret) return base::Fail(fromGError("get secret", err));
  // The reply is a tuple around one struct of session, parameters, value and content type: child 0
  // unwraps it and child 2 is the value.
  const base::GVariantPtr inner(g_variant_get_child_value(secret.get(), 0));
  const base::GVariantPtr value(g_variant_get_child_value(inner.get(), 2));
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(value.get(), &n, 1);
  // Built with an explicit length, so zero bytes inside the key survive.
  return Loaded{std::string(static_cast<const char*>(data), n), true};
}

Error SecretServiceStore::Store(const base::Context& ctx, std::string_view key) {
  if (Error e = ctx.Err()) return e;
  SecretSession s;
  if (Error e = s.Open(ctx, address_, timeout_)) return e;
  Deadline dl(ctx, timeout_);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const std::string label = "Zelmar VPN token key (" + channel_ + ")";
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesVariant(channel_));
  // A plain session has no encryption parameters, so that field is empty and the value is the key
  // as it stands.
  GVariant* secret =
      g_variant_new("(o@ay@ays)", s.session().c_str(), bytesVariant(""), bytesVariant(key), "application/octet-stream");
  GError* err = nullptr;
  // The TRUE asks the service to replace an item with the same attributes, so storing again does
  // not add a second one. Passing &props also ends the builder.
  base::GVariantPtr reply(s.Call(dl, kDefaultCollection, kCollectionIface, "CreateItem",
                                 g_variant_new("(a{sv}@(oayays)b)", &props, secret, TRUE), "(oo)", &err));
  if (!reply) return fromGError("create item", err);
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
  // A prompt would ask the user for something; it is never run from here.
  if (std::string_view(prompt) != "/") return Error::New("secret service create item: a prompt is required");
  return {};
}

}  // namespace tavro::auth
