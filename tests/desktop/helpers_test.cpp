// The guarded opener's address check and the text-list helpers.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "desktop/app.h"
#include "desktop/helpers.h"
#include "version/version.h"
#include "desktop/settings/desktop_settings.h"

namespace tavro::desktop {
namespace {

TEST(CheckExternalURL, OnlyHTTPSAndTheNeutralCheckAddress) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "missing URL"},
      {"https://zelmar.example/account", ""},
      {"HTTPS://ZELMAR.EXAMPLE/", ""},
      {"http://www.msftconnecttest.com/connecttest.txt", ""},
      {"http://www.msftconnecttest.com/connecttest.txt?x=1", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/connecttest.txt?", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/connecttest.txt#f", "refusing to open a non-HTTPS URL"},
      {"http://user@www.msftconnecttest.com/connecttest.txt", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com:8080/connecttest.txt", "refusing to open a non-HTTPS URL"},
      {"HTTP://www.msftconnecttest.com/connecttest.txt", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/other.txt", "refusing to open a non-HTTPS URL"},
      {"http://evil.example/connecttest.txt", "refusing to open a non-HTTPS URL"},
      {"file:///etc/passwd", "refusing to open a non-HTTPS URL"},
      {"--help", "refusing to open a non-HTTPS URL"},
  };
  for (const auto& c : cases) {
    const base::Error e = checkExternalURL(c.url);
    EXPECT_EQ(e ? e.Text() : "", c.error) << c.url;
  }
}

TEST(TextHelpers, FirstNonEmptyAndCompactStrings) {
  EXPECT_EQ(firstNonEmpty({"  ", "\t padded \n", "later"}), "padded");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_TRUE(compactStrings({" ", "", "\t"}).empty());
  EXPECT_EQ(compactStrings({" b ", "", "a"}), (std::vector<std::string>{"b", "a"}));
}

TEST(DNSServers, ByOption) {
  using P = std::array<std::string, 2>;
  EXPECT_EQ(dnsServersForOption("GOOGLE "), (P{"8.8.8.8", "8.8.4.4"}));
  EXPECT_EQ(dnsServersForOption("cloudflare"), (P{"1.1.1.1", "1.0.0.1"}));
  EXPECT_EQ(dnsServersForOption("default"), (P{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(dnsServersForOption("quad9"), (P{"8.8.8.8", "1.1.1.1"}));
}

TEST(SettingsNormalisation, Table) {
  struct Case {
    std::string name;
    DesktopSettingsOutput in;
    bool lan, keep;
  } cases[] = {
      {"kill switch on, LAN not chosen", {.AllowLANEnabled = true, .KillSwitchEnabled = true}, false, true},
      {"kill switch off, LAN not chosen", {.AllowLANEnabled = false}, true, true},
      {"LAN chosen stays", {.AllowLANEnabled = true, .AllowLANExplicit = true, .KillSwitchEnabled = true}, true, true},
      {"keep-connected chosen off stays", {.KeepConnectedEnabled = false, .KeepConnectedExplicit = true}, true, false},
      {"keep-connected not chosen is on", {.KeepConnectedEnabled = false}, true, true},
  };
  for (const auto& c : cases) {
    const DesktopSettingsOutput out = normalizeDesktopSettings(c.in);
    EXPECT_EQ(out.AllowLANEnabled, c.lan) << c.name;
    EXPECT_EQ(out.KeepConnectedEnabled, c.keep) << c.name;
    EXPECT_EQ(out.DNSOption, "default");
    EXPECT_EQ(out.PreferredProtocol, "auto");
    EXPECT_EQ(out.Language, "en");
  }
  const DesktopSettingsOutput kept = normalizeDesktopSettings({.DNSOption = " x", .Language = "tr"});
  EXPECT_EQ(kept.DNSOption, " x");
  EXPECT_EQ(kept.Language, "tr");
}

}  // namespace
}  // namespace tavro::desktop

namespace tavro::desktop {
namespace {

// The daemon socket a build talks to, by channel and TAVRO_DAEMON_SOCKET.
TEST(DaemonTransport, EnvironmentSocketOnlyOnDevAndTestChannels) {
  auto& values = version::detail::Values();
  const auto saved = values;
  ::setenv("TAVRO_DAEMON_SOCKET", " /tmp/dev-daemon.sock ", 1);
  struct Case {
    std::string channel, pipe;
  } cases[] = {{"dev", "/tmp/dev-daemon.sock"}, {"test", "/tmp/dev-daemon.sock"}, {"release", ""}};
  for (const auto& c : cases) {
    values.channel = c.channel;
    auto t = std::dynamic_pointer_cast<ipc::NamedPipeTransport>(DaemonTransport());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->PipeName(), c.pipe) << c.channel;
  }
  ::unsetenv("TAVRO_DAEMON_SOCKET");
  values.channel = "dev";
  auto t = std::dynamic_pointer_cast<ipc::NamedPipeTransport>(DaemonTransport());
  EXPECT_EQ(t->PipeName(), "");
  values = saved;
}

}  // namespace
}  // namespace tavro::desktop
