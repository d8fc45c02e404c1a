#include "api/dedicated_nodes.h"

#include "api/endpoint_call.h"
#include "api/endpoints.h"
#include "apirecords/errors.h"
#include "httptransport/url.h"
#include "base/strings.h"

namespace tavro::api {

using namespace detail;

namespace {

constexpr const char* kBase = "/client/dedicated-nodes";

Result<DedicatedNode> node(Result<DedicatedNodeEnvelope> r) {
  if (!r) return base::Fail(r.error());
  return std::move(r->Node);
}

}  // namespace

Result<DedicatedRegionsResponse> DedicatedNodeService::Regions(const Context& ctx) const {
  return call<DedicatedRegionsResponse>(client_, ctx, authed(std::string(kBase) + "/regions"), kGET);
}

Result<DedicatedNodesResponse> DedicatedNodeService::List(const Context& ctx) const {
  return call<DedicatedNodesResponse>(client_, ctx, authed(kBase), kGET);
}

Result<DedicatedNode> DedicatedNodeService::Create(const Context& ctx, const DedicatedCreateRequest& req) const {
  return node(call<DedicatedNodeEnvelope>(client_, ctx, authed(kBase), kPOST, JSONBody(req)));
}

Result<DedicatedNode> DedicatedNodeService::Get(const Context& ctx, const std::string& nodeID) const {
  auto segment = httptransport::PathSegment("dedicated node id", nodeID);
  if (!segment) return base::Fail(segment.error());
  return node(call<DedicatedNodeEnvelope>(client_, ctx, authed(std::string(kBase) + "/" + *segment), kGET));
}

Result<DedicatedNode> DedicatedNodeService::ReplaceIP(const Context& ctx, const std::string& nodeID) const {
  auto segment = httptransport::PathSegment("dedicated node id", nodeID);
  if (!segment) return base::Fail(segment.error());
  // A new address costs one of the node's changes: the request is never
  // repeated, never sent to another address and never redirected.
  Endpoint ep = authed(std::string(kBase) + "/" + *segment + "/replace-ip");
  ep.noReplay = true;
  return node(call<DedicatedNodeEnvelope>(client_, ctx, ep, kPOST, json::Value::object()));
}

Result<DedicatedNode> DedicatedNodeService::Delete(const Context& ctx, const std::string& nodeID) const {
  auto segment = httptransport::PathSegment("dedicated node id", nodeID);
  if (!segment) return base::Fail(segment.error());
  return node(
      call<DedicatedNodeEnvelope>(client_, ctx, authed(std::string(kBase) + "/" + *segment), kDELETE));
}

DedicatedNodeOperation DedicatedNodeService::GetOperation() const {
  return [s = *this](const Context& ctx, const std::string& id) { return s.Get(ctx, id); };
}

bool IsDedicatedFeatureOff(const Error& err) {
  auto api = apirecords::AsAPIError(err);
  return api && api->StatusCode == 404 && base::TrimSpace(api->Code).empty();
}

}  // namespace tavro::api
