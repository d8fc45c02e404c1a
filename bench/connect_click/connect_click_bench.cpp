// A click on the connect button until the page shows "connected", in the
// whole client (real window under Xvfb, its App over the stand-in service and
// the stand-in daemon), against the floor: App's ConnectNode until it answers
// "connected", called in this process without any page, over the same kind of
// peers. Both sides connect the same node and run the same tunnel probe
// through the daemon's SOCKS5 entry; rounds alternate between the two sides
// so that drift hits both alike. Prints both medians and the ratio.
//
//   bench_connect_click [rounds]   (default 15; uses 127.0.0.1:10808)
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../shell/process.h"
#include "base/context.h"
#include "desktop/app.h"
#include "testing/hook_client.h"

extern char** environ;

using namespace tavro::bench;
using nlohmann::json;

namespace {

constexpr const char* kNode = "nl-ams-1";

// A failed step; thrown so that every peer started so far is ended.
struct Failure {
  std::string what;
};
[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }

// A peer or the client, its standard output and error in one file.
struct Proc {
  pid_t pid = -1;
  std::string log;
  ~Proc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void spawnLogged(Proc& p, const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& log) {
  // This process's environment, less what extraEnv sets anew.
  auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || key(x) == key(kv);
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> av, ev;
  for (auto& a : const_cast<std::vector<std::string>&>(argv)) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawn(&p.pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail("cannot start " + argv[0]);
  p.log = log;
}

// The rest of the first line of the log that begins with prefix; empty after 10 s.
std::string waitLine(const Proc& p, const std::string& prefix) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(p.log);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// The stand-ins of one side: a probe host, the service, the daemon.
struct Peers {
  Proc probeHost, service, daemon;
  std::string caFile, baseURL, socket;

  Peers(const std::string& bin, const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) fail("cannot make " + dir);
    caFile = dir + "/probe-ca.pem";
    spawnLogged(probeHost, {bin + "/tools/standin-service/tavro-standin-service", "--ca-out", caFile}, {},
                dir + "/probe-host.out");
    const std::string probeBase = waitLine(probeHost, "TAVRO_API_BASE_URL=");
    if (probeBase.empty()) fail("the probe host did not start");
    spawnLogged(service,
                {bin + "/tools/standin-service/tavro-standin-service", "--http", "--probe-target", probeBase + "ping",
                 "--probe-target", probeBase + "client/config"},
                {}, dir + "/service.out");
    baseURL = waitLine(service, "TAVRO_API_BASE_URL=");
    if (baseURL.empty()) fail("the stand-in service did not start");
    socket = dir + "/daemon.sock";
    spawnLogged(daemon, {bin + "/tools/standin-daemon/standin-daemon", "--socket", socket, "--connect-delay-ms", "0"},
                {}, dir + "/daemon.out");
    if (waitLine(daemon, "listening on ").empty()) fail("the stand-in daemon did not start");
  }
  std::vector<std::string> env(const std::string& dataDir) const {
    return {"TAVRO_API_BASE_URL=" + baseURL, "TAVRO_DAEMON_SOCKET=" + socket, "TAVRO_PROBE_CA_FILE=" + caFile,
            "TAVRO_DATA_DIR=" + dataDir};
  }
};

// The floor: App in this process, no page.
class Floor {
 public:
  explicit Floor(const Peers& peers, const std::string& dataDir) {
    for (const auto& kv : peers.env(dataDir)) {
      const auto eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    auto built = tavro::desktop::NewApp(nullptr);
    if (!built) fail("App: " + built.error().Text());
    app_ = std::move(*built);
    const auto ctx = tavro::base::Background();
    if (!app_->RestoreSession(ctx)) fail("RestoreSession failed");
    if (auto s = app_->EnsureSession(ctx); !s) fail("EnsureSession: " + s.error().Text());
    // The probe targets come with the remote configuration.
    if (auto cfg = app_->RefreshAppConfig(ctx); !cfg.Error.empty() || !cfg.ProbeTargets) {
      fail("the remote configuration names no probe targets: " + cfg.Error);
    }
    if (auto l = app_->LoadServers(ctx, true, false); !l) fail("LoadServers: " + l.error().Text());
  }
  ~Floor() { (void)app_->ServiceShutdown(); }

  // ConnectNode until it answers "connected", in milliseconds; then a stop.
  double Round() {
    const auto ctx = tavro::base::Background();
    const long long t0 = MonotonicNs();
    auto r = app_->ConnectNode(ctx, kNode);
    const long long t1 = MonotonicNs();
    if (!r) fail("ConnectNode: " + r.error().Text());
    if (r->Status != "connected") fail("ConnectNode answered " + r->Status);
    if (auto s = app_->StopTunnel(ctx, "user"); !s || s->Status != "disconnected") fail("StopTunnel failed");
    return static_cast<double>(t1 - t0) / 1e6;
  }

 private:
  std::unique_ptr<tavro::desktop::App> app_;
};

// Our side: the real client, driven through its test hook.
class Client {
 public:
  Client(const std::string& bin, const Peers& peers, const std::string& dir) : sock_(dir + "/hook.sock") {
    auto env = peers.env(dir + "/data");
    env.push_back("ZELMAR_SHELL_TEST_SOCKET=" + sock_);
    env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
    env.push_back("NO_AT_BRIDGE=1");
    spawnLogged(proc_, {bin + "/app/desktop/zelmar-vpn"}, env, dir + "/client.err");
    // Booted, then the node picked on the servers tab as a user does.
    if (!waitTrue("return !!document.querySelector('.frame[data-boot-state=ready] .home');", 30000)) {
      fail("the page did not boot; see " + proc_.log);
    }
    eval("document.querySelector('.tab[data-tab=servers]').click(); return null;");
    if (!waitTrue(std::string("const b = document.querySelector('.serverRow[data-node-id=\"") + kNode +
                      "\"] .rowMain'); if (!b) return false; b.click(); return true;",
                  10000) ||
        !waitTrue("return document.querySelector('.home')?.dataset.state === 'disconnected';", 10000)) {
      fail("could not pick the node on the servers tab");
    }
  }

  // The click on the connect button until the view shows "connected" and
  // that frame is painted, in milliseconds (timed inside the page); then the
  // click that disconnects, and the wait until the page is idle again.
  double Round() {
    json v = eval(
        "const home = document.querySelector('.home');"
        "const shown = (s) => new Promise((res) => {"
        "  if (home.dataset.state === s) return res();"
        "  const ob = new MutationObserver(() => { if (home.dataset.state === s) { ob.disconnect(); res(); } });"
        "  ob.observe(home, {attributes: true, attributeFilter: ['data-state']}); });"
        "const t0 = performance.now();"
        "document.querySelector('.powerControl').click();"
        "await shown('connected');"
        "await new Promise((r) => requestAnimationFrame(() => r()));"
        "const ms = performance.now() - t0;"
        "document.querySelector('.powerControl').click();"
        "await shown('disconnected');"
        "return ms;");
    if (!v.is_number()) fail("the page did not connect: " + v.dump());
    if (!waitTrue("return document.querySelector('.powerControl') && !document.querySelector('.powerControl').disabled"
                  " && document.querySelector('.home').dataset.state === 'disconnected';",
                  10000)) {
      fail("the page did not come back to idle");
    }
    return v.get<double>();
  }

 private:
  json eval(const std::string& js) {
    json r = json::parse(tavro::shell::testing::HookCommand(sock_, json{{"op", "eval"}, {"js", js}}.dump(), 60),
                         nullptr, false);
    return r.is_object() && r.value("ok", false) ? r["value"] : json(nullptr);
  }
  bool waitTrue(const std::string& js, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (eval(js) == json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string sock_;
  Proc proc_;
};

}  // namespace

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string bin = BinDir();
  const std::string dir = TempDir();
  std::vector<double> ours, floor;
  try {
    // Each side has peers of its own; only one tunnel (and so one SOCKS5
    // entry on 10808) is up at a time.
    Peers floorPeers(bin, dir + "/floor");
    Peers clientPeers(bin, dir + "/client");
    Floor f(floorPeers, dir + "/floor/data");
    Client c(bin, clientPeers, dir + "/client");
    // One warm-up round each, then the measured rounds, alternating.
    (void)f.Round();
    (void)c.Round();
    for (int i = 0; i < rounds; ++i) {
      floor.push_back(f.Round());
      ours.push_back(c.Round());
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "connect_click: %s (files kept in %s)\n", f.what.c_str(), dir.c_str());
    return 1;
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  if (std::getenv("CONNECT_CLICK_SAMPLES")) {
    for (size_t i = 0; i < ours.size(); ++i) std::printf("round %zu: ours %.1f ms, floor %.1f ms\n", i + 1, ours[i], floor[i]);
  }
  const double o = Median(ours), fl = Median(floor);
  std::printf(
      "connect click to connected (median of %d rounds): ours %.1f ms (click on connect until the page shows "
      "\"connected\"), floor %.1f ms (ConnectNode until \"connected\", in the process without the page), "
      "ratio %.2fx (goal at most 1.10x)\n",
      rounds, o, fl, fl > 0 ? o / fl : 0.0);
  return 0;
}
