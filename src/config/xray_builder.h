// The proxy-engine document for one VLESS node with REALITY: three local
// entries (SOCKS, HTTP and the quality-probe SOCKS entry), the engine's own
// DNS service, four exits and the routing rules. The client never runs the
// engine; the daemon receives the document as the configuration text of a
// tunnel start.
//
// The document carries the node credential (the VLESS user id): it is never
// logged or reported. Diagnostics use XrayConnectionConfig::String().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "routing/routing.h"

namespace tavro::apirecords {
struct ServerInfo;
}  // namespace tavro::apirecords

namespace tavro::config {

// Tag of every parameter-check failure of the engine document.
extern const base::Error ErrInvalidConfig;

inline constexpr int64_t kDefaultLocalProxyPort = 10808;
inline constexpr const char* kDefaultLocalProxyListen = "127.0.0.1";

struct XrayConnectionConfig {
  std::string ServerAddress;
  int64_t ServerPort = 0;
  std::string UUID;
  std::string Flow;
  std::string Security;
  std::string SNI;
  std::string PublicKey;
  std::string ShortID;
  std::string Fingerprint;

  bool operator==(const XrayConnectionConfig&) const = default;
  base::Error Validate() const;
  // Redacted summary for diagnostics: host, port, flow, security and SNI;
  // never the user id or the REALITY keys.
  std::string String() const;
};

// Connection parameters of a node that is not WireGuard.
base::Result<XrayConnectionConfig> FromServerInfo(const apirecords::ServerInfo& node);

// The inputs of a document that do not come from the node.
struct XrayBuilder {
  std::optional<bool> AllowLAN;
  bool KillSwitch = false;
  std::vector<std::string> LocalNetworkPrefixes;
  std::vector<std::string> LocalDNSSearchDomains;
  // Only loopback addresses are accepted: the entries take no authentication.
  std::string LocalProxyListen;
  int64_t LocalProxyPort = 0;
  std::vector<std::string> DNSServers;
  std::string DirectSendThrough;
  std::string DirectInterface;
  // Host names of the client's configured control-plane addresses; they always
  // bypass the tunnel. Empty: no control-plane rule.
  std::vector<std::string> ControlPlaneHosts;

  // The compact document. Without a routing section, the rules-mode section
  // of the built-in "bypass-cn" template is used. The builder is not changed.
  base::Result<std::string> Build(const XrayConnectionConfig& conn,
                                  const std::optional<routing::Section>& section = std::nullopt) const;

  // Steps of Build, exposed for the tests of their rules.
  routing::Section applyLANRouting(const routing::Section& section) const;
  routing::Section prependDNSRule(routing::Section section) const;
  routing::Section dnsServers() const;
  routing::Section proxyOutbound(const XrayConnectionConfig& conn) const;
  routing::Section directOutbound() const;
  std::string localProxyListenOrDefault() const;
  int64_t localProxyPortOrDefault() const;
  std::vector<std::string> dnsServersOrDefault() const;
};

}  // namespace tavro::config
