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
#include <jsc/jsc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/quit/quit_flow.h"
#include "app/desktop/tray/tray_controller.h"
#include "app_backend.h"
#include "app_tray_backend.h"
#include "base/clock.h"
#include "desktop/app.h"
#include "desktop/data_dir.h"
#include "reporting/crash_reporter.h"
#include "launch_args.h"
#include "placeholder_backend.h"
#include "shell.h"
#include "version/version.h"
#include "window_registry.h"
#include "desktop/connect/tunnel_attempts.h"
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
#include "testing/scripted_backend.h"
#endif

// GnuTLS is in this process only because the libraries libcurl brings for
// protocols the client never speaks (RTMP, LDAP) link it. This is GnuTLS's own
// switch (its GNUTLS_SKIP_GLOBAL_INIT) for skipping the set-up it otherwise
// runs as it is loaded: the system's priority settings read, its algorithms
// registered, its random generator seeded, about 0.8 MiB of its pages touched
// at every start. Code that uses it sets it up itself (gnutls_global_init), as
// those libraries and GIO's TLS module do. GnuTLS looks the function up among
// the program's exported symbols.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip(void) { return 1; }

namespace {

using namespace tavro::shell;

std::string envOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The per-user data directory: TAVRO_DATA_DIR when absolute, else the XDG
// data home, else the home folder from the password database.
// The client's data folder, chosen and checked by App's own rule; the web
// view keeps its storage inside it. Empty when the folder is refused: the
// page then keeps nothing on disk.
std::string dataDirectory() {
  auto dir = tavro::desktop::prepareDataDir(tavro::desktop::DataDirEnvironment::Process());
  if (!dir) {
    std::fprintf(stderr, "data folder: %s\n", dir.error().Text().c_str());
    return "";
  }
  return *dir;
}

// How long a launch that a quitting instance sent back keeps trying to become
// the new instance, and the pause between its tries.
constexpr auto kLaunchRetryLimit = std::chrono::seconds(60);
constexpr auto kLaunchRetryPause = std::chrono::milliseconds(100);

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
// The watcher sleeps until a byte arrives: a signal's number, or 0 when it is
// asked to stop.
std::jthread watchExitSignals(tavro::shell::QuitFlow& quit) {
  if (gSignalPipe[0] < 0) return {};  // no pipe: the signals keep their defaults
  return std::jthread([&quit](std::stop_token stop) {
    std::stop_callback wake(stop, [] {
      const unsigned char none = 0;
      [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &none, 1);
    });
    while (!stop.stop_requested()) {
      pollfd pfd{gSignalPipe[0], POLLIN, 0};
      if (poll(&pfd, 1, -1) <= 0) continue;
      unsigned char sig = 0;
      if (read(gSignalPipe[0], &sig, 1) != 1 || sig == 0) continue;
      quit.OnExitSignal(sig == SIGINT ? tavro::shell::ExitSignal::kInterrupt : tavro::shell::ExitSignal::kTerminate);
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

// The web process shows one small page of our own that is idle but for its
// polls, and the engine's defaults are tuned for browsing:
// - its script runs in the engine's interpreter: the compiling tiers, their
//   compiler threads and the code they keep cost about 10 MiB, and the page's
//   work is too small for them to pay that back (start-up is no slower);
// - it allocates from the system's allocator: the engine's own hands freed
//   pages back from a thread that wakes a dozen times after each poll;
// - its heap is marked on one thread, so a collection does not wake a helper
//   per core each time the polls' answers are collected;
// - its heap may grow to 8 MiB, not 32, before an allocation starts a
//   collection: the engine's timed collections can lapse for minutes, and the
//   polls' answers then pile up as garbage, 2-3 MiB a minute, until the heap
//   reaches that size;
// - the page is drawn into shared memory, never on the GPU (the view's
//   hardware acceleration is off): the GPU renderer's checks (an EGL display,
//   the graphics driver loaded and probed) would otherwise run before the web
//   process is launched, holding it back by about 80 ms, and keep about 5 MiB
//   of the driver's pages. (With acceleration on this would leave the view
//   without a renderer for composited content: the two go together.)
// Read by the web process, which takes this process's environment (the
// renderer's choice by this process too); a value set by the user is kept.
// This process's own script engine reads the same variables but keeps its
// compiling tiers unless the user chose otherwise: with the interpreter its
// allocator (started before main, so never the system's) hands pages back
// twice as often. It runs no script, and the events the shell sends the page
// start no heap in it (see the shell's emit); only the page's own rare events,
// posted as script messages, do.
void tuneWebProcess() {
  const bool userChoseTiers = getenv("JSC_useJIT") != nullptr;
  setenv("JSC_useJIT", "0", 0);
  setenv("Malloc", "1", 0);
  setenv("JSC_numberOfGCMarkers", "1", 0);
  setenv("JSC_largeHeapSize", "8388608", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!userChoseTiers) jsc_options_set_boolean("useJIT", TRUE);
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

// Prints a start-up timing mark for the shell benchmark (developer builds,
// ZELMAR_SHELL_BENCH=1).
class BenchMarks {
 public:
  explicit BenchMarks(bool on) : on_(on) {}
  void operator()(const char* name) const {
    if (!on_) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "bench-mark %s %lld\n", name, static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  }

 private:
  bool on_;
};

// What the process builds around the shell, in the order it is built; the
// members are destroyed in reverse, after the shell.
struct Desktop {
  ExitTracker tracker;
  ExitRecordSink sink;       // the journal joins once App exists
  PlaceholderBackend links;  // answers the page until App is built, then what App does not bind
  std::unique_ptr<tavro::desktop::App> app;
  std::unique_ptr<AppBackend> backend;
  std::unique_ptr<AppTrayBackend> trayBackend;
  std::unique_ptr<ShellForTray> trayShell;
  std::unique_ptr<tavro::shell::QuitFlow> quit;
  std::unique_ptr<tavro::tray::TrayController> tray;
  // What answers the page: App, or in a test build a scripted stand-in.
  BridgeBackend* pageBackend = nullptr;
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
  std::unique_ptr<tavro::shell::testing::ScriptedBackend> scripted;
#endif
};

// The shell's options; its hooks read what start-up builds later, and the
// shell calls none of them before its loop runs.
ShellOptions shellOptions(Desktop& d, const std::vector<std::string>& args, const std::string& channel) {
  ShellOptions opts;
  opts.app_id = "com.zelmar.vpn.linux." + channel;
  opts.args = args;
  opts.backend = &d.links;
  opts.tracker = &d.tracker;
  opts.version = tavro::version::AppVersion();
  opts.sink = d.sink;
  if (channel != "release") {
    opts.test_socket = envOr("ZELMAR_SHELL_TEST_SOCKET");
    opts.bench_marks = envOr("ZELMAR_SHELL_BENCH") == "1";
    opts.bench_resources = opts.bench_marks;
    if (opts.bench_marks) {
      std::string withheld = envOr("ZELMAR_SHELL_BENCH_WITHHOLD");
      for (size_t at = 0; at < withheld.size();) {
        size_t comma = withheld.find(',', at);
        if (comma == std::string::npos) comma = withheld.size();
        if (comma > at) opts.bench_withheld.push_back(withheld.substr(at, comma - at));
        at = comma + 1;
      }
    }
    std::string opener = envOr("ZELMAR_SHELL_TEST_OPENER");
    if (!opener.empty()) opts.opener.program = opener;
  }
  opts.should_quit = [&d] { return d.quit ? d.quit->ShouldQuit() : true; };
  opts.allow_close = [&d] { return d.quit && d.quit->OnWindowClosing(); };
  opts.quit_under_way = [&d] { return d.quit && d.quit->QuitUnderWay(); };
  opts.window_shown = [&d] {
    if (d.app && d.app->MarkWindowShown()) emitMainWindowEvent("app:window-shown");
  };
  opts.service_shutdown = [&d] {
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
    if (d.scripted) d.scripted->Release();
#endif
    if (d.app) (void)d.app->ServiceShutdown();
  };
  return opts;
}

// Points the page at App, or in a developer or test build at the JSON script
// ZELMAR_SHELL_TEST_SCRIPT names (the tray keeps App). False when the script
// cannot be loaded.
bool connectPage(Desktop& d, Shell& shell, bool devBuild) {
  d.backend = std::make_unique<AppBackend>(*d.app, &d.links);
  d.pageBackend = d.backend.get();
#ifdef TAVRO_SHELL_SCRIPTED_BACKEND
  if (std::string script = envOr("ZELMAR_SHELL_TEST_SCRIPT"); devBuild && !script.empty()) {
    auto loaded = tavro::shell::testing::ScriptedBackend::Load(script);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
      return false;
    }
    d.scripted = std::move(*loaded);
    d.pageBackend = d.scripted.get();
    for (std::string_view name : kPageEvents) {
      shell.On(name, [&d, name](const tavro::json::Value& data) { d.scripted->RecordEvent(name, data); });
    }
  }
#else
  (void)devBuild;
#endif
  shell.SetBackend(d.pageBackend, journalSink(*d.app));
  return true;
}

void buildQuitFlow(Desktop& d, Shell& shell) {
  d.trayShell = std::make_unique<ShellForTray>(shell, d.tracker);
  d.trayBackend = std::make_unique<AppTrayBackend>(AppTrayBackendOptions{
      .app = d.app.get(), .markWindowShown = [&d] { return d.app->MarkWindowShown(); }});
  tavro::shell::QuitFlowOptions qo;
  qo.backend = d.trayBackend.get();
  qo.shell = d.trayShell.get();
  qo.showWindow = [&d] {
    if (d.tray) d.tray->ShowWindow();
    else showMainWindow();
  };
  qo.allowQuit = [&d] { return shouldQuit(d.tracker, CurrentStack()); };
  qo.updaterInstalling = [&d] {
    auto st = d.pageBackend->Call(tavro::base::Background(), "GetDirectUpdateStatus", tavro::json::Value::array());
    if (!st || !st->is_object()) return false;
    auto state = st->find("state");
    return state != st->end() && state->is_string() && *state == "installing";
  };
  // What App holds without asking the daemon, for a state read that does
  // not answer in time.
  qo.knownState = [&d]() -> std::optional<std::string> {
    if (d.app->tunnelTransition().busy()) return std::string("connecting");
    if (d.app->currentActiveConnection()) return std::string("connected");
    return std::nullopt;
  };
  qo.exitNow = [](int code) { std::_Exit(code); };
  d.quit = std::make_unique<tavro::shell::QuitFlow>(std::move(qo));
  shell.On("app:quit-choice", [&d](const tavro::json::Value& data) { d.quit->OnQuitChoice(data); });
  shell.On("app:update-install-quit", [&d](const tavro::json::Value&) { d.quit->OnUpdateInstallQuit(); });
}

// The tray, installed on the interface thread once the loop runs.
void buildTray(Desktop& d, GDBusConnection* bus) {
  tavro::tray::TrayOptions to;
  to.backend = d.trayBackend.get();
  to.shell = d.trayShell.get();
  to.connection = bus;
  to.quit = [&d] { d.quit->Quit(); };
  to.quitting = [&d] { return d.quit->QuitConfirmed(); };
  to.record = [&d](const std::string& level, const std::string& event, const tavro::json::Value& fields) {
    tavro::logging::Record r;
    r.Level = level;
    r.Cat = "ui";
    r.Event = event;
    r.Fields = fields;
    d.app->recordDiagnostic(r);
  };
  d.tray = std::make_unique<tavro::tray::TrayController>(std::move(to));
  // Queued on the default main context, so that it runs once the loop does.
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* tray = static_cast<tavro::tray::TrayController*>(p);
        if (auto err = tray->Install()) std::fprintf(stderr, "tray: %s\n", err.Text().c_str());
        return G_SOURCE_REMOVE;
      },
      d.tray.get());
}

// The instance that owns the name, or the exit status of a launch that
// handed its arguments on (or failed to).
struct PrimaryLaunch {
  std::unique_ptr<Shell> shell;
  int exitStatus = 0;
};

// A second launch hands its arguments to the running instance and ends
// before any backend state is touched. An instance that is quitting sends
// it back: the launch then tries again to become the new instance, for a
// bounded time (the old one gives up the name as its shutdown starts).
PrimaryLaunch becomePrimary(Desktop& d, const std::vector<std::string>& args, const std::string& channel, int argc,
                            char** argv) {
  PrimaryLaunch launch;
  tavro::base::Clock& clock = tavro::base::SystemClock();
  const auto retryEnd = clock.Steady() + kLaunchRetryLimit;
  for (;;) {
    launch.shell = std::make_unique<Shell>(shellOptions(d, args, channel));
    std::string regError;
    if (launch.shell->Register(&regError)) return launch;
    if (!regError.empty()) {
      RecordShellError(d.sink, regError);
      launch.shell.reset();
      launch.exitStatus = 1;
      return launch;
    }
    const int forwarded = launch.shell->ForwardToPrimary(argc, argv);
    launch.shell.reset();
    if (forwarded != kLaunchRetryStatus) {
      launch.exitStatus = forwarded;
      return launch;
    }
    if (clock.Steady() >= retryEnd) {
      std::fprintf(stderr, "the running instance is still quitting; try again\n");
      launch.exitStatus = 1;
      return launch;
    }
    (void)tavro::base::SleepFor(tavro::base::Background(), clock, kLaunchRetryPause);
  }
}

// The backend started beside the page, the tray installed and the main
// loop run until the quit; the process's exit status.
int runDesktop(Desktop& d, Shell& shell, const std::vector<std::string>& args, const BenchMarks& benchMark, int argc,
               char** argv) {
  std::jthread signals = watchExitSignals(*d.quit);
  tavro::desktop::InitializeFirstConnectFunnel(d.app.get());
  tavro::desktop::InitializePaywallFunnel(d.app.get());
  const bool autostart = HasArg(args, kAutostartFlag);
  d.app->InitializeLaunch(autostart);
  if (auto err = d.app->InitializeReporting()) {
    std::fprintf(stderr, "anonymous reporting unavailable: %s\n", err.Text().c_str());
  }
  handleDeepLinkArgs(*d.backend, args, true, tavro::base::SystemClock());

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  buildTray(d, bus);

  benchMark("loop-starting");
  int rc = 0;
  try {
    rc = shell.Run(argc, argv, autostart);
  } catch (...) {
    // The last-chance report of whatever ends the main task; it rethrows.
    if (auto crash = d.app->crashReporter()) crash->UIRecover(std::current_exception());
    throw;
  }
  signals.request_stop();
  d.tray.reset();
  d.quit.reset();
  if (bus) g_object_unref(bus);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (HasArg(args, kAcceptanceControlFlag)) return 2;

  // The exit-signal watcher owns SIGINT and SIGTERM from here on.
  installExitSignals();

  const std::string channel = tavro::version::AppChannel();
  const bool devBuild = channel != "release";
  const BenchMarks benchMark(devBuild && envOr("ZELMAR_SHELL_BENCH") == "1");
  benchMark("main");
  std::fprintf(stderr, "Zelmar VPN desktop starting (version %s, channel %s)\n", tavro::version::AppVersion().c_str(),
               channel.c_str());
  refuseBusAutolaunch();
  tuneWebProcess();
  g_set_prgname("zelmar-vpn");
  g_set_application_name("Zelmar VPN");

  Desktop d;
  PrimaryLaunch launch = becomePrimary(d, args, channel, argc, argv);
  if (!launch.shell) return launch.exitStatus;
  Shell& shell = *launch.shell;

  shell.SetDataDir(dataDirectory());
  auto built = tavro::desktop::NewApp(tavro::desktop::DaemonTransport());
  if (!built) {
    std::fprintf(stderr, "desktop app: %s\n", built.error().Text().c_str());
    return 1;
  }
  d.app = std::move(*built);
  benchMark("app-built");
  if (!connectPage(d, shell, devBuild)) return 1;
  buildQuitFlow(d, shell);
  return runDesktop(d, shell, args, benchMark, argc, argv);
}
