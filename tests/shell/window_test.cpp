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

#include "shell/client_instance.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavro::shell::test;

// A method this build always refuses as not implemented: the crypto checkout.
constexpr uint32_t kStartCryptoCheckout = 792634833u;

class ShellWindow : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelmar-shell-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The client's daemon: a stand-in with no tunnel, so quitting asks nothing.
    daemon_ = StartIdleDaemon(dir_);
    ASSERT_TRUE(daemon_);
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // Ends an instance cleanly through SIGTERM and returns its exit code.
  static int terminate(Instance& app) {
    kill(app.pid(), SIGTERM);
    return app.wait();
  }

  fs::path dir_;
  std::unique_ptr<Peer> daemon_;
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

  // The page's own calls: an answer, a refused argument count, a method this build refuses.
  json info = app.call(kGetAppInfo, "[]");
  EXPECT_EQ(info["body"]["platform"], "linux");
  EXPECT_EQ(info["body"]["storageScope"], "zelmar." + info["body"]["channel"].get<std::string>());
  json wrong = app.call(kGetAppInfo, "[1]");
  EXPECT_EQ(wrong["status"], 400);
  EXPECT_EQ(wrong["body"], (json{{"kind", "TypeError"}, {"message", "GetAppInfo takes 0 arguments, got 1"}}));
  json ni = app.call(kStartCryptoCheckout, "['premium-month', 'usdt']");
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

TEST_F(ShellWindow, AnAddressThatCannotBeOpenedSaysSo) {
  // An opener that finds no browser.
  fs::path opener = dir_ / "no-browser.sh";
  std::ofstream(opener) << "#!/bin/sh\nexit 3\n";
  fs::permissions(opener, fs::perms::owner_all);
  Instance app(dir_, {}, true, {"ZELMAR_SHELL_TEST_OPENER=" + opener.string()});
  app.waitReady();
  app.eval("window.open('https://zelmar.example/help', '_blank', 'noopener'); return null;");
  ASSERT_TRUE(waitFor([&] { return app.eval("return document.querySelector('.toastText')?.textContent ?? null;") ==
                                   json("The browser could not be opened"); }))
      << app.stderrText();
  EXPECT_NE(app.stderrText().find("open URL failed: the browser could not be opened"), std::string::npos);
  app.screenshot("open-failed");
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
  EXPECT_NE(app.stderrText().find("app exit: reason=signal_terminate site= connection=idle\n"), std::string::npos)
      << app.stderrText();
}

TEST_F(ShellWindow, QuitWithNothingConnectedQuitsThroughTheTrayFlow) {
  Instance app(dir_, {});
  app.waitReady();
  app.hook({{"op", "quit"}});
  EXPECT_EQ(app.wait(), 0);
  std::string err = app.stderrText();
  EXPECT_NE(err.find("app exit: reason=tray_quit site=tray connection=idle\n"), std::string::npos) << err;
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
  EXPECT_NE(line.find(" connection=idle"), std::string::npos) << line;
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
  // The page's storage lives in the client's own checked data folder.
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "webview" / "data"));
}

TEST_F(ShellWindow, ARefusedDataFolderKeepsNothingOnDisk) {
  // A relative data folder would move with the working directory.
  Instance app(dir_, {}, true, {"TAVRO_DATA_DIR=relative-data"});
  EXPECT_NE(app.wait(), 0) << "the client does not start without its data folder";
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative-data"));
}

}  // namespace
