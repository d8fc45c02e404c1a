// The crash-log reader on arbitrary bytes (a crash log is whatever a dying
// process left behind): it must never crash or throw, every headline and
// frame text it returns is valid UTF-8, and the event it builds encodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reporting/crash_event.h"
#include "reporting/crash_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto parsed = tavro::reporting::ParseCrashLog(in);
    if (parsed.headline.empty()) __builtin_trap();
    if (tavro::reporting::ValidUTF8(parsed.headline) != parsed.headline) __builtin_trap();
    for (const auto& f : parsed.frames) {
      if (tavro::reporting::ValidUTF8(f.function) != f.function) __builtin_trap();
    }
    auto event = tavro::reporting::runtimeFatalEvent(in, tavro::base::Time::FromUnix(0));
    (void)event.body.dump();
  } catch (...) {
    __builtin_trap();  // nothing in here may throw
  }
  return 0;
}
