// wg-quick text of any shape: the parser answers with a description or an
// error, and a parsed description validates, prints and encodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/wireguard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = tavro::config::ParseWGQuick(text);
  if (!cfg) return 0;
  (void)cfg->Validate();
  (void)cfg->FullTunnel();
  (void)cfg->String();
  std::string encoded = tavro::json::Dump(cfg->ToJson());
  (void)nlohmann::json::parse(encoded);
  return 0;
}
