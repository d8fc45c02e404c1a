// The settings file on disk: defaults, saves, a damaged file, and the order
// of the save's hooks.
#include "desktop/settings/desktop_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Exercises DesktopSettings on a real file in a temporary folder. SettingsRig turns the save's
// hooks into recorders, so a case sees which ran, in what order, and whether the file existed when
// the policy was applied. A save asks the launch-at-login hook first and the tunnel policy second,
// and an error from either ends it with the file unchanged; saved is told last, with the settings
// before and after. Load and Read both refuse a damaged file and leave it in place, but only Read
// calls the pageRead hook, and only after a good read.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A failed read gives a marker text instead of an error, so a comparison with the expected text
// fails and shows it.
std::string readText(const std::string& path) {
  auto r = base::ReadFile(path, 1u << 20);
  return r ? *r : std::string("<missing>");
}

// The component over a settings file in a folder not made yet, with hooks
// that note their calls and fail when told to.
struct SettingsRig {
  test::TempDir dir;
  std::string path = dir.File("zelmar/desktop-settings.json");
  std::vector<std::string> calls;
  // An empty Error means success, so both hooks agree until a case assigns one of these.
  base::Error launchFails, policyFails;
  DesktopSettingsOutput savedPrevious, savedNext;
  // Declared last, because its initialiser reads path and its hooks reach the members above
  // through this. A copied rig would still record into the first one.
  DesktopSettings settings{DesktopSettingsOptions{
      .path = path,
      .syncLaunchAtLogin =
          [this](bool on) {
            calls.push_back(std::string("launch:") + (on ? "on" : "off"));
            return launchFails;
          },
      .applyTunnelPolicy =
          [this](const base::Context&, const DesktopSettingsOutput&, const DesktopSettingsOutput& next) {
            // The note holds the state of the disk at the time of the call: no-file on a first
            // save shows that the policy is applied before anything is written.
            calls.push_back(std::string("policy:") + (base::FileExists(path) ? "old-file" : "no-file") +
                            (next.KillSwitchEnabled ? ":kill" : ""));
            return policyFails;
          },
      .saved =
          [this](const base::Context&, const DesktopSettingsOutput& previous, const DesktopSettingsOutput& next) {
            calls.push_back("saved");
            savedPrevious = previous;
            savedNext = next;
          },
  }};

  void write(const std::string& text) {
    // Both calls return an error value, so false means success. A failed assertion leaves only
    // this helper, and the case carries on.
    ASSERT_FALSE(base::MakeDirs(base::DirName(path), 0700));
    ASSERT_FALSE(base::WriteFileInPlace(path, text));
  }
};

TEST(DesktopSettingsFile, MissingFileReadsAsTheDefaults) {
  SettingsRig r;
  auto s = r.settings.Load();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, defaultDesktopSettings());
  EXPECT_TRUE(s->AllowLANEnabled);
  EXPECT_TRUE(s->KeepConnectedEnabled);
  EXPECT_TRUE(s->AutoReconnectEnabled);
  EXPECT_TRUE(s->NotificationsEnabled);
  EXPECT_FALSE(s->KillSwitchEnabled);
  EXPECT_EQ(s->DNSOption, "default");
  EXPECT_EQ(s->PreferredProtocol, "auto");
  EXPECT_EQ(s->Language, "en");
  EXPECT_FALSE(base::FileExists(r.path));
}

TEST(DesktopSettingsFile, SaveWritesTheNormalisedSettingsPrivately) {
  SettingsRig r;
  base::Context ctx;
  // A fresh record is not the same as defaultDesktopSettings(): it holds no choices, so the save
  // has to fill in the rest, such as the DNS option and keep-connected.
  DesktopSettingsOutput in;
  in.KillSwitchEnabled = true;
  in.Language = "fa";
  auto saved = r.settings.Save(ctx, in);
  ASSERT_TRUE(saved) << saved.error().Text();
  // Choices not made are derived: the LAN follows the kill switch.
  EXPECT_FALSE(saved->AllowLANEnabled);
  EXPECT_TRUE(saved->KeepConnectedEnabled);
  EXPECT_EQ(saved->DNSOption, "default");
  EXPECT_EQ(saved->Language, "fa");

  EXPECT_EQ(modeOf(r.path), 0600u);
  EXPECT_EQ(modeOf(base::DirName(r.path)), 0700u);
  // Two-space indented JSON of the record's own keys.
  const std::string text = readText(r.path);
  EXPECT_EQ(text, json::DumpIndented(json::EncodeValue(*saved), 2));
  EXPECT_NE(text.find("\n  \"killSwitchEnabled\": true"), std::string::npos) << text;

  auto back = r.settings.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *saved);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"launch:off", "policy:no-file:kill", "saved"}));
  // With no file the previous settings are the defaults, whereas a damaged file gives an empty
  // record.
  EXPECT_EQ(r.savedPrevious, defaultDesktopSettings());
  EXPECT_EQ(r.savedNext, *saved);
}

TEST(DesktopSettingsFile, DamagedFileIsAnErrorAndStaysUntilASave) {
  // In order: broken JSON, an array instead of an object, a text where a boolean belongs, and two
  // byte order marks, of which only one may be skipped.
  const char* kBad[] = {"{not json", "[1, 2]", "{\"killSwitchEnabled\": \"yes\"}", "\xEF\xBB\xBF\xEF\xBB\xBF{}"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    SettingsRig r;
    base::Context ctx;
    r.write(bad);
    auto s = r.settings.Load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("desktop settings: ", 0), 0u) << s.error().Text();
    // The failed load must not repair or remove the file, so the user's text is still there byte
    // for byte.
    EXPECT_EQ(readText(r.path), bad);

    // A save over a damaged file compares with no choices made at all.
    DesktopSettingsOutput in = defaultDesktopSettings();
    auto saved = r.settings.Save(ctx, in);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(r.savedPrevious, DesktopSettingsOutput{});
    auto back = r.settings.Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *saved);
  }
}

TEST(DesktopSettingsFile, ByteOrderMarkIsSkipped) {
  SettingsRig r;
  r.write("\xEF\xBB\xBF{\"killSwitchEnabled\": true, \"dnsOption\": \"google\"}");
  auto s = r.settings.Load();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->KillSwitchEnabled);
  // The file does not mention the LAN. Loading derives it from the kill switch, as a save does, so
  // it is off here although the defaults have it on.
  EXPECT_FALSE(s->AllowLANEnabled);
  EXPECT_EQ(s->DNSOption, "google");
}

TEST(DesktopSettingsFile, RefusedHookKeepsTheOldFile) {
  struct Case {
    const char* name;
    bool launchFails, policyFails;
    std::vector<std::string> calls;
  } kCases[] = {
      {"launch_at_login", true, false, {"launch:on"}},
      {"tunnel_policy", false, true, {"launch:on", "policy:old-file"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsRig r;
    base::Context ctx;
    r.write("{\"language\": \"tr\"}");
    // The old file holds a single key, so even a rewrite with the same meaning but all keys filled
    // in would show as a difference.
    const std::string before = readText(r.path);
    if (c.launchFails) r.launchFails = base::Error::New("autostart entry: read-only");
    if (c.policyFails) r.policyFails = base::Error::New("daemon: refused");
    DesktopSettingsOutput in = defaultDesktopSettings();
    in.LaunchAtLoginEnabled = true;
    auto saved = r.settings.Save(ctx, in);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), c.launchFails ? "autostart entry: read-only" : "daemon: refused");
    EXPECT_EQ(readText(r.path), before);
    EXPECT_EQ(r.calls, c.calls);
  }
}

TEST(DesktopSettingsFile, WithoutHooksASaveIsTheFileAlone) {
  test::TempDir dir;
  DesktopSettings settings(DesktopSettingsOptions{.path = dir.File("desktop-settings.json")});
  base::Context ctx;
  DesktopSettingsOutput in;
  // The explicit mark keeps the LAN on beside the kill switch; without it the same save would turn
  // the LAN off.
  in.AllowLANExplicit = true;
  in.AllowLANEnabled = true;
  in.KillSwitchEnabled = true;
  auto saved = settings.Save(ctx, in);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->AllowLANEnabled);
  auto back = settings.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *saved);
}

TEST(DesktopSettings, ThePagesReadFollowsOnlyAGoodRead) {
  test::TempDir dir;
  const std::string path = dir.File("desktop-settings.json");
  int reads = 0;
  DesktopSettings settings(DesktopSettingsOptions{.path = path, .pageRead = [&](const base::Context&) { ++reads; }});
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(reads, 0);  // the other concerns' loads do not re-assert
  ASSERT_TRUE(settings.Read(base::Context()));
  EXPECT_EQ(reads, 1);
  ASSERT_FALSE(base::WriteFileAtomic(path, "{damaged"));
  // A damaged file makes Read fail before the hook, so the count stays at 1.
  EXPECT_FALSE(settings.Read(base::Context()));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(readText(path), "{damaged");
}

}  // namespace
}  // namespace tavro::desktop
