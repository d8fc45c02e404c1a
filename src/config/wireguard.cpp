#include "config/wireguard.h"

#include <openssl/evp.h>

#include <limits>
#include <optional>

#include "base/strings.h"

namespace tavro::config {

namespace {

using base::Error;

const Error ErrKeyMissing = Error::New("missing");
const Error ErrKeyFormat = Error::New("must be 32-byte base64");

constexpr size_t kMaxLine = 64 * 1024;

std::string ListText(const std::vector<std::string>& items) {
  return "[" + base::Join(items, " ") + "]";
}

template <class T>
std::vector<std::string> Texts(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.String());
  return out;
}

// A decimal integer with an optional sign, as the wg-quick keys take them.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before the step, so that a long number never wraps into range.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits host:port by the usual rules (brackets around IPv6 hosts).
std::optional<HostPort> SplitHostPort(std::string_view s) {
  HostPort out;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    out = {s.substr(1, end - 1), s.substr(end + 2)};
    if (out.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    size_t i = s.rfind(':');
    if (i == std::string_view::npos) return std::nullopt;
    out = {s.substr(0, i), s.substr(i + 1)};
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
    if (out.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (out.port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return out;
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

base::Result<std::vector<IPPrefix>> parsePrefixList(std::string_view text, bool allowBare) {
  std::vector<IPPrefix> out;
  for (const auto& raw : base::Split(text, ",")) {
    auto piece = base::TrimSpace(raw);
    if (piece.empty()) continue;
    if (piece.find('/') == std::string_view::npos) {
      if (!allowBare) return base::Fail(base::Errorf("{} is not a prefix", base::Quote(piece)));
      auto addr = ParseAddr(piece);
      if (!addr) return base::Fail(addr.error());
      addr->zone.clear();
      out.push_back(IPPrefix{*addr, addr->BitLen()});
      continue;
    }
    auto prefix = ParsePrefix(piece);
    if (!prefix) return base::Fail(prefix.error());
    out.push_back(*prefix);
  }
  if (out.empty()) return base::Fail(Error::New("empty"));
  return out;
}

base::Result<std::vector<IPAddr>> parseAddrList(std::string_view text) {
  std::vector<IPAddr> out;
  for (const auto& raw : base::Split(text, ",")) {
    auto piece = base::TrimSpace(raw);
    if (piece.empty()) continue;
    auto addr = ParseAddr(piece);
    if (!addr) return base::Fail(addr.error());
    out.push_back(*addr);
  }
  return out;
}

Error validateWireGuardKey(std::string_view key) {
  auto k = base::TrimSpace(key);
  if (k.empty()) return ErrKeyMissing;
  if (k.size() % 4 != 0) return ErrKeyFormat;
  size_t pad = 0;
  while (pad < 2 && pad < k.size() && k[k.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < k.size() - pad; ++i) {
    if (!IsBase64Char(k[i])) return ErrKeyFormat;
  }
  if (k.size() / 4 * 3 - pad != 32) return ErrKeyFormat;
  unsigned char out[48];
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(k.data()), static_cast<int>(k.size())) < 0) {
    return ErrKeyFormat;
  }
  OPENSSL_cleanse(out, sizeof out);
  return {};
}

Error WireGuardTunnelConfig::Validate() const {
  if (Error e = validateWireGuardKey(PrivateKey)) return base::Wrap(e, "wireguard private key: ");
  if (Error e = validateWireGuardKey(Peer.PublicKey)) return base::Wrap(e, "wireguard public key: ");
  if (!base::TrimSpace(Peer.PresharedKey).empty()) {
    if (Error e = validateWireGuardKey(Peer.PresharedKey)) return base::Wrap(e, "wireguard preshared key: ");
  }
  if (Addresses.empty()) return Error::New("wireguard address is required");
  if (Peer.AllowedIPs.empty()) return Error::New("wireguard allowed_ips is required");
  if (MTU < 576 || MTU > 65535) return base::Errorf("wireguard mtu out of range: {}", MTU);
  if (Peer.PersistentKeepalive < 0 || Peer.PersistentKeepalive > 65535) {
    return base::Errorf("wireguard keepalive out of range: {}", Peer.PersistentKeepalive);
  }
  const auto split = SplitHostPort(Peer.Endpoint);
  if (!split || base::TrimSpace(split->host).empty()) return Error::New("wireguard endpoint must be host:port");
  const std::string_view port = split->port;
  int64_t p = 0;
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || !ParseInt(port, p) || p < 1 || p > 65535) return Error::New("wireguard endpoint port out of range");
  return {};
}

std::string WireGuardTunnelConfig::String() const {
  return "WireGuardTunnelConfig{endpoint=" + Peer.Endpoint + " addresses=" + ListText(Texts(Addresses)) +
         " dns=" + ListText(Texts(DNS)) + " mtu=" + std::to_string(MTU) +
         " allowed=" + ListText(Texts(Peer.AllowedIPs)) + " keepalive=" + std::to_string(Peer.PersistentKeepalive) +
         " private_key=<redacted>}";
}

bool WireGuardTunnelConfig::FullTunnel() const {
  for (const auto& p : Peer.AllowedIPs) {
    if (!p.addr.v6 && p.bits == 0) return true;
  }
  return false;
}

json::Value WireGuardTunnelConfig::ToJson() const {
  json::Value v = json::Value::object();
  v["private_key"] = PrivateKey;
  v["addresses"] = Texts(Addresses);
  if (!DNS.empty()) v["dns"] = Texts(DNS);
  if (MTU != 0) v["mtu"] = MTU;
  json::Value peer = json::Value::object();
  peer["public_key"] = Peer.PublicKey;
  if (!Peer.PresharedKey.empty()) peer["preshared_key"] = Peer.PresharedKey;
  peer["endpoint"] = Peer.Endpoint;
  peer["allowed_ips"] = Texts(Peer.AllowedIPs);
  if (Peer.PersistentKeepalive != 0) peer["persistent_keepalive"] = Peer.PersistentKeepalive;
  v["peer"] = std::move(peer);
  return v;
}

base::Result<WireGuardTunnelConfig> ParseWGQuick(std::string_view text) {
  WireGuardTunnelConfig cfg;
  std::string section;
  int peers = 0;
  auto invalid = [](const std::string& key) { return base::Fail(base::Errorf("wg-quick: invalid {}", key)); };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos >= kMaxLine) return base::Fail(Error::New("wg-quick: line too long"));
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::TrimSpace(line);
    if (line.empty()) continue;

    if (line.front() == '[' && line.back() == ']') {
      section = base::ToLower(base::TrimSpace(line.substr(1, line.size() - 2)));
      if (section == "peer") {
        if (++peers > 1) return base::Fail(Error::New("wg-quick: more than one peer"));
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(Error::New("wg-quick: malformed line"));
    const std::string key = base::ToLower(base::TrimSpace(line.substr(0, eq)));
    const std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (section != "interface" && section != "peer") return base::Fail(Error::New("wg-quick: key outside section"));

    if (section == "interface") {
      if (key == "privatekey") {
        cfg.PrivateKey = std::string(value);
      } else if (key == "address") {
        auto list = parsePrefixList(value, true);
        if (!list) return invalid(key);
        cfg.Addresses.insert(cfg.Addresses.end(), list->begin(), list->end());
      } else if (key == "dns") {
        auto list = parseAddrList(value);
        if (!list) return invalid(key);
        cfg.DNS.insert(cfg.DNS.end(), list->begin(), list->end());
      } else if (key == "mtu") {
        if (!ParseInt(value, cfg.MTU)) return invalid(key);
      }
    } else {
      if (key == "publickey") {
        cfg.Peer.PublicKey = std::string(value);
      } else if (key == "presharedkey") {
        cfg.Peer.PresharedKey = std::string(value);
      } else if (key == "endpoint") {
        cfg.Peer.Endpoint = std::string(value);
      } else if (key == "allowedips") {
        auto list = parsePrefixList(value, false);
        if (!list) return invalid(key);
        cfg.Peer.AllowedIPs.insert(cfg.Peer.AllowedIPs.end(), list->begin(), list->end());
      } else if (key == "persistentkeepalive") {
        if (base::EqualFold(value, "off")) {
          cfg.Peer.PersistentKeepalive = 0;
        } else if (!ParseInt(value, cfg.Peer.PersistentKeepalive)) {
          return invalid(key);
        }
      }
    }
  }
  if (peers != 1) return base::Fail(Error::New("wg-quick: exactly one peer is required"));
  if (cfg.MTU <= 0) cfg.MTU = kDefaultWireGuardMTU;
  return cfg;
}

}  // namespace tavro::config
