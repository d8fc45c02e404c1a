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
#include "desktop/app_test_peer.h"
#include "scenario.h"
#include <vector>
#include "httptransport/transport.h"
#include "base/json.h"
#include "logging/journal.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {

namespace daemon_fixture {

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
    // The entry's port instead (the App's probe must then be pointed at it).
    int socksPort = 10808;
    // The engine's second entry (the quality report's) on this port; 0: none.
    int qualitySocksPort = 0;
    // The API client's transport (a stand-in service's trust), else its own.
    std::shared_ptr<httptransport::Transport> apiTransport;
    // The daemon's per-call waits (a fault's "delayMs") on this clock, which
    // must outlive the fixture; null: the system clock.
    base::Clock* daemonClock = nullptr;
    // The App's clock instead of the fixture's own (it must outlive the
    // fixture); null: the fake clock, or the system's without fakeClock.
    base::Clock* appClock = nullptr;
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
      d.socks_port = opts_.socksPort;
      d.quality_socks_port = opts_.qualitySocksPort;
      if (opts_.daemonClock) d.clock = opts_.daemonClock;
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
    if (opts_.appClock) o.clock = opts_.appClock;
    auto a = NewApp(std::make_shared<ipc::NamedPipeTransport>(socket()), o);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
  }

  App& app() { return *app_; }
  standin::Daemon& daemon() { return *daemon_; }
  base::FakeClock& clock() { return clock_.fake; }
  // How many waits on the fake clock have begun: a count that stays, where a
  // sleeper that a driver wakes at once may never be seen asleep.
  int64_t WaitsBegun() const { return clock_.entered.load(); }
  const tavro::test::TempDir& dir() const { return dir_; }
  std::string socket() const { return dir_.File("rodudu.sock"); }

  // Runs fn on a thread of its own and, while it runs, moves the fake clock
  // by `step` whenever the App waits on it. Returns the fake time spent.
  base::Duration Driven(const std::function<void()>& fn, base::Duration step = std::chrono::milliseconds(250)) {
    const base::SteadyTime start = clock_.Steady();
    std::atomic<bool> done{false};
    // Read before fn starts: a wait fn begins before this thread looks must
    // still count as new, or nothing ever moves the clock past it.
    int64_t handled = clock_.entered.load();
    std::thread t([&] {
      fn();
      done = true;
    });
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

}  // namespace daemon_fixture
namespace testing_support {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Service::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
    startDaemon({});
  }

  void TearDown() override {
    app_.reset();
    if (daemon_) daemon_->Stop();
  }

  void startDaemon(standin::Scenario sc) {
    standin::DaemonOptions o;
    o.socket_path = socketPath();
    o.scenario = std::move(sc);
    o.run_socks = false;
    daemon_ = std::make_unique<standin::Daemon>(o);
    ASSERT_FALSE(daemon_->Start());
  }

  // Builds the App; tokenCodec null keeps the key in a key file.
  void build(AppOptions opts = {}, bool platformCodec = false) {
    env_.clear();
    env_.push_back(std::make_unique<ScopedEnv>("TAVRO_DATA_DIR", dataDir()));
    env_.push_back(std::make_unique<ScopedEnv>("TAVRO_DAEMON_SOCKET", socketPath()));
    env_.push_back(std::make_unique<ScopedEnv>("TAVRO_API_BASE_URL", service_->BaseURL()));
    httptransport::TransportConfig cfg;
    cfg.ca_pem = service_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    opts.apiTransport = std::make_shared<httptransport::Transport>(cfg);
    if (!platformCodec && !opts.tokenCodec) opts.tokenCodec = std::make_shared<auth::LinuxCodec>(dataDir(), nullptr);
    if (!opts.opener) {
      opts.opener = [this](const std::vector<std::string>& argv) {
        opened_.push_back(argv);
        return base::Error();
      };
    }
    if (!opts.executablePath) opts.executablePath = std::string();
    auto app = NewApp(nullptr, std::move(opts));
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
  }

  std::string dataDir() const { return tmp_.File("data"); }
  std::string socketPath() const { return tmp_.File("daemon.sock"); }
  std::string logsDir() const { return tmp_.File("data/logs"); }

  // The methods the stand-in daemon received, in order.
  std::vector<std::string> daemonMethods() const {
    std::vector<std::string> out;
    for (const auto& line : daemon_->Requests()) {
      auto v = json::Parse(line);
      if (v && v->contains("method")) out.push_back((*v)["method"].get<std::string>());
    }
    return out;
  }
  // The params of the last request of a method.
  json::Value lastParams(const std::string& method) const {
    json::Value found;
    for (const auto& line : daemon_->Requests()) {
      auto v = json::Parse(line);
      if (v && v->value("method", "") == method) found = v->value("params", json::Value());
    }
    return found;
  }
  // The journal's lines (redacted), as JSON.
  std::vector<json::Value> journal() const {
    std::vector<json::Value> out;
    auto lines = logging::readDiagnosticLines(tmp_.File("data/logs/diagnostics.jsonl"),
                                              base::Time::FromSys(std::chrono::system_clock::now()));
    if (!lines) return out;
    for (const auto& l : *lines) {
      if (auto v = json::Parse(l.line)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> journalEvents() const {
    std::vector<std::string> out;
    for (const auto& v : journal()) out.push_back(v.value("cat", "") + "/" + v.value("event", ""));
    return out;
  }

  test::TempDir tmp_;
  std::unique_ptr<standin::Service> service_;
  std::unique_ptr<standin::Daemon> daemon_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::vector<std::vector<std::string>> opened_;
  std::unique_ptr<App> app_;
};

}  // namespace testing_support
}  // namespace tavro::desktop
