// From the node record of the service to the connection parameters of the
// engine document and to the WireGuard description.
#include "apirecords/records_servers.h"
#include "base/strings.h"
#include "config/wireguard.h"
#include "config/xray_builder.h"

namespace tavro::config {

namespace {

std::string Trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string TrimmedOr(std::string_view s, const char* def) {
  std::string t = Trimmed(s);
  return t.empty() ? def : t;
}

}  // namespace

base::Result<XrayConnectionConfig> FromServerInfo(const apirecords::ServerInfo& node) {
  if (base::ToLower(base::TrimSpace(node.Protocol)) != "vless") {
    return base::Fail(base::Errorf("unsupported protocol: {}", node.Protocol));
  }
  if (base::TrimSpace(node.Host).empty()) return base::Fail(base::Error::New("server host is required"));
  if (node.Port < 1 || node.Port > 65535) return base::Fail(base::Errorf("server port out of range: {}", node.Port));
  if (base::TrimSpace(node.Config.UUID).empty()) return base::Fail(base::Error::New("vless uuid is required"));
  XrayConnectionConfig c;
  c.ServerAddress = Trimmed(node.Host);
  c.ServerPort = node.Port;
  c.UUID = Trimmed(node.Config.UUID);
  c.Flow = TrimmedOr(node.Config.Flow, "xtls-rprx-vision");
  c.Security = TrimmedOr(node.Config.Security, "reality");
  c.SNI = Trimmed(node.Config.SNI);
  c.PublicKey = Trimmed(node.Config.PublicKey);
  c.ShortID = Trimmed(node.Config.ShortID);
  c.Fingerprint = TrimmedOr(node.Config.Fingerprint, "chrome");
  return c;
}

base::Result<WireGuardTunnelConfig> wireGuardFromFields(const apirecords::WireGuardConfig& block) {
  WireGuardTunnelConfig cfg;
  cfg.PrivateKey = Trimmed(block.PrivateKey);
  cfg.Peer.PublicKey = Trimmed(block.PublicKey);
  cfg.Peer.PresharedKey = Trimmed(block.PresharedKey);
  cfg.Peer.Endpoint = Trimmed(block.Endpoint);
  cfg.MTU = block.MTU;
  cfg.Peer.PersistentKeepalive = block.PersistentKeepalive;

  auto addresses = parsePrefixList(firstNonEmpty({block.AddressCIDR, block.Address}), true);
  if (!addresses) return base::Fail(base::Wrap(addresses.error(), "wireguard address: "));
  cfg.Addresses = std::move(*addresses);

  auto dns = parseAddrList(block.DNS);
  if (!dns) return base::Fail(base::Wrap(dns.error(), "wireguard dns: "));
  cfg.DNS = std::move(*dns);

  std::string allowed = Trimmed(block.AllowedIPs);
  if (allowed.empty()) allowed = "0.0.0.0/0, ::/0";
  auto allowedIPs = parsePrefixList(allowed, false);
  if (!allowedIPs) return base::Fail(base::Wrap(allowedIPs.error(), "wireguard allowed_ips: "));
  cfg.Peer.AllowedIPs = std::move(*allowedIPs);

  if (cfg.MTU <= 0) cfg.MTU = kDefaultWireGuardMTU;
  return cfg;
}

base::Result<WireGuardTunnelConfig> WireGuardFromServerInfo(const apirecords::ServerInfo& node) {
  if (!base::EqualFold(base::TrimSpace(node.Protocol), "wireguard")) {
    return base::Fail(base::Errorf("unsupported protocol: {}", node.Protocol));
  }
  if (!node.WireGuard) return base::Fail(base::Error::New("wireguard config is missing"));
  const apirecords::WireGuardConfig& block = *node.WireGuard;

  base::Result<WireGuardTunnelConfig> cfg = base::Fail(base::Error::New("wireguard config is not provisioned"));
  const bool fields = !base::TrimSpace(block.PrivateKey).empty() && !base::TrimSpace(block.PublicKey).empty() &&
                      !firstNonEmpty({block.AddressCIDR, block.Address}).empty();
  if (fields) {
    cfg = wireGuardFromFields(block);
  } else if (!base::TrimSpace(block.WGQuick).empty()) {
    cfg = ParseWGQuick(block.WGQuick);
  }
  if (!cfg) return base::Fail(cfg.error());

  if (cfg->Peer.Endpoint.empty()) {
    const std::string host = Trimmed(node.Host);
    if (host.empty() || node.Port < 1 || node.Port > 65535) {
      return base::Fail(base::Error::New("wireguard endpoint is required"));
    }
    const bool v6 = host.find(':') != std::string::npos;
    cfg->Peer.Endpoint = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(node.Port);
  }
  if (base::Error e = cfg->Validate()) return base::Fail(e);
  return cfg;
}

}  // namespace tavro::config
