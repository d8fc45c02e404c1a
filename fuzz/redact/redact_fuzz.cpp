// Journal-line redaction on arbitrary bytes: it must never crash, and every
// line it accepts must be accepted again when the journal reads it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto out = tavro::logging::RedactJSONLine(in);
    if (out) {
      auto again = tavro::logging::RedactJSONLine(*out);
      if (!again) __builtin_trap();
    }
    (void)tavro::logging::Redact(in);
  } catch (...) {
    __builtin_trap();  // nothing in here may throw
  }
  return 0;
}
