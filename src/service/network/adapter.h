// The system-proxy adapter: what the client starts once a tunnel is up and
// stops with it. On Linux the tunnel daemon owns every route, so the adapter
// in use is NoopAdapter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavro::service::network {

struct LocalProxyEndpoint {
  std::string Host;
  int64_t Port = 0;
};

struct StartOptions {
  LocalProxyEndpoint Endpoint;
  std::vector<std::string> BypassHosts;
  std::optional<bool> AllowLAN;  // the user's local-network choice, when known
  bool KillSwitch = false;
  std::function<void(const std::string&, const std::string&)> Observe;

  // AllowLAN when given, otherwise the opposite of the kill switch.
  bool LANAllowed() const { return AllowLAN.has_value() ? *AllowLAN : !KillSwitch; }
};

struct TrafficStats {
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::Error Health(const base::Context& ctx) = 0;
  virtual base::Error Start(const base::Context& ctx, const StartOptions& opts) = 0;
  virtual TrafficStats Stats(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
};

// Does nothing and never fails; Stats gives zero counters.
class NoopAdapter final : public Adapter {
 public:
  base::Error Health(const base::Context& ctx) override;
  base::Error Start(const base::Context& ctx, const StartOptions& opts) override;
  TrafficStats Stats(const base::Context& ctx) override;
  base::Error Stop(const base::Context& ctx) override;
};

}  // namespace tavro::service::network
