// Desktop settings: "desktop-settings.json" and the side effects of a save.
#include "desktop/app.h"

namespace tavro::desktop {

base::Result<DesktopSettingsOutput> App::loadDesktopSettings() const { return DesktopSettingsOutput{}; }
base::Result<DesktopSettingsOutput> App::GetDesktopSettings(const base::Context&) { return loadDesktopSettings(); }
base::Result<DesktopSettingsOutput> App::SaveDesktopSettings(const base::Context&, DesktopSettingsOutput in) {
  return in;
}

}  // namespace tavro::desktop
