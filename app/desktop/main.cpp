// Process entry of the desktop client: the single-instance check, App, the
// shell over App's bindings, the exit-signal watcher, the tray and the quit
// flow, and the event loop until quit.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/quit_flow.h"
#include "app/desktop/tray/tray_controller.h"
#include "app_backend.h"
#include "app_tray_backend.h"
#include "desktop/app.h"
#include "launch_args.h"
#include "placeholder_backend.h"
#include "shell.h"
#include "version/version.h"
#include "window_registry.h"
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
#include "testing/scripted_backend.h"
#endif

namespace {

using namespace tavro::shell;

std::string envOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The per-user data directory: TAVRO_DATA_DIR when absolute, else the XDG
// data home, else the home folder from the password database.
std::string dataDirectory() {
  std::string explicitDir = envOr("TAVRO_DATA_DIR");
  if (!explicitDir.empty() && explicitDir[0] == '/') return explicitDir;
  std::string xdg = envOr("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/zelmar-vpn";
  std::string home = envOr("HOME");
  if (home.empty() || home[0] != '/') {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home + "/.local/share/zelmar-vpn";
}

// The exit signals reach the watcher through a pipe: whichever thread the
// kernel picks runs the handler, which only writes the signal's number.
int gSignalPipe[2] = {-1, -1};

extern "C" void onExitSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &b, 1);
}

// The quit flow takes each SIGINT or SIGTERM: the first marks its reason and
// asks the shell to quit (the same path as the tray's quit); a second one
// ends the process at once with exit code 1 and no record.
std::jthread watchExitSignals(tavro::desktop::QuitFlow& quit) {
  return std::jthread([&quit](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{gSignalPipe[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      unsigned char sig = 0;
      if (read(gSignalPipe[0], &sig, 1) != 1) continue;
      quit.OnExitSignal(sig == SIGINT ? tavro::desktop::ExitSignal::kInterrupt : tavro::desktop::ExitSignal::kTerminate);
    }
  });
}

// The tray's and the quit flow's way into the shell.
class ShellForTray : public tavro::tray::TrayShell {
 public:
  ShellForTray(Shell& shell, ExitTracker& tracker) : shell_(shell), tracker_(tracker) {}
  void ShowWindow() override { showMainWindow(); }
  void HideWindow() override { hideMainWindow(); }
  void Emit(const std::string& name, const tavro::json::Value& data) override { shell_.Emit(name, data); }
  void Quit() override { shell_.Quit(); }
  void RunOnUiThread(std::function<void()> fn) override { shell_.RunOnUI(std::move(fn)); }
  void MarkExitReason(const std::string& reason, const std::string& site) override { tracker_.mark(reason, site); }

 private:
  Shell& shell_;
  ExitTracker& tracker_;
};

// Exit, panic and shell-error records also go to App's journal.
ExitRecordSink journalSink(tavro::desktop::App& app) {
  ExitRecordSink sink;
  sink.journal = [&app](std::string_view level, std::string_view cat, std::string_view event,
                        const tavro::json::Value& fields) {
    tavro::logging::Record r;
    r.Level = level;
    r.Cat = cat;
    r.Event = event;
    r.Fields = fields;
    app.recordDiagnostic(r);
  };
  // The active-connection lock is held only for a copy or one edit, so the
  // read below never waits behind a connect.
  sink.connection_context = [&app]() -> std::string {
    if (app.tunnelTransition().busy()) return "transition";
    return app.currentActiveConnection() ? "active" : "idle";
  };
  return sink;
}

// GLib would start a bus of its own (dbus-launch) when the session has none;
// the client then runs without the single-instance check instead.
void refuseBusAutolaunch() {
  if (!envOr("DBUS_SESSION_BUS_ADDRESS").empty()) return;
  std::string runtime = envOr("XDG_RUNTIME_DIR");
  if (!runtime.empty() && access((runtime + "/bus").c_str(), F_OK) == 0) return;
  std::fprintf(stderr, "no session bus: a second launch cannot be detected\n");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelmar-vpn-no-session-bus", 1);
}

void installExitSignals() {
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (HasArg(args, kAcceptanceControlFlag)) return 2;

  // The exit-signal watcher owns SIGINT and SIGTERM from here on.
  installExitSignals();

  const std::string channel = tavro::version::AppChannel();
  const bool benchMarks = channel != "release" && envOr("ZELMAR_SHELL_BENCH") == "1";
  auto benchMark = [benchMarks](const char* name) {
    if (!benchMarks) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "bench-mark %s %lld\n", name, static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  };
  benchMark("main");
  std::fprintf(stderr, "Zelmar VPN desktop starting (version %s, channel %s)\n", tavro::version::AppVersion().c_str(),
               channel.c_str());
  refuseBusAutolaunch();
  g_set_prgname("zelmar-vpn");
  g_set_application_name("Zelmar VPN");

  const bool devBuild = channel != "release";
  ExitTracker tracker;
  ExitRecordSink sink;  // the journal joins once App exists
  PlaceholderBackend links;  // answers what App does not bind yet (the deep-link queue)
  std::unique_ptr<tavro::desktop::App> app;
  std::unique_ptr<AppBackend> backend;
  std::unique_ptr<AppTrayBackend> trayBackend;
  std::unique_ptr<ShellForTray> trayShell;
  std::unique_ptr<tavro::desktop::QuitFlow> quit;
  std::unique_ptr<tavro::tray::TrayController> tray;
  // What answers the page: App, or in a test build a scripted stand-in.
  BridgeBackend* pageBackend = nullptr;
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
  std::unique_ptr<tavro::shell::testing::ScriptedBackend> scripted;
#endif

  ShellOptions opts;
  opts.app_id = "com.zelmar.vpn.linux." + channel;
  opts.args = args;
  opts.backend = &links;
  opts.tracker = &tracker;
  opts.sink = sink;
  opts.data_dir = dataDirectory();
  if (devBuild) {
    opts.test_socket = envOr("ZELMAR_SHELL_TEST_SOCKET");
    opts.bench_marks = envOr("ZELMAR_SHELL_BENCH") == "1";
    opts.bench_resources = opts.bench_marks;
    std::string opener = envOr("ZELMAR_SHELL_TEST_OPENER");
    if (!opener.empty()) opts.opener.program = opener;
  }
  // The hooks read what start-up builds below; the shell calls none of them
  // before its loop runs.
  opts.should_quit = [&] { return quit ? quit->ShouldQuit() : true; };
  opts.allow_close = [&] { return quit && quit->OnWindowClosing(); };
  opts.window_shown = [&] {
    if (app && app->MarkWindowShown()) emitMainWindowEvent("app:window-shown");
  };
  opts.service_shutdown = [&] {
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
    if (scripted) scripted->Release();
#endif
    if (app) (void)app->ServiceShutdown();
  };
  Shell shell(std::move(opts));

  // A second launch hands its arguments to the running instance and ends
  // before any backend state is touched.
  std::string regError;
  if (!shell.Register(&regError)) {
    if (!regError.empty()) {
      RecordShellError(sink, regError);
      return 1;
    }
    return shell.ForwardToPrimary(argc, argv);
  }

  auto built = tavro::desktop::NewApp(tavro::desktop::DaemonTransport());
  if (!built) {
    std::fprintf(stderr, "desktop app: %s\n", built.error().Text().c_str());
    return 1;
  }
  app = std::move(*built);
  benchMark("app-built");
  backend = std::make_unique<AppBackend>(*app, &links);
  pageBackend = backend.get();
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
  // Developer and test builds: ZELMAR_SHELL_TEST_SCRIPT names a JSON script
  // whose answers the page gets instead of App's (the tray keeps App).
  if (std::string script = envOr("ZELMAR_SHELL_TEST_SCRIPT"); devBuild && !script.empty()) {
    auto loaded = tavro::shell::testing::ScriptedBackend::Load(script);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
      return 1;
    }
    scripted = std::move(*loaded);
    pageBackend = scripted.get();
    for (std::string_view name : kPageEvents) {
      shell.On(name, [&, name](const tavro::json::Value& data) { scripted->RecordEvent(name, data); });
    }
  }
#endif
  shell.SetBackend(pageBackend, journalSink(*app));

  trayShell = std::make_unique<ShellForTray>(shell, tracker);
  trayBackend = std::make_unique<AppTrayBackend>(AppTrayBackendOptions{
      .app = app.get(), .calls = backend.get(), .markWindowShown = [&] { return app->MarkWindowShown(); }});
  tavro::desktop::QuitFlowOptions qo;
  qo.backend = trayBackend.get();
  qo.shell = trayShell.get();
  qo.showWindow = [&] {
    if (tray) tray->ShowWindow();
    else showMainWindow();
  };
  qo.allowQuit = [&] { return shouldQuit(tracker, CurrentStack()); };
  qo.updaterInstalling = [&] {
    auto st = pageBackend->Call(tavro::base::Background(), "GetDirectUpdateStatus", tavro::json::Value::array());
    if (!st || !st->is_object()) return false;
    auto state = st->find("state");
    return state != st->end() && state->is_string() && *state == "installing";
  };
  qo.exitNow = [](int code) { std::_Exit(code); };
  quit = std::make_unique<tavro::desktop::QuitFlow>(std::move(qo));

  std::jthread signals = watchExitSignals(*quit);
  const bool autostart = HasArg(args, kAutostartFlag);
  app->InitializeLaunch(autostart);
  handleDeepLinkArgs(*backend, args, true);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  tavro::tray::TrayOptions to;
  to.backend = trayBackend.get();
  to.shell = trayShell.get();
  to.connection = bus;
  to.quit = [&] { quit->Quit(); };
  to.quitting = [&] { return quit->QuitConfirmed(); };
  to.record = [&](const std::string& level, const std::string& event, const tavro::json::Value& fields) {
    tavro::logging::Record r;
    r.Level = level;
    r.Cat = "ui";
    r.Event = event;
    r.Fields = fields;
    app->recordDiagnostic(r);
  };
  tray = std::make_unique<tavro::tray::TrayController>(std::move(to));
  shell.RunOnUI([&] {
    if (auto err = tray->Install()) std::fprintf(stderr, "tray: %s\n", err.Text().c_str());
  });
  shell.On("app:quit-choice", [&](const tavro::json::Value& data) { quit->OnQuitChoice(data); });
  shell.On("app:update-install-quit", [&](const tavro::json::Value&) { quit->OnUpdateInstallQuit(); });

  benchMark("loop-starting");
  int rc = shell.Run(argc, argv, autostart);
  signals.request_stop();
  tray.reset();
  quit.reset();
  if (bus) g_object_unref(bus);
  return rc == 0 ? 0 : 1;
}
