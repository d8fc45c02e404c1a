// The interface thread never waits: with a daemon that takes every
// connection and never answers, the real client's main loop runs its
// periodic tick on time while the tray installs, while the page's calls wait
// on the daemon and while the client quits; a quit during a connect ends at
// once, a quit from the click to the exit within a few seconds, and a launch
// while the client quits opens the next instance.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>

#include "method_table.h"
#include "shell/client_instance.h"
#include "tray/bus_peer.h"

namespace {

using namespace tavro::shell::test;
using tavro::shell::MethodId;
using tavro::tray::test::TestWatcher;

constexpr long long kMaxLateMs = 100;

// A daemon socket that accepts every connection and never replies.
class MuteDaemon {
 public:
  explicit MuteDaemon(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        peers_.push_back(c);
      }
    });
  }
  ~MuteDaemon() {
    stop_ = true;
    thread_.join();
    for (int c : peers_) close(c);
    close(fd_);
  }
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> peers_;
};

class UiThread : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-uithread-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    service_ = std::make_unique<Peer>(dir_ / "service.out",
                                      std::vector<std::string>{bin("tools/standin-service/tavro-standin-service"), "--http"});
    baseURL_ = service_->WaitLine("TAVRO_API_BASE_URL=");
    ASSERT_FALSE(baseURL_.empty()) << readFile(dir_ / "service.out");
    socket_ = (dir_ / "daemon.sock").string();
    daemon_ = std::make_unique<MuteDaemon>(socket_);
  }
  void TearDown() override {
    daemon_.reset();
    service_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Instance> Start() {
    auto app = std::make_unique<Instance>(
        dir_, std::vector<std::string>{}, true,
        std::vector<std::string>{"TAVRO_API_BASE_URL=" + baseURL_, "TAVRO_DAEMON_SOCKET=" + socket_,
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
    app->waitReady();
    return app;
  }

  static json Ticks(const Instance& app) { return app.hook({{"op", "ticks"}}).value_or(json::object()); }

  // Waits until the loop has ticked n more times since the last reset.
  static bool TickedAtLeast(const Instance& app, long long n) {
    return waitFor([&] { return Ticks(app).value("count", 0LL) >= n; });
  }

  // Sends a bound call from the page without waiting for its answer; the
  // page notes in window.__settled[tag] when it comes.
  static void Fire(const Instance& app, const char* method, const std::string& args = "[]", const std::string& tag = "") {
    app.eval("window.__settled = window.__settled || {};"
             "fetch('/call', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({id: " +
             std::to_string(MethodId(method)) + ", args: " + args + "})})" +
             (tag.empty() ? std::string() : ".finally(() => { window.__settled['" + tag + "'] = true; })") +
             "; return null;");
  }
  static bool Settled(const Instance& app, const std::string& tag) {
    return app.eval("return !!(window.__settled && window.__settled['" + tag + "']);") == true;
  }

  struct QuitOutcome {
    long long maxLateMs = 1LL << 40;  // over the whole quit
    std::chrono::milliseconds decidedToExit{1LL << 40};
    std::chrono::milliseconds clickToExit{1LL << 40};
  };

  // Asks the client to quit and answers "keep" once the page is asked; then
  // waits for what answered() gives (taken just before the answer).
  static void QuitAndKeep(Instance& app, const std::function<std::function<bool()>()>& answered) {
    ASSERT_TRUE(app.hook({{"op", "quit"}}));
    ASSERT_TRUE(waitFor([&] {
      return app.hook({{"op", "eval"},
                       {"js", "return (window.__testEvents || []).some(e => e.name === 'app:quit-confirm');"}})
          .value_or(json::object())
          .value("value", false);
    })) << app.stderrText();
    auto seen = answered();
    app.postEventMayQuit("app:quit-choice", "keep");
    EXPECT_TRUE(seen());
  }

  // Quits through the hook, answering "keep" when the page is asked. The
  // quit flow first reads App (against this daemon, until its reads give
  // up); the shell's part runs from the exit record it writes once the quit
  // is decided to the end of the process.
  static QuitOutcome Quit(Instance& app) {
    QuitOutcome out;
    const auto click = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.hook({{"op", "quit"}}));
    bool answered = false;
    const auto decided = [&] { return app.stderrText().find("app exit: reason=") != std::string::npos; };
    EXPECT_TRUE(waitFor([&] {
      if (decided()) return true;
      if (!answered && app.hook({{"op", "eval"},
                                 {"js", "return (window.__testEvents || []).some(e => e.name === 'app:quit-confirm');"}})
                           .value_or(json::object())
                           .value("value", false)) {
        app.postEventMayQuit("app:quit-choice", "keep");
        answered = true;
      }
      return false;
    }, 60s)) << app.stderrText();
    const auto start = std::chrono::steady_clock::now();
    const int rc = app.wait(20s);
    out.decidedToExit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    out.clickToExit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - click);
    EXPECT_EQ(rc, 0) << app.stderrText();
    std::smatch m;
    const std::string err = app.stderrText();
    static const std::regex line(R"(main-loop ticks: count=(\d+) max-late-ms=(-?\d+))");
    if (std::regex_search(err, m, line)) {
      EXPECT_GT(std::stoll(m[1]), 0);
      out.maxLateMs = std::stoll(m[2]);
    } else {
      ADD_FAILURE() << "no tick summary: " << err;
    }
    return out;
  }

  fs::path dir_;
  std::string baseURL_, socket_;
  std::unique_ptr<Peer> service_;
  std::unique_ptr<MuteDaemon> daemon_;
};

TEST_F(UiThread, TheLoopTicksOnTimeThroughTrayInstallPageCallsAndQuit) {
  TestWatcher watcher;
  auto app = Start();
  // The tray installs and registers while its first view waits on the daemon.
  ASSERT_TRUE(waitFor([&] { return !watcher.Items().empty(); }));
  ASSERT_TRUE(waitFor([&] { return daemon_->Accepted() > 0; }));
  json t = Ticks(*app);
  EXPECT_LE(t.value("maxLateMs", 1LL << 40), kMaxLateMs) << t << app->stderrText();

  // Page calls that reach the daemon, all waiting on it at once.
  ASSERT_TRUE(app->hook({{"op", "ticks-reset"}}));
  const size_t before = daemon_->Accepted();
  for (const char* m : {"GetConnectionState", "ReconcileConnection", "GetRecoveryStatus", "GetCurrentConnection"}) {
    for (int i = 0; i < 4; ++i) Fire(*app, m);
  }
  ASSERT_TRUE(waitFor([&] { return daemon_->Accepted() > before; }));
  ASSERT_TRUE(TickedAtLeast(*app, 25));
  t = Ticks(*app);
  EXPECT_LE(t.value("maxLateMs", 1LL << 40), kMaxLateMs) << t;

  ASSERT_TRUE(app->hook({{"op", "ticks-reset"}}));
  const QuitOutcome q = Quit(*app);
  EXPECT_LE(q.maxLateMs, kMaxLateMs) << app->stderrText();
}

TEST_F(UiThread, AQuitDuringAConnectEndsWithinTwoSeconds) {
  auto app = Start();
  ASSERT_TRUE(app->hook({{"op", "ticks-reset"}}));
  const size_t before = daemon_->Accepted();
  Fire(*app, "ConnectAuto", "['list']", "connect");
  ASSERT_TRUE(waitFor([&] { return daemon_->Accepted() > before; }));
  ASSERT_FALSE(Settled(*app, "connect"));  // the connect waits on the daemon
  const QuitOutcome q = Quit(*app);
  EXPECT_LE(q.maxLateMs, kMaxLateMs) << app->stderrText();
  EXPECT_LT(q.decidedToExit, 2s) << app->stderrText();
  // The decision does not wait for the daemon while a connect runs (the
  // question is needed anyway), the owner detach waits three seconds, nothing
  // else waits on it; the rest is this loaded test machine.
  EXPECT_LT(q.clickToExit, 12s) << app->stderrText();
}

// The first client is carrying out "keep" (its detach waits on the daemon)
// when a second launch comes: the launch is never lost, it ends up as the
// next instance with its own window over the same data folder.
TEST_F(UiThread, ALaunchDuringASlowQuitOpensTheNextInstance) {
  auto first = Start();
  QuitAndKeep(*first, [&] {
    // The answer's owner detach reaches the daemon.
    const size_t before = daemon_->Accepted();
    return [this, before] { return waitFor([&] { return daemon_->Accepted() > before; }); };
  });
  Instance next(dir_ / "next", {}, true,
                {"TAVRO_API_BASE_URL=" + baseURL_, "TAVRO_DAEMON_SOCKET=" + socket_,
                 "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "TAVRO_DATA_DIR=" + (dir_ / "data").string()});
  EXPECT_EQ(first->wait(30s), 0) << first->stderrText();
  next.waitReady();
  EXPECT_TRUE(waitFor([&] { return next.window().value("visible", false); })) << next.stderrText();
  // The next instance is the one a later launch reaches.
  Instance third(dir_ / "third", {}, false,
                 {"TAVRO_DAEMON_SOCKET=" + socket_, "TAVRO_DATA_DIR=" + (dir_ / "data").string()});
  EXPECT_EQ(third.wait(20s), 0) << third.stderrText();
  EXPECT_EQ(next.wait(0ms), -1) << next.stderrText();
}

}  // namespace
