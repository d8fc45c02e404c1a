// Desktop settings: defaults, normalisation and the DNS choice.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "desktop/records.h"

namespace tavro::desktop {

inline constexpr const char* kDesktopSettingsFile = "desktop-settings.json";

// The settings of a client that has no settings file yet.
DesktopSettingsOutput defaultDesktopSettings();
// Derived values for choices the user did not make, and the text defaults.
DesktopSettingsOutput normalizeDesktopSettings(DesktopSettingsOutput s);
// The two resolvers for a DNS option.
std::array<std::string, 2> dnsServersForOption(std::string_view option);

}  // namespace tavro::desktop
