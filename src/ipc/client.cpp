#include "ipc/client.h"

#include <array>

#include "base/time.h"

namespace tavro::ipc {

Client::Client(std::shared_ptr<Transport> transport, base::Clock& clock)
    : transport_(std::move(transport)), clock_(&clock) {}

base::Result<Response> Client::exchange(const base::Context& ctx, std::string_view method, json::Value params) {
  const uint64_t n = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
  Request req{RequestID(n), std::string(method), std::move(params)};
  if (!transport_) return base::Fail(ServiceTransportError(base::Error::New("no transport to the daemon")));
  return transport_->RoundTrip(ctx, req);
}

base::Result<StatusResult> Client::GetStatus(const base::Context& ctx) {
  return call<StatusResult>(ctx, "GetStatus");
}

base::Result<StartTunnelResult> Client::StartTunnel(const base::Context& ctx, const StartTunnelParams& p) {
  return call<StartTunnelResult>(ctx, "StartTunnel", json::EncodeValue(p));
}

base::Result<StopTunnelResult> Client::StopTunnel(const base::Context& ctx, const StopTunnelParams& p) {
  return call<StopTunnelResult>(ctx, "StopTunnel", json::EncodeValue(p));
}

base::Result<TrafficStats> Client::GetTrafficStats(const base::Context& ctx) {
  return call<TrafficStats>(ctx, "GetTrafficStats");
}

base::Result<XrayVersionResult> Client::GetXrayVersion(const base::Context& ctx) {
  return call<XrayVersionResult>(ctx, "GetXrayVersion");
}

base::Result<GeoAssetStatusResult> Client::GetGeoAssets(const base::Context& ctx) {
  return call<GeoAssetStatusResult>(ctx, "GetGeoAssets");
}

base::Result<GeoAssetStatusResult> Client::UpdateGeoAssets(const base::Context& ctx, const UpdateGeoAssetsParams& p) {
  return call<GeoAssetStatusResult>(ctx, "UpdateGeoAssets", json::EncodeValue(p));
}

base::Result<ApplyKillSwitchResult> Client::ApplyKillSwitch(const base::Context& ctx, const ApplyKillSwitchParams& p) {
  return call<ApplyKillSwitchResult>(ctx, "ApplyKillSwitch", json::EncodeValue(p));
}

base::Result<StatusResult> Client::SetKeepConnected(const base::Context& ctx, const SetKeepConnectedParams& p) {
  return call<StatusResult>(ctx, "SetKeepConnected", json::EncodeValue(p));
}

base::Result<StatusResult> Client::UpdateTunnelPolicy(const base::Context& ctx, const UpdateTunnelPolicyParams& p) {
  return call<StatusResult>(ctx, "UpdateTunnelPolicy", json::EncodeValue(p));
}

base::Result<StatusResult> Client::NotifyTunnelRecovery(const base::Context& ctx, const NotifyTunnelRecoveryParams& p) {
  return call<StatusResult>(ctx, "NotifyTunnelRecovery", json::EncodeValue(p));
}

base::Result<ProbeTunnelResult> Client::ProbeTunnel(const base::Context& ctx) {
  return call<ProbeTunnelResult>(ctx, "ProbeTunnel");
}

base::Result<StatusResult> Client::BeginRecoverySwitch(const base::Context& ctx, const BeginRecoverySwitchParams& p) {
  return call<StatusResult>(ctx, "BeginRecoverySwitch", json::EncodeValue(p));
}

base::Result<StatusResult> Client::EndRecoverySwitch(const base::Context& ctx, const EndRecoverySwitchParams& p) {
  return call<StatusResult>(ctx, "EndRecoverySwitch", json::EncodeValue(p));
}

base::Result<RoutingUpdateResult> Client::UpdateRouting(const base::Context& ctx, const UpdateRoutingParams& p) {
  // The wait and the deadline the daemon is given come from the same clock.
  auto [bounded, cancel] = base::WithTimeout(ctx, kRoutingUpdateWait, *clock_);
  base::ScopedCancel release(cancel);
  if (!p.deadline.empty()) return call<RoutingUpdateResult>(bounded, "UpdateRouting", json::EncodeValue(p));
  UpdateRoutingParams dated = p;
  dated.deadline = base::FormatRFC3339Nano(base::Time::FromSys(clock_->Now()).Add(kRoutingUpdateWait));
  return call<RoutingUpdateResult>(bounded, "UpdateRouting", json::EncodeValue(dated));
}

base::Result<RoutingUpdateResult> Client::GetRoutingState(const base::Context& ctx) {
  return call<RoutingUpdateResult>(ctx, "GetRoutingState");
}

base::Error Client::DetachOwner(const base::Context& ctx) {
  NoResult none;
  return Call(ctx, "DetachOwner", json::Value(), none);
}

std::string RoutingUpdateFailure(const UpdateRoutingParams& sent, const RoutingUpdateResult& got) {
  if (got.applied && got.current && got.current->selection.preferences_digest == sent.selection.preferences_digest &&
      got.current->session_id == sent.session_id) {
    return "";
  }
  static constexpr std::array<std::string_view, 8> kKnown = {"timeout",
                                                             "stale_request",
                                                             "stale_session",
                                                             "commit_failed",
                                                             "not_connected",
                                                             "invalid_deadline",
                                                             "candidate_scope_mismatch",
                                                             "non_destructive_update_unavailable"};
  for (std::string_view k : kKnown) {
    if (got.reason == k) return got.reason;
  }
  return "update_failed";
}

}  // namespace tavro::ipc
