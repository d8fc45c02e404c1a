// Tray activation to a mapped window: the item's Activate over D-Bus, through
// the tray's click handler and the shell's present, until the window's
// map-event, against the floor of a bare gtk_window_present of the same
// built window. Needs a display and a session bus (see run.sh).
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/desktop/tray/tray_controller.h"
#include "tray/fakes.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavro::tray::test::FakeBackend;

// Guards mapped, which the window's event handlers write on the main thread and the driver thread
// reads. The window pointer needs no lock: it is set before the driver starts.
std::mutex mu;
std::condition_variable cv;
bool mapped = false;
GtkWidget* window = nullptr;

// Runs fn on the thread of the default main context. Called from the driver while the main loop
// runs, it only queues the job and returns, so fn must not capture the caller's locals by
// reference. The heap copy keeps the job alive until then, and the destroy callback frees it.
void onUi(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        // One run per job; keeping the source would repeat it forever.
        return gboolean(G_SOURCE_REMOVE);
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The shell the tray controller calls back. ShowWindow makes the same present call as the floor
// rounds, so the difference between the two medians is the way there: D-Bus and the tray's own
// handling.
class GtkShell : public tavro::tray::TrayShell {
 public:
  void ShowWindow() override { onUi([] { gtk_window_present(GTK_WINDOW(window)); }); }
  void HideWindow() override { onUi([] { gtk_widget_hide(window); }); }
  void Emit(const std::string&, const tavro::json::Value&) override {}
  void Quit() override {}
  void RunOnUiThread(std::function<void()> fn) override { onUi(std::move(fn)); }
  void MarkExitReason(const std::string&, const std::string&) override {}
};

// Call it only off the main thread: the events that change mapped are delivered by the main loop,
// which a wait there would stop. The condition is checked before sleeping, so a change that came
// earlier isn't missed.
void waitMapped(bool want) {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return mapped == want; });
}

// Returns only after the unmap is seen, so the next wait for a map can't be satisfied by the
// previous round. Before the first show mapped is already false and it returns at once.
void hide() {
  onUi([] { gtk_widget_hide(window); });
  waitMapped(false);
}

// Needs at least one value. With an even count it takes the upper middle one: of 40 sorted values,
// index 20, the 21st.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // gtk_init_check also takes GTK's own options out of argv, so the round count is read after it.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "needs a display and a session bus: run it through bench/tray_activate/run.sh\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 416, 716);
  // Creates the window's underlying resources now, so that the first timed show doesn't pay for
  // them.
  gtk_widget_realize(window);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     std::lock_guard l(mu);
                     mapped = true;
                     cv.notify_all();
                     return gboolean(FALSE);
                   }),
                   nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     std::lock_guard l(mu);
                     mapped = false;
                     cv.notify_all();
                     return gboolean(FALSE);
                   }),
                   nullptr);

  FakeBackend backend;
  GtkShell shell;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  tavro::tray::TrayOptions o;
  o.backend = &backend;
  o.shell = &shell;
  o.connection = bus;
  o.startPoller = false;
  o.record = [](const std::string&, const std::string&, const tavro::json::Value&) {};
  auto tray = std::make_unique<tavro::tray::TrayController>(std::move(o));
  if (tavro::base::Error err = tray->Install()) {
    std::fprintf(stderr, "tray install failed: %s\n", err.Text().c_str());
    return 1;
  }

  std::vector<double> viaTray, floor;
  // The rounds block on D-Bus replies and window events, so they run on their own thread while the
  // main thread stays in gtk_main to serve both.
  std::thread driver([&] {
    while (!tray->Item()->Exported()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A connection of its own, apart from the shared one the tray uses, so that Activate crosses
    // the bus as a call from another client would.
    GDBusConnection* client = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    const std::string name = tray->Item()->BusName();
    auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    for (int i = 0; i < rounds; ++i) {
      // Alternate the two so that both see the same state of the server.
      hide();
      // Started after the unmap is confirmed, so hiding isn't timed.
      auto t0 = Clock::now();
      GVariant* r = g_dbus_connection_call_sync(client, name.c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // The window may map before or after the reply arrives; the flag covers both orders, and the
      // time ends when both have happened.
      waitMapped(true);
      viaTray.push_back(ms(t0, Clock::now()));

      hide();
      t0 = Clock::now();
      // Goes through the same main loop queue and the same wait as the tray path, so those costs
      // are in both figures.
      onUi([] { gtk_window_present(GTK_WINDOW(window)); });
      waitMapped(true);
      floor.push_back(ms(t0, Clock::now()));
    }
    g_object_unref(client);
    // Posted to the main loop as the last job; it lets gtk_main return so that main can join this
    // thread.
    onUi([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();
  // The tray goes first, while the connection, backend and shell it was given still exist.
  tray.reset();
  g_object_unref(bus);

  const double a = median(viaTray), f = median(floor);
  std::printf("tray Activate over D-Bus to window mapped: median %.3f ms (%d rounds)\n", a, rounds);
  std::printf("floor, gtk_window_present of the built window: median %.3f ms\n", f);
  std::printf("ratio: %.2fx\n", f > 0 ? a / f : 0.0);
  return 0;
}
