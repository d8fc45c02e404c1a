#include "shell.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <malloc.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/gobject_ptr.h"
#include "launch_args.h"
#include "page_fonts.h"
#include "window_registry.h"

namespace tavro::shell {
namespace {

// The page's own policy (its index.html carries the same one), plus what only
// a header can say.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A signal handler from a lambda without captures.
template <class F>
GCallback toCallback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

const char* contentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.type;
  }
  return "application/octet-stream";
}

// A container that asks for exactly the window's size whatever its child
// (the web view) would like: a window that cannot be resized takes its
// child's natural size, and the web view's is its page's.
constexpr int kWindowWidth = 416;
constexpr int kWindowHeight = 716;
// How long after the page has loaded the heap that start-up freed is handed
// back to the system: by then the page's boot has read its start data.
constexpr guint kStartTrimDelaySeconds = 3;

struct FixedBin {
  GtkBin parent;
};
struct FixedBinClass {
  GtkBinClass parent;
};
G_DEFINE_TYPE(FixedBin, fixed_bin, GTK_TYPE_BIN)

void fixed_bin_init(FixedBin*) {}

void fixed_bin_class_init(FixedBinClass* klass) {
  auto* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = [](GtkWidget*, gint* min, gint* nat) { *min = *nat = kWindowWidth; };
  widget->get_preferred_height = [](GtkWidget*, gint* min, gint* nat) { *min = *nat = kWindowHeight; };
  widget->size_allocate = [](GtkWidget* w, GtkAllocation* alloc) {
    gtk_widget_set_allocation(w, alloc);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && gtk_widget_get_visible(child)) gtk_widget_size_allocate(child, alloc);
  };
}

}  // namespace

// The backend the bridge calls: the one given at construction until start-up
// hands over the application's (after the single-instance check).
class SwitchableBackend : public BridgeBackend {
 public:
  explicit SwitchableBackend(BridgeBackend* b) : target_(b) {}
  void Set(BridgeBackend* b) { target_.store(b); }
  base::Result<json::Value> Call(const base::Context& ctx, std::string_view method, const json::Value& args) override {
    BridgeBackend* b = target_.load();
    if (!b) return base::Fail(NotImplementedError(method));
    return b->Call(ctx, method, args);
  }

 private:
  std::atomic<BridgeBackend*> target_;
};

struct Shell::Impl {
  ShellOptions opts;
  SwitchableBackend backend{opts.backend};
  Shell* self = nullptr;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Bridge bridge;
  // The page's calls. Page events, the quit answer and second launches have
  // their own workers, so that calls stuck on a hung daemon never hold them.
  WorkerPool pool;
  WorkerPool events;
  // Every page call runs under this context; a quit cancels it.
  base::CancelableContext calls = base::WithCancel(base::Background());
  std::atomic<bool> quitting{false};
  // Set once the main loop has returned: nothing reaches GTK or WebKit after.
  std::atomic<bool> loopEnded{false};
  std::atomic<bool> firstCallMarked{false};
  std::atomic<bool> firstCallSeen{false};
  std::atomic<bool> firstShowDone{false};
  bool startTrimScheduled = false;  // interface thread
  guint startTrimSource = 0;        // interface thread; removed with the shell
  long long startNs = monotonicNs();
  std::mutex listenersMu;  // leaf lock over the listener table
  std::multimap<std::string, std::function<void(const json::Value&)>, std::less<>> listeners;
  GSocketService* testService = nullptr;
  // The quit's service shutdown, off the interface thread.
  std::jthread shutdown;
  // The page's installed faces, worked out while the rest starts.
  PageFontProbe fonts;

  explicit Impl(ShellOptions o)
      : opts(std::move(o)),
        bridge(Bridge::Options{&backend, opts.max_call_body,
                               [this](std::string_view what) {
                                 // An exception out of a bound call is a recovered panic.
                                 RecordUIPanic(opts.sink, what, CurrentStack(), true);
                               }}),
        pool(opts.max_workers, "page-calls"),
        events(kEventWorkers, "page-events") {}

  static constexpr size_t kEventWorkers = 8;

  // ---- interface thread -------------------------------------------------

  // Work handed to the interface thread by other threads, run in order. One
  // main-loop source at a time drains it, so answers that finish together
  // wake the loop once.
  std::mutex uiMu;  // leaf lock over uiQueue and uiDrainPending
  std::vector<std::function<void()>> uiQueue;
  bool uiDrainPending = false;

  // One piece of work, or (fn empty) whatever the queue holds. A fault in it
  // is a panic of the interface thread: the exit record names this function.
  struct UICall {
    Impl* impl;
    std::function<void()> fn;
  };

  [[gnu::noinline]] static gboolean RunOnUIInvoke(gpointer data) {
    auto* call = static_cast<UICall*>(data);
    Impl* self = call->impl;
    std::vector<std::function<void()>> batch;
    if (call->fn) {
      batch.push_back(std::move(call->fn));
    } else {
      std::lock_guard lock(self->uiMu);
      batch.swap(self->uiQueue);
      self->uiDrainPending = false;
    }
    for (const auto& fn : batch) {
      if (self->loopEnded) break;
      try {
        fn();
      } catch (const std::exception& e) {
        handleUIPanic(*self->opts.tracker, self->opts.sink, e.what(), CurrentStack("thread"));
      } catch (...) {
        handleUIPanic(*self->opts.tracker, self->opts.sink, "panic", CurrentStack("thread"));
      }
    }
    return G_SOURCE_REMOVE;
  }

  void runOnUI(std::function<void()> fn) {
    if (loopEnded || !fn) return;  // an answer that outlived the loop is dropped
    GMainContext* ui = g_main_context_default();
    // On the interface thread itself, or while no loop runs, it runs at once.
    if (g_main_context_acquire(ui)) {
      UICall call{this, std::move(fn)};
      RunOnUIInvoke(&call);
      g_main_context_release(ui);
      return;
    }
    bool wake;
    {
      std::lock_guard lock(uiMu);
      uiQueue.push_back(std::move(fn));
      wake = !uiDrainPending;
      uiDrainPending = true;
    }
    if (wake) {
      g_main_context_invoke_full(ui, G_PRIORITY_DEFAULT, &Impl::RunOnUIInvoke, new UICall{this, {}},
                                 [](gpointer d) { delete static_cast<UICall*>(d); });
    }
  }

  void emit(std::string_view name, const json::Value& data) {
    // Both name and data are JSON-encoded; nothing is pasted into the script
    // raw. The script ends in a value the engine cannot hand back: WebKit
    // turns every result it gets into a value of this process's own script
    // engine, which would otherwise be started, with its heap, only for the
    // shell to drop the answer.
    std::string script = std::string(kPageDispatch) + "&&" + std::string(kPageDispatch) + "(" +
                         json::Dump(json::Value(std::string(name))) + "," + json::DumpSorted(data) + ");Symbol()";
    runOnUI([this, script = std::move(script)] {
      if (!view) return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void showWindow() {
    runOnUI([this] {
      if (!window) return;
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
    });
  }

  void quit(std::string callerStack) {
    runOnUI([this, callerStack = std::move(callerStack)] {
      if (quitting) return;
      bool allowed = opts.should_quit ? opts.should_quit() : shouldQuit(*opts.tracker, callerStack);
      if (!allowed) return;
      quitting = true;
      // From here on a second launch starts a new instance: the name is
      // given up now, and this instance never asks for it again.
      releaseInstanceName();
      // Calls still queued answer "shutting down"; calls in flight see their
      // context end and give up.
      calls.cancel();
      recordShutdown(*opts.tracker, opts.sink);
      if (window) gtk_widget_hide(window);
      // The service's shutdown waits for App's own tasks: it runs off this
      // thread, which closes the window and ends the loop once it is done.
      shutdown = std::jthread([this] {
        if (opts.service_shutdown) opts.service_shutdown();
        runOnUI([this] { finishQuit(); });
      });
    });
  }

  void releaseInstanceName() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    const char* name = g_application_get_application_id(G_APPLICATION(app));
    if (!bus || !name) return;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  void finishQuit() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    view = nullptr;
    if (testService) g_socket_service_stop(testService);
    g_application_release(G_APPLICATION(app));
    g_application_quit(G_APPLICATION(app));
  }

  // ---- main-loop ticks (developer builds with the test hook) --------------

  // How late the interface thread ran a periodic tick: it never waits, so a
  // tick is never late by much.
  static constexpr guint kTickMs = 20;
  static constexpr long long kTickLateLogNs = 50 * 1000000LL;
  struct Ticks {
    guint source = 0;
    long long last = 0;
    long long count = 0;
    long long maxLateNs = 0;
  };
  Ticks ticks;

  void startTicks() {
    ticks.last = monotonicNs();
    ticks.source = g_timeout_add(
        kTickMs,
        +[](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->tick();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  void tick() {
    const long long now = monotonicNs();
    const long long late = now - ticks.last - kTickMs * 1000000LL;
    if (late > kTickLateLogNs) std::fprintf(stderr, "main-loop tick late by %lld ms\n", late / 1000000LL);
    ticks.maxLateNs = std::max(ticks.maxLateNs, late);
    ticks.last = now;
    ++ticks.count;
  }

  void stopTicks() {
    if (!ticks.source) return;
    g_source_remove(ticks.source);
    ticks.source = 0;
    std::fprintf(stderr, "main-loop ticks: count=%lld max-late-ms=%lld\n", ticks.count, ticks.maxLateNs / 1000000LL);
  }

  // ---- the scheme ---------------------------------------------------------

  static void finish(WebKitURISchemeRequest* req, int status, const char* type, GBytes* bytes) {
    base::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    base::GObjectPtr<WebKitURISchemeResponse> resp(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    webkit_uri_scheme_response_set_status(resp.get(), status, soup_status_get_phrase(status));
    webkit_uri_scheme_response_set_content_type(resp.get(), type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Content-Security-Policy", kCSP);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
  }

  static void finishText(WebKitURISchemeRequest* req, int status, const char* type, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    finish(req, status, type, bytes);
    g_bytes_unref(bytes);
  }

  void serveAsset(WebKitURISchemeRequest* req, std::string path) {
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos) return finishText(req, 404, "text/plain", "not found");
    if (opts.bench_resources && path.rfind("/_bench/static/", 0) == 0) {
      size_t n = std::min<size_t>(std::strtoul(path.c_str() + 15, nullptr, 10), 1 << 20);
      // A JSON text of exactly n bytes (n >= 2).
      std::string body = n >= 2 ? "\"" + std::string(n - 2, 'x') + "\"" : std::string("0");
      return finishText(req, 200, "application/json", body);
    }
    if (opts.bench_marks && path.rfind("/_bench/mark/", 0) == 0) {
      std::string name = path.substr(13);
      if (!name.empty() && name.size() <= 64 &&
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:_-") ==
              std::string::npos) {
        benchMark(("page:" + name).c_str());
      }
      return finishText(req, 200, "text/plain", "");
    }
    if (opts.bench_resources && path.rfind("/assets/", 0) == 0) {
      for (const std::string& prefix : opts.bench_withheld) {
        if (path.compare(8, prefix.size(), prefix) == 0) return finishText(req, 404, "text/plain", "not found");
      }
    }
    std::string key = opts.resource_root + path;
    GBytes* bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return finishText(req, 404, "text/plain", "not found");
    if (opts.bench_marks && path.rfind("/assets/", 0) == 0 && path.size() <= 64 + 8) {
      benchMark(("asset:" + path.substr(8)).c_str());
    }
    if (path == "/index.html" && !opts.version.empty()) {
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      std::string doc = WithDocumentVersion(std::string(data ? data : "", size), opts.version);
      g_bytes_unref(bytes);
      return finishText(req, 200, "text/html", doc);
    }
    finish(req, 200, contentTypeFor(path), bytes);
    g_bytes_unref(bytes);
  }

  struct BodyRead {
    Impl* impl;
    WebKitURISchemeRequest* req;  // owned reference
    GInputStream* stream;         // owned reference
    std::string body;
    bool batch = false;  // several calls in one body
  };

  // A body already in memory is taken at once, without waiting on the loop.
  // Returns true when the request has been dispatched or answered.
  static bool readAvailable(BodyRead* r) {
    if (!G_IS_POLLABLE_INPUT_STREAM(r->stream) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(r->stream))) {
      return false;
    }
    char buf[16 * 1024];
    for (;;) {
      GError* raw = nullptr;
      gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(r->stream), buf, sizeof buf, nullptr, &raw);
      base::GErrorPtr err(raw);
      if (n < 0) {
        bool wouldBlock = g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (wouldBlock) {
          readMore(r);  // the rest arrives later
          return true;
        }
        finishText(r->req, 400, "application/json", Bridge::CallError("TypeError", "bridge call body unreadable"));
        r->impl->doneReading(r);
        return true;
      }
      if (n == 0) {
        r->impl->dispatch(r);
        return true;
      }
      r->body.append(buf, static_cast<size_t>(n));
      if (r->body.size() > r->impl->bridge.max_body()) {
        finishText(r->req, 413, "application/json", Bridge::CallError("TypeError", "bridge call too large"));
        r->impl->doneReading(r);
        return true;
      }
    }
  }

  static void readMore(BodyRead* r) {
    g_input_stream_read_bytes_async(r->stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, &Impl::onBodyChunk, r);
  }

  static void onBodyChunk(GObject* src, GAsyncResult* res, gpointer data) {
    auto* r = static_cast<BodyRead*>(data);
    GError* raw = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &raw);
    base::GErrorPtr err(raw);
    if (!chunk) {
      finishText(r->req, 400, "application/json", Bridge::CallError("TypeError", "bridge call body unreadable"));
      return r->impl->doneReading(r);
    }
    gsize n = g_bytes_get_size(chunk);
    if (n > 0) r->body.append(static_cast<const char*>(g_bytes_get_data(chunk, nullptr)), n);
    g_bytes_unref(chunk);
    if (r->body.size() > r->impl->bridge.max_body()) {
      finishText(r->req, 413, "application/json", Bridge::CallError("TypeError", "bridge call too large"));
      return r->impl->doneReading(r);
    }
    if (n > 0) return readMore(r);
    r->impl->dispatch(r);
  }

  void doneReading(BodyRead* r) {
    g_object_unref(r->stream);
    g_object_unref(r->req);
    delete r;
  }

  void dispatch(BodyRead* r) {
    WebKitURISchemeRequest* req = r->req;
    g_object_ref(req);
    std::string body = std::move(r->body);
    const bool batch = r->batch;
    doneReading(r);
    bool posted = !quitting && pool.Post([this, req, batch, body = std::move(body)] {
      BridgeReply reply = quitting ? BridgeReply{503, Bridge::CallError("TypeError", "shutting down")}
                          : batch  ? bridge.HandleBatch(calls.ctx, body)
                                   : bridge.Handle(calls.ctx, body);
      runOnUI([this, req, reply = std::move(reply)] {
        if (!view) return;  // the window is gone: nobody reads the answer
        finishText(req, reply.status, "application/json", reply.body);
        g_object_unref(req);
        if (opts.bench_marks && !firstCallMarked.exchange(true)) {
          std::fprintf(stderr, "bench-mark first-call %lld\n", monotonicNs());
          std::fflush(stderr);
        }
      });
    });
    if (!posted) {
      finishText(req, 503, "application/json", Bridge::CallError("TypeError", "shutting down"));
      g_object_unref(req);
    }
  }

  // A start-up mark on standard error, for the shell benchmarks.
  void benchMark(const char* name) const {
    if (!opts.bench_marks) return;
    std::fprintf(stderr, "bench-mark %s %lld\n", name, monotonicNs());
    std::fflush(stderr);
  }

  static void onScheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(req);
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
    // Only our own view on our own origin gets answers.
    if (webkit_uri_scheme_request_get_web_view(req) != self->view || uri.rfind(kStartURL, 0) != 0) {
      return finishText(req, 403, "text/plain", "forbidden");
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    std::string_view m = method ? method : "GET";
    if (path == kCallPath || path == kCallsPath) {
      if (!self->firstCallSeen.exchange(true)) self->benchMark("first-call-sent");
      if (m != "POST") return finishText(req, 405, "application/json", Bridge::CallError("TypeError", "use POST"));
      // A body announced as too large is refused before any of it is read.
      if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
        if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH &&
            static_cast<size_t>(soup_message_headers_get_content_length(h)) > self->bridge.max_body()) {
          return finishText(req, 413, "application/json", Bridge::CallError("TypeError", "bridge call too large"));
        }
      }
      GInputStream* stream = webkit_uri_scheme_request_get_http_body(req);
      if (!stream) return finishText(req, 400, "application/json", Bridge::CallError("TypeError", "malformed bridge call"));
      auto* r = new BodyRead{self, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), stream, {}, path == kCallsPath};
      if (readAvailable(r)) return;
      return readMore(r);
    }
    if (m != "GET" && m != "HEAD") return finishText(req, 405, "text/plain", "method not allowed");
    self->serveAsset(req, path);
  }

  // ---- page to shell --------------------------------------------------------

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // {name, data}, posted as an object or as its JSON text; an event is held
    // to the size of a call.
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (!text) return;
    if (std::strlen(text) > self->bridge.max_body()) {
      g_free(text);
      return;
    }
    auto parsed = json::Parse(text);
    g_free(text);
    if (!parsed) return;
    json::Value& msg = *parsed;
    if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) return;
    std::string name = msg["name"];
    if (std::find(std::begin(kPageEvents), std::end(kPageEvents), name) == std::end(kPageEvents)) return;
    json::Value payload = msg.contains("data") ? std::move(msg["data"]) : json::Value(nullptr);
    std::vector<std::function<void(const json::Value&)>> fns;
    {
      std::lock_guard lock(self->listenersMu);
      auto [b, e] = self->listeners.equal_range(name);
      for (auto it = b; it != e; ++it) fns.push_back(it->second);
    }
    for (auto& fn : fns) self->events.Post([fn, payload] { fn(payload); });
  }

  // ---- navigation -----------------------------------------------------------

  // Hands an address to the one opener; a refusal or a failed opener reaches
  // the page as "app:open-failed" with the reason, which it shows.
  void openOutside(const std::string& uri) {
    auto failed = [this, uri](const base::Error& err) {
      std::fprintf(stderr, "open URL failed: %s\n", err.Text().c_str());
      emit("app:open-failed", json::Value{{"url", uri}, {"message", err.Text()}});
    };
    if (base::Error err = OpenExternalURL(opts.opener, uri, failed)) failed(err);
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    bool own = uri.rfind(kStartURL, 0) == 0;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Navigation away and new windows are refused; an address the page opens
    // in a new window goes to the browser instead, through the one opener.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && !own) {
      self->openOutside(uri);
    } else {
      std::fprintf(stderr, "navigation away from the app refused\n");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page's performance marks, and the first frame drawn once the boot is
  // ready with home shown (in a hidden window: the boot done), as
  // "bench-mark page:<name>" lines (benchmarks only).
  void watchPageMarks(WebKitUserContentManager* ucm) {
    static constexpr const char* kWatch = R"js((() => {
  const post = (n) => { try { fetch('/_bench/mark/' + n).catch(() => {}); } catch (e) {} };
  try { new PerformanceObserver((l) => { for (const e of l.getEntries()) post(e.name); }).observe({ type: 'mark', buffered: true }); } catch (e) {}
  // A hidden view draws no frames: there the boot being done is the mark.
  const drawn = () => document.visibilityState === 'hidden' ? setTimeout(() => post('home-ready'), 0)
    : requestAnimationFrame(() => setTimeout(() => post('home-ready'), 0));
  const ready = () => !!document.querySelector('.frame[data-boot-state=ready] .home');
  const watch = () => {
    if (ready()) return drawn();
    const mo = new MutationObserver(() => { if (ready()) { mo.disconnect(); drawn(); } });
    mo.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-boot-state'] });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch); else watch();
})();)js";
    WebKitUserScript* script = webkit_user_script_new(kWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }

  // ---- window ---------------------------------------------------------------

  void buildWindow(bool hidden) {
    benchMark("window-building");
    // Without a checked data folder the page keeps nothing on disk.
    base::GObjectPtr<WebKitWebsiteDataManager> manager;
    if (opts.data_dir.empty()) {
      manager.reset(webkit_website_data_manager_new_ephemeral());
    } else {
      std::string base = opts.data_dir + "/webview";
      std::string dataDir = base + "/data", cacheDir = base + "/cache";
      g_mkdir_with_parents(dataDir.c_str(), 0700);
      g_mkdir_with_parents(cacheDir.c_str(), 0700);
      manager.reset(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                             dataDir.c_str(), "base-cache-directory", cacheDir.c_str(),
                                                             nullptr)));
    }
    base::GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context.get(), std::string(kScheme).c_str(), &Impl::onScheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

    base::GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    const std::string handler(kEventHandler);
    webkit_user_content_manager_register_script_message_handler(ucm.get(), handler.c_str());
    g_signal_connect(ucm.get(), ("script-message-received::" + handler).c_str(), G_CALLBACK(&Impl::onScriptMessage),
                     this);

    if (opts.bench_marks) watchPageMarks(ucm.get());
    if (const std::string& css = fonts.Get(); !css.empty()) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(ucm.get(), sheet);
      webkit_user_style_sheet_unref(sheet);
    }

    // Never composited on the GPU: the client's start-up turns the GPU
    // renderer off (see tuneWebProcess), which only holds with this policy.
    base::GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-access-clipboard", TRUE,
        "javascript-can-open-windows-automatically", TRUE, "enable-back-forward-navigation-gestures", FALSE,
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                        ucm.get(), "settings", settings.get(), nullptr));
    // The view holds its own references from here.
    settings.reset();
    ucm.reset();
    context.reset();
    GdkRGBA bg{5 / 255.0, 5 / 255.0, 6 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
    // window.open: never a second view; an outside address goes to the opener.
    g_signal_connect(view, "create",
                     toCallback([](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                       auto* self = static_cast<Impl*>(data);
                       WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                       const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                       if (uri && std::string_view(uri).rfind(kStartURL, 0) != 0) self->openOutside(uri);
                       return nullptr;
                     }),
                     this);
    g_signal_connect(view, "context-menu", toCallback([](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_application(GTK_WINDOW(window), app);
    gtk_window_set_title(GTK_WINDOW(window), "Zelmar VPN");
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = kWindowWidth;
    hints.min_height = hints.max_height = kWindowHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GtkWidget* frame = GTK_WIDGET(g_object_new(fixed_bin_get_type(), nullptr));
    gtk_container_add(GTK_CONTAINER(frame), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), frame);
    setWindowBackground();

    g_signal_connect(window, "delete-event", toCallback([](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<Impl*>(data);
                       if (self->quitting || (self->opts.allow_close && self->opts.allow_close())) return FALSE;
                       gtk_widget_hide(w);  // closing only hides
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "focus-in-event", toCallback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->emit("checkout:foreground", nullptr);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "show", toCallback([](GtkWidget*, gpointer data) {
                       static_cast<Impl*>(data)->emit("windows:WindowShow", nullptr);
                     }),
                     this);
    g_signal_connect(window, "hide", toCallback([](GtkWidget*, gpointer data) {
                       static_cast<Impl*>(data)->emit("windows:WindowHide", nullptr);
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     toCallback([](GtkWidget*, GdkEventWindowState* ev, gpointer data) -> gboolean {
                       if (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
                         bool iconified = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                         static_cast<Impl*>(data)->emit(iconified ? "windows:WindowMinimise" : "windows:WindowUnMinimise",
                                                        nullptr);
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view, "load-changed", toCallback([](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (ev == WEBKIT_LOAD_COMMITTED) self->benchMark("load-committed");
                       if (ev == WEBKIT_LOAD_FINISHED) {
                         self->benchMark("load-finished");
                         self->scheduleStartTrim();
                       }
                     }),
                     this);

    setMainWindow(MainWindowHandle{[this] { showWindow(); },
                                   [this] {
                                     runOnUI([this] {
                                       if (window) gtk_widget_hide(window);
                                     });
                                   }},
                  [this](std::string_view name) { emit(name, nullptr); });
    setQuitOperation([this] { self->Quit(); });
    // Shown by the tray or a second launch for the first time in the run.
    if (opts.window_shown) {
      setWindowShownHook(opts.window_shown);
    } else {
      setWindowShownHook([this] {
        if (!firstShowDone.exchange(true)) emit("app:window-shown", nullptr);
      });
    }

    webkit_web_view_load_uri(view, std::string(kStartURL).c_str());
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_show(frame);
    if (!hidden) gtk_widget_show_all(window);
  }

  // Start-up parses answers, opens connections and serves the page: the
  // heap it frees stays with the process unless handed back. Once, a few
  // seconds after the first load, off the interface thread.
  void scheduleStartTrim() {
    if (startTrimScheduled) return;
    startTrimScheduled = true;
    startTrimSource = g_timeout_add_seconds(
        kStartTrimDelaySeconds,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->startTrimSource = 0;
          if (!self->quitting) self->events.Post([] { malloc_trim(0); });
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void setWindowBackground() {
    base::GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window { background-color: rgba(5,5,6,1); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  // ---- test hook (developer and test builds) ---------------------------------

  struct TestConn {
    Impl* impl;
    GSocketConnection* conn;
    GDataInputStream* in;
  };

  void testReply(TestConn* c, const json::Value& reply) {
    std::string line = json::DumpSorted(reply) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->conn));
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  }

  static void testReadLine(TestConn* c) {
    g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, &Impl::onTestLine, c);
  }

  static void closeTest(TestConn* c) {
    g_object_unref(c->in);
    g_object_unref(c->conn);
    delete c;
  }

  struct EvalCtx {
    TestConn* c;
  };

  static void onTestLine(GObject* src, GAsyncResult* res, gpointer data) {
    auto* c = static_cast<TestConn*>(data);
    gsize len = 0;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
    if (!line) return closeTest(c);
    auto cmd = json::Parse(line);
    g_free(line);
    c->impl->testCommand(c, cmd ? std::move(*cmd) : json::Value());
  }

  void testCommand(TestConn* c, const json::Value& cmd) {
    std::string op = cmd.is_object() ? cmd.value("op", std::string()) : std::string();
    if (op == "eval" && view) {
      std::string js = cmd.value("js", std::string());
      webkit_web_view_call_async_javascript_function(
          view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr, nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            auto* c = static_cast<TestConn*>(data);
            GError* raw = nullptr;
            base::GObjectPtr<JSCValue> v(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &raw));
            base::GErrorPtr err(raw);
            if (!v) {
              c->impl->testReply(c, {{"ok", false}, {"error", err ? err->message : "failed"}});
            } else {
              json::Value value = nullptr;
              if (!jsc_value_is_undefined(v.get())) {
                base::GMallocPtr<gchar> text(jsc_value_to_json(v.get(), 0));
                if (text) {
                  if (auto parsed = json::Parse(text.get())) value = std::move(*parsed);
                }
              }
              v.reset();
              c->impl->testReply(c, {{"ok", true}, {"value", value}});
            }
            testReadLine(c);
          },
          c);
      return;
    }
    if (op == "window") {
      json::Value reply = {{"ok", window != nullptr}};
      if (window) {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window), &w, &h);
        GdkWindow* gw = gtk_widget_get_window(window);
        reply["title"] = gtk_window_get_title(GTK_WINDOW(window));
        reply["width"] = w;
        reply["height"] = h;
        reply["resizable"] = static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(window)));
        reply["visible"] = static_cast<bool>(gtk_widget_get_visible(window));
        reply["mapped"] = gw != nullptr && gdk_window_is_viewable(gw);
        if (gw) {
          reply["x11Width"] = gdk_window_get_width(gw);
          reply["x11Height"] = gdk_window_get_height(gw);
#ifdef GDK_WINDOWING_X11
          // For a test that types into the window through the X server.
          if (GDK_IS_X11_WINDOW(gw)) reply["xid"] = static_cast<uint64_t>(GDK_WINDOW_XID(gw));
#endif
        }
      }
      testReply(c, reply);
    } else if (op == "screenshot" && window && gtk_widget_get_window(window)) {
      GdkWindow* gw = gtk_widget_get_window(window);
      base::GObjectPtr<GdkPixbuf> pb(
          gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw)));
      bool ok = pb && gdk_pixbuf_save(pb.get(), cmd.value("path", std::string()).c_str(), "png", nullptr, nullptr);
      pb.reset();
      testReply(c, {{"ok", ok}});
    } else if (op == "emit") {
      emit(cmd.value("name", std::string()), cmd.contains("data") ? cmd["data"] : json::Value(nullptr));
      testReply(c, {{"ok", true}});
    } else if (op == "panic") {
      // A fault inside a call the shell runs on the interface thread.
      testReply(c, {{"ok", true}});
      runOnUI([] { throw std::runtime_error("test panic on the interface thread"); });
    } else if (op == "ticks") {
      // The ticks since the last reset, and how late the latest one was.
      testReply(c, {{"ok", true}, {"count", ticks.count}, {"maxLateMs", ticks.maxLateNs / 1000000LL}});
    } else if (op == "ticks-reset") {
      ticks.count = 0;
      ticks.maxLateNs = 0;
      testReply(c, {{"ok", true}});
    } else if (op == "quit") {
      testReply(c, {{"ok", true}});
      self->Quit();
    } else {
      testReply(c, {{"ok", false}, {"error", "unknown op"}});
    }
    testReadLine(c);
  }

  void startTestHook() {
    if (opts.test_socket.empty()) return;
    // The tick is the hook's own probe of the loop; a benchmark that drives the
    // client through the hook measures the client at rest without it.
    if (!opts.bench_marks) startTicks();
    g_unlink(opts.test_socket.c_str());
    testService = g_socket_service_new();
    base::GObjectPtr<GSocketAddress> addr(g_unix_socket_address_new(opts.test_socket.c_str()));
    GError* raw = nullptr;
    const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(testService), addr.get(),
                                                         G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                         nullptr, &raw);
    base::GErrorPtr err(raw);
    if (!listening) std::fprintf(stderr, "test hook unavailable: %s\n", err ? err->message : "");
    addr.reset();
    g_chmod(opts.test_socket.c_str(), 0600);
    g_signal_connect(testService, "incoming",
                     toCallback([](GSocketService*, GSocketConnection* conn, GObject*, gpointer data) -> gboolean {
                       auto* c = new TestConn{static_cast<Impl*>(data), G_SOCKET_CONNECTION(g_object_ref(conn)),
                                              g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)))};
                       testReadLine(c);
                       return TRUE;
                     }),
                     this);
    g_socket_service_start(testService);
  }
};

Shell::Shell(ShellOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  impl_->self = this;
  impl_->app = gtk_application_new(impl_->opts.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "command-line",
                   toCallback([](GApplication*, GApplicationCommandLine* cl, gpointer data) -> int {
                     auto* impl = static_cast<Impl*>(data);
                     if (!g_application_command_line_get_is_remote(cl)) return 0;  // our own launch
                     // This instance is on its way out: the launch goes to the next one.
                     if (impl->quitting || (impl->opts.quit_under_way && impl->opts.quit_under_way())) {
                       return kLaunchRetryStatus;
                     }
                     int argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(cl, &argc);
                     std::vector<std::string> args;
                     for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
                     g_strfreev(argv);
                     impl->events.Post([impl, args = std::move(args)] {
                       handleSecondInstanceLaunch(impl->backend, args, true, [] { showMainWindow(); },
                                                  [impl](std::string_view name) { impl->emit(name, nullptr); }, *impl->opts.clock);
                     });
                     return 0;
                   }),
                   impl_.get());
}

Shell::~Shell() {
  if (impl_->shutdown.joinable()) impl_->shutdown.join();
  impl_->quitting = true;
  impl_->calls.cancel();
  impl_->pool.Shutdown();
  impl_->events.Shutdown();
  if (impl_->startTrimSource) g_source_remove(impl_->startTrimSource);
  if (impl_->testService) g_object_unref(impl_->testService);
  g_object_unref(impl_->app);
}

bool Shell::Register(std::string* error) {
  GError* raw = nullptr;
  const bool registered = g_application_register(G_APPLICATION(impl_->app), nullptr, &raw);
  base::GErrorPtr err(raw);
  if (!registered) {
    if (error) *error = err ? err->message : "registration failed";
    return false;
  }
  return !g_application_get_is_remote(G_APPLICATION(impl_->app));
}

int Shell::ForwardToPrimary(int argc, char** argv) {
  return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

int Shell::Run(int argc, char** argv, bool hidden) {
  impl_->buildWindow(hidden);
  impl_->startTestHook();
  g_application_hold(G_APPLICATION(impl_->app));  // keeps running with the window hidden
  const int rc = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  impl_->stopTicks();
  impl_->loopEnded = true;
  impl_->quitting = true;
  impl_->calls.cancel();
  return rc;
}

void Shell::SetBackend(BridgeBackend* backend, ExitRecordSink sink) {
  impl_->opts.sink = std::move(sink);
  impl_->backend.Set(backend);
}

void Shell::SetDataDir(std::string dir) { impl_->opts.data_dir = std::move(dir); }
void Shell::Emit(std::string_view name, const json::Value& data) { impl_->emit(name, data); }
void Shell::ShowWindow() { showMainWindow(); }
void Shell::Quit() {
  // The caller's stack names the exit site of a quit nobody announced.
  impl_->quit(CurrentStack("thread"));
}
void Shell::RunOnUI(std::function<void()> fn) { impl_->runOnUI(std::move(fn)); }

void Shell::On(std::string_view name, std::function<void(const json::Value&)> fn) {
  std::lock_guard lock(impl_->listenersMu);
  impl_->listeners.emplace(std::string(name), std::move(fn));
}

std::string WithDocumentVersion(std::string document, std::string_view version) {
  static constexpr std::string_view kEmpty = R"(<meta name="zelmar-version" content="")";
  const bool plain = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
           c == '~' || c == '-';
  });
  const size_t at = document.find(kEmpty);
  if (!plain || at == std::string::npos) return document;
  document.insert(at + kEmpty.size() - 1, version);
  return document;
}

bool shouldQuit(ExitTracker& tracker, std::string_view callerStack) {
  if (tracker.current().marked) return true;
  std::string dump(callerStack);
  if (dump.size() > 1048576) dump.resize(1048576);
  std::fprintf(stderr, "quit requested without a registered reason; threads:\n%s\n", dump.c_str());
  std::string hint = tracker.current().reason;
  tracker.mark(hint.empty() ? "quit_unknown" : hint, JoinFrames(QuitCallers(dump, 6), 6));
  return true;
}

void recordShutdown(ExitTracker& tracker, const ExitRecordSink& sink) {
  auto cur = tracker.current();
  RecordAppExit(sink, cur.reason.empty() ? "quit_unknown" : cur.reason, cur.site);
}

void handleUIPanic(ExitTracker& tracker, const ExitRecordSink& sink, std::string_view error, std::string_view stack) {
  std::string text = error.empty() ? "panic" : std::string(error);
  bool recovered = stack.find(kRunOnUIOperation) == std::string_view::npos;
  RecordUIPanic(sink, text, stack, recovered);
  if (recovered) return;
  tracker.mark("ui_panic", JoinFrames(PanicFrames(stack, 6), 6));
  auto cur = tracker.current();
  RecordAppExit(sink, cur.reason, cur.site);
  std::_Exit(1);
}

}  // namespace tavro::shell
