// The floor the client's whole-process figures are measured against: a bare
// GTK 3 window of the client's size with a WebKitGTK 4.1 view under the
// client's web settings, loading a small static page from its own GResource
// over the client's custom scheme, and nothing else.
//
//   --polls   the page asks the scheme for a tiny answer on the client's
//             always-on schedule (1 s, 1 s, 500 ms, 2.5 s)
//   --hidden  the window starts hidden
//   --tray    a status-notifier item whose Activate presents the window
//             (registered with the session's watcher when there is one)
//
// Prints "bench-mark <step> <monotonic ns>" lines for the steps the client
// marks too: main on entry, window-building once GTK is up, load-committed
// and load-finished as the page loads. Closing the window hides it.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// CLOCK_MONOTONIC is one clock for all processes on the machine, so a stamp printed here can be
// compared directly with the times a benchmark program takes itself.
long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The benchmark reads these lines from a pipe on stderr. Its parser takes the name up to the next
// space, so a name must not contain one.
void mark(const char* name) {
  std::fprintf(stderr, "bench-mark %s %lld\n", name, monotonicNs());
  std::fflush(stderr);
}

// Set in main before the tray item is exported, because onItemCall presents it without a null
// check. Closing only hides the window, so the pointer stays valid.
GtkWidget* gWindow = nullptr;

// The caller keeps its own reference to bytes and drops it afterwards; the stream holds another
// while WebKit reads. The headers are not released here because the response takes them over.
void finish(WebKitURISchemeRequest* req, GBytes* bytes, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_response_set_content_type(resp, type);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// Serves both the page and its polls. The request body is not read, so /call gets one fixed answer
// and /calls an array of four, whatever was asked.
void onScheme(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path == "/call" || path == "/calls") {
    static const char kAnswer[] = "{\"ok\":true}";
    static const char kAnswers[] = "[{\"ok\":true},{\"ok\":true},{\"ok\":true},{\"ok\":true}]";
    // The bytes are not copied, hence the static arrays. The size leaves out the terminating zero:
    // the /call answer is 11 characters in an array of 12.
    GBytes* bytes = path == "/call" ? g_bytes_new_static(kAnswer, sizeof kAnswer - 1)
                                    : g_bytes_new_static(kAnswers, sizeof kAnswers - 1);
    finish(req, bytes, "application/json");
    g_bytes_unref(bytes);
    return;
  }
  // A fragment is not part of the path, so the address with #polls and the one without both arrive
  // as / and load /com/zelmar/bench/floor/index.html.
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes =
      g_resources_lookup_data(("/com/zelmar/bench/floor" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // An unknown path gets an empty body instead of an error, which also keeps a null pointer out of
  // finish.
  if (!bytes) bytes = g_bytes_new_static("", 0);
  finish(req, bytes, "text/html");
  g_bytes_unref(bytes);
}

// ---- the status-notifier item ---------------------------------------------

const char kItemXml[] = R"(<node><interface name="org.kde.StatusNotifierItem">
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <property name="Id" type="s" access="read"/>
</interface></node>)";

// The reply is sent even though it carries nothing, so that a caller that waits for it is not left
// to time out. The coordinates are ignored.
void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Activate") == 0) gtk_window_present(GTK_WINDOW(gWindow));
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// Id is the one property the XML declares, so the name asked for is not checked.
GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  return g_variant_new_string("floor");
}

// The object comes first, then the bus name, then the watcher, so whoever hears of the item can
// already find it. Without a session bus the window still runs, just without an item.
void exportItem() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    std::fprintf(stderr, "floor: no session bus\n");
    return;
  }
  // The process id keeps several running floors apart: process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1.
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {onItemCall, onItemProperty, nullptr, {nullptr}};
  g_dbus_connection_register_object(bus, "/StatusNotifierItem", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  // NO_AUTO_START keeps the bus from launching a watcher for this call. With none running the call
  // fails, r is null and the floor carries on.
  r = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                  g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                  nullptr, nullptr);
  if (r) g_variant_unref(r);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before GTK starts, so the gap to window-building shows what gtk_init costs.
  mark("main");
  bool polls = false, hidden = false, tray = false;
  for (int i = 1; i < argc; ++i) {
    polls |= std::strcmp(argv[i], "--polls") == 0;
    hidden |= std::strcmp(argv[i], "--hidden") == 0;
    tray |= std::strcmp(argv[i], "--tray") == 0;
  }
  gtk_init(&argc, &argv);
  mark("window-building");
  const char* dir = g_getenv("FLOOR_DATA_DIR");
  // With FLOOR_DATA_DIR set to /x, WebKit gets /x/webview/data and /x/webview/cache.
  std::string base = std::string(dir ? dir : g_get_tmp_dir()) + "/webview";
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", (base + "/data").c_str(),
                   "base-cache-directory", (base + "/cache").c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "zelmar-ui", onScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zelmar-ui");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zelmar-ui");
  // The client's web settings.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-access-clipboard", TRUE,
      "javascript-can-open-windows-automatically", TRUE, "enable-back-forward-navigation-gestures", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  // The context can only be given when the view is constructed; it carries the scheme handler and
  // the data folders set up above.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  GdkRGBA bg{5 / 255.0, 5 / 255.0, 6 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gWindow), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(gWindow), 416, 716);
  gtk_window_set_resizable(GTK_WINDOW(gWindow), FALSE);
  gtk_container_add(GTK_CONTAINER(gWindow), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (ev == WEBKIT_LOAD_COMMITTED) mark("load-committed");
                     if (ev == WEBKIT_LOAD_FINISHED) mark("load-finished");
                   }),
                   nullptr);
  // TRUE stops GTK's default handling, which would destroy the window. The page keeps running and
  // Activate can present the window again.
  g_signal_connect(gWindow, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  if (tray) exportItem();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), polls ? "zelmar-ui://app/#polls" : "zelmar-ui://app/");
  // The view is shown on its own because a hidden start skips show_all, and presenting the window
  // later does not show its children.
  gtk_widget_show(view);
  if (!hidden) gtk_widget_show_all(gWindow);
  // Nothing here quits the loop; the process runs until it is ended from outside.
  gtk_main();
  return 0;
}
