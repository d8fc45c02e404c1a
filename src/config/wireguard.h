// The WireGuard tunnel description that the daemon brings up, built from a
// node's WireGuard block (separate fields or wg-quick text), with its defaults
// and validation. The description carries the device's private key: print it
// only through String(), which never shows a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/ip.h"

namespace tavro::apirecords {
struct ServerInfo;
struct WireGuardConfig;
}  // namespace tavro::apirecords

namespace tavro::config {

inline constexpr int64_t kDefaultWireGuardMTU = 1280;

struct WireGuardPeer {
  std::string PublicKey;
  std::string PresharedKey;
  std::string Endpoint;  // host:port, IPv6 hosts in brackets
  std::vector<IPPrefix> AllowedIPs;
  int64_t PersistentKeepalive = 0;

  bool operator==(const WireGuardPeer&) const = default;
};

struct WireGuardTunnelConfig {
  std::string PrivateKey;
  std::vector<IPPrefix> Addresses;
  std::vector<IPAddr> DNS;
  int64_t MTU = 0;
  WireGuardPeer Peer;

  bool operator==(const WireGuardTunnelConfig&) const = default;

  base::Error Validate() const;
  // The only printable form; keys never appear.
  std::string String() const;
  // True when an allowed prefix is an IPv4 prefix of length 0.
  bool FullTunnel() const;
  // Members in the order "private_key", "addresses", "dns"?, "mtu"?, "peer".
  json::Value ToJson() const;
};

// Parses wg-quick text. Applies the MTU default but does not validate. Lines
// other than the recognised keys (PostUp, PreDown, Table, ListenPort, ...) are
// ignored: nothing of the text is ever run.
base::Result<WireGuardTunnelConfig> ParseWGQuick(std::string_view text);

// The validated description of a WireGuard node.
base::Result<WireGuardTunnelConfig> WireGuardFromServerInfo(const apirecords::ServerInfo& node);

// Exposed for the node mapping and its tests.
base::Result<WireGuardTunnelConfig> wireGuardFromFields(const apirecords::WireGuardConfig& block);
base::Result<std::vector<IPPrefix>> parsePrefixList(std::string_view text, bool allowBare);
base::Result<std::vector<IPAddr>> parseAddrList(std::string_view text);
base::Error validateWireGuardKey(std::string_view key);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace tavro::config
