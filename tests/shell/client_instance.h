// The real client as a test process: spawned with its own data folder and
// environment, driven through the shell's test hook (script evaluation in the
// page, window facts, screenshots), and waited for.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/hook_client.h"
#include "test_support/eventually.h"

extern char** environ;

namespace tavro::shell::test {

// The calls of one method among a stand-in daemon's recorded request lines,
// in arrival order.
inline std::vector<nlohmann::json> DaemonCallsIn(const std::vector<std::string>& lines, const std::string& method) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_object() && v.value("method", "") == method) out.push_back(v);
  }
  return out;
}

// A free TCP port on 127.0.0.1 (closed again; a child binds it next).
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Lists what runs past its own box (text cut where the box does not scroll)
// or past the window's edges, naming the element and its text.
inline constexpr const char* kOverflowWalk = R"JS(
const describe = (e) => {
  let s = e.tagName.toLowerCase();
  if (e.className && typeof e.className === 'string') s += '.' + e.className.trim().split(/\s+/).join('.');
  for (const a of e.attributes) if (a.name.startsWith('data-')) s += `[${a.name}=${a.value}]`;
  const text = (e.textContent || '').trim().replace(/\s+/g, ' ');
  return s + (text ? ` "${text.slice(0, 60)}"` : '');
};
const width = document.documentElement.clientWidth;
const out = [];
if (width !== 416) out.push(`the page is ${width} px wide`);
for (const e of document.querySelectorAll('body *')) {
  if (e.closest('svg') && e.tagName.toLowerCase() !== 'svg') continue;
  const st = getComputedStyle(e);
  if (st.display === 'none' || st.visibility === 'hidden') continue;
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) continue;
  // Only what a user can see: not scrolled out of a parent that clips.
  let hidden = false;
  for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
    const ps = getComputedStyle(p);
    if (ps.overflowX !== 'visible' || ps.overflowY !== 'visible') {
      const pr = p.getBoundingClientRect();
      if (r.right <= pr.left || r.left >= pr.right || r.bottom <= pr.top || r.top >= pr.bottom) { hidden = true; break; }
    }
  }
  if (hidden) continue;
  if (r.left < -1 || r.right > width + 1) {
    out.push(`past the window (${Math.round(r.left)}..${Math.round(r.right)}): ${describe(e)}`);
    continue;
  }
  const scrolls = (v) => v === 'auto' || v === 'scroll';
  const text = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  if (text && !scrolls(st.overflowX) && st.display !== 'inline' && e.scrollWidth > e.clientWidth + 1) {
    out.push(`cut (${e.scrollWidth} in ${e.clientWidth}): ${describe(e)}`);
  }
}
return out;
)JS";

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr uint32_t kGetAppInfo = 2521177579u;

// A bound method's identifier, as the page computes it.
inline constexpr uint32_t MethodHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : std::string_view("tavro-win/internal/desktop.App.")) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}
inline constexpr uint32_t kGetReportingPreferences = MethodHash("GetReportingPreferences");

inline std::string binary() { return std::string(std::getenv("TAVRO_BIN_DIR")) + "/app/desktop/zelmar-vpn"; }
inline fs::path artifacts() {
  fs::path p = fs::path(std::getenv("TAVRO_BIN_DIR")) / "artifacts" / "shell";
  fs::create_directories(p);
  return p;
}

// Waits for cond, checking every 20 ms, for at most limit.
template <class F>
inline bool waitFor(F cond, std::chrono::milliseconds limit = 20s) {
  return ::tavro::test::Eventually(cond, limit, 20ms);
}

inline std::string readFile(const fs::path& p) {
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
    auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
    for (const auto& extra : extraEnv_) {  // a test's own value replaces the default
      std::erase_if(set, [&](const std::string& s) { return key(s) == key(extra); });
      set.push_back(extra);
    }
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

  // Posts a page event that may end the client: the hook's answer may never
  // come, so none is waited for beyond the hook's own limit.
  void postEventMayQuit(const std::string& name, const std::string& data) const {
    (void)hook({{"op", "eval"},
                {"js", "window.webkit.messageHandlers.zelmarEvent.postMessage({name: " + json(name).dump() +
                           ", data: " + json(data).dump() + "}); return null;"}});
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

  // Answers the first-run reporting question the way a user does, once the
  // page has booted, so that what a test looks at next is not covered by it.
  void answerReportingConsent() {
    ASSERT_TRUE(waitFor([&] {
      return eval("return !!document.querySelector('.frame[data-boot-state=\"ready\"]');") == json(true);
    }, 40s)) << eval("return document.body.innerText;");
    json prefs = call(kGetReportingPreferences, "[]");
    if (prefs["body"].value("needs_consent", false) != true) return;
    ASSERT_TRUE(waitFor([&] {
      return eval("const b = document.querySelector('.consentDialog button.primary');"
                  " if (b && !b.disabled) b.click(); return !!b;") == json(true);
    })) << eval("return document.body.innerText;");
    ASSERT_TRUE(waitFor([&] { return eval("return !document.querySelector('.consentDialog');") == json(true); }));
  }

  json events() const { return eval("return window.__testEvents.map(e => e.name);"); }
  bool hasEvent(const std::string& name) const {
    json e = events();
    return e.is_array() && std::find(e.begin(), e.end(), json(name)) != e.end();
  }
  json window() const { return hook({{"op", "window"}}).value_or(json::object()); }

  // The window's pixels once finite animations have ended and two frames
  // have been painted since the last change.
  void screenshot(const std::string& name) const {
    (void)hook({{"op", "eval"},
                {"js", "await Promise.all(document.getAnimations()"
                       "  .filter(a => a.effect?.getTiming().iterations !== Infinity).map(a => a.finished.catch(() => undefined)));"
                       "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;"}});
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

// A stand-in peer process; its standard output and error go to one file.
class Peer {
 public:
  Peer(const fs::path& log, std::vector<std::string> argv) : log_(log) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The rest of the first output line that begins with prefix.
  std::string WaitLine(const std::string& prefix) const {
    std::string found;
    waitFor([&] {
      std::istringstream in(readFile(log_));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
          found = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// One call to the daemon's socket, as any client makes it; the reply line.
inline json daemonCall(const std::string& socket, const std::string& method, const json& params = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  json req{{"id", "test-1"}, {"method", method}};
  if (!params.is_null()) req["params"] = params;
  std::string line = req.dump() + "\n";
  EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  close(fd);
  return json::parse(reply, nullptr, false);
}

inline std::string bin(const std::string& rel) { return std::string(std::getenv("TAVRO_BIN_DIR")) + "/" + rel; }

// The stand-in daemon with no tunnel and no SOCKS entry on <dir>/daemon.sock,
// named to the clients started from here on through TAVRO_DAEMON_SOCKET.
inline std::unique_ptr<Peer> StartIdleDaemon(const fs::path& dir) {
  std::string socket = (dir / "daemon.sock").string();
  auto daemon = std::make_unique<Peer>(
      dir / "daemon.out", std::vector<std::string>{bin("tools/standin-daemon/standin-daemon"), "--socket", socket, "--no-socks"});
  if (daemon->WaitLine("listening on ").empty()) {
    ADD_FAILURE() << "stand-in daemon did not start: " << readFile(dir / "daemon.out");
    return nullptr;
  }
  setenv("TAVRO_DAEMON_SOCKET", socket.c_str(), 1);
  return daemon;
}

}  // namespace tavro::shell::test
