// Feeds arbitrary bytes to the decoders of the connection state files
// ("active-connection.json", "orphan-candidate.json" and
// "pending-disconnects.json"); what decodes must encode into a text that
// decodes again. Nothing may crash, trip a sanitizer or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/stores/active_connection_records.h"
#include "desktop/stores/disconnect_records.h"

namespace {

using namespace tavro;

template <class T>
void roundTrip(const json::Value& v) {
  T out{};
  if (json::DecodeValue(v, out)) return;
  auto again = json::DecodeText<T>(json::DumpIndented(json::EncodeValue(out), 2));
  if (!again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (!v) return 0;
  roundTrip<desktop::ActiveConnection>(*v);
  roundTrip<desktop::OrphanCandidate>(*v);
  roundTrip<std::vector<desktop::PendingDisconnect>>(*v);
  return 0;
}
