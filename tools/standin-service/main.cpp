// The stand-in service as a program for the local demo:
//   tavro-standin-service [--port N] [--http] [--ca-out FILE] [--probe-target URL]...
//                         [--auto-select-probe HOST:PORT] [--legacy-servers]
// prints the base address to use as TAVRO_API_BASE_URL and serves until
// interrupted. Plain http is only ever served on 127.0.0.1.
//
// --auto-select-probe turns automatic selection on: the grouped list then
// carries a pool plan of two nodes whose pre-probe endpoint is HOST:PORT (a
// TLS listener, such as a second stand-in service).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "commerce_desk.h"
#include "pool_desk.h"
#include "relay_desk.h"
#include "standin_service.h"

int main(int argc, char** argv) {
  tavro::standin::Options opts;
  std::string caOut;
  std::string autoProbe;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      opts.port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--http")) {
      opts.tls = false;
    } else if (!std::strcmp(argv[i], "--probe-target") && i + 1 < argc) {
      opts.probe_targets.push_back(argv[++i]);
    } else if (!std::strcmp(argv[i], "--auto-select-probe") && i + 1 < argc) {
      autoProbe = argv[++i];
      opts.feature_flags["auto_select_enabled"] = true;
    } else if (!std::strcmp(argv[i], "--legacy-servers")) {
      opts.legacy_server_list = true;
    } else if (!std::strcmp(argv[i], "--ca-out") && i + 1 < argc) {
      caOut = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--http] [--ca-out FILE] [--probe-target URL]... [--auto-select-probe HOST:PORT] [--legacy-servers]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto svc = tavro::standin::Service::Start(opts);
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Text().c_str());
    return 1;
  }
  if (!caOut.empty() && opts.tls) {
    if (auto e = tavro::base::WriteFileAtomic(caOut, (*svc)->CACertPEM())) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      return 1;
    }
  }
  tavro::standin::CommerceDesk commerce(**svc);
  tavro::standin::RelayDesk relays(**svc);
  std::unique_ptr<tavro::standin::PoolDesk> pool;
  if (!autoProbe.empty()) {
    const size_t colon = autoProbe.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(autoProbe.c_str() + colon + 1);
    if (port <= 0 || port > 65535) {
      std::fprintf(stderr, "--auto-select-probe wants HOST:PORT, got %s\n", autoProbe.c_str());
      return 2;
    }
    const std::string host = autoProbe.substr(0, colon);
    pool = std::make_unique<tavro::standin::PoolDesk>(**svc);
    tavro::standin::PoolPlan plan;
    plan.candidates = {{"auto-fra-2", "Frankfurt 2", "independent_pro", host, port},
                       {"auto-fra-3", "Frankfurt 3", "independent_pro", host, port}};
    pool->Serve(plan);
  }
  std::printf("TAVRO_API_BASE_URL=%s\n", (*svc)->BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*svc)->Stop();
  return 0;
}
