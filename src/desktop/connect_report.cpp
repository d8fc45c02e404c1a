// The connect report to the service (POST "/client/connect") with its retry
// rule and the ownership check, and what node errors ask the client to
// refresh.
#include <array>
#include <chrono>

#include "httptransport/transport.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "ids/ids.h"
#include "traffic/merger.h"

namespace tavro::desktop {

namespace {

// Waits before the retries of a report that failed in transport (no wait
// before the first retry): five tries at most.
constexpr std::array<base::Duration, 4> kConnectReportRetryDelays = {
    base::Duration::zero(), std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2)};

constexpr auto kNodeErrorTrafficDeadline = std::chrono::seconds(5);

}  // namespace

base::Error connectionOwnershipError() {
  AppError e;
  e.Kind = "connection_ownership";
  e.Message = "connect did not reach connected status";
  e.Retryable = true;
  return e.AsError();
}

bool ownedConnectMayHaveCommitted(const base::Error& err, std::string_view requestID) {
  if (requestID.empty()) return false;
  if (base::Is(err, apirecords::ErrNoLocalToken) || base::Is(err, apirecords::ErrStaleResponse)) return false;
  auto apiErr = apirecords::AsAPIError(err);
  if (apiErr && apiErr->StatusCode >= 400 && apiErr->StatusCode <= 499) return false;
  return true;
}

NodeErrorAction nodeErrorAction(const base::Error& err) {
  auto e = apirecords::AsAPIError(err);
  if (!e) return NodeErrorAction::kNone;
  if (e->IsTrafficExceeded()) return NodeErrorAction::kTrafficAndServers;
  if (e->IsUpgradeRequired() || e->IsNotFound()) return NodeErrorAction::kServers;
  if (e->IsNodeOffline()) return NodeErrorAction::kOfflineAndServers;
  return NodeErrorAction::kNone;
}

base::Result<ConnectReport> App::reportConnect(const base::Context& ctx, apirecords::ConnectRequest& request, bool ownership) {
  auto sendOnce = [&]() -> base::Result<apirecords::ConnectResponse> {
    apirecords::ConnectResponse answer;
    base::Error err = authed(ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) -> base::Error {
      auto r = connectionService_.ReportConnect(c, request);
      if (!r) return r.error();
      answer = std::move(*r);
      return {};
    });
    if (err) return base::Fail(err);
    return answer;
  };
  auto toReport = [](apirecords::ConnectResponse&& r) {
    return ConnectReport{std::move(r.ConnectionID), std::move(r.Status), std::move(r.QualityProbe)};
  };

  auto last = sendOnce();
  for (base::Duration delay : kConnectReportRetryDelays) {
    if (last || !apirecords::IsNetworkError(last.error()) || ctx.Done()) break;
    if (delay > base::Duration::zero() && clock_->Sleep(ctx, delay)) break;
    if (auto& t = apiClient_->transport()) t->CloseIdleConnections();
    last = sendOnce();
  }

  if (!last) {
    auto apiErr = apirecords::AsAPIError(last.error());
    if (ownership && apiErr && apiErr->IsOwnershipMismatch()) {
      request.RequestID = ids::NewUUID();
      auto again = sendOnce();
      if (!again) return base::Fail(again.error());
      return toReport(std::move(*again));
    }
    return base::Fail(last.error());
  }
  const std::string& status = last->Status;
  if (!ownership || status.empty() || base::EqualFold(status, "connected")) return toReport(std::move(*last));

  // The service has not recorded this device's connection as connected: one
  // more try under a new request identifier.
  request.RequestID = ids::NewUUID();
  auto again = sendOnce();
  if (!again) return base::Fail(again.error());
  if (again->Status.empty() || base::EqualFold(again->Status, "connected")) return toReport(std::move(*again));
  return base::Fail(connectionOwnershipError());
}

void App::handleNodeError(const base::Context& ctx, const base::Error& err, const std::string& nodeID) {
  switch (nodeErrorAction(err)) {
    case NodeErrorAction::kNone:
      return;
    case NodeErrorAction::kTrafficAndServers: {
      auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kNodeErrorTrafficDeadline, *clock_);
      base::ScopedCancel done(cancel);
      if (auto state = trafficService_.FetchTrafficState(c)) (void)traffic_->Apply(*state);
      (void)serverSnapshotForRefresh(c, true, nullptr);
      return;
    }
    case NodeErrorAction::kServers:
      (void)serverSnapshotForRefresh(ctx, true, nullptr);
      return;
    case NodeErrorAction::kOfflineAndServers:
      // An offline node is remembered as failed for the next candidate lists.
      if (failureMemory_) failureMemory_->Record(nodeID);
      (void)serverSnapshotForRefresh(ctx, true, nullptr);
      return;
  }
}

}  // namespace tavro::desktop
