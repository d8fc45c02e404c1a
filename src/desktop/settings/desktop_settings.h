// DesktopSettings: the user's settings file ("desktop-settings.json") with
// its defaults and normalisation, and the save that the rest of the client
// follows; the DNS choice's resolvers.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/records.h"

namespace tavro::desktop {

inline constexpr const char* kDesktopSettingsFile = "desktop-settings.json";

// The settings of a client that has no settings file yet.
DesktopSettingsOutput defaultDesktopSettings();
// Derived values for choices the user did not make, and the text defaults.
DesktopSettingsOutput normalizeDesktopSettings(DesktopSettingsOutput s);
// The two resolvers for a DNS option.
std::array<std::string, 2> dnsServersForOption(std::string_view option);

struct DesktopSettingsOptions {
  // The settings file; its folder is made (0700) on the first save.
  std::string path;
  // The launch-at-login entry follows the setting; a failure refuses the
  // save before anything changed. Absent: nothing to follow.
  std::function<base::Error(bool enabled)> syncLaunchAtLogin;
  // Hands a changed kill-switch or LAN choice to the daemon before the file
  // is written; a failure refuses the save and keeps the old file.
  std::function<base::Error(const base::Context&, const DesktopSettingsOutput& previous,
                            const DesktopSettingsOutput& next)>
      applyTunnelPolicy;
  // After the file is written: the rest of the client follows the change.
  std::function<void(const base::Context&, const DesktopSettingsOutput& previous, const DesktopSettingsOutput& next)>
      saved;
  // After the page read the settings (not after Load): the kill switch is
  // re-asserted on the way. Its failure never hides the settings.
  std::function<void(const base::Context&)> pageRead;
};

class DesktopSettings {
 public:
  explicit DesktopSettings(DesktopSettingsOptions options);
  DesktopSettings(const DesktopSettings&) = delete;
  DesktopSettings& operator=(const DesktopSettings&) = delete;

  // The saved settings, normalised; the defaults while there is no file. A
  // file that cannot be read or decoded is an error ("desktop settings: ..."
  // for a bad one) and stays as it is.
  base::Result<DesktopSettingsOutput> Load() const;
  // The page's read: Load, then the pageRead hook when the read succeeded.
  base::Result<DesktopSettingsOutput> Read(const base::Context& ctx) const;
  // Normalises and saves the settings after the launch-at-login entry and
  // the daemon took them; answers what was saved. Errors are raw (callers
  // wrapError).
  base::Result<DesktopSettingsOutput> Save(const base::Context& ctx, DesktopSettingsOutput in);

  const std::string& path() const { return o_.path; }

 private:
  base::Error write(const DesktopSettingsOutput& settings);

  DesktopSettingsOptions o_;
  // Guards the file's reads and writes; a leaf, never held across a hook.
  mutable std::mutex fileMu_;
};

}  // namespace tavro::desktop
