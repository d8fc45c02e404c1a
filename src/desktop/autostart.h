// Launch at login: an XDG autostart entry in the user's autostart folder that
// the desktop session runs at login with "--autostart". Written, refreshed
// and removed here; an entry the desktop switched off is left alone, and
// inside a snap or flatpak sandbox nothing is touched.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/sandbox.h"

namespace tavro::desktop {

inline constexpr const char* kAutostartFileName = "zelmar-vpn.desktop";
inline constexpr const char* kInstalledExecutable = "/usr/bin/zelmar-vpn";

struct AutostartOptions {
  // The environment (XDG_CONFIG_HOME, HOME, TMPDIR, APPDIR, APPIMAGE).
  std::function<std::string(const std::string& name)> getenv;
  // The running executable's path ("/proc/self/exe" resolved).
  std::function<base::Result<std::string>()> executable;
  // The sandbox the client runs in.
  std::function<sandbox::SandboxKind()> sandboxKind;
  // The packaged install's path.
  std::string installedPath = kInstalledExecutable;

  static AutostartOptions Real();
};

class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(AutostartOptions opts = AutostartOptions::Real());

  // Carries out a change of the setting.
  base::Error Sync(bool enabled) const;
  // Keeps an existing, enabled entry's command current; never creates one.
  base::Error Refresh(bool enabled) const;

  // <config home>/autostart/zelmar-vpn.desktop.
  std::string EntryPath() const;
  // The executable the entry starts (the AppImage, the packaged install or
  // the running executable).
  base::Result<std::string> Executable() const;
  // The eight lines of the entry for an executable path.
  static base::Result<std::string> DesktopEntry(const std::string& executable);
  base::Error WriteEntry(const std::string& path) const;

 private:
  bool sandboxed() const;
  AutostartOptions opts_;
};

// The user's configuration folder: XDG_CONFIG_HOME when absolute, else
// ".config" under the home folder, else "zelmar-config" under TMPDIR or /tmp.
std::string LinuxConfigHome(const std::function<std::string(const std::string&)>& getenv);
// The Exec command for a path, quoted as the Desktop Entry Specification asks.
std::string DesktopExecArg(std::string_view path);
// The value of a key in an entry's text (first match, groups not told apart).
std::string DesktopEntryValue(std::string_view text, std::string_view key);
// Whether the desktop switched the entry off.
bool AutostartDisabledBySystem(std::string_view text);

}  // namespace tavro::desktop
