// The real client under Xvfb and a private session bus: exit codes, the
// window, second launches, autostart, signals and page storage. The page is
// driven in the real web engine through the shell's test hook, which only
// developer and test builds have.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/hook_client.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kGetAppInfo = 2521177579u;
constexpr uint32_t kConnectNode = 1805891266u;

std::string binary() { return std::string(std::getenv("TAVRO_BIN_DIR")) + "/app/desktop/zelmar-vpn"; }
fs::path artifacts() {
  fs::path p = fs::path(std::getenv("TAVRO_BIN_DIR")) / "artifacts" / "shell";
  fs::create_directories(p);
  return p;
}

// Waits for cond, checking every 20 ms, for at most limit.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Instance {
 public:
  Instance(const fs::path& dir, std::vector<std::string> args, bool hook = true, std::vector<std::string> env = {})
      : dir_(dir), extraEnv_(std::move(env)) {
    fs::create_directories(dir_);
    socket_ = (dir_ / "hook.sock").string();
    log_ = dir_ / ("stderr-" + std::to_string(++count_) + ".txt");
    pid_ = spawn(args, hook);
  }
  ~Instance() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t spawn(const std::vector<std::string>& args, bool hook) {
    std::vector<std::string> set{"TAVRO_DATA_DIR=" + (dir_ / "data").string(), "NO_AT_BRIDGE=1"};
    if (hook) set.push_back("ZELMAR_SHELL_TEST_SOCKET=" + socket_);
    set.insert(set.end(), extraEnv_.begin(), extraEnv_.end());
    auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (std::none_of(set.begin(), set.end(), [&](const std::string& s) { return key(s) == key(kv); })) {
        env.push_back(kv);
      }
    }
    env.insert(env.end(), set.begin(), set.end());
    std::vector<std::string> argv{binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // One command to the test hook; nullopt when the hook does not answer.
  std::optional<json> hook(const json& cmd) const {
    json r = json::parse(tavro::shell::testing::HookCommand(socket_, cmd.dump()), nullptr, false);
    if (r.is_discarded()) return std::nullopt;
    return r;
  }

  // Evaluates the body of an async function in the page; its value.
  json eval(const std::string& js) const {
    auto r = hook({{"op", "eval"}, {"js", js}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer") << " for " << js;
    return r ? (*r)["value"] : json(nullptr);
  }

  // A bound call from the page, by method id: {status, body} as the page sees them.
  json call(uint32_t id, const std::string& argsJS) const {
    return eval("const r = await fetch('/call', {method: 'POST', headers: {'Content-Type': 'application/json'},"
                " body: JSON.stringify({id: " + std::to_string(id) + ", args: " + argsJS + "})});"
                "const t = await r.text(); return {status: r.status, body: JSON.parse(t)};");
  }

  // Waits until the page has loaded, answers a bound call, and records the
  // shell's events from here on (whatever page the build embeds).
  void waitReady() {
    ASSERT_TRUE(waitFor([&] {
      auto r = hook({{"op", "eval"},
                     {"js", "return location.protocol === 'zelmar-ui:' && document.readyState === 'complete';"}});
      return r && (*r)["ok"] == true && (*r)["value"] == true;
    })) << stderrText();
    json info = call(kGetAppInfo, "[]");
    ASSERT_EQ(info["status"], 200) << info;
    ASSERT_EQ(info["body"]["name"], "Zelmar VPN");
    eval("if (!window.__testEvents) { window.__testEvents = []; const next = window.__zelmarEmit;"
         "  window.__zelmarEmit = (name, data) => { window.__testEvents.push({name, data});"
         "    if (next) next(name, data); }; } return null;");
  }

  json events() const { return eval("return window.__testEvents.map(e => e.name);"); }
  bool hasEvent(const std::string& name) const {
    json e = events();
    return e.is_array() && std::find(e.begin(), e.end(), json(name)) != e.end();
  }
  json window() const { return hook({{"op", "window"}}).value_or(json::object()); }

  void screenshot(const std::string& name) const {
    auto path = artifacts() / (name + ".png");
    auto r = hook({{"op", "screenshot"}, {"path", path.string()}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << name;
  }

  // Waits for the process to end; its exit code, or -1 on a signal or time-out.
  int wait(std::chrono::milliseconds limit = 20s) {
    int status = 0;
    bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }
  std::string stderrText() const { return readFile(log_); }

 private:
  static inline int count_ = 0;
  fs::path dir_;
  std::vector<std::string> extraEnv_;
  std::string socket_;
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class ShellWindow : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-shell-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Ends an instance cleanly through SIGTERM and returns its exit code.
  static int terminate(Instance& app) {
    kill(app.pid(), SIGTERM);
    return app.wait();
  }

  fs::path dir_;
};

TEST_F(ShellWindow, AcceptanceControlFlagExitsTwoSilently) {
  Instance app(dir_, {"--autostart", "--acceptance-control-stdin"}, false);
  EXPECT_EQ(app.wait(), 2);
  EXPECT_EQ(app.stderrText(), "");
}

TEST_F(ShellWindow, FixedWindowOverThePageAndItsBridge) {
  // A stand-in for xdg-open that records its arguments, one per line.
  fs::path opener = dir_ / "opener.sh";
  {
    std::ofstream out(opener);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "opened.txt").string()
        << "'\ntouch '" << (dir_ / "opened.done").string() << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  Instance app(dir_, {}, true, {"ZELMAR_SHELL_TEST_OPENER=" + opener.string()});
  app.waitReady();
  ASSERT_TRUE(waitFor([&] { return app.window().value("mapped", false); }));
  json w = app.window();
  EXPECT_EQ(w["title"], "Zelmar VPN");
  EXPECT_EQ(w["width"], 416);
  EXPECT_EQ(w["height"], 716);
  EXPECT_EQ(w["x11Width"], 416);
  EXPECT_EQ(w["x11Height"], 716);
  EXPECT_EQ(w["resizable"], false);
  EXPECT_EQ(app.eval("return [innerWidth, innerHeight];"), json::array({416, 716}));

  // The page's own calls: an answer, a refused argument count, a method not built yet.
  json info = app.call(kGetAppInfo, "[]");
  EXPECT_EQ(info["body"]["platform"], "linux");
  EXPECT_EQ(info["body"]["storageScope"], "zelmar." + info["body"]["channel"].get<std::string>());
  json wrong = app.call(kGetAppInfo, "[1]");
  EXPECT_EQ(wrong["status"], 400);
  EXPECT_EQ(wrong["body"], (json{{"kind", "TypeError"}, {"message", "GetAppInfo takes 0 arguments, got 1"}}));
  json ni = app.call(kConnectNode, "['n-1']");
  EXPECT_EQ(ni["status"], 500);
  EXPECT_EQ(ni["body"]["kind"], "RuntimeError");
  EXPECT_EQ(ni["body"]["cause"]["kind"], "not_implemented");
  json big = app.call(1, "['x'.repeat(1100000)]");
  EXPECT_EQ(big["status"], 413);
  EXPECT_EQ(big["body"]["message"], "bridge call too large");

  // Events to the page arrive with their data intact, whatever it holds.
  json tricky = {{"key", "</script>\"'\\\u2028"}, {"action", "locked"}};
  app.hook({{"op", "emit"}, {"name", "tray:recent-server"}, {"data", tricky}});
  ASSERT_TRUE(waitFor([&] { return app.hasEvent("tray:recent-server"); }));
  EXPECT_EQ(app.eval("return window.__testEvents.find(e => e.name === 'tray:recent-server').data;"), tricky);

  // Safety of the page: no outside scripts, no navigation away, no new windows.
  json csp = app.eval(
      "return await new Promise(res => {"
      "  document.addEventListener('securitypolicyviolation', e => res(e.violatedDirective), {once: true});"
      "  const s = document.createElement('script'); s.src = 'https://scripts.example/x.js'; document.head.appendChild(s);"
      "  setTimeout(() => res('none'), 3000); });");
  EXPECT_EQ(csp.get<std::string>().rfind("script-src", 0), 0u) << csp;
  EXPECT_EQ(app.eval("return window.open('zelmar-ui://app/other') === null;"), true);
  app.eval("location.href = 'https://example.com/'; return null;");
  ASSERT_TRUE(waitFor([&] { return app.stderrText().find("navigation away from the app refused") != std::string::npos; }));
  EXPECT_EQ(app.eval("return location.href;"), "zelmar-ui://app/");

  // Outside addresses go to the one opener, https only, as its single argument.
  app.eval("window.open('http://zelmar.example/', '_blank', 'noopener'); return null;");
  ASSERT_TRUE(waitFor([&] { return app.stderrText().find("refusing to open a non-HTTPS URL") != std::string::npos; }));
  app.eval("window.open('https://zelmar.example/help?a=1&b=2', '_blank', 'noopener'); return null;");
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "opened.done"); }));
  EXPECT_EQ(readFile(dir_ / "opened.txt"), "https://zelmar.example/help?a=1&b=2\n");

  app.screenshot("window");
  EXPECT_EQ(terminate(app), 0);
}

TEST_F(ShellWindow, SecondLaunchHandsOverACheckoutReturn) {
  Instance first(dir_ / "first", {});
  first.waitReady();
  Instance second(dir_ / "second", {"zelmar://checkout/return?result=success"}, false);
  EXPECT_EQ(second.wait(), 0);
  ASSERT_TRUE(waitFor([&] { return first.hasEvent("checkout:return"); })) << first.events();
  first.screenshot("after-second-launch");
  EXPECT_EQ(terminate(first), 0);
  // The second launch built no backend: it never wrote the start of a run.
  EXPECT_FALSE(fs::exists(dir_ / "second" / "data"));
}

TEST_F(ShellWindow, AutostartStartsHiddenUntilShown) {
  Instance app(dir_, {"--autostart"});
  app.waitReady();
  EXPECT_EQ(app.window()["visible"], false);
  Instance quiet(dir_ / "quiet", {"--autostart"}, false);
  EXPECT_EQ(quiet.wait(), 0);
  // A plain second launch shows the window: the first showing of the run.
  Instance open(dir_ / "open", {}, false);
  EXPECT_EQ(open.wait(), 0);
  ASSERT_TRUE(waitFor([&] { return app.window().value("visible", false); }));
  ASSERT_TRUE(waitFor([&] { return app.hasEvent("app:window-shown"); }));
  EXPECT_EQ(app.window()["visible"], true);
  json names = app.events();
  EXPECT_EQ(std::count(names.begin(), names.end(), json("app:window-shown")), 1);
  // Shown later, the window has the same fixed size as one shown at start.
  json w = app.window();
  EXPECT_EQ(w["x11Width"], 416);
  EXPECT_EQ(w["x11Height"], 716);
  EXPECT_EQ(app.eval("return [innerWidth, innerHeight];"), json::array({416, 716}));
  app.screenshot("autostart-then-shown");
  EXPECT_EQ(terminate(app), 0);
}

TEST_F(ShellWindow, TerminateSignalRecordsTheExit) {
  Instance app(dir_, {});
  app.waitReady();
  EXPECT_EQ(terminate(app), 0);
  EXPECT_NE(app.stderrText().find("app exit: reason=signal_terminate site= connection=unknown\n"), std::string::npos)
      << app.stderrText();
}

TEST_F(ShellWindow, QuitWithoutAReasonNamesItsCallers) {
  Instance app(dir_, {});
  app.waitReady();
  app.hook({{"op", "quit"}});
  EXPECT_EQ(app.wait(), 0);
  std::string err = app.stderrText();
  EXPECT_NE(err.find("quit requested without a registered reason; threads:\n"), std::string::npos) << err;
  auto at = err.find("app exit: reason=quit_unknown site=");
  ASSERT_NE(at, std::string::npos) << err;
  std::string line = err.substr(at, err.find('\n', at) - at);
  // The site starts at the quit operation's caller: the test hook here.
  EXPECT_NE(line.find("site=tavro::shell::Shell::Impl::testCommand"), std::string::npos) << line;
}

TEST_F(ShellWindow, PanicOnTheInterfaceThreadEndsWithCodeOne) {
  Instance app(dir_, {});
  app.waitReady();
  app.hook({{"op", "panic"}});
  EXPECT_EQ(app.wait(), 1);
  std::string err = app.stderrText();
  EXPECT_NE(err.find("ui panic (recovered=false): test panic on the interface thread"), std::string::npos) << err;
  auto at = err.find("app exit: reason=ui_panic site=");
  ASSERT_NE(at, std::string::npos) << err;
  std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find("tavro::shell::Shell::Impl::RunOnUIInvoke"), std::string::npos) << line;
  EXPECT_NE(line.find(" connection=unknown"), std::string::npos) << line;
}

TEST_F(ShellWindow, WithoutASessionBusItRunsAloneAndStartsNoBus) {
  fs::create_directories(dir_ / "runtime");
  Instance app(dir_, {}, true,
               {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()});
  app.waitReady();
  EXPECT_NE(app.stderrText().find("no session bus: a second launch cannot be detected\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "runtime" / "bus"));
  EXPECT_EQ(terminate(app), 0);
}

TEST_F(ShellWindow, LocalStorageSurvivesARestart) {
  {
    Instance app(dir_, {});
    app.waitReady();
    app.eval("localStorage.setItem('zelmar.dev.favourites', '[\"n-1\"]'); return null;");
    EXPECT_EQ(terminate(app), 0);
  }
  Instance again(dir_, {});
  again.waitReady();
  EXPECT_EQ(again.eval("return localStorage.getItem('zelmar.dev.favourites');"), "[\"n-1\"]");
  EXPECT_EQ(terminate(again), 0);
}

}  // namespace
