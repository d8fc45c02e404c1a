// IP addresses and prefixes as the tunnel descriptions write them. A prefix
// keeps its host bits as given (10.0.0.5/24 stays so).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavro::config {

struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::string zone;                 // IPv6 zone, when one was given

  int BitLen() const { return v6 ? 128 : 32; }
  // The usual text form (dotted quad; compressed IPv6, with "%zone").
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

struct IPPrefix {
  IPAddr addr;  // never carries a zone
  int bits = 0;

  std::string String() const;
  bool operator==(const IPPrefix&) const = default;
};

// Parses an IPv4 or IPv6 address (an IPv6 address may carry "%zone").
base::Result<IPAddr> ParseAddr(std::string_view text);
// Parses "address/length"; zones are refused.
base::Result<IPPrefix> ParsePrefix(std::string_view text);

}  // namespace tavro::config
