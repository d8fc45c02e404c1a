// A whole App in a private data folder, talking to the stand-in daemon over
// its Unix socket, with a fake clock that a driver thread can move for every
// wait the App makes.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/token_vault.h"
#include "base/clock.h"
#include "base/files.h"
#include "daemon.h"
#include "desktop/app.h"
#include "scenario.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {

// Reaches App's private state; tests only.
struct AppTestPeer {
  static ControlState& control(App& a) { return a.control_; }
  static ConnectRunState& runs(App& a) { return a.connectRun_; }
  static TunnelAttemptState& attempt(App& a) { return a.tunnelAttempt_; }
  static ConnectProgressState& progress(App& a) { return a.progress_; }
  static void setKillSwitchApply(App& a,
                                 std::function<base::Error(const base::Context&, bool, const std::string&)> fn) {
    a.killSwitchApply_ = std::move(fn);
  }
  static void setNetworkBlockQuery(App& a, std::function<bool(const base::Context&)> fn) {
    a.networkBlockQuery_ = std::move(fn);
  }
  static void setNetworkRescue(App& a, std::function<base::Error(const base::Context&)> fn) {
    a.networkRescue_ = std::move(fn);
  }
  static void setRepairLauncher(App& a, std::function<base::Error(const base::Context&)> fn) {
    a.serviceRepairLauncher_ = std::move(fn);
  }
  static ServerListState& servers(App& a) { return a.servers_; }
  // The probe's trusted authority and targets (loopback HTTPS in tests).
  static void setProbe(App& a, std::string caPEM, std::vector<std::string> targets) {
    a.probeCAPEM_ = std::move(caPEM);
    a.probeTargets_ = std::move(targets);
  }
};

namespace test {

// A scenario from the JSON text of a scenario file.
inline standin::Scenario ScenarioFrom(const tavro::test::TempDir& dir, const std::string& text) {
  const std::string path = dir.File("scenario.json");
  EXPECT_FALSE(base::WriteFileInPlace(path, text));
  auto sc = standin::LoadScenario(path);
  EXPECT_TRUE(sc) << (sc ? "" : sc.error().Text());
  return sc ? *sc : standin::Scenario{};
}

// The fake clock the App runs on, counting the waits that begin on it, so a
// driver moves it once per wait and never twice for the same one.
class CountingClock : public base::Clock {
 public:
  base::SysTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    entered.fetch_add(1);
    return fake.Sleep(ctx, d);
  }
  uint64_t AddTimer(base::SteadyTime at, std::function<void()> fn) override { return fake.AddTimer(at, std::move(fn)); }
  bool StopTimer(uint64_t id) override { return fake.StopTimer(id); }

  base::FakeClock fake;
  std::atomic<int64_t> entered{0};
};

class AppWithDaemon {
 public:
  struct Options {
    bool fakeClock = true;
    bool startDaemon = true;
    bool diagnosticLogs = true;
    std::string scenario = "{}";
    // Run the daemon's SOCKS5 entry (microsocks on 127.0.0.1:10808) while
    // connected; tests that do need the "socks10808" resource lock.
    bool socks = false;
    // The API client's transport (a stand-in service's trust), else its own.
    std::shared_ptr<api::Transport> apiTransport;
  };

  explicit AppWithDaemon(Options o) : opts_(std::move(o)) {
    ::setenv("TAVRO_DATA_DIR", dir_.path().c_str(), 1);
    if (opts_.diagnosticLogs) {
      EXPECT_FALSE(base::WriteFileInPlace(dir_.File("desktop-settings.json"), R"({"diagnosticLogsEnabled":true})"));
    }
    if (opts_.startDaemon) {
      standin::DaemonOptions d;
      d.socket_path = socket();
      d.scenario = ScenarioFrom(dir_, opts_.scenario);
      d.run_socks = opts_.socks;
      daemon_ = std::make_unique<standin::Daemon>(std::move(d));
      EXPECT_FALSE(daemon_->Start());
    }
    Build();
  }
  ~AppWithDaemon() {
    app_.reset();
    if (daemon_) daemon_->Stop();
  }

  // (Re)builds the App over the same data folder, as a restart does.
  void Build() {
    app_.reset();
    AppOptions o;
    o.tokenCodec = std::make_shared<auth::LinuxCodec>(dir_.path(), nullptr);
    o.startWatchers = false;
    o.apiTransport = opts_.apiTransport;
    // The network source polls on the system clock, so that only the App's
    // own waits sleep on the fake one.
    o.networkSource = std::make_shared<networkstatus::systemSource>();
    if (opts_.fakeClock) o.clock = &clock_;
    auto a = NewApp(std::make_shared<ipc::NamedPipeTransport>(socket()), o);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
  }

  App& app() { return *app_; }
  standin::Daemon& daemon() { return *daemon_; }
  base::FakeClock& clock() { return clock_.fake; }
  const tavro::test::TempDir& dir() const { return dir_; }
  std::string socket() const { return dir_.File("rodudu.sock"); }

  // Runs fn on a thread of its own and, while it runs, moves the fake clock
  // by `step` whenever the App waits on it. Returns the fake time spent.
  base::Duration Driven(const std::function<void()>& fn, base::Duration step = std::chrono::milliseconds(250)) {
    const base::SteadyTime start = clock_.Steady();
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    int64_t handled = clock_.entered.load();
    while (!done) {
      // A wait that began after the last move, and sleeps now (a thread
      // leaves one wait before it begins the next).
      if (clock_.entered.load() > handled && clock_.fake.AwaitSleepers(1, std::chrono::milliseconds(20))) {
        handled = clock_.entered.load();
        clock_.fake.Advance(step);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    t.join();
    return clock_.Steady() - start;
  }

  // The support log's text.
  std::string SupportLog() const {
    std::ifstream in(dir_.File("logs/zelmar-desktop.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The last request of a method; empty when there was none.
  std::string Last(const std::string& method) const {
    std::string out;
    for (const auto& line : daemon_->Requests()) {
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos) out = line;
    }
    return out;
  }

  // Requests of one method the daemon received so far.
  size_t Count(const std::string& method) const {
    size_t n = 0;
    for (const auto& line : daemon_->Requests()) {
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  Options opts_;
  tavro::test::TempDir dir_;
  CountingClock clock_;
  std::unique_ptr<standin::Daemon> daemon_;
  std::unique_ptr<App> app_;
};

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace test
}  // namespace tavro::desktop
