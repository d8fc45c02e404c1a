// The number-keeping reader on arbitrary bytes: it must never crash or throw,
// and whatever it reads must read back to the same text once written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_raw.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (!tavro::base::ValidUTF8(in)) return 0;  // the callers hand over valid UTF-8 only
    for (const int depth : {2, 17, 1000}) {
      const tavro::json::RawParseResult r = tavro::json::ParseRaw(in, {.maxDepth = depth, .skipByteOrderMark = true});
      if (r.status != tavro::json::RawStatus::kOk) continue;
      for (const auto escape : {tavro::json::RawEscape::kHTML, tavro::json::RawEscape::kPlain}) {
        const std::string once = tavro::json::DumpRaw(r.value, escape);
        const tavro::json::RawParseResult again = tavro::json::ParseRaw(once, {.maxDepth = depth});
        if (again.status != tavro::json::RawStatus::kOk) __builtin_trap();
        if (tavro::json::DumpRaw(again.value, escape) != once) __builtin_trap();
      }
    }
  } catch (...) {
    __builtin_trap();  // nothing in here may throw
  }
  return 0;
}
