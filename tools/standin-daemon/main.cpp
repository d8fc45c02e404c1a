// standin-daemon: a local peer that speaks the daemon protocol, for tests and
// for running the desktop client on a machine without the real daemon.
//
//   standin-daemon --socket PATH [--scenario FILE] [--socks-port N] [--no-socks]
//                  [--quality-socks-port N] [--connect-delay-ms N]
//
// While connected it runs the engine's two local SOCKS5 entries: the probe's
// (--socks-port, 10808) and the quality report's (--quality-socks-port,
// 10810; 0 for none).
//
// It prints "listening on PATH" once the socket accepts calls and runs until
// SIGINT or SIGTERM. SIGHUP reads the scenario file again (a running tunnel
// then takes up a new "stall" or "failStatus" at once).
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "daemon.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: standin-daemon --socket PATH [--scenario FILE] [--socks-port N] [--no-socks] "
               "[--quality-socks-port N] [--connect-delay-ms N]\n");
  return 2;
}

bool parseInt(const char* s, int64_t lo, int64_t hi, int64_t& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using tavro::standin::Daemon;
  tavro::standin::DaemonOptions opts;
  opts.quality_socks_port = 10810;
  std::string scenario_path;
  std::optional<int64_t> delay;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--socket") {
      const char* v = value();
      if (!v) return usage();
      opts.socket_path = v;
    } else if (a == "--scenario") {
      const char* v = value();
      if (!v) return usage();
      scenario_path = v;
    } else if (a == "--socks-port") {
      const char* v = value();
      int64_t port = 0;
      if (!v || !parseInt(v, 1, 65535, port)) return usage();
      opts.socks_port = static_cast<int>(port);
    } else if (a == "--quality-socks-port") {
      const char* v = value();
      int64_t port = 0;
      if (!v || !parseInt(v, 0, 65535, port)) return usage();
      opts.quality_socks_port = static_cast<int>(port);
    } else if (a == "--no-socks") {
      opts.run_socks = false;
    } else if (a == "--connect-delay-ms") {
      const char* v = value();
      int64_t ms = 0;
      if (!v || !parseInt(v, 0, 3'600'000, ms)) return usage();
      delay = ms;
    } else {
      return usage();
    }
  }
  if (opts.socket_path.empty()) return usage();
  if (!scenario_path.empty()) {
    auto sc = tavro::standin::LoadScenario(scenario_path);
    if (!sc) {
      std::fprintf(stderr, "standin-daemon: %s\n", sc.error().Text().c_str());
      return 1;
    }
    opts.scenario = *sc;
  }
  if (delay) opts.scenario.connect_delay_ms = *delay;

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Daemon daemon(opts);
  if (tavro::base::Error e = daemon.Start()) {
    std::fprintf(stderr, "standin-daemon: %s\n", e.Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", opts.socket_path.c_str());
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != SIGHUP) break;
    if (scenario_path.empty()) continue;
    auto sc = tavro::standin::LoadScenario(scenario_path);
    if (!sc) {
      std::fprintf(stderr, "standin-daemon: keeping the current scenario: %s\n", sc.error().Text().c_str());
      continue;
    }
    if (delay) sc->connect_delay_ms = *delay;
    daemon.SetScenario(*sc);
    std::fprintf(stderr, "standin-daemon: scenario reloaded\n");
  }
  daemon.Stop();
  return 0;
}
