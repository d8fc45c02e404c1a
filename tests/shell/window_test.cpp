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
  Instance(const fs::path& dir, std::vector<std::string> args, bool hook = true) : dir_(dir) {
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
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("TAVRO_DATA_DIR=" + (dir_ / "data").string());
    env.push_back("NO_AT_BRIDGE=1");
    if (hook) env.push_back("ZELMAR_SHELL_TEST_SOCKET=" + socket_);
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

  // Waits until the page has booted and answered its first bridge call.
  void waitReady() {
    ASSERT_TRUE(waitFor([&] {
      auto r = hook({{"op", "eval"}, {"js", "return !!(window.__zshell && window.__zshell.appInfo);"}});
      return r && (*r)["ok"] == true && (*r)["value"] == true;
    })) << stderrText();
    auto info = eval("return await window.__zshell.appInfo;");
    ASSERT_EQ(info["name"], "Zelmar VPN");
  }

  json events() const { return eval("return window.__zshell.events.map(e => e.name);"); }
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
  Instance app(dir_, {});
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
  json info = app.eval("return await window.__zshell.call(2521177579, []);");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["storageScope"], "zelmar." + info["channel"].get<std::string>());
  json wrong = app.eval(
      "try { await window.__zshell.call(2521177579, [1]); return null; } catch (e) { return JSON.parse(e.message); }");
  EXPECT_EQ(wrong["kind"], "TypeError");
  EXPECT_EQ(wrong["message"], "GetAppInfo takes 0 arguments, got 1");
  json ni = app.eval(
      "try { await window.__zshell.call(1805891266, ['n-1']); return null; } catch (e) { return JSON.parse(e.message); }");
  EXPECT_EQ(ni["kind"], "RuntimeError");
  EXPECT_EQ(ni["cause"]["kind"], "not_implemented");
  json big = app.eval(
      "const r = await fetch('/_bridge/call', {method: 'POST', body: JSON.stringify({id: 1, args: ['x'.repeat(1100000)]})});"
      "return [r.status, JSON.parse(await r.text()).message];");
  EXPECT_EQ(big, json::array({413, "bridge call too large"}));

  // Events to the page arrive with their data intact, whatever it holds.
  json tricky = {{"key", "</script>\"'\\\u2028"}, {"action", "locked"}};
  app.hook({{"op", "emit"}, {"name", "tray:recent-server"}, {"data", tricky}});
  ASSERT_TRUE(waitFor([&] { return app.hasEvent("tray:recent-server"); }));
  EXPECT_EQ(app.eval("return window.__zshell.events.find(e => e.name === 'tray:recent-server').data;"), tricky);

  // Safety of the page: no outside scripts, no navigation away, no new windows.
  json csp = app.eval(
      "return await new Promise(res => {"
      "  document.addEventListener('securitypolicyviolation', e => res(e.violatedDirective), {once: true});"
      "  const s = document.createElement('script'); s.src = 'https://scripts.example/x.js'; document.head.appendChild(s);"
      "  setTimeout(() => res('none'), 3000); });");
  EXPECT_EQ(csp.get<std::string>().rfind("script-src", 0), 0u) << csp;
  EXPECT_EQ(app.eval("return window.open('https://example.com/') === null;"), true);
  app.eval("location.href = 'https://example.com/'; return null;");
  app.eval("location.href = 'zelmar://account'; return null;");
  json here = app.eval("await new Promise(r => setTimeout(r, 300)); return [location.href, !!window.__zshell];");
  EXPECT_EQ(here, json::array({"zelmar-ui://app/", true}));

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
