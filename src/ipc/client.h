// The client of the daemon's protocol. One Client serves the whole process;
// calls may run at the same time, each on its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "ipc/protocol.h"
#include "ipc/records.h"
#include "ipc/transport.h"

namespace tavro::ipc {

class Client {
 public:
  // How long a routing update may take, and the deadline it carries.
  static constexpr std::chrono::seconds kRoutingUpdateWait{3};

  // The clock dates routing-update deadlines.
  explicit Client(std::shared_ptr<Transport> transport, base::Clock& clock = base::SystemClock());

  base::Result<StatusResult> GetStatus(const base::Context& ctx);
  base::Result<StartTunnelResult> StartTunnel(const base::Context& ctx, const StartTunnelParams& p);
  base::Result<StopTunnelResult> StopTunnel(const base::Context& ctx, const StopTunnelParams& p);
  base::Result<TrafficStats> GetTrafficStats(const base::Context& ctx);
  base::Result<XrayVersionResult> GetXrayVersion(const base::Context& ctx);
  base::Result<GeoAssetStatusResult> GetGeoAssets(const base::Context& ctx);
  base::Result<GeoAssetStatusResult> UpdateGeoAssets(const base::Context& ctx, const UpdateGeoAssetsParams& p);
  base::Result<ApplyKillSwitchResult> ApplyKillSwitch(const base::Context& ctx, const ApplyKillSwitchParams& p);
  base::Result<StatusResult> SetKeepConnected(const base::Context& ctx, const SetKeepConnectedParams& p);
  base::Result<StatusResult> UpdateTunnelPolicy(const base::Context& ctx, const UpdateTunnelPolicyParams& p);
  base::Result<StatusResult> NotifyTunnelRecovery(const base::Context& ctx, const NotifyTunnelRecoveryParams& p);
  base::Result<ProbeTunnelResult> ProbeTunnel(const base::Context& ctx);
  base::Result<StatusResult> BeginRecoverySwitch(const base::Context& ctx, const BeginRecoverySwitchParams& p);
  base::Result<StatusResult> EndRecoverySwitch(const base::Context& ctx, const EndRecoverySwitchParams& p);
  // Without a deadline in `p`, the update carries one 3 s after it is sent;
  // the reply is awaited for at most 3 s either way.
  base::Result<RoutingUpdateResult> UpdateRouting(const base::Context& ctx, const UpdateRoutingParams& p);
  base::Result<RoutingUpdateResult> GetRoutingState(const base::Context& ctx);
  base::Error DetachOwner(const base::Context& ctx);

  // The one path of every method: numbers the call, sends `method` with the
  // encoded parameters (null: none) and decodes the reply into `out`, which
  // holds what was decoded so far when the result does not fit.
  template <class R>
  base::Error Call(const base::Context& ctx, std::string_view method, json::Value params, R& out) {
    out = R{};
    auto resp = exchange(ctx, method, std::move(params));
    if (!resp) return resp.error();
    return DecodeResult(*resp, out);
  }

 private:
  base::Result<Response> exchange(const base::Context& ctx, std::string_view method, json::Value params);

  template <class R>
  base::Result<R> call(const base::Context& ctx, std::string_view method, json::Value params = {}) {
    R out{};
    if (base::Error e = Call(ctx, method, std::move(params), out)) return base::Fail(e);
    return out;
  }

  std::shared_ptr<Transport> transport_;
  base::Clock* clock_;
  std::atomic<uint64_t> calls_{0};
};

// What became of a routing update: empty when the daemon applied it to the
// session and preferences it was sent for, else the reason the client tells
// apart ("timeout", "stale_request", "stale_session", "commit_failed",
// "not_connected", "invalid_deadline", "candidate_scope_mismatch",
// "non_destructive_update_unavailable") or "update_failed".
std::string RoutingUpdateFailure(const UpdateRoutingParams& sent, const RoutingUpdateResult& got);

}  // namespace tavro::ipc
