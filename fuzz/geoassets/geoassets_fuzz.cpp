// The routing data files come from disk and from downloads: arbitrary bytes
// must only ever be judged valid or invalid, for either file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "geoassets/geoassets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)tavro::geoassets::ValidateAsset("geoip.dat", bytes);
    (void)tavro::geoassets::ValidateAsset("geosite.dat", bytes);
  } catch (...) {
    __builtin_trap();  // nothing in here may throw
  }
  return 0;
}
