#include "config/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace tavro::config {

namespace {

base::Error AddrError(std::string_view text, std::string_view why) {
  return base::Errorf("ParseAddr({}): {}", base::Quote(text), why);
}

base::Error PrefixError(std::string_view text, std::string_view why) {
  return base::Errorf("netip.ParsePrefix({}): {}", base::Quote(text), why);
}

}  // namespace

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::string IPPrefix::String() const {
  return addr.String() + "/" + std::to_string(bits);
}

base::Result<IPAddr> ParseAddr(std::string_view text) {
  if (text.empty()) return base::Fail(AddrError(text, "unable to parse IP"));
  if (text.find('\0') != std::string_view::npos) return base::Fail(AddrError(text, "unable to parse IP"));
  IPAddr a;
  std::string_view host = text;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    a.zone = std::string(text.substr(pct + 1));
    host = text.substr(0, pct);
    if (a.zone.empty()) return base::Fail(AddrError(text, "missing zone"));
  }
  std::string h(host);
  if (h.find(':') == std::string::npos) {
    if (!a.zone.empty()) return base::Fail(AddrError(text, "IPv4 address with zone"));
    if (inet_pton(AF_INET, h.c_str(), a.bytes.data()) != 1) return base::Fail(AddrError(text, "unable to parse IP"));
    return a;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, h.c_str(), a.bytes.data()) != 1) return base::Fail(AddrError(text, "unable to parse IP"));
  return a;
}

base::Result<IPPrefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return base::Fail(PrefixError(text, "no '/'"));
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos)
    return base::Fail(PrefixError(text, "IPv6 zones cannot be present in a prefix"));
  auto addr = ParseAddr(addrText);
  if (!addr) return base::Fail(PrefixError(text, addr.error().Text()));
  if (bitsText.empty() || bitsText.size() > 3)
    return base::Fail(PrefixError(text, "bad bits after slash: " + base::Quote(bitsText)));
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return base::Fail(PrefixError(text, "bad bits after slash: " + base::Quote(bitsText)));
    bits = bits * 10 + (c - '0');
  }
  if (bitsText.size() > 1 && bitsText[0] == '0') {
    return base::Fail(PrefixError(text, "bad bits after slash: " + base::Quote(bitsText)));
  }
  if (bits > addr->BitLen()) return base::Fail(PrefixError(text, "prefix length out of range"));
  return IPPrefix{*addr, bits};
}

}  // namespace tavro::config
