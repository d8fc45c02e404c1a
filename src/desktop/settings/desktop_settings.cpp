// The settings file: read with its defaults, saved atomically; the
// normalisation and the DNS choice.
#include "desktop/settings/desktop_settings.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavro::desktop {

// Keeps the settings file: loads it with defaults, normalises records and saves them between the
// caller's hooks. Load and write each take fileMu_ for themselves; the mutex is not recursive, so
// Read and Save hold no lock when they call them or a hook, and a hook may itself call Load. A
// hook that loads before the write still sees the old settings.
DesktopSettingsOutput defaultDesktopSettings() {
  DesktopSettingsOutput s;
  s.AllowLANEnabled = true;
  s.KeepConnectedEnabled = true;
  s.AutoReconnectEnabled = true;
  s.NotificationsEnabled = true;
  s.DNSOption = "default";
  s.PreferredProtocol = "auto";
  s.Language = "en";
  return s;
}

DesktopSettingsOutput normalizeDesktopSettings(DesktopSettingsOutput s) {
  if (!s.AllowLANExplicit) s.AllowLANEnabled = !s.KillSwitchEnabled;
  // Without an explicit choice even an incoming false becomes true; only KeepConnectedExplicit
  // lets a false stand.
  if (!s.KeepConnectedExplicit) s.KeepConnectedEnabled = true;
  if (s.DNSOption.empty()) s.DNSOption = "default";
  if (s.PreferredProtocol.empty()) s.PreferredProtocol = "auto";
  if (s.Language.empty()) s.Language = "en";
  return s;
}

std::array<std::string, 2> dnsServersForOption(std::string_view option) {
  const std::string o = base::ToLower(base::TrimSpace(option));
  if (o == "google") return {"8.8.8.8", "8.8.4.4"};
  if (o == "cloudflare") return {"1.1.1.1", "1.0.0.1"};
  // Also the answer for "default", empty and unknown text: the first resolver of each pair above.
  return {"8.8.8.8", "1.1.1.1"};
}

DesktopSettings::DesktopSettings(DesktopSettingsOptions options) : o_(std::move(options)) {}

base::Result<DesktopSettingsOutput> DesktopSettings::Load() const {
  base::Result<std::string> data;
  {
    // Covers the read alone; decoding works on the text already held in data.
    std::lock_guard lock(fileMu_);
    data = base::ReadFileSkippingBOM(o_.path, 1u << 20);
  }
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return defaultDesktopSettings();
    return base::Fail(data.error());
  }
  auto decoded = json::DecodeText<DesktopSettingsOutput>(*data);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "desktop settings: "));
  return normalizeDesktopSettings(*decoded);
}

base::Result<DesktopSettingsOutput> DesktopSettings::Read(const base::Context& ctx) const {
  auto s = Load();
  // Skipped when the load failed or no hook is set.
  if (s && o_.pageRead) o_.pageRead(ctx);
  return s;
}

base::Result<DesktopSettingsOutput> DesktopSettings::Save(const base::Context& ctx, DesktopSettingsOutput in) {
  // A file that cannot be read counts as no choice made, not as the defaults.
  const DesktopSettingsOutput previous = Load().value_or(DesktopSettingsOutput{});
  const DesktopSettingsOutput next = normalizeDesktopSettings(std::move(in));

  // An empty std::function throws when called, hence the test before each hook.
  if (o_.syncLaunchAtLogin) {
    if (base::Error e = o_.syncLaunchAtLogin(next.LaunchAtLoginEnabled)) return base::Fail(e);
  }
  if (o_.applyTunnelPolicy) {
    if (base::Error e = o_.applyTunnelPolicy(ctx, previous, next)) return base::Fail(e);
  }
  if (base::Error e = write(next)) return base::Fail(e);
  if (o_.saved) o_.saved(ctx, previous, next);
  // The normalised record, so the caller also gets derived values it did not send.
  return next;
}

base::Error DesktopSettings::write(const DesktopSettingsOutput& settings) {
  std::lock_guard lock(fileMu_);
  if (base::Error e = base::MakeDirs(base::DirName(o_.path), 0700)) return e;
  std::string text;
  try {
    // Encoded in full before the file is touched, so an exception leaves the old settings in
    // place.
    text = json::DumpIndented(json::EncodeValue(settings), 2);
  } catch (const std::exception& ex) {
    return base::Error::New(std::string("desktop settings: ") + ex.what());
  }
  // A crash in the middle of a save leaves the old file or the new one.
  return base::WriteFileAtomic(o_.path, text);
}

}  // namespace tavro::desktop
