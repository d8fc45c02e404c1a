// Process entry of the desktop client: the single-instance check, the shell
// over the backend, the exit-signal watcher, and the event loop until quit.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launch_args.h"
#include "placeholder_backend.h"
#include "shell.h"
#include "version/version.h"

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

// First SIGINT or SIGTERM: mark the reason and ask the shell to quit, which
// takes the same path as the tray's quit. A second one ends the process at
// once with exit code 1 and no record.
std::jthread watchExitSignals(ExitTracker& tracker, Shell& shell) {
  return std::jthread([&tracker, &shell](std::stop_token stop) {
    int seen = 0;
    while (!stop.stop_requested()) {
      pollfd pfd{gSignalPipe[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      unsigned char sig = 0;
      if (read(gSignalPipe[0], &sig, 1) != 1) continue;
      if (++seen > 1) std::_Exit(1);
      tracker.mark(sig == SIGINT ? "signal_interrupt" : "signal_terminate", "");
      shell.Quit();
    }
  });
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
  std::fprintf(stderr, "Zelmar VPN desktop starting (version %s, channel %s)\n", tavro::version::AppVersion().c_str(),
               channel.c_str());
  refuseBusAutolaunch();
  g_set_prgname("zelmar-vpn");
  g_set_application_name("Zelmar VPN");

  const bool devBuild = channel != "release";
  ExitTracker tracker;
  ExitRecordSink sink;  // no journal until the application core is wired in
  PlaceholderBackend backend;

  ShellOptions opts;
  opts.app_id = "com.zelmar.vpn.linux." + channel;
  opts.args = args;
  opts.backend = &backend;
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

  std::jthread signals = watchExitSignals(tracker, shell);
  const bool autostart = HasArg(args, kAutostartFlag);
  handleDeepLinkArgs(backend, args, true);
  int rc = shell.Run(argc, argv, autostart);
  signals.request_stop();
  return rc == 0 ? 0 : 1;
}
