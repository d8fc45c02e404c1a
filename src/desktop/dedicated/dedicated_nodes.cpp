/*
 * Turns requests about dedicated nodes into service calls, and the answers into trimmed,
 * normalised output records. A request method checks the flag, then any arguments, and then hands
 * run a lambda that stores the response in a local variable and returns just the error. Operations
 * on one existing node share dedicatedNodeCall. Errors are translated on the way out, with a
 * switched-off feature kept apart from other failures. The only member is the constant options, so
 * the methods here need no particular call order.
 */
#include "desktop/dedicated/dedicated_nodes.h"

#include <algorithm>

#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/records_servers.h"

namespace tavro::desktop {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string lowered(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }
// Counters below zero become 0, so -5 is shown as 0 and 7 stays 7.
int64_t nonNegative(int64_t v) { return std::max<int64_t>(v, 0); }

base::Error validation(std::string code, std::string message) {
  AppError e;
  e.Kind = "validation";
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e.AsError();
}

}  // namespace

// Used both when the local flag is off and when the service reports the feature off, so the caller
// sees the same 404 either way, even if no request was sent.
base::Error dedicatedFeatureOffError() {
  AppError e;
  e.Kind = "not_found";
  e.Status = 404;
  e.Reason = "dedicated_feature_off";
  e.Message = "dedicated nodes unavailable";
  return e.AsError();
}
base::Error dedicatedInvalidCreateError() {
  return validation("DEDICATED_INVALID_REQUEST", "region and idempotency key are required");
}
base::Error dedicatedNodeIDMissingError() {
  return validation("DEDICATED_INVALID_REQUEST", "dedicated node id is required");
}

DedicatedNodeOutput dedicatedNodeOutput(const api::DedicatedNode& n) {
  DedicatedNodeOutput o;
  o.ID = trimmed(n.ID);
  o.Status = lowered(n.Status);
  o.ProgressStep = lowered(n.ProgressStep);
  o.RegionID = trimmed(n.RegionID);
  o.Protocol = lowered(n.Protocol);
  // The default is applied after trimming and lowering, so a blank protocol also becomes "vless",
  // and " VLESS " gives the same text.
  if (o.Protocol.empty()) o.Protocol = "vless";
  o.ServerID = trimmed(n.ServerID);
  o.IPChangesRemaining = nonNegative(n.IPChangesRemaining);
  o.TrafficQuotaBytes = nonNegative(n.TrafficQuotaBytes);
  o.TrafficUsedBytes = nonNegative(n.TrafficUsedBytes);
  o.TrafficExhausted = n.TrafficExhausted;
  o.ExpiresAt = trimmed(n.ExpiresAt);
  o.GraceUntil = trimmed(n.GraceUntil);
  o.FailureReason = trimmed(n.FailureReason);
  o.CreatedAt = trimmed(n.CreatedAt);
  return o;
}

DedicatedRegionsOutput dedicatedRegionsOutput(const api::DedicatedRegionsResponse& r) {
  DedicatedRegionsOutput o;
  for (const auto& region : r.Regions) {
    DedicatedRegionOutput ro;
    ro.RegionID = trimmed(region.RegionID);
    // A region without an ID could not be ordered, because CreateDedicatedNode refuses an empty
    // region.
    if (ro.RegionID.empty()) continue;
    ro.Name = trimmed(region.Name);
    // The ID stands in for a missing name: "fra" is shown as "FRA".
    if (ro.Name.empty()) ro.Name = base::ToUpper(ro.RegionID);
    ro.CountryCode = normalizeCountryCode(region.CountryCode);
    ro.Recommended = region.Recommended;
    ro.Available = region.Available;
    ro.EstimatedReadySeconds = nonNegative(region.EstimatedReadySeconds);
    o.Regions.push_back(std::move(ro));
  }
  for (const auto& p : r.Protocols) {
    std::string v = lowered(p);
    if (!v.empty()) o.Protocols.push_back(std::move(v));
  }
  o.PromoUntil = trimmed(r.PromoUntil);
  o.MaxPerUser = r.MaxPerUser;
  o.IPChangeLimit = r.IPChangeLimit;
  o.TrafficQuotaBytes = r.TrafficQuotaBytes;
  o.GracePeriodSeconds = r.GracePeriodSeconds;
  return o;
}

DedicatedNodes::DedicatedNodes(DedicatedNodesOptions opts) : opts_(std::move(opts)) {}

// The emptiness test must come first, as calling an empty std::function throws.
bool DedicatedNodes::dedicatedEnabled() const { return opts_.enabled && opts_.enabled(); }

base::Error DedicatedNodes::dedicatedError(const base::Error& err) {
  if (!err) return {};
  // Has to precede wrapError, otherwise callers would get a general wrapped error instead of the
  // fixed feature-off one.
  if (api::IsDedicatedFeatureOff(err)) return dedicatedFeatureOffError();
  return wrapError(err);
}

base::Error DedicatedNodes::run(const base::Context& ctx, auth::EndpointClass scope,
                                const std::function<base::Error(const base::Context&)>& call) {
  // Without a session wrapper the call runs directly under the caller's context, and scope has no
  // effect.
  if (!opts_.authed) return call(ctx);
  return opts_.authed(ctx, scope, call);
}

base::Result<DedicatedNodesOutput> DedicatedNodes::GetDedicatedNodes(const base::Context& ctx) {
  DedicatedNodesOutput out;
  // Listing treats a disabled feature as a successful empty result, whereas the other requests
  // fail with dedicatedFeatureOffError.
  if (!dedicatedEnabled()) return out;
  api::DedicatedNodesResponse resp;
  // The lambda uses c, the context run passes in, which need not be the outer ctx. It assigns the
  // whole response, so if the wrapper invoked it again, nodes would be replaced rather than added
  // twice.
  base::Error err = run(ctx, auth::EndpointClass::kRead, [&](const base::Context& c) -> base::Error {
    auto r = opts_.service.List(c);
    if (!r) return r.error();
    resp = std::move(*r);
    return {};
  });
  if (err) {
    // The service can report the feature off while the local flag is still on; the result then
    // matches the early return above.
    if (api::IsDedicatedFeatureOff(err)) return out;
    return base::Fail(wrapError(err));
  }
  out.Enabled = true;
  out.PromoUntil = trimmed(resp.PromoUntil);
  for (const auto& n : resp.Nodes) {
    // Every later operation on a node needs its ID, and dedicatedNodeCall rejects a blank one, so
    // such entries are left out.
    if (base::TrimSpace(n.ID).empty()) continue;
    out.Nodes.push_back(dedicatedNodeOutput(n));
  }
  return out;
}

base::Result<DedicatedRegionsOutput> DedicatedNodes::GetDedicatedRegions(const base::Context& ctx) {
  if (!dedicatedEnabled()) return base::Fail(dedicatedFeatureOffError());
  api::DedicatedRegionsResponse resp;
  base::Error err = run(ctx, auth::EndpointClass::kRead, [&](const base::Context& c) -> base::Error {
    auto r = opts_.service.Regions(c);
    if (!r) return r.error();
    resp = std::move(*r);
    return {};
  });
  if (err) return base::Fail(dedicatedError(err));
  return dedicatedRegionsOutput(resp);
}

base::Result<DedicatedNodeOutput> DedicatedNodes::CreateDedicatedNode(const base::Context& ctx,
                                                                      const std::string& region,
                                                                      const std::string& protocol,
                                                                      const std::string& key) {
  if (!dedicatedEnabled()) return base::Fail(dedicatedFeatureOffError());
  api::DedicatedCreateRequest req;
  req.RegionID = trimmed(region);
  req.IdempotencyKey = trimmed(key);
  req.Protocol = lowered(protocol);
  // The length is counted in bytes after trimming: 64 bytes with spaces around them pass, 65 are
  // refused. An empty protocol is not an error and is sent as it is.
  if (req.RegionID.empty() || req.IdempotencyKey.empty() || req.IdempotencyKey.size() > 64) {
    return base::Fail(dedicatedInvalidCreateError());
  }
  api::DedicatedNode node;
  base::Error err = run(ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) -> base::Error {
    // req is built once outside the lambda, so a repeated invocation would carry the same
    // idempotency key instead of a new one.
    auto r = opts_.service.Create(c, req);
    if (!r) return r.error();
    node = std::move(*r);
    return {};
  });
  if (err) return base::Fail(dedicatedError(err));
  return dedicatedNodeOutput(node);
}

// Common path of the requests that name one node: the caller supplies the service method as a
// member pointer, and the scope that run passes to the session wrapper.
base::Result<DedicatedNodeOutput> DedicatedNodes::dedicatedNodeCall(const base::Context& ctx, const std::string& id,
                                                                    auth::EndpointClass scope, NodeCall call) {
  if (!dedicatedEnabled()) return base::Fail(dedicatedFeatureOffError());
  // Trimming comes before the checks, so " .. " is caught as a dot segment and a blank ID as
  // missing.
  const std::string nodeID = trimmed(id);
  if (nodeID.empty()) return base::Fail(dedicatedNodeIDMissingError());
  // A dot segment would address another resource once the transport
  // normalises the path.
  if (nodeID == "." || nodeID == "..") {
    AppError e;
    e.Kind = "validation";
    e.Code = "DEDICATED_INVALID_REQUEST";
    e.Message = "invalid dedicated node id";
    return base::Fail(e.AsError());
  }
  api::DedicatedNode node;
  base::Error err = run(ctx, scope, [&](const base::Context& c) -> base::Error {
    // The parentheses are required, because a function call binds tighter than the .* operator.
    auto r = (opts_.service.*call)(c, nodeID);
    if (!r) return r.error();
    node = std::move(*r);
    return {};
  });
  if (err) return base::Fail(dedicatedError(err));
  return dedicatedNodeOutput(node);
}

base::Result<DedicatedNodeOutput> DedicatedNodes::GetDedicatedNode(const base::Context& ctx, const std::string& id) {
  return dedicatedNodeCall(ctx, id, auth::EndpointClass::kRead, &api::DedicatedNodeService::Get);
}
base::Result<DedicatedNodeOutput> DedicatedNodes::ReplaceDedicatedNodeIP(const base::Context& ctx,
                                                                         const std::string& id) {
  return dedicatedNodeCall(ctx, id, auth::EndpointClass::kWrite, &api::DedicatedNodeService::ReplaceIP);
}
// Deletion also returns a node record, converted from the service's answer, so the caller can read
// the status reported there.
base::Result<DedicatedNodeOutput> DedicatedNodes::DeleteDedicatedNode(const base::Context& ctx,
                                                                      const std::string& id) {
  return dedicatedNodeCall(ctx, id, auth::EndpointClass::kWrite, &api::DedicatedNodeService::Delete);
}

}  // namespace tavro::desktop
