// The two readers of files the tray and launch at login look into: the
// autostart entry (the user's, possibly edited by hand or by the desktop)
// and ICO containers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/autostart.h"
#include "app/desktop/tray/tray_icons.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavro::desktop::DesktopEntryValue(text, "Exec");
  (void)tavro::desktop::AutostartDisabledBySystem(text);
  for (int px : {1, 16, 300}) {
    auto img = tavro::tray::PickIconImage(text, px);
    if (img && img->size() > size) __builtin_trap();
  }
  return 0;
}
