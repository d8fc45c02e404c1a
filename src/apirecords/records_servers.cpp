/*
 * Decodes and encodes node records, and renders nodes and their configs as log summaries with the
 * credentials masked. The protocol decides how a node's "config" object is read: once as the
 * shared block, and for WireGuard a second time as its own.
 */
#include "apirecords/records_servers.h"

#include "base/strings.h"

namespace tavro::apirecords {

namespace {
// A credential is shown only as whether it is set.
const char* secretMark(const std::string& s) {
  return s.empty() ? "<empty>" : "<redacted>";
}
}  // namespace

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string VLESSConfig::String() const {
  return "VLESSConfig{security=" + Security + ", sni=" + SNI + ", flow=" + Flow + ", fingerprint=" + Fingerprint +
         ", uuid=" + secretMark(UUID) + "}";
}

std::string WireGuardConfig::String() const {
  // AddressCIDR wins over Address unless it is blank. The key mark is fixed text, so unlike the
  // UUID mark it does not tell whether a key is set.
  return "WireGuardConfig{endpoint=" + Endpoint + ", address=" + firstNonEmptyString({AddressCIDR, Address}) +
         ", private_key=<redacted>}";
}

bool ServerInfo::IsWireGuard() const {
  return base::EqualFold(base::TrimSpace(Protocol), "wireguard");
}

std::string ServerInfo::String() const {
  std::string out = "ServerInfo{id=" + ID + ", name=" + Name + ", host=" + Host + ":" + std::to_string(Port) +
                    ", protocol=" + Protocol + ", config=" + Config.String();
  if (WireGuard) out += ", wireguard=" + WireGuard->String();
  return out + "}";
}

base::Error ServerInfo::FromJson(const json::Value& v, ServerInfo& out) {
  if (base::Error e = json::DecodeFields(v, out)) return e;
  // The field list has no WireGuard entry, so a reused out would keep its old block past the early
  // returns below.
  out.WireGuard.reset();
  if (!out.IsWireGuard()) return {};
  // The same "config" object, read a second time as the WireGuard block.
  const json::Value* config = json::FindMember(v, "config");
  // A missing config is no error, so IsWireGuard() can be true while WireGuard is empty; callers
  // must test the optional.
  if (!config || config->is_null()) return {};
  WireGuardConfig wg;
  // On failure out keeps the fields decoded above, with WireGuard empty.
  if (base::Error e = json::DecodeValue(*config, wg)) return json::AtMember("config", e);
  out.WireGuard = std::move(wg);
  return {};
}

json::Value ServerInfo::ToJson() const {
  json::Value obj = json::Value::object();
  json::EncodeFields(*this, obj);
  return obj;
}

}  // namespace tavro::apirecords
