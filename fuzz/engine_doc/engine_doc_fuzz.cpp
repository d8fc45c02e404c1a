// A node record as the service might send it, through the mapping to the
// engine document (or the WireGuard description). The first byte picks the
// builder's settings; the rest is the record's JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apirecords/records_servers.h"
#include "base/json.h"
#include "config/wireguard.h"
#include "config/xray_builder.h"
#include "routing/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t knobs = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto node = tavro::json::DecodeText<tavro::apirecords::ServerInfo>(text);
  if (!node) return 0;

  if (node->IsWireGuard()) {
    auto wg = tavro::config::WireGuardFromServerInfo(*node);
    if (wg) (void)nlohmann::json::parse(tavro::json::Dump(wg->ToJson()));
    return 0;
  }
  auto conn = tavro::config::FromServerInfo(*node);
  if (!conn) return 0;

  tavro::config::XrayBuilder b;
  if (knobs & 1) b.AllowLAN = (knobs & 2) != 0;
  b.KillSwitch = (knobs & 4) != 0;
  if (knobs & 8) b.LocalNetworkPrefixes = {"192.0.2.0/24", node->Config.ShortID};
  if (knobs & 16) b.LocalDNSSearchDomains = {node->Config.SNI, ""};
  b.ControlPlaneHosts = {"api.example.com", node->Host};
  tavro::routing::ConfigBuilder rb;
  using tavro::routing::Mode;
  rb.Mode = (knobs & 32) ? Mode::kRules : ((knobs & 64) ? Mode::kDirect : Mode::kGlobal);
  rb.SelectedTemplateID = node->Name;
  rb.Templates = tavro::routing::MergeTemplates({});
  rb.ControlPlaneHosts = b.ControlPlaneHosts;
  std::optional<tavro::routing::Section> section;
  if (!(knobs & 128)) section = rb.Build();

  auto doc = b.Build(*conn, section);
  if (!doc) return 0;
  auto parsed = nlohmann::json::parse(*doc);  // the document is always valid JSON
  if (!parsed.is_object() || parsed.size() != 7) __builtin_trap();
  return 0;
}
