// Command-line flags, deep links, second launches and the outside opener.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "launch_args.h"
#include "url_opener.h"
#include "window_registry.h"

namespace tavro::shell {
namespace {

TEST(LaunchArgs, FlagsAreWholeArguments) {
  EXPECT_TRUE(HasArg({"x", "--autostart"}, kAutostartFlag));
  // A value after "=", a longer word and a leading space each defeat the match: flags, unlike deep
  // links, are not trimmed.
  EXPECT_FALSE(HasArg({"--autostart=1", "--autostarted", " --autostart"}, kAutostartFlag));
  EXPECT_TRUE(HasArg({"zelmar://a", "--acceptance-control-stdin"}, kAcceptanceControlFlag));
}

TEST(LaunchArgs, DeepLinksAreTrimmedWithTheirCaseKept) {
  // Only the scheme is compared without regard to case, and the link is returned as typed, since
  // its path and query may depend on case. A scheme without "//" counts as no link and gives an
  // empty string.
  EXPECT_EQ(DeepLinkArg("  ZELMAR://Checkout/Return?result=Success \t"), "ZELMAR://Checkout/Return?result=Success");
  EXPECT_EQ(DeepLinkArg("zelmar://"), "zelmar://");
  EXPECT_EQ(DeepLinkArg("zelmar:/x"), "");
  EXPECT_EQ(DeepLinkArg("https://zelmar.example"), "");
  EXPECT_EQ(DeepLinkArg("--autostart"), "");
}

// Stands in for the backend: keeps the links in the order they arrive, refuses those containing
// "bad" and answers the rest with the kind that decides whether an event follows.
class Receiver : public BridgeBackend {
 public:
  std::vector<std::string> links;
  base::Result<json::Value> Call(const base::Context& ctx, std::string_view method, const json::Value& args) override {
    EXPECT_EQ(method, "HandleDeepLink");
    EXPECT_TRUE(ctx.Remaining().has_value());  // each link has its deadline
    std::string link = args.at(0);
    links.push_back(link);
    if (link.find("bad") != std::string::npos) {
      return base::Fail(RecordError({{"kind", "validation"}, {"message", "unsupported deep link"}}));
    }
    // Of the two kinds, checkout_return is the one the cases below expect to be followed by the
    // checkout:return event.
    return json::Value{{"kind", link.find("checkout") != std::string::npos ? "checkout_return" : "open_home"}};
  }
};

TEST(LaunchArgs, SecondInstanceLaunches) {
  base::FakeClock clock;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool shown;
    std::vector<std::string> emitted;
    size_t handled;
  };
  const Case cases[] = {
      {"plain relaunch", {}, true, {}, 0},
      {"autostart stays hidden", {"--autostart"}, false, {}, 0},
      {"checkout return shows then emits", {" zelmar://checkout/return?result=success "}, true, {"checkout:return"}, 1},
      {"refused link still shows", {"zelmar://bad"}, true, {}, 1},
      {"refused link does not stop the rest", {"zelmar://bad", "x", "Zelmar://checkout/return"}, true,
       {"checkout:return"}, 2},
      {"hidden checkout return still emits", {"--autostart", "zelmar://checkout/return"}, false, {"checkout:return"}, 1},
  };
  for (const auto& c : cases) {
    Receiver r;
    // Both callbacks append to one list, so the comparison also proves that the window is shown
    // before an event goes out.
    std::vector<std::string> order;
    testing::internal::CaptureStderr();
    handleSecondInstanceLaunch(
        r, c.args, true, [&] { order.push_back("show"); }, [&](std::string_view e) { order.emplace_back(e); },
        clock);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> expect;
    if (c.shown) expect.push_back("show");
    expect.insert(expect.end(), c.emitted.begin(), c.emitted.end());
    EXPECT_EQ(order, expect) << c.name;
    EXPECT_EQ(r.links.size(), c.handled) << c.name;
    // The rejection must be logged exactly when the arguments hold a bad link, so a stray message
    // in a good case fails too.
    EXPECT_EQ(err.find("desktop deep link rejected") != std::string::npos,
              std::any_of(c.args.begin(), c.args.end(), [](auto& a) { return a.find("bad") != std::string::npos; }))
        << c.name;
  }
  Receiver off;
  // With the flag false even a valid link is left alone: the result is false and the backend isn't
  // asked.
  EXPECT_FALSE(handleDeepLinkArgs(off, {"zelmar://checkout/return"}, false, clock));
  EXPECT_TRUE(off.links.empty());
}

TEST(WindowRegistry, ShowingRunsTheShownHookAfterTheWindow) {
  std::vector<std::string> order;
  showMainWindow();  // nothing registered yet: nothing happens
  emitMainWindowEvent("ignored");
  setMainWindow(MainWindowHandle{[&] { order.push_back("show"); }},
                [&](std::string_view name) { order.emplace_back(name); });
  setWindowShownHook([&] { order.push_back("hook"); });
  showMainWindow();
  emitMainWindowEvent("tray:upgrade");
  EXPECT_EQ(order, (std::vector<std::string>{"show", "hook", "tray:upgrade"}));
  // The registry outlives the test and its callbacks hold references to the local list, so both
  // must be cleared before that list goes away.
  setMainWindow({}, {});
  setWindowShownHook({});
}

// The scheme must be lower case and come first once blanks are trimmed. A URL that passes this can
// still be malformed: no host, user details before the host, or a blank or line break inside,
// which might otherwise read as a further argument.
TEST(UrlOpener, OnlyHttpsWithAHost) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://zelmar.example/help?x=1", nullptr},
      {"  https://zelmar.example/  ", nullptr},
      {"", "missing URL"},
      {"   ", "missing URL"},
      {"http://zelmar.example/", "refusing to open a non-HTTPS URL"},
      {"javascript:alert(1)", "refusing to open a non-HTTPS URL"},
      {"-https://x", "refusing to open a non-HTTPS URL"},
      {"HTTPS://zelmar.example/", "refusing to open a non-HTTPS URL"},
      {"https://", "refusing to open a malformed URL"},
      {"https://user:pw@zelmar.example/", "refusing to open a malformed URL"},
      {"https://zelmar.example/a b", "refusing to open a malformed URL"},
      {"https://zelmar.example/\n--x", "refusing to open a malformed URL"},
  };
  for (const auto& c : cases) {
    auto r = CheckOpenableURL(c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Text(), c.error) << c.url;
    }
  }
  EXPECT_EQ(OpenExternalURL({"xdg-open"}, "https://zelmar.example/").Text(), "opener is not an absolute path");
  // The empty opener would fail as well, but the URL is judged first, so its error is the one
  // returned.
  EXPECT_EQ(OpenExternalURL({}, "http://zelmar.example/").Text(), "refusing to open a non-HTTPS URL");
}

TEST(DesktopEntry, StartsTheClientForLinksOfTheScheme) {
  std::ifstream in(std::string(std::getenv("TAVRO_SOURCE_DIR")) + "/app/desktop/zelmar-vpn.desktop");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  // The newlines on both sides pin the whole line, so a longer value or a key that merely ends in
  // the same text doesn't match.
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/zelmar;\n"), std::string::npos) << text;
  // The link is handed over as the one argument of the launch.
  EXPECT_NE(text.find("\nExec=zelmar-vpn %u\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro::shell
